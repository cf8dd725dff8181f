// The cache's data path over a synthetic cache region: host transfers into and out of the lines,
// the end of a fill, and the mapper's lists over the lines. Where data lands is worked out here
// from the layout rules (write line i at backed + i x 16 KiB, read line j at read-cache +
// (j - first read line) x 16 KiB), and the line-status entries are read by a decoder of their own.

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "backed_region.h"
#include "firmware/cache/cache_state.h"
#include "firmware/cache/cli_cache.h"
#include "firmware/cache/cache_xfer.h"
#include "firmware/hal/cache_errors.h"
#include "firmware/hal/io_complete.h"
#include "firmware/io/cache_entry.h"
#include "firmware/ris/record/ris.h"
#include "firmware/ris/record/ris_layout.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/mem_alloc.h"
#include "fw_test.h"
#include "kernel/thread.h"
#include "wait_for.h"
#include "ztest.h"

namespace {

// Marks an entry that names no line. It lies above every real line index, so lines_idle skips it,
// and a transfer that needs such an entry is refused.
constexpr u32 NO = 0xFFFFFFFFu;
// One line is 32 blocks of 512 bytes, which is why the line masks have 32 bits, one for each
// block.
constexpr u32 LINE = 16384;
constexpr u32 BLK = 512;
// 2 MiB of backed memory: write lines 0..127; 2 MiB of read cache: read lines 128..255.
constexpr u32 FIRST_READ = 128;

// Global because the completion hook is a plain function and cannot reach the fixture. SetUp
// empties it, and tests that run several transfers clear it between them.
std::vector<logical_request*> completed;

// Stands in for the completion hook of io_hal. The counts go down before the request is recorded,
// so a test that sees a request in the list can expect its lines to be idle.
void record_completion(logical_request* r, u32 kind) {
  // As the I/O engine does: a transfer's end first brings the lines' counts down.
  if (kind == 0) cache_dma_complete(r);
  completed.push_back(r);
}

// Fixture whose two vectors are the cache's memory itself: transfers read and write them directly,
// so they must not be resized after SetUp has laid the cache out over them.
class cache_xfer : public fwtest::runtime_test {
 protected:
  void SetUp() override {
    fwtest::runtime_test::SetUp();
    // The hook table is global, so it is kept here and put back in TearDown; otherwise later tests
    // would complete into this file's list.
    saved_hal_ = io_hal;
    io_hal.cache_logical_complete_isr = record_completion;
    completed.clear();
    backed_.assign(2u << 20, 0);
    read_.assign(2u << 20, 0);
    // The two regions get different byte runs (1, 8, 15 and so on against 5, 18, 31 and so on), so
    // data taken from the wrong memory shows up in a comparison.
    for (size_t i = 0; i < backed_.size(); ++i) backed_[i] = static_cast<u8>(i * 7 + 1);
    for (size_t i = 0; i < read_.size(); ++i) read_[i] = static_cast<u8>(i * 13 + 5);
    ASSERT_TRUE(cachetest::lay_out_backed_and_read_regions(backed_, read_));
    ASSERT_EQ(wcache.first_read_line, FIRST_READ);
  }
  void TearDown() override {
    io_hal = saved_hal_;
    // The failed-fill test sets this global error word, and a value left behind would make later
    // fills look like cache memory failures.
    wcxc_cache_error_status = 0;
    fwtest::runtime_test::TearDown();
  }

  // The model's address of block `offset` of a line.
  u8* model_at(u32 line, u32 offset) {
    if (line >= FIRST_READ) return read_.data() + (line - FIRST_READ) * LINE + offset * BLK;
    return backed_.data() + line * LINE + offset * BLK;
  }

  // A request over the given lines, with a host list cut into pieces of the given byte lengths.
  logical_request* request(u8 command, u32 offset, u32 count, std::vector<u32> lines,
                           std::vector<u32> pieces = {}) {
    // Requests are held by pointer, so the addresses handed to tests stay good while the vector
    // grows with later requests.
    reqs_.emplace_back(new logical_request{});
    logical_request* r = reqs_.back().get();
    r->unit = 1;
    r->command = command;
    // Puts the request in the block range of tag 1000, since 32000 / 32 = 1000. The remainder is
    // the offset, which must stay below 32 to agree with block_offset.
    r->block = 1000 * 32 + offset;
    r->block_count = count;
    r->cache.block_offset = static_cast<u8>(offset);
    r->cache.line_count = static_cast<u32>(lines.size());
    for (u32& e : r->cache.lines) e = NO;
    std::copy(lines.begin(), lines.end(), r->cache.lines);
    if (pieces.empty()) pieces = {count * BLK};
    // Growing this outer vector may move the inner vectors but not their bytes. Descriptor
    // addresses of earlier requests therefore stay valid, while a reference to an earlier host
    // buffer does not.
    hosts_.emplace_back();
    auto& buf = hosts_.back();
    u64 total = 0;
    for (u32 p : pieces) total += p;
    // The 64 bytes past the last piece belong to no descriptor, so a transfer that runs over the
    // end of the list changes bytes a test can compare.
    buf.resize(total + 64);
    for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<u8>(0xC3 ^ (i * 29));
    // The pieces go into the request's inline array, so a list given here must fit in
    // LREQ_SG_INLINE elements. The 513-element case puts its own array in place afterwards.
    r->sg = r->simple_array;
    r->sg_count = static_cast<u32>(pieces.size());
    u64 at = 0;
    for (size_t k = 0; k < pieces.size(); ++k) {
      r->simple_array[k] = sg_descriptor{reinterpret_cast<u64>(buf.data() + at), pieces[k], 0};
      at += pieces[k];
    }
    return r;
  }
  // Buffers are numbered in the order the requests were made, so the first request of a test owns
  // buffer 0.
  std::vector<u8>& host_of(size_t k) { return hosts_[k]; }

