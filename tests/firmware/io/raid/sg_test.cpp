// The SG slicer, the bit bucket and the host-list helpers, on host lists the tests build, with
// the expected elements worked out from the byte ranges.
#include <cstring>
#include <memory>
#include <vector>

#include "firmware/io/sg_list.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/mem_alloc.h"
#include "firmware/runtime/physical_request.h"
#include "interface/resource_info.h"
#include "kernel/log.h"
#include "mem_test.h"

namespace {

constexpr u64 HOST = 0x7000'0000'0000ull;
constexpr u64 KIB = 1024;
constexpr u64 CONTROLLER_PHYS = 0x40'0000'0000ull;

struct sg_test : memtest::mem_test {
  void SetUp() override {
    mem_test::SetUp();
    // The controller memory is the one region the address translation knows.
    saved_ = drvr_raid_resource_inf;
    drvr_raid_resource_inf.region_count = 1;
    drvr_raid_resource_inf.regions[0] = {reinterpret_cast<u64>(SHRAM_START),
                                         CONTROLLER_MEM_XRRAM_OFFSET + memtest::XRRAM_TEST_BYTES,
                                         CONTROLLER_PHYS, 0, 0};
    sg_init();
    ASSERT_NE(bit_bucket, nullptr);
    L = std::make_unique<logical_request>();
    P = std::make_unique<physical_request>();
    L->sg = L->simple_array;
    P->logical = L.get();
  }
  void TearDown() override {
    free_external();
    drvr_raid_resource_inf = saved_;
    mem_test::TearDown();
  }
  void host_list(const std::vector<sg_descriptor>& list) {
    ASSERT_LE(list.size(), LREQ_SG_INLINE);
    for (size_t i = 0; i < list.size(); ++i) L->simple_array[i] = list[i];
    L->sg_count = static_cast<u32>(list.size());
  }
  void slice(u32 offset, u32 bytes, u64 flags = ~0ull) {
    physical_transfer& t = P->physical_transfer;
    t.sg_offset = offset;
    t.bytes_to_transfer = bytes;
    t.host_sg_flags = flags;
  }
  std::vector<sg_descriptor> built() const {
    std::vector<sg_descriptor> out;
    for (u32 i = 0; i < P->physical_transfer.sg_count; ++i)
      out.push_back(preq_sg_element(P.get(), i));
    return out;
  }
  u64 bucket_phys() const {
    return reinterpret_cast<u64>(bit_bucket) - reinterpret_cast<u64>(SHRAM_START) + CONTROLLER_PHYS;
  }
  void free_external() {
    physical_transfer& t = P->physical_transfer;
    __mem_free(MEM_POOL_LPRAM, t.sg_ptr);
    __mem_free(MEM_POOL_SHRAM, t.PAL_sg_ptr);
    t.sg_ptr = t.PAL_sg_ptr = nullptr;
  }

  raid_resource_info saved_{};
  std::unique_ptr<logical_request> L;
  std::unique_ptr<physical_request> P;
};

void expect_elements(const std::vector<sg_descriptor>& got,
                     const std::vector<std::pair<u64, u32>>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].address, want[i].first) << "element " << i;
    EXPECT_EQ(got[i].length, want[i].second) << "element " << i;
    EXPECT_EQ(got[i].flags, 0u) << "element " << i;
  }
}

