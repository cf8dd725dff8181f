// The CPU DMA/XOR/pattern engine, driven through the firmware's entry points.
#include <algorithm>
#include <array>
#include <cstring>
#include <numeric>
#include <random>
#include <vector>

#include "firmware/hal/hal_dma.h"
#include "firmware/hal/hal_xor.h"
#include "firmware/io/completion.h"
#include "firmware/runtime/logical_pool.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/physical_pool.h"
#include "hal_test.h"

namespace {

using haltest::hal_test;

// Runs copies, XORs, pattern fills and pattern checks through the firmware's DMA entry points and
// compares memory with a result computed byte by byte. A transfer reports through its status
// record: each completed operation lowers sequence_count by one, and the callback, if set, runs
// when the count reaches 0. The command-block tests add scatter lists whose host side is resolved
// through a lookup hook, and the last tests follow completions into logical and physical requests.
// The callback counters are shared by all tests, so each test that reads them resets them first.
// The helper here gives a buffer's address in the integer form the entry points take.
u64 addr(const void* p) { return reinterpret_cast<u64>(p); }

// A fixed seed gives the same bytes on every run, so a failure can be repeated. Different seeds
// keep buffers from matching by accident.
std::vector<u8> random_bytes(size_t n, u32 seed) {
  std::mt19937 gen(seed);
  std::vector<u8> v(n);
  for (auto& b : v) b = static_cast<u8>(gen());
  return v;
}

struct dma_test : hal_test {
  void SetUp() override {
    hal_test::SetUp();
    // The odd starting values 7 and 9 show that the init call itself writes both zeros.
    u32 counter = 7;
    u8 shift = 9;
    ASSERT_EQ(HAL_API_DMA_Init(0, &counter, &shift, nullptr), 0u);
    EXPECT_EQ(counter, 0u);
    EXPECT_EQ(shift, 0u);
  }
};

// Callbacks record how they were called.
std::atomic<int> callbacks{0};
std::atomic<bool> callback_saw_lock_held{false};
void count_callback(void*) {
  ++callbacks;
  // An interrupt status of 0 means the global lock is held and 1 means it is free. Only the latest
  // call's state is kept.
  callback_saw_lock_held = OS_interrupt_status_get() == 0;
}

TEST_F(dma_test, xor_of_three_64k_buffers_through_simple_move) {
  constexpr u32 N = 64 * 1024;
  auto a = random_bytes(N, 1), b = random_bytes(N, 2), c = random_bytes(N, 3);
  std::vector<u8> dst(N), expect(N);
  for (u32 i = 0; i < N; ++i) expect[i] = a[i] ^ b[i] ^ c[i];
  wcxc_transfer_status done = {};
  // One count for each of the three moves: the first copies a into dst, the next two XOR b and c
  // onto it. The callback may run only after the third.
  done.sequence_count = 3;
  done.callback = count_callback;
  callbacks = 0;
  EXPECT_EQ(DMA_SimpleMove(0, addr(a.data()), addr(dst.data()), N, &done), 0u);
  EXPECT_EQ(DMA_SimpleMove(HAL_DMA_XFER_XOR, addr(b.data()), addr(dst.data()), N, &done), 0u);
  EXPECT_EQ(callbacks, 0);
  EXPECT_EQ(DMA_SimpleMove(HAL_DMA_XFER_XOR, addr(c.data()), addr(dst.data()), N, &done), 0u);
  EXPECT_EQ(dst, expect);
  EXPECT_EQ(done.sequence_count, 0u);
  EXPECT_EQ(callbacks, 1);
  EXPECT_TRUE(callback_saw_lock_held) << "callbacks run under the global lock";
}

// Lengths around every kernel's block sizes, at unaligned offsets: no byte may be left out (a
// length that is not a multiple of 8 XORs its tail too) and none past the length touched.
TEST_F(dma_test, xor_covers_every_byte_of_any_length_and_offset) {
  for (u32 len : {1u, 7u, 8u, 12u, 15u, 63u, 64u, 65u, 255u, 256u, 257u, 4099u, 65536u + 13}) {
    for (u32 off : {0u, 1u, 5u}) {
      // The 16 spare bytes leave room for the largest offset, 5, and a margin behind it. Comparing
      // the whole buffer then catches writes on either side of the range.
      auto src = random_bytes(len + 16, len);
      auto dst = random_bytes(len + 16, len + 1);
      auto expect = dst;
      // The source always starts at 3 while the destination starts at 0, 1 or 5, so the two are
      // never equally aligned and a kernel cannot count on aligned access.
      for (u32 i = 0; i < len; ++i) expect[off + i] = dst[off + i] ^ src[3 + i];
      ASSERT_EQ(DMA_SimpleMove(HAL_DMA_XFER_XOR | HAL_DMA_XFER_NO_COMPLETION, addr(src.data() + 3),
                               addr(dst.data() + off), len, nullptr),
                0u);
      ASSERT_EQ(dst, expect) << "length " << len << " offset " << off;
    }
  }
}

// One pass over any number of sources, including more than one pass's worth.
TEST_F(dma_test, xor_gen_and_accumulate_match_a_reference_for_many_counts) {
  // 4096 + 77 = 4173 is not a multiple of 8, so each pass ends in a ragged tail.
  constexpr u32 LEN = 4096 + 77;
  std::vector<std::vector<u8>> sources;
  for (u32 k = 0; k < 20; ++k) sources.push_back(random_bytes(LEN, 100 + k));
  // With no sources, generating must give all zeros and accumulating must leave the destination as
  // it was; the zero-filled reference covers both.
  for (u32 count : {0u, 1u, 2u, 3u, 5u, 8u, 9u, 16u, 17u, 20u}) {
    std::vector<const void*> ptrs;
    std::vector<u8> expect(LEN, 0);
    for (u32 k = 0; k < count; ++k) {
      ptrs.push_back(sources[k].data());
      for (u32 i = 0; i < LEN; ++i) expect[i] ^= sources[k][i];
    }
    // Generating has to overwrite, so the destination starts with random bytes that would spoil
    // the result if they were mixed in.
    std::vector<u8> dst = random_bytes(LEN, 999);
    hal_xor_gen(dst.data(), ptrs.data(), count, LEN);
    ASSERT_EQ(dst, expect) << "gen, count " << count;
    auto acc = random_bytes(LEN, 5);
    auto acc_expect = acc;
    for (u32 i = 0; i < LEN; ++i) acc_expect[i] ^= expect[i];
    hal_xor_accumulate(acc.data(), ptrs.data(), count, LEN);
    ASSERT_EQ(acc, acc_expect) << "accumulate, count " << count;
  }
}

// Every kernel the processor can run (not only the one in use) against the same reference.
TEST_F(dma_test, every_usable_kernel_matches_the_reference) {
  ASSERT_FALSE(hal_xor_kernels_usable().empty());
  // The kernel in use is the first in the list; the loop below also runs the ones that would
  // otherwise go untested.
  EXPECT_STREQ(hal_xor_kernels_usable()[0].name, hal_xor_kernel_name());
  std::vector<std::vector<u8>> sources;
  for (u32 k = 0; k < 16; ++k) sources.push_back(random_bytes(1100, 300 + k));
  for (const hal_xor_kernel& kernel : hal_xor_kernels_usable()) {
    for (u32 count : {1u, 2u, 3u, 4u, 7u, 8u, 9u, 16u}) {
      for (u32 len : {0u, 5u, 64u, 200u, 1024u + 9}) {
        std::vector<const u8*> ptrs;
        std::vector<u8> want(len, 0);
        for (u32 k = 0; k < count; ++k) {
          // Offsets 0, 1 and 2 misalign the sources against each other. The longest read ends at
          // 1033 + 2 = 1035, inside the 1100 bytes.
          ptrs.push_back(sources[k].data() + (k % 3));
          for (u32 i = 0; i < len; ++i) want[i] ^= ptrs[k][i];
        }
        std::vector<u8> dst = random_bytes(len + 1, 7);
        // The byte just past the length must survive the run, also at length 0, where it is the
        // only byte in the buffer.
        const u8 guard = dst[len];
        kernel.run(dst.data(), ptrs.data(), count, len, false);
        ASSERT_TRUE(std::equal(want.begin(), want.end(), dst.begin()))
            << kernel.name << " gen count " << count << " len " << len;
        ASSERT_EQ(dst[len], guard) << kernel.name;
        std::vector<u8> acc = random_bytes(len, 8), acc_want = acc;
        for (u32 i = 0; i < len; ++i) acc_want[i] ^= want[i];
        // The last argument selects the mode: true XORs into what the destination already holds,
        // false replaces it.
        kernel.run(acc.data(), ptrs.data(), count, len, true);
        ASSERT_EQ(acc, acc_want) << kernel.name << " accumulate count " << count << " len " << len;
      }
    }
  }
}

TEST_F(dma_test, completion_counts_down_calls_back_at_zero_and_can_be_skipped) {
  std::array<u8, 64> a{}, b{};
  wcxc_transfer_status done = {};
  done.sequence_count = 1;
  done.callback = count_callback;
  callbacks = 0;
  // With this flag the record is left alone even though one is passed, so the count stays 1 for
  // the next move.
  DMA_SimpleMove(HAL_DMA_XFER_NO_COMPLETION, addr(a.data()), addr(b.data()), 64, &done);
  EXPECT_EQ(done.sequence_count, 1u);
  EXPECT_EQ(callbacks, 0);
  DMA_SimpleMove(0, addr(a.data()), addr(b.data()), 64, &done);
  EXPECT_EQ(done.sequence_count, 0u);
  EXPECT_EQ(callbacks, 1);
  // A record already at zero is not counted below zero and not called again.
  DMA_SimpleMove(0, addr(a.data()), addr(b.data()), 64, &done);
  EXPECT_EQ(done.sequence_count, 0u);
  EXPECT_EQ(callbacks, 1);
}

TEST_F(dma_test, wrappers_release_the_global_lock_and_give_it_back) {
  std::array<u8, 32> a{}, b{};
  a.fill(0x5A);
  wcxc_transfer_status done = {};
  done.sequence_count = 1;
  done.callback = count_callback;
  callbacks = 0;
  // The moves are called with the lock held and must return with it held, because the caller goes
  // on under it. A wrapper that left it released would expose the caller's following steps.
  OS_int_global_disable();
  EXPECT_EQ(DMA_SimpleMove(0, addr(a.data()), addr(b.data()), 32, &done), 0u);
  EXPECT_EQ(OS_interrupt_status_get(), 0u) << "caller holds the lock again";
  EXPECT_EQ(DMA_MulticastMove(0, addr(a.data()), addr(b.data()), addr(b.data()), 32, nullptr), 0u);
  EXPECT_EQ(OS_interrupt_status_get(), 0u);
  OS_int_global_enable();
  EXPECT_EQ(callbacks, 1);
  EXPECT_TRUE(callback_saw_lock_held);
  EXPECT_EQ(a, b);
  EXPECT_EQ(OS_interrupt_status_get(), 1u);
}

TEST_F(dma_test, multicast_copies_or_xors_into_both_destinations) {
  constexpr u32 N = 8192 + 5;
  auto src = random_bytes(N, 11);
  auto a = random_bytes(N, 12), b = random_bytes(N, 13);
  // The expected results are computed from copies taken before the call, since the XOR changes
  // both destinations in place.
  auto xa = a, xb = b;
  for (u32 i = 0; i < N; ++i) {
    xa[i] ^= src[i];
    xb[i] ^= src[i];
  }
  wcxc_transfer_status done = {};
  // Two operations are counted, although each of them writes two destinations.
  done.sequence_count = 2;
  EXPECT_EQ(DMA_MulticastMove(HAL_DMA_XFER_XOR, addr(src.data()), addr(a.data()), addr(b.data()), N,
                              &done),
            0u);
  EXPECT_EQ(a, xa);
  EXPECT_EQ(b, xb);
  EXPECT_EQ(done.sequence_count, 1u) << "one operation, one count";
  EXPECT_EQ(DMA_MulticastMove(0, addr(src.data()), addr(a.data()), addr(b.data()), N, &done), 0u);
  EXPECT_EQ(a, src);
  EXPECT_EQ(b, src);
  EXPECT_EQ(done.sequence_count, 0u);
}

// A staged write's one pass: dst_a gets a copy and dst_b the XOR, for lengths around the
// engine's inner chunk (4 KiB) and with ragged tails, with nothing written past the count.
TEST_F(dma_test, multicast_copies_into_the_first_and_xors_into_the_second_destination) {
  for (u32 n : {1u, 7u, 4095u, 4096u, 4097u, 8192u + 5, 65536u, 65536u + 513}) {
    auto src = random_bytes(n, n);
    auto a = random_bytes(n + 8, n + 1), b = random_bytes(n + 8, n + 2);
    auto xb = b;
    // The expected buffer keeps the 8 spare bytes of b, so one comparison covers both the XOR and
    // the untouched tail. The first destination is overwritten by the copy, so its tail is saved
    // and compared separately.
    for (u32 i = 0; i < n; ++i) xb[i] ^= src[i];
    const auto a_tail = std::vector<u8>(a.begin() + n, a.end());
    wcxc_transfer_status done = {};
    done.sequence_count = 1;
    EXPECT_EQ(DMA_MulticastMove(HAL_DMA_XFER_XOR_SECOND, addr(src.data()), addr(a.data()),
                                addr(b.data()), n, &done),
              0u);
    EXPECT_TRUE(std::equal(src.begin(), src.end(), a.begin())) << n;
    EXPECT_EQ(std::vector<u8>(a.begin() + n, a.end()), a_tail) << n;
    EXPECT_EQ(b, xb) << n;
    EXPECT_EQ(done.sequence_count, 0u) << n;
  }
}

// ---- command-block moves ------------------------------------------------------------------------

// The host side of the moves below: a host command is an index into this table of element lists.
std::vector<std::vector<u8*>> host_commands;
// Null tells the engine that the command or the element does not exist. The failing-list test
// relies on this for its missing second element.
void* host_lookup(u64 command, u32 element) {
  if (command >= host_commands.size() || element >= host_commands[command].size()) return nullptr;
  return host_commands[command][element];
}

struct send_cdb_test : dma_test {
  void SetUp() override {
    dma_test::SetUp();
    // The lookup hook is a global, so the old value is kept and put back in TearDown(); otherwise
    // later tests would resolve host elements through this table.
    saved_ = dma_host_buffer_lookup;
    dma_host_buffer_lookup = host_lookup;
    // The table holds raw pointers into buffers local to a test, so entries of an earlier test
    // must not be used again.
    host_commands.clear();
  }
  void TearDown() override {
    dma_host_buffer_lookup = saved_;
    dma_test::TearDown();
  }
  dma_host_buffer_lookup_fn saved_ = nullptr;
};

sg_descriptor seg(u64 a, u32 len) { return {a, len, 0}; }

TEST_F(send_cdb_test, host_to_controller_6000_bytes_across_uneven_segments) {
  auto h0 = random_bytes(4096, 21), h1 = random_bytes(4096, 22);
  // The host segments below carry 0 in place of an address. The bytes are found through
  // host_lookup(), by the record's command number and the element's index.
  host_commands = {{h0.data(), h1.data()}};
  std::array<std::vector<u8>, 3> c;
  for (auto& v : c) v.assign(2048, 0xEE);
  const sg_descriptor host_list[2] = {seg(0, 4096), seg(0, 4096)};
  const sg_descriptor ctrl_list[3] = {seg(addr(c[0].data()), 2048), seg(addr(c[1].data()), 2048),
                                      seg(addr(c[2].data()), 2048)};
  wcxc_host_transfer rec = {};
  rec.status.sequence_count = 1;
  rec.status.callback = count_callback;
  rec.host_command = 0;
  callbacks = 0;
  // The lists break at different places, so the 6000 bytes move in pieces of 2048, 2048 and 1904,
  // and the last 144 bytes of the third controller buffer keep their 0xEE. However many pieces
  // there are, the block completes once. The status passed must be the one inside a
  // wcxc_host_transfer, since the command number is reached through it.
  dma_cdb cdb = {DMA_CDB_OP_MEM_MOVE, DMA_CDB_XFER_HOST_SOURCE, 6000, host_list, 2, ctrl_list, 3,
                 &rec.status};
  ASSERT_EQ(DMA_SendCDB(&cdb), 0u);
  std::vector<u8> host(h0);
  host.insert(host.end(), h1.begin(), h1.end());
  std::vector<u8> got;
  for (auto& v : c) got.insert(got.end(), v.begin(), v.end());
  EXPECT_TRUE(std::equal(got.begin(), got.begin() + 6000, host.begin()));
  EXPECT_TRUE(std::all_of(got.begin() + 6000, got.end(), [](u8 x) { return x == 0xEE; }))
      << "the last copy stops at the byte count";
  EXPECT_EQ(callbacks, 1);
}

TEST_F(send_cdb_test, controller_to_host_direction) {
  auto c0 = random_bytes(1000, 31), c1 = random_bytes(3000, 32);
  std::vector<u8> h0(2500, 0), h1(2500, 0);
  // Command 0 is left empty, so the move works only if the record's command number 1 is used.
  host_commands = {{}, {h0.data(), h1.data()}};
  const sg_descriptor ctrl_list[2] = {seg(addr(c0.data()), 1000), seg(addr(c1.data()), 3000)};
  const sg_descriptor host_list[2] = {seg(0, 2500), seg(0, 2500)};
  wcxc_host_transfer rec = {};
  rec.host_command = 1;
  // Without the host-source flag the destination list is the host side. The 4000 bytes go as 1000
  // and 1500 into the first host buffer, which is then full, and 1500 into the second.
  dma_cdb cdb = {DMA_CDB_OP_MEM_MOVE, 0, 4000, ctrl_list, 2, host_list, 2, &rec.status};
  ASSERT_EQ(DMA_SendCDB(&cdb), 0u);
  std::vector<u8> want(c0);
  want.insert(want.end(), c1.begin(), c1.end());
  std::vector<u8> got(h0);
  got.insert(got.end(), h1.begin(), h1.begin() + 1500);
  EXPECT_EQ(got, want);
  EXPECT_TRUE(std::all_of(h1.begin() + 1500, h1.end(), [](u8 x) { return x == 0; }));
}

// The walk is bounded by each list's element count; a list that ends short of the byte count,
// a chained element or a host element that does not exist fails the block without completing.
TEST_F(send_cdb_test, lists_that_end_short_fail_without_completing) {
  std::vector<u8> h0(512, 1), c0(4096, 0);
  host_commands = {{h0.data()}};
  // Two descriptors are listed but the command has one element, so the second lookup gives null.
  // Rows with a source count of 1 use only the first.
  const sg_descriptor host_one[2] = {seg(0, 512), seg(0, 512)};  // the command has 1 element
  const sg_descriptor ctrl[1] = {seg(addr(c0.data()), 4096)};
  sg_descriptor chained[1] = {seg(addr(c0.data()), 4096)};
  chained[0].flags = SG_DESC_CHAIN;
  struct row {
    const char* what;
    const sg_descriptor* src;
    u32 src_count;
    const sg_descriptor* dst;
    u32 dst_count;
    u32 bytes;
  } rows[] = {
      {"byte count past the host list", host_one, 1, ctrl, 1, 1024},
      {"host element the command lacks", host_one, 2, ctrl, 1, 1024},
      {"controller list too short", host_one, 1, ctrl, 1, 4096 + 512},
      {"chained element", host_one, 1, chained, 1, 256},
      {"no destination list", host_one, 1, nullptr, 5, 16},
  };
  for (const row& r : rows) {
    wcxc_host_transfer rec = {};
    rec.status.sequence_count = 1;
    rec.status.callback = count_callback;
    callbacks = 0;
    dma_cdb cdb = {DMA_CDB_OP_MEM_MOVE,
                   DMA_CDB_XFER_HOST_SOURCE,
                   r.bytes,
                   r.src,
                   r.src_count,
                   r.dst,
                   r.dst_count,
                   &rec.status};
    EXPECT_EQ(DMA_SendCDB(&cdb), HAL_DMA_FAILED) << r.what;
    // A failed block leaves the count at 1 and never calls back, so the caller must act on the
    // return value; waiting for the completion would not end.
    EXPECT_EQ(rec.status.sequence_count, 1u) << r.what;
    EXPECT_EQ(callbacks, 0) << r.what;
  }
  EXPECT_NE(output().find("segment lists end"), std::string::npos);
}

// ---- patterns
// -------------------------------------------------------------------------------------

TEST_F(dma_test, pattern_fill_zero_any_length_and_patterns_in_16_byte_units) {
  std::vector<u8> buf(48, 0xFF);
  wcxc_transfer_status done = {};
  done.sequence_count = 1;
  done.callback = count_callback;
  callbacks = 0;
  // A zero fill may have any length, here 20 bytes. A non-zero pattern of that length stops the
  // firmware, as a later test shows.
  EXPECT_EQ(DMA_PatternFill(0, 0, 0, addr(buf.data()), 20, &done), 0u);
  EXPECT_TRUE(std::all_of(buf.begin(), buf.begin() + 20, [](u8 x) { return x == 0; }));
  EXPECT_EQ(buf[20], 0xFF);
  EXPECT_EQ(done.sequence_count, 0u);
  EXPECT_EQ(callbacks, 0) << "a pattern fill never calls back";

  // The high half is passed first, but the low half lies first in memory, low byte first. Byte i
  // of the buffer therefore reads i % 16, and the pattern repeats after 16 bytes.
  const u64 lo = 0x0706050403020100ull, hi = 0x0F0E0D0C0B0A0908ull;
  EXPECT_EQ(DMA_PatternFill(0, hi, lo, addr(buf.data()), 32, nullptr), 0u);
  for (u32 i = 0; i < 32; ++i) EXPECT_EQ(buf[i], i % 16);
  EXPECT_EQ(buf[32], 0xFF);
}

TEST_F(dma_test, pattern_check_flags_a_mismatch_in_the_last_unit_and_zero_check_agrees) {
  std::vector<u8> buf(4096, 0);
  EXPECT_EQ(XOR_ZeroCheck(buf.data(), 4096, 0), 1u);
  // The buffer has 4096 / 16 = 256 units, and byte 4095 is the very last one, so a check that
  // stops a unit early would miss it.
  buf[4095] = 1;
  wcxc_transfer_status done = {};
  done.sequence_count = 1;
  done.callback = count_callback;
  callbacks = 0;
  // The return value only says that the check ran. The mismatch is reported as a bit in the
  // record's status, so a caller that looks at the return value alone would take the data as
  // matching.
  EXPECT_EQ(DMA_PatternCheck(0, 0, 0, addr(buf.data()), 4096, &done), 0u);
  EXPECT_EQ(done.status & WCXC_STATUS_PATTERN_MISMATCH, WCXC_STATUS_PATTERN_MISMATCH);
  EXPECT_EQ(callbacks, 1) << "a pattern check calls back at zero";
  EXPECT_EQ(XOR_ZeroCheck(buf.data(), 4096, 0), 0u);
  // Under the global lock too.
  OS_int_global_disable();
  // 4080 bytes leave out the last unit, the one with the changed byte, so the rest counts as zero
  // again.
  EXPECT_EQ(XOR_ZeroCheck(buf.data(), 4080, 0), 1u);
  OS_int_global_enable();
}

TEST_F(dma_test, zero_fill_under_the_lock_is_synchronous) {
  std::vector<u8> buf(100, 0xAB);
  wcxc_transfer_status done = {};
  done.sequence_count = 1;
  OS_int_global_disable();
  // The fill is finished when the call returns: the bytes and the count are final without any
  // wait, and the lock is still held.
  EXPECT_EQ(XOR_ZeroFill(buf.data(), 100, &done, 0), 0u);
  EXPECT_EQ(OS_interrupt_status_get(), 0u);
  OS_int_global_enable();
  EXPECT_EQ(done.sequence_count, 0u);
  EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](u8 x) { return x == 0; }));
  EXPECT_EQ(output().find("DBGBREAKPOINT"), std::string::npos);
}