  // The data the request's blocks have in the cache, in block order (model addresses).
  std::vector<u8> cache_bytes(const logical_request* r) {
    std::vector<u8> out;
    u32 left = r->block_count;
    // Just the first line starts at the block offset; later ones start at block 0. With offset 8
    // and 32 blocks, the first line gives 24 blocks and the second 8. The lines must hold all the
    // blocks, or the walk reaches entries that name no line.
    for (u32 k = 0; left > 0; ++k) {
      const u32 from = k == 0 ? r->cache.block_offset : 0;
      const u32 n = std::min(32 - from, left);
      const u8* p = model_at(r->cache.lines[k], from);
      out.insert(out.end(), p, p + n * BLK);
      left -= n;
    }
    return out;
  }

  std::vector<u8> backed_, read_;
  std::vector<std::unique_ptr<logical_request>> reqs_;
  std::vector<std::vector<u8>> hosts_;
  io_hal_ops saved_hal_{};
};

// Little-endian decoder of a line-status entry: the dirty mask.
u32 status_mask(const std::vector<u8>& region, u32 line) {
  const u8* p = region.data() + 2048 + 12ull * line + 8;
  return static_cast<u32>(p[0]) | static_cast<u32>(p[1]) << 8 | static_cast<u32>(p[2]) << 16 |
         static_cast<u32>(p[3]) << 24;
}

// Idle means that no DMA mark and no DMA count is left on the request's real lines, and that the
// cache-wide count of pending requests is back at 0. Because of that last part, an unfinished
// transfer of another request also makes this false.
bool lines_idle(const logical_request* r) {
  for (u32 k = 0; k < r->cache.line_count; ++k) {
    const u32 i = r->cache.lines[k];
    if (i >= wcache.num_real_cache_lines) continue;
    if (wcache.usage[i] & (USAGE_DMA_RD | USAGE_DMA_WR)) return false;
    if (wcache.table[i].dma_read_count || wcache.table[i].dma_write_count) return false;
  }
  return wcache.dma_requests_pending == 0;
}

TEST_F(cache_xfer, a_write_over_lines_7_8_and_10_builds_two_cache_elements_and_lands_in_place) {
  // 5 blocks from offset 20 of line 7, all of line 8, 30 blocks of line 10; the host list in
  // three uneven pieces that cross the line boundaries.
  logical_request* r = request(CMD_WRITE, 20, 12 + 32 + 30, {7, 8, 10},
                               {3 * BLK + 100, 40 * BLK, (74 - 43) * BLK - 100});
  sg_descriptor list[8];
  ASSERT_EQ(cache_xfer_cache_list(r, 0, list, 8), 2u);
  EXPECT_EQ(list[0].address, reinterpret_cast<u64>(model_at(7, 20)));
  EXPECT_EQ(list[0].length, (12u + 32u) * BLK);
  EXPECT_EQ(list[1].address, reinterpret_cast<u64>(model_at(10, 0)));
  EXPECT_EQ(list[1].length, 30u * BLK);

  // The whole region is compared afterwards, status entries included. That works because the three
  // lines are not marked dirty, so the end of the write records no mask for them.
  std::vector<u8> before = backed_;
  std::vector<u8>& host = host_of(0);
  ASSERT_TRUE(xfer_cache_data(r, 0, 0));
  // Model: the host bytes in order fill line 7 from block 20, then line 8, then line 10.
  std::vector<u8> model = before;
  u64 at = 0;
  auto put = [&](u32 line, u32 from, u32 blocks) {
    const size_t dst = line * LINE + from * BLK;
    std::memcpy(model.data() + dst, host.data() + at, blocks * BLK);
    at += blocks * BLK;
  };
  put(7, 20, 12);
  put(8, 0, 32);
  put(10, 0, 30);
  EXPECT_TRUE(backed_ == model) << "bytes outside the request's blocks changed or data misplaced";
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0], r);
  EXPECT_TRUE(lines_idle(r));
}