TEST_F(sg_test, a_strided_slice_takes_one_piece_per_strip_and_skips_the_other_members_strips) {
  // 1 MiB in one element on 4 members with 128-block strips: each member holds every fourth
  // 64 KiB of it.
  host_list({{HOST, 1024 * KIB, 0}});
  struct row {
    u32 member;
    u32 first_strip;
    std::vector<std::pair<u64, u32>> want;
  };
  const row rows[] = {
      {0,
       128,
       {{HOST, 64 * KIB},
        {HOST + 256 * KIB, 64 * KIB},
        {HOST + 512 * KIB, 64 * KIB},
        {HOST + 768 * KIB, 64 * KIB}}},
      {2,
       128,
       {{HOST + 128 * KIB, 64 * KIB},
        {HOST + 384 * KIB, 64 * KIB},
        {HOST + 640 * KIB, 64 * KIB},
        {HOST + 896 * KIB, 64 * KIB}}},
  };
  for (const row& r : rows) {
    slice(static_cast<u32>(r.member * 64 * KIB), 256 * KIB);
    ASSERT_TRUE(build_sg(P.get(), r.first_strip, 128, 3 * 64 * KIB));
    SCOPED_TRACE(r.member);
    expect_elements(built(), r.want);
  }
  // A first strip of 8 blocks (the request began inside the member's strip), then whole strips,
  // over host elements of 3 KiB that do not line up with the strips.
  std::vector<sg_descriptor> small;
  for (u32 i = 0; i < 20; ++i) small.push_back({HOST + i * 0x10000, 3 * KIB, 0});
  host_list(small);
  slice(0, 12 * KIB);
  ASSERT_TRUE(build_sg(P.get(), 8, 16, 16 * KIB));
  // Bytes 0..4K, then 20K..28K of the host data.
  expect_elements(built(), {{HOST, 3 * KIB},
                            {HOST + 0x10000, 1 * KIB},
                            {HOST + 6 * 0x10000 + 2 * KIB, 1 * KIB},
                            {HOST + 7 * 0x10000, 3 * KIB},
                            {HOST + 8 * 0x10000, 3 * KIB},
                            {HOST + 9 * 0x10000, 1 * KIB}});
}

TEST_F(sg_test, discard_elements_are_served_from_the_bit_bucket_in_64_kib_pieces) {
  host_list({{HOST, 4096, 0}, {SG_DISCARD_ADDRESS, 200000, 0}, {HOST + 0x100000, 4096, 0}});
  slice(0, 4096 + 200000 + 4096);
  ASSERT_TRUE(build_sg(P.get(), SG_CONTIGUOUS_FIRST, SG_CONTIGUOUS_STRIP, 0));
  const u64 b = bucket_phys();
  expect_elements(
      built(),
      {{HOST, 4096}, {b, 65536}, {b, 65536}, {b, 65536}, {b, 3392}, {HOST + 0x100000, 4096}});
  // The drive layer hears which elements are not the host's.
  EXPECT_EQ(P->physical_transfer.host_sg_flags, ~0ull & ~0x1Eull);

  // Without the bus-address mask the bucket is given by its firmware address.
  slice(4096, 70000, 0);
  ASSERT_TRUE(build_sg(P.get(), SG_CONTIGUOUS_FIRST, SG_CONTIGUOUS_STRIP, 0));
  const u64 v = reinterpret_cast<u64>(bit_bucket);
  expect_elements(built(), {{v, 65536}, {v, 70000 - 65536}});
}

// A host write whose slices take bit-bucket pieces is counted once a slice (reads and writes of
// host data only are not), and the background check prints its line once, however many follow.
TEST_F(sg_test, host_writes_served_from_the_bit_bucket_are_counted_and_reported_once) {
  const std::string line = "^Host has submitted Bit-Bucket write requests!$";
  host_list({{HOST, 4096, 0}, {SG_DISCARD_ADDRESS, 200000, 0}, {HOST + 0x100000, 4096, 0}});
  const struct {
    u8 command;
    u32 offset, bytes;
    u32 counted;
  } cases[] = {
      {CMD_READ, 0, 4096 + 200000 + 4096, 0},   // a read into the bucket throws data away
      {CMD_WRITE, 0, 4096, 0},                  // host bytes only
      {CMD_WRITE, 0, 4096 + 200000 + 4096, 1},  // four pieces, one slice
      {CMD_WRITE_THROUGH, 4096, 512, 1},
  };
  const u64 mark = klog_last_seq();
  check_for_bit_bucket_writes();
  EXPECT_EQ(klog_count(line, mark), 0u) << "nothing counted yet";
  u32 expected = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    L->command = c.command;
    slice(c.offset, c.bytes);
    ASSERT_TRUE(build_sg(P.get(), SG_CONTIGUOUS_FIRST, SG_CONTIGUOUS_STRIP, 0));
    expected += c.counted;
    EXPECT_EQ(bit_bucket_writes_detected.load(), expected);
    free_external();
  }
  check_for_bit_bucket_writes();
  check_for_bit_bucket_writes();
  EXPECT_EQ(klog_count(line, mark), 1u);
  // A new start counts afresh.
  sg_init();
  EXPECT_EQ(bit_bucket_writes_detected.load(), 0u);
}