TEST_F(dma_test, hardware_only_operations_answer_3_and_touch_nothing) {
  std::vector<u8> buf(64, 0x33);
  wcxc_transfer_status done = {};
  done.sequence_count = 1;
  const u64 a = addr(buf.data());
  // These operations give up before touching the record, so the count stays 1 and no completion
  // follows. A caller has to check for this answer instead of waiting.
  EXPECT_EQ(HAL_API_DMA_LFSRFill(0, 1, a, 64, &done), HAL_DMA_NOT_AVAILABLE);
  EXPECT_EQ(HAL_API_DMA_LFSRFillInv(0, 1, a, 64, &done), HAL_DMA_NOT_AVAILABLE);
  EXPECT_EQ(HAL_API_DMA_LFSRCheck(0, 1, a, 64, &done), HAL_DMA_NOT_AVAILABLE);
  EXPECT_EQ(HAL_API_DMA_LFSRCheckInv(0, 1, a, 64, &done), HAL_DMA_NOT_AVAILABLE);
  EXPECT_EQ(done.sequence_count, 1u);
  EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](u8 x) { return x == 0x33; }));
  const std::string out = output();
  EXPECT_NE(
      out.find("BUG IN HAL DMA! function=HAL_API_DMA_LFSRCheckInv.\n  file=hal_tolvan/hal_dma"),
      std::string::npos)
      << out;
}