TEST_F(cache_xfer, transfers_move_the_requests_blocks_between_the_host_and_the_right_memory) {
  struct row {
    const char* what;
    u8 command;
    u32 to_host;
    u32 offset, count;
    std::vector<u32> lines;
    std::vector<u32> pieces;
  };
  const std::vector<row> rows = {
      {"one host element over contiguous write lines", CMD_WRITE, 0, 3, 90, {5, 6, 7}, {}},
      {"one host element from contiguous write lines", CMD_READ, 1, 0, 96, {5, 6, 7}, {}},
      {"one host element from contiguous read lines", CMD_READ, 1, 31, 2, {140, 141}, {}},
      {"a read from a write line and a read line", CMD_READ, 1, 16, 48, {127, 128}, {}},
      {"a split host list from read lines", CMD_READ, 1, 1, 62, {200, 201},
       {BLK, 7 * BLK, 54 * BLK}},
      {"a split host list into one line", CMD_WRITE, 0, 0, 32, {9}, {16 * BLK, 16 * BLK}},
      {"a host list longer than the data", CMD_WRITE, 0, 4, 8, {11}, {4 * BLK, 64 * BLK}},
  };
  for (const row& c : rows) {
    completed.clear();
    logical_request* r = request(c.command, c.offset, c.count, c.lines, c.pieces);
    std::vector<u8>& host = hosts_.back();
    const std::vector<u8> host_before = host;
    // Copies are needed because the transfer changes the memory that cache_bytes reads. A write is
    // checked against the host copy, a read against this one.
    const std::vector<u8> cache_before = cache_bytes(r);
    const std::vector<u8> backed_before = backed_, read_before = read_;
    ASSERT_TRUE(xfer_cache_data(r, c.to_host, 0)) << c.what;
    const size_t bytes = static_cast<size_t>(c.count) * BLK;
    if (c.to_host) {
      EXPECT_TRUE(std::equal(cache_before.begin(), cache_before.end(), host.begin())) << c.what;
      // Covers the 64 spare bytes, and for a longer host list also the part of the last element
      // that the data does not reach.
      EXPECT_TRUE(std::equal(host.begin() + static_cast<long>(bytes), host.end(),
                             host_before.begin() + static_cast<long>(bytes)))
          << c.what << ": host bytes past the data changed";
      EXPECT_TRUE(backed_ == backed_before && read_ == read_before) << c.what;
    } else {
      const std::vector<u8> now = cache_bytes(r);
      EXPECT_TRUE(std::equal(now.begin(), now.end(), host_before.begin())) << c.what;
      EXPECT_TRUE(read_ == read_before) << c.what;
    }
    EXPECT_EQ(completed.size(), 1u) << c.what;
    EXPECT_TRUE(lines_idle(r)) << c.what;
  }
}

TEST_F(cache_xfer, a_single_discard_element_moves_nothing_and_completes_at_once) {
  logical_request* r = request(CMD_READ, 0, 32, {20});
  // An address of all ones marks a discard element: its length still counts towards the transfer,
  // but no byte of it moves. The request must still complete once and release its line.
  r->simple_array[0].address = ~0ull;
  const std::vector<u8> backed_before = backed_;
  ASSERT_TRUE(xfer_cache_data(r, 1, 0));
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_TRUE(lines_idle(r));
  EXPECT_TRUE(backed_ == backed_before);
}

TEST_F(cache_xfer, discard_elements_inside_a_host_list_move_nothing_of_their_part) {
  // A read whose host list ends with a discard element, and a write with one in the middle.
  logical_request* rd = request(CMD_READ, 0, 64, {20, 21}, {32 * BLK, 32 * BLK});
  rd->simple_array[1].address = ~0ull;
  const std::vector<u8> want = cache_bytes(rd);
  const std::vector<u8> backed_before = backed_;
  ASSERT_TRUE(xfer_cache_data(rd, 1, 0));
  EXPECT_TRUE(std::equal(want.begin(), want.begin() + 32 * BLK, hosts_.back().begin()));
  EXPECT_TRUE(backed_ == backed_before);
  EXPECT_EQ(completed.size(), 1u);
  EXPECT_TRUE(lines_idle(rd));

  completed.clear();
  logical_request* wr = request(CMD_WRITE, 0, 48, {22, 23}, {8 * BLK, 16 * BLK, 24 * BLK});
  wr->simple_array[1].address = ~0ull;
  const std::vector<u8> host = hosts_.back();
  const std::vector<u8> before = cache_bytes(wr);
  ASSERT_TRUE(xfer_cache_data(wr, 0, 0));
  std::vector<u8> model = before;
  std::memcpy(model.data(), host.data(), 8 * BLK);
  // A discard element still uses up its share of the cache side. Blocks 0 to 7 come from the host,
  // blocks 8 to 23 keep their old data, and the third piece lands at block 24, not at block 8.
  std::memcpy(model.data() + 24 * BLK, host.data() + 24 * BLK, 24 * BLK);
  EXPECT_TRUE(cache_bytes(wr) == model);
  EXPECT_EQ(completed.size(), 1u);
  EXPECT_TRUE(lines_idle(wr));
}