TEST_F(sg_test, a_slice_of_70_elements_keeps_64_inline_and_6_in_the_external_list) {
  std::vector<sg_descriptor> list;
  for (u32 i = 0; i < 64; ++i) list.push_back({HOST + i * 0x2000, 4096, 0});
  host_list(list);
  // 70 elements of the host list: a list that long lives outside the inline array.
  std::vector<sg_descriptor> big(list);
  for (u32 i = 64; i < 72; ++i) big.push_back({HOST + i * 0x2000, 4096, 0});
  L->sg = big.data();
  L->sg_count = static_cast<u32>(big.size());
  slice(2 * 4096, 70 * 4096);
  ASSERT_TRUE(build_sg(P.get(), SG_CONTIGUOUS_FIRST, SG_CONTIGUOUS_STRIP, 0));
  const physical_transfer& t = P->physical_transfer;
  EXPECT_EQ(t.sg_count, 70u);
  ASSERT_NE(t.sg_ptr, nullptr);
  ASSERT_NE(t.PAL_sg_ptr, nullptr);
  EXPECT_EQ(*static_cast<u32*>(t.sg_ptr), 0u) << "no other request shares the list";
  std::vector<std::pair<u64, u32>> want;
  for (u32 i = 2; i < 72; ++i) want.push_back({HOST + i * 0x2000, 4096});
  expect_elements(built(), want);
  EXPECT_EQ(t.sg_array[63].address, HOST + 65 * 0x2000) << "the 64th stays inline";
  L->sg = L->simple_array;
}

TEST_F(sg_test, a_host_list_is_never_walked_past_its_count_and_a_short_one_is_refused) {
  // The inline array holds more than the count says: the slicer must not take the rest.
  host_list({{HOST, 4096, 0}, {HOST + 0x10000, 4096, 0}, {HOST + 0x20000, 1 << 20, 0}});
  L->sg_count = 2;
  struct row {
    const char* what;
    u32 offset, bytes;
  };
  for (const row& r : {row{"past the end", 0, 12288}, row{"starts past the end", 8192, 512},
                       row{"ends one block late", 4096, 4608}}) {
    slice(r.offset, r.bytes);
    P->physical_transfer.sg_count = 99;
    EXPECT_FALSE(build_sg(P.get(), SG_CONTIGUOUS_FIRST, SG_CONTIGUOUS_STRIP, 0)) << r.what;
    EXPECT_EQ(P->physical_transfer.sg_count, 0u) << r.what;
    EXPECT_EQ(P->physical_transfer.sg_ptr, nullptr) << r.what;
  }
  slice(0, 8192);
  EXPECT_TRUE(build_sg(P.get(), SG_CONTIGUOUS_FIRST, SG_CONTIGUOUS_STRIP, 0));
  // A strided slice runs short the same way.
  slice(0, 8192);
  EXPECT_FALSE(build_sg(P.get(), 4, 8, 4096));

  // An empty element inside the range ends nothing early: the request is refused.
  host_list({{HOST, 4096, 0}, {HOST + 0x10000, 0, 0}, {HOST + 0x20000, 4096, 0}});
  slice(0, 8192);
  EXPECT_FALSE(build_sg(P.get(), SG_CONTIGUOUS_FIRST, SG_CONTIGUOUS_STRIP, 0));
  EXPECT_FALSE(host_sg_covers(L.get(), 8192));
  EXPECT_TRUE(host_sg_covers(L.get(), 4096)) << "the empty element lies past the range";
}