TEST_F(dma_test, xor_self_test_passes_and_reinit_reports) {
  EXPECT_EQ(HAL_XOR_Init(), 0u);
  HAL_XOR_ReInit();
  const std::string out = output();
  EXPECT_NE(out.find("XOR Verify: PASSED!\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Not really applicable for this compile...\n"), std::string::npos);
  EXPECT_NE(out.find("Done with HAL_XOR_ReInit. Status=0\n\n"), std::string::npos);
}

// ---- fatal stops
// -----------------------------------------------------------------------------------

TEST_F(dma_test, a_move_from_address_0_stops_the_firmware_with_208) {
  std::vector<u8> buf(16);
  // The source address is 0, which is treated as fatal and not returned as an error. The code 0xD0
  // is 208.
  EXPECT_FALSE(run_may_lock_up([&] { DMA_SimpleMove(0, 0, addr(buf.data()), 16, nullptr); }));
  EXPECT_EQ(current_lockup_code.load(), 0xD0u);
  EXPECT_NE(output().find("HalDmaSoftMove: Address of 0!!!"), std::string::npos);
}

TEST_F(dma_test, a_pattern_not_in_16_byte_units_stops_the_firmware_with_22) {
  std::vector<u8> buf(20);
  // 20 bytes are one 16-byte unit and 4 more, and the pattern is not zero, so the fill cannot be
  // done in whole units. The code 0x16 is 22.
  EXPECT_FALSE(run_may_lock_up([&] { DMA_PatternFill(0, 1, 2, addr(buf.data()), 20, nullptr); }));
  EXPECT_EQ(current_lockup_code.load(), 0x16u);
}

}  // namespace