TEST_F(cache_xfer, transfers_the_lines_cannot_carry_are_refused_before_anything_moves) {
  std::vector<sg_descriptor> big(513, sg_descriptor{0, BLK, 0});
  struct row {
    const char* what;
    u32 offset, count;
    std::vector<u32> lines;
    std::vector<u32> pieces;
    int shape;  // 0 as given, 1 a 513-element host list, 2 no host list
    const char* message;
  };
  // Each row breaks one rule: offset 8 plus 40 blocks needs 48 places where one line has 32; 63
  // host blocks cannot serve 64; an empty element is refused although the rest covers the data;
  // and 513 elements are refused by their number alone, though they hold far more than 32 blocks.
  const std::vector<row> rows = {
      {"more blocks than the lines hold", 8, 40, {30}, {}, 0, "SXCD: No room for cache SGs"},
      {"a virtual line", 0, 32, {wcache.first_virtual_line}, {}, 0, "SXCD: No room"},
      {"an entry that is no line", 0, 64, {30, NO}, {}, 0, "SXCD: No room"},
      {"a host list shorter than the data", 0, 64, {30, 31}, {32 * BLK, 31 * BLK}, 0, nullptr},
      {"an empty host element", 0, 32, {30}, {0, 32 * BLK}, 0, nullptr},
      {"more than 512 host elements", 0, 32, {30}, {}, 1, "SXCD: Host request SG limit exceeds"},
      {"no host list", 0, 32, {30}, {}, 2, nullptr},
  };
  for (const row& c : rows) {
    completed.clear();
    logical_request* r = request(CMD_WRITE, c.offset, c.count, c.lines, c.pieces);
    if (c.shape == 1) {
      // The addresses are filled in here because the host buffer exists only once the request is
      // made. All elements may share one address since nothing is to move.
      for (size_t k = 0; k < big.size(); ++k)
        big[k].address = reinterpret_cast<u64>(hosts_.back().data());
      r->sg = big.data();
      r->sg_count = static_cast<u32>(big.size());
    } else if (c.shape == 2) {
      r->sg = nullptr;
      r->sg_count = 0;
    }
    const std::vector<u8> backed_before = backed_;
    // Taken over every line, virtual ones included, so a refusal that had already marked some
    // lines for DMA would be noticed.
    const std::vector<u8> usage_before(wcache.usage, wcache.usage + wcache.total_cache_lines);
    EXPECT_FALSE(xfer_cache_data(r, 0, 0)) << c.what;
    // The waited form must refuse in the same way as the form that completes later.
    EXPECT_FALSE(xfer_cache_data(r, 0, 1)) << c.what;
    EXPECT_TRUE(completed.empty()) << c.what;
    EXPECT_TRUE(backed_ == backed_before) << c.what;
    EXPECT_TRUE(std::equal(usage_before.begin(), usage_before.end(), wcache.usage)) << c.what;
    EXPECT_TRUE(lines_idle(r)) << c.what;
    if (c.message) {
      EXPECT_TRUE(log_has(c.message)) << c.what;
    }
  }
  // Lines beyond the request's record.
  logical_request* r = request(CMD_WRITE, 0, 32, {30});
  // One more than the record's array can hold. The check of idle lines is left out here because it
  // walks line_count entries and would run past the array.
  r->cache.line_count = LREQ_CACHE_LINES + 1;
  EXPECT_FALSE(xfer_cache_data(r, 0, 0));
  EXPECT_TRUE(completed.empty());
}

TEST_F(cache_xfer, the_end_of_a_write_records_the_dirty_mask_of_lines_no_other_transfer_holds) {
  // Line 40 dirty and idle; line 41 dirty with another host write still in flight; line 42 clean.
  for (u32 i : {40u, 41u, 42u}) std::memset(backed_.data() + 2048 + 12 * i, 0, 12);
  // The status entries were cleared just before because SetUp's byte pattern covers them, so a
  // nonzero mask now means that the end of a transfer wrote it.
  wcache.usage[40] = USAGE_LOCKED | USAGE_DIRTY;
  wcache.table[40].dirty_mask = 0xF000000F;
  wcache.usage[41] = USAGE_LOCKED | USAGE_DIRTY | USAGE_DMA_WR;
  wcache.table[41].dirty_mask = 0x00FF0000;
  // Stands for the other write. The request below raises this count to 2 and its end lowers it to
  // 1, which is why the DMA mark stays and the mask is not yet recorded.
  wcache.table[41].dma_write_count = 1;
  wcache.usage[42] = USAGE_LOCKED;
  // A mask without the dirty mark in usage: the mark decides whether an entry is written, so this
  // value must not reach the status area.
  wcache.table[42].dirty_mask = 0x12345678;
  logical_request* r = request(CMD_WRITE, 0, 96, {40, 41, 42});
  ASSERT_TRUE(xfer_cache_data(r, 0, 0));
  EXPECT_EQ(status_mask(backed_, 40), 0xF000000Fu);
  EXPECT_EQ(status_mask(backed_, 41), 0u) << "written while a transfer is still in flight";
  EXPECT_EQ(status_mask(backed_, 42), 0u) << "a clean line's entry written";
  EXPECT_EQ(wcache.usage[40], USAGE_LOCKED | USAGE_DIRTY);
  EXPECT_EQ(wcache.usage[41], USAGE_LOCKED | USAGE_DIRTY | USAGE_DMA_WR);
  EXPECT_EQ(wcache.table[41].dma_write_count, 1u);
  // The other transfer ends: now the line's current mask is recorded.
  wcache.table[41].dirty_mask = 0x00FF00FF;
  logical_request* other = request(CMD_WRITE, 0, 32, {41});
  cache_dma_complete(other);
  EXPECT_EQ(status_mask(backed_, 41), 0x00FF00FFu);
  EXPECT_EQ(wcache.usage[41], USAGE_LOCKED | USAGE_DIRTY);
}