TEST_F(sg_test, a_longer_than_64_slice_that_runs_short_leaves_no_external_list) {
  std::vector<sg_descriptor> big;
  for (u32 i = 0; i < 80; ++i) big.push_back({HOST + i * 0x2000, 512, 0});
  L->sg = big.data();
  L->sg_count = 80;
  const u32 lpram = MEM_Avail(MEM_POOL_LPRAM);
  const u32 shram = MEM_Avail(MEM_POOL_SHRAM);
  slice(0, 81 * 512);
  EXPECT_FALSE(build_sg(P.get(), SG_CONTIGUOUS_FIRST, SG_CONTIGUOUS_STRIP, 0));
  EXPECT_EQ(P->physical_transfer.sg_count, 0u);
  EXPECT_EQ(P->physical_transfer.sg_ptr, nullptr);
  EXPECT_EQ(MEM_Avail(MEM_POOL_LPRAM), lpram);
  EXPECT_EQ(MEM_Avail(MEM_POOL_SHRAM), shram);
  L->sg = L->simple_array;
}

TEST_F(sg_test, host_list_coverage_counts_only_the_list_and_refuses_chains) {
  struct row {
    const char* what;
    std::vector<sg_descriptor> list;
    u64 bytes;
    bool covers;
  };
  const row rows[] = {
      {"exact", {{HOST, 4096, 0}, {HOST + 0x8000, 4096, 0}}, 8192, true},
      {"longer list", {{HOST, 4096, 0}, {HOST + 0x8000, 4096, 0}}, 6144, true},
      {"shorter list", {{HOST, 4096, 0}, {HOST + 0x8000, 4096, 0}}, 8704, false},
      {"no list", {}, 512, false},
      {"a chain element", {{HOST, 4096, SG_DESC_CHAIN}}, 512, false},
      {"empty first element", {{HOST, 0, 0}, {HOST, 4096, 0}}, 512, false},
  };
  for (const row& r : rows) {
    host_list(r.list);
    EXPECT_EQ(host_sg_covers(L.get(), r.bytes), r.covers) << r.what;
  }
}

TEST_F(sg_test, any_element_but_the_last_of_odd_length_is_misaligned) {
  struct row {
    std::vector<u32> lengths;
    u32 misaligned;
  };
  const row rows[] = {{{4096, 4096, 100}, 0},
                      {{4096, 100, 4096}, 1},
                      {{100}, 0},
                      {{513}, 0},
                      {{511, 512}, 1},
                      {{}, 0}};
  for (const row& r : rows) {
    std::vector<sg_descriptor> list;
    for (u32 n : r.lengths) list.push_back({HOST, n, 0});
    host_list(list);
    EXPECT_EQ(any_sg_element_misaligned(L.get()), r.misaligned) << r.lengths.size();
  }
}