// ---- completion routed into requests
// ----------------------------------------------------------------

namespace {

std::vector<void*> physical_calls;
// The argument is recorded as it comes, so a call with null leaves an entry too and can be told
// apart from no call.
void on_physical(void* request) { physical_calls.push_back(request); }

// A cache transfer's completion reports its logical request; the request goes back to the pool
// once the cache has finished with it too, whichever of the two ends last.
TEST_F(dma_test, a_logical_request_completes_when_its_cache_transfer_ends) {
  ASSERT_GE(init_physical_request_pool(), 0);
  ASSERT_GE(init_logical_request_pool(), 0);
  // The pool's free count is how the test sees whether a request has been given back: one less
  // while it is in use, the same again after its release.
  const u32 available = logical_requests_available();
  logical_request* req = alloc_logical_request_no_wait();
  ASSERT_NE(req, nullptr);
  EXPECT_EQ(logical_requests_available(), available - 1);
  std::array<u8, 512> a{}, b{};
  EXPECT_EQ(SetDMACallback_Logical(req) & CACHE_DMA_NO_WAIT, CACHE_DMA_NO_WAIT);
  EXPECT_EQ(req->wcxc_transfer_status.callback, CallbackDMA_Logical);
  // Two moves share the request's record, so the first only lowers the count to 1 and the second
  // ends the transfer.
  req->wcxc_transfer_status.sequence_count = 2;
  DMA_SimpleMove(0, addr(a.data()), addr(b.data()), 512, &req->wcxc_transfer_status);
  EXPECT_EQ(logical_requests_available(), available - 1) << "one transfer still outstanding";
  DMA_SimpleMove(0, addr(a.data()), addr(b.data()), 512, &req->wcxc_transfer_status);
  EXPECT_EQ(logical_requests_available(), available - 1) << "the cache still holds it";
  cache_logical_complete(req);
  EXPECT_EQ(logical_requests_available(), available);

  // The cache finishing first leaves the request to the transfer's end.
  req = alloc_logical_request_no_wait();
  ASSERT_NE(req, nullptr);
  SetDMACallback_Logical(req);
  req->wcxc_transfer_status.sequence_count = 1;
  cache_logical_complete(req);
  EXPECT_EQ(logical_requests_available(), available - 1) << "its transfer is still running";
  DMA_SimpleMove(0, addr(a.data()), addr(b.data()), 512, &req->wcxc_transfer_status);
  EXPECT_EQ(logical_requests_available(), available);

  // A transfer that ended in error completes the request as failed.
  req = alloc_logical_request_no_wait();
  ASSERT_NE(req, nullptr);
  SetDMACallback_Logical(req);
  req->wcxc_transfer_status.sequence_count = 1;
  req->wcxc_transfer_status.status = 0x20;
  DMA_SimpleMove(0, addr(a.data()), addr(b.data()), 512, &req->wcxc_transfer_status);
  // There is no cache_logical_complete() call in this part: a transfer that ends in error gives
  // the request back by itself.
  EXPECT_EQ(logical_requests_available(), available);
  EXPECT_NE(output().find("NO_DMA_WAIT_CACHE completed w/ error=0x20"), std::string::npos);
}

TEST_F(dma_test, physical_routines_run_with_the_request_the_leader_or_none) {
  auto leader = std::make_unique<physical_request>();
  auto member = std::make_unique<physical_request>();
  *leader = {};
  *member = {};
  // This link makes leader the request whose record stands in for the member's when 0x200 is
  // given.
  member->sequence = leader.get();
  std::array<u8, 64> a{}, b{};
  physical_calls.clear();

  // With 0x40 the routine is called with the request it was registered for.
  EXPECT_EQ(SetDMACallback_Physical(on_physical, member.get(), 0x40) & 0x40, 0x40u);
  member->wcxc_transfer_status.sequence_count = 1;
  DMA_SimpleMove(0, addr(a.data()), addr(b.data()), 64, &member->wcxc_transfer_status);
  ASSERT_EQ(physical_calls.size(), 1u);
  EXPECT_EQ(physical_calls[0], member.get());
  // The flag is cleared once the completion has run, so it has to be set again for each transfer.
  EXPECT_EQ(member->wcxc_transfer_status.flags & 0x40, 0);

  // With 0x200 the leader's record carries the completion for the member.
  SetDMACallback_Physical(on_physical, member.get(), 0x240);
  EXPECT_EQ(leader->wcxc_transfer_status.flags & 0x240, 0x240);
  // The member's own record must have no callback now, or the routine could also be started from
  // there.
  EXPECT_EQ(member->wcxc_transfer_status.callback, nullptr);
  leader->wcxc_transfer_status.sequence_count = 1;
  // The transfer ends on the leader's record, but the routine still receives the member.
  DMA_SimpleMove(0, addr(a.data()), addr(b.data()), 64, &leader->wcxc_transfer_status);
  ASSERT_EQ(physical_calls.size(), 2u);
  EXPECT_EQ(physical_calls[1], member.get());

  // With 0x80 the routine runs at the end of the transfer but is handed null, so it must not use
  // its argument as a request.
  SetDMACallback_Physical(on_physical, member.get(), 0x80);
  member->wcxc_transfer_status.sequence_count = 1;
  DMA_SimpleMove(0, addr(a.data()), addr(b.data()), 64, &member->wcxc_transfer_status);
  ASSERT_EQ(physical_calls.size(), 3u);
  EXPECT_EQ(physical_calls[2], nullptr);
  EXPECT_EQ(SetDMACallback_Physical(on_physical, member.get(), 0x5), 0x5u) << "neither bit";
}

}  // namespace