TEST_F(cache_xfer, a_waited_transfer_counts_nothing_and_answers_whether_it_moved) {
  logical_request* r = request(CMD_READ, 2, 20, {150});
  const std::vector<u8> want = cache_bytes(r);
  ASSERT_TRUE(xfer_cache_data(r, 1, 1));
  // The caller of a waited transfer has its answer in the return value, so the completion hook
  // must not be called as well.
  EXPECT_TRUE(completed.empty());
  EXPECT_TRUE(lines_idle(r));
  EXPECT_EQ(r->wcxc_transfer_status.flags & XFER_WAITS, XFER_WAITS);
  EXPECT_TRUE(std::equal(want.begin(), want.end(), hosts_.back().begin()));
}

TEST_F(cache_xfer, the_real_cache_completion_brings_the_counts_down_once_it_is_installed) {
  io_hal.cache_logical_complete_isr = ::cache_logical_complete_isr;
  const cache_io_ops saved_io = cache_io;
  // The real completion lowers the counts through this hook, so it has to be in place before the
  // transfer. It does not add to the completed list, which leaves the idle lines as the evidence.
  cache_io.cache_dma_complete = cache_dma_complete;
  logical_request* r = request(CMD_WRITE, 0, 64, {60, 61});
  ASSERT_TRUE(xfer_cache_data(r, 0, 0));
  EXPECT_TRUE(lines_idle(r));
  cache_io = saved_io;
}

// ---- fills ------------------------------------------------------------------------------------

class cache_fill : public cache_xfer {
 protected:
  // A host read of `count` blocks from `offset` over `lines`, turned into a fill of the blocks
  // [fill_offset, fill_offset + fill_count) of the same lines as the host path starts one.
  logical_request* fill(u32 offset, u32 count, std::vector<u32> lines, u32 fill_offset,
                        u32 fill_count, std::vector<u32> pieces = {}) {
    // Built first as the host's own read, since that is what must be saved. The steps below keep
    // its list and range, then narrow the request to the blocks the drives have to read.
    logical_request* r = request(CMD_READ, offset, count, lines, pieces);
    for (size_t k = 0; k < lines.size(); ++k) {
      cache_line& l = wcache.table[lines[k]];
      l.tag = 1000 + k;
      l.volume = 1;
      wcache.usage[lines[k]] = USAGE_LOCKED | USAGE_R_LOCK;
    }
    r->request_type = LREQ_TYPE_HOST;
    host_sg_ = r->sg;
    host_count_ = r->sg_count;
    std::memcpy(host_inline_, r->simple_array, sizeof host_inline_);
    // The fill overwrites the block, count and offset further down. read_fill_complete gives the
    // host's values back from these fields before it answers.
    r->cache.saved_block = r->block;
    r->cache.saved_count = r->block_count;
    r->cache.saved_line_count = r->cache.line_count;
    r->cache.saved_offset = r->cache.block_offset;
    // Has to come before fill_sg_structure, which replaces the request's list with one over the
    // cache lines and may reuse the inline array for it.
    EXPECT_LT(cache_save_host_list(r), CACHE_FILL_SLOTS);
    r->request_type = (r->request_type & ~LREQ_TYPE_HOST_ANSWER) | LREQ_TYPE_FILL;
    r->block = 1000 * 32 + fill_offset;
    r->block_count = fill_count;
    r->cache.block_offset = static_cast<u8>(fill_offset % 32);
    // Skips the lines in front of the fill. A fill from block 16 starts in entry 0 at offset 16;
    // one from block 40 would start in entry 1 at offset 8.
    EXPECT_TRUE(fill_sg_structure(r, r->cache.lines + fill_offset / 32,
                                  r->cache.line_count - fill_offset / 32));
    ++wcache.read_ahead_reqs_pending;
    return r;
  }
  // The drives' read: fresh data through the fill's own list.
  void drives_read(logical_request* r, u8 seed) {
    // Writes through the descriptors the fill built rather than through the model, so data lands
    // wherever the list really points.
    for (u32 k = 0; k < r->sg_count; ++k) {
      u8* p = reinterpret_cast<u8*>(r->sg[k].address);
      for (u32 b = 0; b < r->sg[k].length; ++b) p[b] = static_cast<u8>(seed + b * 3 + k);
    }
  }
  sg_descriptor* host_sg_ = nullptr;
  u32 host_count_ = 0;
  // A copy of the elements is needed beside the pointer: the fill's own short list sits in the
  // same inline array, so an equal pointer alone would not prove that the host's elements came
  // back.
  sg_descriptor host_inline_[LREQ_SG_INLINE] = {};
};