TEST_F(sg_test, sg_copy_subset_copies_the_covering_elements_and_stops_at_the_list_end) {
  const std::vector<sg_descriptor> src = {
      {HOST, 4096, 0}, {SG_DISCARD_ADDRESS, 8192, 0}, {HOST + 0x10000, 4096, 0}};
  auto dst = std::make_unique<logical_request>();
  sg_cursor c{src.data(), 3, 1024};
  EXPECT_EQ(sg_copy_subset(dst.get(), &c, 3072 + 8192 + 100), 0);
  ASSERT_EQ(dst->sg_count, 3u);
  EXPECT_EQ(dst->sg[0].address, HOST + 1024);
  EXPECT_EQ(dst->sg[0].length, 3072u);
  EXPECT_EQ(dst->sg[1].address, SG_DISCARD_ADDRESS);
  EXPECT_EQ(dst->sg[1].length, 8192u);
  EXPECT_EQ(dst->sg[2].address, HOST + 0x10000);
  EXPECT_EQ(dst->sg[2].length, 100u);
  EXPECT_EQ(c.element, &src[2]);
  EXPECT_EQ(c.offset, 100u);
  // The rest and beyond: only what the list holds.
  EXPECT_EQ(sg_copy_subset(dst.get(), &c, 1 << 20), 0);
  ASSERT_EQ(dst->sg_count, 1u);
  EXPECT_EQ(dst->sg[0].address, HOST + 0x10000 + 100);
  EXPECT_EQ(dst->sg[0].length, 3996u);
  EXPECT_EQ(c.elements_left, 0u);
  EXPECT_EQ(sg_copy_subset(dst.get(), &c, 512), 0);
  EXPECT_EQ(dst->sg_count, 0u);

  // 70 elements: the inline array no longer holds them.
  std::vector<sg_descriptor> many;
  for (u32 i = 0; i < 70; ++i) many.push_back({HOST + i * 0x1000, 512, 0});
  sg_cursor m{many.data(), 70, 0};
  EXPECT_EQ(sg_copy_subset(dst.get(), &m, 70 * 512), 1);
  ASSERT_EQ(dst->sg_count, 70u);
  ASSERT_NE(dst->sg, dst->simple_array);
  for (u32 i = 0; i < 70; ++i) EXPECT_EQ(dst->sg[i].address, HOST + i * 0x1000) << i;
  __mem_free(MEM_POOL_LPRAM, dst->sg);
}

TEST_F(sg_test, host_copy_moves_only_inside_the_list_and_skips_discard_elements) {
  std::vector<u8> a(4096, 0), b(4096, 0), c(8192, 0);
  std::vector<u8> source(16384);
  for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<u8>(i * 7 + 3);
  const u64 ctl = reinterpret_cast<u64>(source.data());
  host_list({{reinterpret_cast<u64>(a.data()), 4096, 0},
             {SG_DISCARD_ADDRESS, 2048, 0},
             {reinterpret_cast<u64>(b.data()), 2048, 0}});
  // From host byte 1000 to the list's end (7,192 bytes), asked for more: the copy stops there.
  EXPECT_NE(MEM_SGHostCopy(L.get(), ctl, 9000, 1000, SGCOPY_TO_HOST, nullptr), 0) << "cut short";
  for (u32 i = 0; i < 4096; ++i) ASSERT_EQ(a[i], i < 1000 ? 0 : source[i - 1000]) << i;
  // The discard element takes its 2,048 bytes of the source without a transfer.
  for (u32 i = 0; i < 2048; ++i) ASSERT_EQ(b[i], source[3096 + 2048 + i]) << i;
  for (u32 i = 2048; i < 4096; ++i) ASSERT_EQ(b[i], 0) << "past the element " << i;

  // Host to controller, inside the list: status 0.
  std::vector<u8> back(16384, 0);
  EXPECT_EQ(MEM_SGHostCopy(L.get(), reinterpret_cast<u64>(back.data()), 3000, 1000, 0, nullptr), 0);
  for (u32 i = 0; i < 3000; ++i) ASSERT_EQ(back[i], source[i]) << i;
  EXPECT_EQ(back[3000], 0);

  // Asynchronous: each piece is counted and counted down in the caller's record.
  wcxc_transfer_status st{};
  host_list({{reinterpret_cast<u64>(c.data()), 4096, 0},
             {reinterpret_cast<u64>(c.data()) + 4096, 4096, 0}});
  EXPECT_EQ(MEM_SGHostCopy(L.get(), ctl, 8192, 0, SGCOPY_TO_HOST | SGCOPY_ASYNC, &st), 0);
  EXPECT_EQ(st.sequence_count, 0u);
  for (u32 i = 0; i < 8192; ++i) ASSERT_EQ(c[i], source[i]) << i;
}