TEST_F(cache_fill, a_good_fill_answers_the_host_and_marks_only_fresh_blocks_valid) {
  // A host read of line 130 block 8 to line 131 block 7 (32 blocks); line 130 already holds
  // blocks 0-15 valid, so the fill reads from block 16 of line 130 to the end.
  wcache.table[130].valid_mask = 0xFFFF0000;
  logical_request* r = fill(8, 32, {130, 131}, 16, 24);
  ASSERT_EQ(r->sg_count, 1u) << "two read lines that follow on in the read cache";
  EXPECT_EQ(r->sg[0].address, reinterpret_cast<u64>(model_at(130, 16)));
  EXPECT_EQ(r->sg[0].length, 24u * BLK);
  EXPECT_EQ(r->request_type & LREQ_TYPE_FILL_WRITE_LINES, 0u);
  drives_read(r, 9);
  // A write landed on block 20 during the fill, and block 30 must not be served.
  wcache.table[130].new_dirt_mask = 0x80000000u >> 20;
  // The top bit stands for block 0, so block 20 is 0x00000800 and block 30 is 0x00000002.
  wcache.table[130].invalid_mask = 0x80000000u >> 30;
  wcache.table[131].invalid_mask = 0;
  read_fill_complete(r);

  EXPECT_EQ(r->block, 1000u * 32 + 8);
  EXPECT_EQ(r->block_count, 32u);
  EXPECT_EQ(r->cache.block_offset, 8u);
  EXPECT_EQ(r->sg, host_sg_);
  EXPECT_EQ(r->sg_count, host_count_);
  EXPECT_EQ(std::memcmp(r->simple_array, host_inline_, sizeof host_inline_), 0);
  EXPECT_EQ(r->request_type & LREQ_TYPE_HOST_ANSWER, LREQ_TYPE_HOST_ANSWER);
  EXPECT_TRUE(lreq_status_ok(r->status));
  for (const fill_save_slot& s : wcache.fill_slots) EXPECT_FALSE(s.in_use);
  // The host got the cache's blocks 8..39 of the two lines.
  const std::vector<u8> want = cache_bytes(r);
  // The expected bytes are collected after the completion because cache_bytes follows the
  // request's range, which is the host's 32 blocks again by then and not the fill's 24.
  EXPECT_TRUE(std::equal(want.begin(), want.end(), hosts_.back().begin()));
  // Valid: the fill's blocks (16-31 of 130, 0-7 of 131) without blocks 20 and 30.
  const u32 fresh130 = 0x0000FFFFu & ~(0x80000000u >> 20) & ~(0x80000000u >> 30);
  EXPECT_EQ(wcache.table[130].valid_mask, 0xFFFF0000u | fresh130);
  EXPECT_EQ(wcache.table[131].valid_mask, 0xFF000000u);
  for (u32 i : {130u, 131u}) {
    // The end of the fill drops the read lock it held but leaves the lines locked, because the
    // host request still uses them.
    EXPECT_EQ(wcache.usage[i], USAGE_LOCKED) << "R_Lock stays on " << i;
    EXPECT_EQ(wcache.table[i].new_dirt_mask, 0u);
    EXPECT_EQ(wcache.table[i].invalid_mask, 0u);
  }
  EXPECT_EQ(wcache.read_ahead_reqs_pending, 0u);
  EXPECT_EQ(wcache.valid_data_held, 1u);
  EXPECT_TRUE(completed.empty()) << "the fill's answer is waited for, not completed";
}

TEST_F(cache_fill, a_failed_fill_leaves_its_blocks_invalid_and_fails_the_host_request) {
  struct row {
    const char* what;
    u8 status;
    u16 error_status;
  };
  // Two separate ways to fail: the request comes back with a bad status, or the status is good but
  // the cache memory error word is set.
  const row rows[] = {{"the drives' read failed", LREQ_STATUS_FAILED, 0},
                      {"cache memory failed", 0, 0x0001}};
  for (const row& c : rows) {
    wcache.table[132].valid_mask = 0xFFFFFFFF;
    wcache.table[133].valid_mask = 0x0000FFFF;
    // Both rows use the same lines, so masks and limit counts are set afresh each time. The
    // completion must bring the count from 7 down to 2.
    wcache.table[132].limit_count = wcache.table[133].limit_count = 7;
    const u32 fatal_before = wcache.read_ahead_fatal_err_count;
    logical_request* r = fill(0, 64, {132, 133}, 0, 64);
    drives_read(r, 1);
    r->status = c.status;
    wcxc_cache_error_status = c.error_status;
    std::vector<u8>& host = hosts_.back();
    const std::vector<u8> host_before = host;
    read_fill_complete(r);
    EXPECT_FALSE(lreq_status_ok(r->status)) << c.what;
    EXPECT_EQ(wcache.table[132].valid_mask, 0u) << c.what;
    EXPECT_EQ(wcache.table[133].valid_mask, 0u) << c.what;
    EXPECT_EQ(wcache.table[132].limit_count, 2u) << c.what;
    EXPECT_EQ(wcache.table[133].limit_count, 2u) << c.what;
    EXPECT_EQ(wcache.read_ahead_fatal_err_count, fatal_before + 2) << c.what;
    EXPECT_EQ(wcache.usage[132] & USAGE_R_LOCK, 0u) << c.what;
    EXPECT_EQ(r->sg, host_sg_) << c.what;
    // Checked just for the drives' failure, where the host buffer must stay untouched. In the
    // memory failure case the buffer's contents are left open.
    if (c.status != 0) {
      EXPECT_TRUE(host == host_before) << c.what << ": a failed read answered";
    }
  }
  EXPECT_EQ(wcache.cache_memory_error, 1u);
  EXPECT_EQ(wcache.mem_read_error, 1u);
}

TEST_F(cache_fill, a_fill_into_write_lines_uses_cache_memory_and_says_so) {
  // Lines 70 and 71 are write lines (read data placed there when read lines are short).
  logical_request* r = fill(0, 64, {70, 71}, 0, 64);
  EXPECT_EQ(r->request_type & LREQ_TYPE_FILL_WRITE_LINES, LREQ_TYPE_FILL_WRITE_LINES);
  ASSERT_EQ(r->sg_count, 1u);
  EXPECT_EQ(r->sg[0].address, reinterpret_cast<u64>(model_at(70, 0)));
  drives_read(r, 77);
  read_fill_complete(r);
  const std::vector<u8> want = cache_bytes(r);
  EXPECT_TRUE(std::equal(want.begin(), want.end(), hosts_.back().begin()));
  EXPECT_EQ(wcache.table[70].valid_mask, 0xFFFFFFFFu);
  EXPECT_EQ(wcache.table[71].valid_mask, 0xFFFFFFFFu);
}

TEST_F(cache_fill, a_fill_waits_for_a_free_slot_when_all_32_keep_host_lists) {
  std::vector<logical_request*> holders;
  for (u32 k = 0; k < CACHE_FILL_SLOTS; ++k) {
    holders.push_back(request(CMD_READ, 0, 32, {150}));
    // Slots are handed out in order from 0, so holder k has slot k and the test can later free a
    // known one.
    EXPECT_EQ(cache_save_host_list(holders.back()), k);
  }
  struct job {
    logical_request* request;
    // Stays at -1 until the save returns in the other thread; it is atomic because this thread
    // polls it.
    std::atomic<int> slot{-1};
  } run{request(CMD_READ, 0, 32, {151})};
  // With every slot taken the save blocks, so it needs a thread of its own; called here, it would
  // stop the test that has to free the slot.
  kthread* t = kthread_run(
      [](void* p) -> int {
        auto* j = static_cast<job*>(p);
        j->slot.store(cache_save_host_list(j->request));
        return 0;
      },
      &run, "fill");
  EXPECT_TRUE(ztest::wait_for(
      [] {
        mrv_guard g;  // the waiting fill sets the mark under the global lock
        return wcache.fill_slot_wait == 1;
      },
      100));
  msleep(50);
  EXPECT_EQ(run.slot.load(), -1) << "no slot is free";
  // The fill that holds slot 9 ends: the waiting one takes that slot.
  holders[9]->request_type = LREQ_TYPE_FILL;
  // A failed status lets the completion free the slot without moving data to the host. This holder
  // saved its list but never went through the rest of the fill's preparation.
  holders[9]->status = LREQ_STATUS_FAILED;
  read_fill_complete(holders[9]);
  // The other 31 holders keep theirs, so slot 9 is the one the waiting fill can get.
  EXPECT_TRUE(ztest::wait_for([&] { return run.slot.load() == 9; }, 100));
  EXPECT_EQ(run.request->cache.fill_slot, 9u);
  kthread_stop(t);
}

TEST_F(cache_fill, the_mappers_lists_follow_the_lines_memory_and_refuse_what_does_not_fit) {
  struct row {
    const char* what;
    u32 type;
    u32 offset, count;
    std::vector<u32> lines;
    bool ok;
  };
  std::vector<u32> scattered;
  // The indices run downwards from 120 to 53, so no line's memory follows on from the one before
  // and the list needs 68 elements.
  for (u32 i = 0; i < 68; ++i) scattered.push_back(120 - i);  // every line breaks the run
  const std::vector<row> rows = {
      {"a flush over three lines that follow on", LREQ_TYPE_FLUSH, 0, 96, {5, 6, 7}, true},
      {"a flush over lines 7, 8 and 10", LREQ_TYPE_FLUSH, 4, 80, {7, 8, 10}, true},
      {"a read-ahead over read lines", 0, 0, 64, {200, 201}, true},
      {"the last write line and the first read line", LREQ_TYPE_FILL, 0, 64, {127, 128}, true},
      {"68 scattered lines", LREQ_TYPE_FLUSH, 0, 68 * 32, scattered, true},
      {"more blocks than the lines given", LREQ_TYPE_FLUSH, 1, 64, {5, 6}, false},
      {"a virtual line", 0, 0, 32, {wcache.first_virtual_line}, false},
  };
  for (const row& c : rows) {
    logical_request* r = request(CMD_READ, c.offset, c.count, c.lines);
    r->request_type = c.type;
    sg_descriptor* before = r->sg;
    const bool ok = fill_sg_structure(r, r->cache.lines, static_cast<u32>(c.lines.size()));
    ASSERT_EQ(ok, c.ok) << c.what;
    if (!ok) {
      // A refusal must leave the request's own list in place, so the caller still has a usable
      // request.
      EXPECT_EQ(r->sg, before) << c.what;
      continue;
    }
    // Model: one element per run of lines whose data follows on in the model's memory.
    std::vector<std::pair<u8*, u64>> model;
    u32 left = c.count;
    for (size_t k = 0; left > 0; ++k) {
      const u32 from = k == 0 ? c.offset : 0;
      const u32 n = std::min(32 - from, left);
      u8* at = model_at(c.lines[k], from);
      if (!model.empty() && model.back().first + model.back().second == at)
        model.back().second += n * BLK;
      else
        model.emplace_back(at, n * BLK);
      left -= n;
    }
    ASSERT_EQ(r->sg_count, model.size()) << c.what;
    for (size_t k = 0; k < model.size(); ++k) {
      EXPECT_EQ(r->sg[k].address, reinterpret_cast<u64>(model[k].first)) << c.what << " " << k;
      EXPECT_EQ(r->sg[k].length, model[k].second) << c.what << " " << k;
    }
    // Short lists stay in the request's inline array; longer ones are allocated.
    EXPECT_EQ(r->sg == r->simple_array, model.size() <= LREQ_SG_INLINE) << c.what;
    EXPECT_EQ((r->request_type & LREQ_TYPE_FILL_WRITE_LINES) != 0, c.type == LREQ_TYPE_FILL)
        << c.what;
    // An allocated list is normally given up when the request ends. No completion runs in this
    // test, so it is freed here, back to the pool it came from.
    if (r->sg != r->simple_array) __mem_free(MEM_POOL_LPRAM, r->sg);
  }
}