TEST_F(sg_test, multicast_fills_both_controller_buffers_or_xors_into_them) {
  std::vector<u8> h1(1024), h2(1024);
  for (u32 i = 0; i < 1024; ++i) h1[i] = static_cast<u8>(i), h2[i] = static_cast<u8>(0x80 + i * 3);
  host_list({{reinterpret_cast<u64>(h1.data()), 1024, 0},
             {SG_DISCARD_ADDRESS, 512, 0},
             {reinterpret_cast<u64>(h2.data()), 1024, 0}});
  std::vector<u8> a(4096, 0x11), b(4096, 0x22);
  const u64 A = reinterpret_cast<u64>(a.data()), B = reinterpret_cast<u64>(b.data());
  // 2,000 bytes from host byte 100: 924 of h1, the discard's 512 (nothing moved), 564 of h2.
  EXPECT_EQ(MEM_SGHostMulticast(L.get(), A, B, 2000, 100, 0, 0, nullptr, nullptr, 0), 0);
  for (std::vector<u8>* t : {&a, &b}) {
    const u8 fill = t == &a ? 0x11 : 0x22;
    for (u32 i = 0; i < 924; ++i) ASSERT_EQ((*t)[i], h1[100 + i]) << i;
    for (u32 i = 924; i < 924 + 512; ++i) ASSERT_EQ((*t)[i], fill) << "discard " << i;
    for (u32 i = 0; i < 564; ++i) ASSERT_EQ((*t)[924 + 512 + i], h2[i]) << i;
    ASSERT_EQ((*t)[2000], fill) << "past the copy";
  }
  // XOR: twice the same data leaves the buffers as they were before the first.
  std::vector<u8> a0 = a, b0 = b;
  EXPECT_EQ(MEM_SGHostMulticast(L.get(), A, B, 1024, 0, 1, 0, nullptr, nullptr, 0), 0);
  for (u32 i = 0; i < 1024; ++i) ASSERT_EQ(a[i], static_cast<u8>(a0[i] ^ h1[i])) << i;
  EXPECT_EQ(MEM_SGHostMulticast(L.get(), A, B, 1024, 0, 1, 0, nullptr, nullptr, 0), 0);
  EXPECT_TRUE(a == a0);
  EXPECT_TRUE(b == b0);
  // Past the list's end: the part that exists is moved, the answer says it fell short.
  EXPECT_NE(MEM_SGHostMulticast(L.get(), A, B, 4000, 0, 0, 0, nullptr, nullptr, 0), 0);
}

TEST_F(sg_test, multicast_stages_host_data_and_xors_it_into_the_second_buffer) {
  std::vector<u8> h1(1500), h2(3000);
  for (u32 i = 0; i < h1.size(); ++i) h1[i] = static_cast<u8>(i * 7 + 1);
  for (u32 i = 0; i < h2.size(); ++i) h2[i] = static_cast<u8>(i * 13 + 5);
  host_list(
      {{reinterpret_cast<u64>(h1.data()), 1500, 0}, {reinterpret_cast<u64>(h2.data()), 3000, 0}});
  std::vector<u8> staged(4096, 0x33), parity(4096);
  for (u32 i = 0; i < parity.size(); ++i) parity[i] = static_cast<u8>(i ^ 0x5C);
  std::vector<u8> host(h1);  // the host bytes as one run, and the parity the pass must leave
  host.insert(host.end(), h2.begin(), h2.end());
  std::vector<u8> want = parity;
  // 3,000 bytes from host byte 200: the rest of h1 (1,300), then 1,700 of h2.
  for (u32 i = 0; i < 3000; ++i) want[i] ^= host[200 + i];
  EXPECT_EQ(MEM_SGHostMulticast(L.get(), reinterpret_cast<u64>(staged.data()),
                                reinterpret_cast<u64>(parity.data()), 3000, 200, SGMULTI_XOR_SECOND,
                                0, nullptr, nullptr, 0),
            0);
  for (u32 i = 0; i < 3000; ++i) ASSERT_EQ(staged[i], host[200 + i]) << i;
  for (u32 i = 3000; i < staged.size(); ++i) ASSERT_EQ(staged[i], 0x33) << "past the copy " << i;
  EXPECT_TRUE(parity == want);
}

}  // namespace