// ---- "show cache" ---------------------------------------------------------------------------

TEST_F(cache_xfer, show_cache_counts_each_volumes_lines_and_the_sets_they_are_in) {
  auto rec = std::make_unique<ris_record>();
  std::memcpy(rec->bytes + RIS_SIGNATURE, "QXLM_RIS", 8);
  for (u32 u = 0; u < RIS_UNITS; ++u)
    rec->bytes[RIS_LOGICAL + u * RIS_LOGICAL_SIZE + LOGICAL_CFG + LD_VOLUME_STATE] =
        u == 1 ? VOLUME_STATE_OK : VOLUME_STATE_UNUSED;
  ASSERT_TRUE(ris_install(rec.get()));

  // Unit 1 takes three write lines for blocks 64..159 (tags 2, 3, 4) and keeps them locked; one
  // is wholly valid, one partly valid and dirty, one wholly dirty.
  logical_request* r = request(CMD_WRITE, 0, 96, {NO, NO, NO});
  // Replaces the block that request() chose, so the cache fields must be worked out again before
  // the lookup and the allocation. Blocks 64 to 159 divided by 32 give tags 2, 3 and 4.
  r->block = 64;
  fill_lreq_cache_info(r);
  check_lines_in_cache(r, 0, 3);
  ASSERT_EQ(cache_allocate_lines(r, NO, 3, ALLOC_WRITE), ALLOC_DONE);
  // These references can be taken only now, because the request's entries named no line until the
  // allocation filled them in.
  cache_line& a = wcache.table[r->cache.lines[0]];
  cache_line& b = wcache.table[r->cache.lines[1]];
  cache_line& c = wcache.table[r->cache.lines[2]];
  a.valid_mask = 0xFFFFFFFF;
  b.valid_mask = 0x0000FFFF;
  b.dirty_mask = 0x000000FF;
  c.valid_mask = c.dirty_mask = 0xFFFFFFFF;
  // Just the second line gets the dirty mark, though two lines have dirty masks. The report must
  // therefore show 1 in its usage counts and 2 where it counts masks.
  wcache.usage[r->cache.lines[1]] |= USAGE_DIRTY;
  b.flags = LINE_PRIORITY;

  const u64 mark = klog_last_seq();
  EXPECT_EQ(cli_show_cache(1, nullptr), 0);
  auto has = [&](const std::string& re) { return klog_contains(re, mark); };
  EXPECT_TRUE(has("^  total_cache_lines +  = 0x00000180 = 384$"));  // 4 MiB x 64 + 128
  EXPECT_TRUE(has("^U01: +127 +0 +0 +3200 +0$")) << "the start trend and flush latency";
  EXPECT_TRUE(has("^U01: +0 +0 +0 +0 +0 +0$")) << "nothing queued";
  // Usage counts: Locked 3, Dirty_ 1, the rest none; flags: Priority 1.
  EXPECT_TRUE(has("^U01: +3 +- +- +1 +- +- +- +- +$"));
  EXPECT_TRUE(has("^U01: +- +1 +- +- +- +- +- +- +$"));
  // Valid in 3 lines (2 whole), dirty in 2 (1 whole); tags 2..4 valid, 3..4 dirty.
  EXPECT_TRUE(has("^U01: +3 +2 +2 +1  0x00000000002  0x00000000004  0x00000000003  "
                  "0x00000000004$"));
  EXPECT_TRUE(has("^NUM_SETS +  = 131072$"));
  EXPECT_TRUE(has("^Sets with lines +  = 3$"));
  EXPECT_TRUE(has("^total_lines_in_sets +  = 3 \\(of 384 total lines\\)$"));
  EXPECT_TRUE(has("^lines_without_set +  = 381$"));
  EXPECT_TRUE(has("^average_set_depth_with_lines   = 1$"));
  // The first of the longest chains: unit 1's set of tag 2 is 1 x 1,024 + 2 in table 0.
  EXPECT_TRUE(has("^busiest_set +  = 1026 \\[0 hash table\\] \\(1 lines\\)$"));
  EXPECT_FALSE(has("Inconsistent|indicates set="));

  // A line whose stored set is wrong is reported by its index.
  b.set = 7;
  const u64 mark2 = klog_last_seq();
  (void)cli_show_cache(1, nullptr);
  // The line is still chained in the set worked out from its unit and tag, 1 x 1024 + 3 = 1027, so
  // the stored 7 disagrees with both the chain and the calculation.
  EXPECT_TRUE(klog_contains("Cache line index " + std::to_string(r->cache.lines[1]) +
                                " indicates set=7, found in set=1027 & calc_set=1027!",
                            mark2));
  // Put back before the lines are unlocked, so that the table and the chains agree again for
  // whatever runs next.
  b.set = 1027;
  unlock_cache_lines(r, 3);
  ris_uninstall();
}

}  // namespace
