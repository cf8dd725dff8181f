// The host path through the cache over a synthetic cache region (2 MiB of backed memory, write
// lines 0..127, and 2 MiB of read cache, read lines 128..255) with a configuration record of
// unit 0: which requests go past the cache, which writes are posted and which go through, what
// a write that finds no space does, and a read stream that turns into a fill of whole lines and
// then into hits. Where data lands is worked out here from the layout rules.

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "firmware/cache/cache_host.h"
#include "firmware/cache/cache_retry.h"
#include "firmware/cache/cache_state.h"
#include "firmware/cache/cache_xfer.h"
#include "firmware/cache/dirtyq.h"
#include "firmware/hal/io_complete.h"
#include "firmware/io/raid/raid_api.h"
#include "firmware/pal/pal_io_state.h"
#include "firmware/ris/record/ris.h"
#include "firmware/ris/record/ris_layout.h"
#include "firmware/runtime/logical_pool.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/rtos.h"
#include "backed_region.h"
#include "fw_test.h"
#include "ztest.h"

namespace {

constexpr u32 NO = 0xFFFFFFFFu;
constexpr u32 LINE = 16384;
constexpr u32 BLK = 512;
constexpr u32 FIRST_READ = 128;
constexpr u64 VOLUME_BLOCKS = 1u << 20;
constexpr u8 CCF_WRITE_THROUGH_WITHOUT_SPACE = 0x08;

std::vector<logical_request*> answered;
std::vector<logical_request*> executed;

void record_answer(logical_request* r, u32 kind) {
  if (kind == 0) cache_dma_complete(r);
  answered.push_back(r);
}
void record_execute(logical_request* r) { executed.push_back(r); }
void no_prioritize(logical_request*) {}
void no_event(u32) {}

u8 model_byte(u64 lba, u32 i) { return static_cast<u8>(lba * 131 + i * 7 + 1); }

class cache_host : public fwtest::runtime_test {
 protected:
  void SetUp() override {
    fwtest::runtime_test::SetUp();
    saved_hal_ = io_hal;
    io_hal.cache_logical_complete_isr = record_answer;
    cache_retry_io.execute = record_execute;
    cache_retry_io.prioritize_physicals = no_prioritize;
    cache_retry_io.set_event = no_event;
    cache_retry_io.wait_event = no_event;
    answered.clear();
    executed.clear();
    backed_.assign(2u << 20, 0);
    read_.assign(2u << 20, 0);
    ASSERT_TRUE(cachetest::lay_out_backed_and_read_regions(backed_, read_));
    ASSERT_EQ(wcache.first_read_line, FIRST_READ);
    configure(VOLUME_STATE_OK, FT_RAID5, VOLUME_BLOCKS, 0);
  }
  void TearDown() override {
    io_hal = saved_hal_;
    ris_uninstall();
    fwtest::runtime_test::TearDown();
  }

  void configure(u8 state, u8 ft, u64 blocks, u8 ccf) {
    rec_ = std::make_unique<ris_record>();
    std::memcpy(rec_->bytes + RIS_SIGNATURE, "QXLM_RIS", 8);
    for (u32 u = 0; u < RIS_UNITS; ++u) {
      u8* ld = rec_->bytes + RIS_LOGICAL + u * RIS_LOGICAL_SIZE + LOGICAL_CFG;
      ld[LD_VOLUME_STATE] = u == 0 ? state : VOLUME_STATE_UNUSED;
      if (u != 0) continue;
      ld[LD_FAULT_TOLERANCE_MODE] = ft;
      zbytes::put_le16(ld + LD_DISTRIBUTION_FACTOR, 128);
      zbytes::put_le64(ld + LD_BLOCKS_ON_VOLUME, blocks);
    }
    rec_->bytes[RIS_CTLR_CACHE_CFG_FLAGS] = ccf;
    ASSERT_TRUE(ris_install(rec_.get()));
  }

  // A host request with its own buffer cut into `pieces` elements; a write's buffer holds the
  // model's bytes of its blocks, a read's is filled with a marker.
  logical_request* request(u8 command, u64 block, u32 count, u32 pieces = 1) {
    reqs_.emplace_back(new logical_request{});
    logical_request* r = reqs_.back().get();
    r->unit = 0;
    r->command = command;
    r->block = block;
    r->block_count = count;
    r->request_type = 0x2000001;
    r->cache.fill_slot = 0xFF;
    for (u32& e : r->cache.lines) e = NO;
    bufs_.emplace_back(u64{count} * BLK);
    std::vector<u8>& b = bufs_.back();
    for (u64 i = 0; i < b.size(); ++i)
      b[i] = command == CMD_READ ? 0xEE : model_byte(block + i / BLK, static_cast<u32>(i % BLK));
    lists_.emplace_back(pieces);
    std::vector<sg_descriptor>& list = lists_.back();
    const u64 each = b.size() / pieces;
    for (u32 k = 0; k < pieces; ++k) {
      const u64 len = k + 1 == pieces ? b.size() - each * k : each;
      list[k] = sg_descriptor{reinterpret_cast<u64>(b.data() + each * k), static_cast<u32>(len), 0};
    }
    if (pieces <= LREQ_SG_INLINE) {
      std::copy(list.begin(), list.end(), r->simple_array);
      r->sg = r->simple_array;
    } else {
      r->sg = list.data();
    }
    r->sg_count = pieces;
    return r;
  }
  std::vector<u8>& buffer_of(size_t k) { return bufs_[k]; }

  // The line that holds the unit's tag now, by a walk of the table (not the sets).
  static u32 holder(u64 tag) {
    for (u32 i = 0; i < wcache.total_cache_lines; ++i)
      if (wcache.table[i].tag == tag && wcache.table[i].volume == 0 &&
          wcache.table[i].set != CACHE_NO_SET)
        return i;
    return NO;
  }
  u8* model_at(u32 line, u32 offset) {
    if (line >= FIRST_READ) return read_.data() + (line - FIRST_READ) * LINE + offset * BLK;
    return backed_.data() + line * LINE + offset * BLK;
  }

  io_hal_ops saved_hal_{};
  std::vector<u8> backed_, read_;
  std::unique_ptr<ris_record> rec_;
  std::vector<std::unique_ptr<logical_request>> reqs_;
  std::vector<std::vector<u8>> bufs_;
  std::vector<std::vector<sg_descriptor>> lists_;
};

TEST_F(cache_host, requests_past_the_cache_limits_bypass_it_and_those_within_are_posted) {
  wcache.enabled = 1;
  const struct {
    const char* what;
    u64 block;
    u32 count, pieces;
    u8 want;
  } rows[] = {
      {"66 lines", 32ull * 1000, 66 * 32, 1, CACHE_HOST_NOT_CACHED},
      {"65 lines", 32ull * 2000, 65 * 32, 1, CACHE_HOST_DONE},
      {"65 lines unaligned: 66 lines touched", 32ull * 3000 + 5, 65 * 32, 1, CACHE_HOST_NOT_CACHED},
      {"513 host elements", 32ull * 4000, 513, 513, CACHE_HOST_NOT_CACHED},
      {"512 host elements", 32ull * 5000, 512, 512, CACHE_HOST_DONE},
  };
  for (const auto& c : rows) {
    answered.clear();
    logical_request* r = request(CMD_WRITE, c.block, c.count, c.pieces);
    EXPECT_EQ(cache_process_host_request(r, 0), c.want) << c.what;
    const u64 first = c.block / 32, last = (c.block + c.count - 1) / 32;
    u32 held = 0;
    for (u64 t = first; t <= last; ++t) held += holder(t) != NO;
    if (c.want == CACHE_HOST_DONE) {
      EXPECT_EQ(held, last - first + 1) << c.what;
      ASSERT_EQ(answered.size(), 1u) << c.what << ": the host is answered from the lines";
      // Every block is in its line, dirty.
      for (u64 t = first; t <= last; ++t) {
        const u32 i = holder(t);
        ASSERT_NE(i, NO);
        EXPECT_EQ(wcache.table[i].dirty_mask, 0xFFFFFFFFu) << c.what;
        EXPECT_EQ(std::memcmp(model_at(i, 0), buffer_of(bufs_.size() - 1).data() + (t - first) * LINE, LINE), 0)
            << c.what << " tag " << t;
      }
    } else {
      EXPECT_EQ(held, 0u) << c.what << ": nothing of a bypassing write is kept";
      EXPECT_TRUE(answered.empty()) << c.what;
    }
  }
}

TEST_F(cache_host, writes_the_volume_or_its_drives_cannot_take_posted_go_through) {
  const struct {
    const char* what;
    u8 enabled, state, ft, ssd;
    bool posted;
  } rows[] = {
      {"write-back off", 0, VOLUME_STATE_OK, FT_RAID5, 0, false},
      {"OK RAID 5", 1, VOLUME_STATE_OK, FT_RAID5, 0, true},
      {"FAILED volume", 1, VOLUME_STATE_FAILED, FT_RAID5, 0, false},
      {"SSD RAID 1", 1, VOLUME_STATE_OK, FT_RAID1, 1, false},
      {"SSD RAID 5", 1, VOLUME_STATE_OK, FT_RAID5, 1, true},
  };
  u64 block = 32 * 10;
  for (const auto& c : rows) {
    configure(c.state, c.ft, VOLUME_BLOCKS, 0);
    wcache.enabled = c.enabled;
    wcache.volumes[0].ssd_volume = c.ssd;
    wcache.volumes[0].parity_volume = c.ft == FT_RAID5;
    logical_request* r = request(CMD_WRITE, block, 40);
    const u8 got = cache_process_host_request(r, 0);
    if (c.posted) {
      EXPECT_EQ(got, CACHE_HOST_DONE) << c.what;
      EXPECT_EQ(r->command, CMD_WRITE) << c.what;
      EXPECT_NE(holder(block / 32), NO) << c.what;
    } else {
      EXPECT_EQ(got, CACHE_HOST_NOT_CACHED) << c.what;
      EXPECT_EQ(r->command, CMD_WRITE_THROUGH) << c.what << ": goes to the drives as write-through";
      EXPECT_EQ(holder(block / 32), NO) << c.what;
    }
    block += 32 * 10;
  }
}

TEST_F(cache_host, a_write_that_finds_no_space_waits_unless_the_policy_sends_it_through) {
  wcache.enabled = 1;
  for (const u8 ccf : {u8{0}, CCF_WRITE_THROUGH_WITHOUT_SPACE}) {
    configure(VOLUME_STATE_OK, FT_RAID5, VOLUME_BLOCKS, ccf);
    const u32 saved = wcache.available_write_lines;
    wcache.available_write_lines = 0;
    logical_request* r = request(CMD_WRITE, 32 * 50, 32);
    const u8 got = cache_process_host_request(r, 0);
    cache_volume& cv = wcache.volumes[0];
    if (ccf == 0) {
      EXPECT_EQ(got, CACHE_HOST_HELD);
      EXPECT_EQ(cv.write_wait_head, r) << "waits for write space";
      EXPECT_EQ(wcache.wait_counts[WAIT_SPACE], 1u);
      cv.write_wait_head = cv.write_wait_tail = nullptr;
      wcache.wait_counts[WAIT_SPACE] = 0;
    } else {
      EXPECT_EQ(got, CACHE_HOST_NOT_CACHED) << "goes to the drives at once";
      EXPECT_EQ(cv.write_wait_head, nullptr);
    }
    EXPECT_TRUE(answered.empty());
    wcache.available_write_lines = saved;
  }
}

TEST_F(cache_host, a_sequential_read_stream_becomes_a_fill_of_whole_lines_and_then_hits) {
  // A read of one missing line with read-ahead allowed: two virtual lines, to the drives.
  logical_request* a = request(CMD_READ, 32 * 100, 32);
  EXPECT_EQ(cache_process_host_request(a, 0), CACHE_HOST_NOT_CACHED);
  EXPECT_EQ(a->request_type & LREQ_TYPE_FILL, 0u);
  for (u64 t : {100u, 101u}) {
    const u32 i = holder(t);
    ASSERT_NE(i, NO) << t;
    EXPECT_TRUE(is_virtual_line(i)) << t;
  }
  EXPECT_EQ(holder(102), NO);
  // The next line's virtual entry at the level that the read-ahead and wait paths leave: the
  // read of it becomes a fill of 4 lines (101..104) from the drives.
  wcache.table[holder(101)].limit_count = 5;
  logical_request* b = request(CMD_READ, 32 * 101 + 4, 20);
  EXPECT_EQ(cache_process_host_request(b, 0), CACHE_HOST_NOT_CACHED);
  ASSERT_NE(b->request_type & LREQ_TYPE_FILL, 0u);
  EXPECT_EQ(b->block, 32u * 101);
  EXPECT_EQ(b->block_count, 4u * 32);
  EXPECT_EQ(b->cache.line_count, 4u);
  EXPECT_EQ(wcache.read_ahead_reqs_pending, 1u);
  // The mapper's list covers the four lines' memory, in order.
  std::vector<u8*> where;
  for (u32 k = 0; k < 4; ++k) {
    const u32 i = b->cache.lines[k];
    ASSERT_TRUE(is_read_line(i)) << k;
    EXPECT_EQ(wcache.table[i].tag, 101u + k);
    EXPECT_NE(wcache.usage[i] & USAGE_R_LOCK, 0) << "read-locked while the fill runs";
    where.push_back(model_at(i, 0));
  }
  u64 covered = 0;
  for (u32 e = 0; e < b->sg_count; ++e) covered += b->sg[e].length;
  EXPECT_EQ(covered, 4u * LINE);
  // The drives' data lands where the list points; the fill's end answers the host from it.
  u32 k = 0;
  for (u32 e = 0; e < b->sg_count; ++e) {
    u8* p = reinterpret_cast<u8*>(b->sg[e].address);
    for (u32 off = 0; off < b->sg[e].length; off += BLK, ++k)
      for (u32 i = 0; i < BLK; ++i) p[off + i] = model_byte(32 * 101 + k, i);
  }
  read_fill_complete(b);
  EXPECT_EQ(b->block, 32u * 101 + 4) << "the host's range comes back";
  EXPECT_EQ(b->block_count, 20u);
  const std::vector<u8>& host = buffer_of(1);
  for (u32 blk = 0; blk < 20; ++blk)
    for (u32 i = 0; i < BLK; i += 97)
      ASSERT_EQ(host[u64{blk} * BLK + i], model_byte(32 * 101 + 4 + blk, i)) << blk;
  EXPECT_EQ(wcache.read_ahead_reqs_pending, 0u);
  // A reread inside the filled lines is a hit: the host gets the lines' data.
  answered.clear();
  logical_request* c = request(CMD_READ, 32 * 102 + 30, 40);
  const u8 hit = cache_process_host_request(c, 0);
  EXPECT_TRUE(hit == CACHE_HOST_DONE || hit == CACHE_HOST_DONE_CHILD) << static_cast<int>(hit);
  ASSERT_EQ(answered.size(), 1u);
  const std::vector<u8>& again = buffer_of(2);
  for (u32 blk = 0; blk < 40; ++blk)
    ASSERT_EQ(again[u64{blk} * BLK + 3], model_byte(32 * 102 + 30 + blk, 3)) << blk;
  if (hit == CACHE_HOST_DONE_CHILD) {
    // A read-ahead of whole lines after the request, read-locked, with its own list.
    logical_request* ra = c->cache.child;
    ASSERT_NE(ra, nullptr);
    EXPECT_EQ(ra->cache.child, ra);
    EXPECT_EQ(ra->block % 32, 0u);
    EXPECT_GE(ra->block, 32u * 105);
    for (u32 n = 0; n < ra->cache.line_count; ++n)
      EXPECT_NE(wcache.usage[ra->cache.lines[n]] & USAGE_R_LOCK, 0);
    read_fill_complete(ra);
    free_logical_request(ra);
  }
}

TEST_F(cache_host, a_fill_that_would_pass_the_volume_end_is_not_started) {
  // The volume ends two lines after the request's line: a fill of 4 lines does not fit.
  configure(VOLUME_STATE_OK, FT_RAID5, 32 * 103, 0);
  logical_request* a = request(CMD_READ, 32 * 100, 32);
  EXPECT_EQ(cache_process_host_request(a, 0), CACHE_HOST_NOT_CACHED);
  wcache.table[holder(101)].limit_count = 5;
  logical_request* b = request(CMD_READ, 32 * 101, 32);
  EXPECT_EQ(cache_process_host_request(b, 0), CACHE_HOST_NOT_CACHED);
  EXPECT_EQ(b->request_type & LREQ_TYPE_FILL, 0u);
  EXPECT_EQ(b->block, 32u * 101) << "the host's range, to the drives";
  EXPECT_EQ(b->block_count, 32u);
  EXPECT_EQ(b->sg, b->simple_array);
  EXPECT_EQ(wcache.read_ahead_reqs_pending, 0u);
  for (u32 k = 0; k < 4; ++k)
    if (b->cache.lines[k] != NO) {
      EXPECT_EQ(wcache.usage[b->cache.lines[k]] & USAGE_R_LOCK, 0);
    }
}

TEST_F(cache_host, a_read_that_meets_a_line_being_filled_waits_without_keeping_the_lock) {
  // A fill of lines 200..203 in flight.
  logical_request* a = request(CMD_READ, 32 * 200, 32);
  ASSERT_EQ(cache_process_host_request(a, 0), CACHE_HOST_NOT_CACHED);
  wcache.table[holder(201)].limit_count = 5;
  logical_request* b = request(CMD_READ, 32 * 201, 32);
  ASSERT_EQ(cache_process_host_request(b, 0), CACHE_HOST_NOT_CACHED);
  ASSERT_NE(b->request_type & LREQ_TYPE_FILL, 0u);
  // A read of a filled line waits for the fill (reason 1) and is dispatched again at its end.
  logical_request* c = request(CMD_READ, 32 * 202, 16);
  EXPECT_EQ(cache_process_host_request(c, 0), CACHE_HOST_HELD);
  EXPECT_EQ(OS_interrupt_status_get(), 1u) << "the lock is not left held";
  EXPECT_EQ(wcache.wait_counts[WAIT_FILL], 1u);
  EXPECT_EQ(c->cache.wait_line, b->cache.lines[1]);
  EXPECT_EQ(wcache.usage[c->cache.wait_line] & USAGE_LOCKED, 0) << "its lines are unlocked";
  // A write-through over a line being filled is not held: its blocks become new dirt, and the
  // fill's data does not become valid there.
  logical_request* w = request(CMD_WRITE, 32 * 203 + 4, 4);
  EXPECT_EQ(cache_process_host_request(w, 0), CACHE_HOST_NOT_CACHED);
  EXPECT_EQ(w->command, CMD_WRITE_THROUGH);
  const u32 last = b->cache.lines[2];  // tag 203
  EXPECT_EQ(wcache.table[last].new_dirt_mask, 0x0F000000u);
  read_fill_complete(b);
  EXPECT_EQ(wcache.table[last].valid_mask, ~0x0F000000u);
  EXPECT_EQ(wcache.wait_counts[WAIT_FILL], 0u);
  dispatch_cache_retries();
  ASSERT_EQ(executed.size(), 1u);
  EXPECT_EQ(executed[0], c);
  EXPECT_NE(c->request_type & LREQ_TYPE_CACHE_RETRIED, 0u);
}

TEST_F(cache_host, the_end_of_a_write_through_leaves_only_dirty_blocks_valid) {
  wcache.enabled = 1;
  logical_request* w = request(CMD_WRITE, 32 * 300 + 8, 8);
  ASSERT_EQ(cache_process_host_request(w, 0), CACHE_HOST_DONE);
  const u32 i = holder(300);
  ASSERT_NE(i, NO);
  wcache.table[i].valid_mask = 0xFFFFFFFFu;  // the rest of the line read in meanwhile
  logical_request* t = request(CMD_WRITE, 32 * 300, 64);
  cache_write_through_complete(t);
  EXPECT_EQ(wcache.table[i].valid_mask, wcache.table[i].dirty_mask);
  EXPECT_EQ(wcache.table[i].dirty_mask, 0x00FF0000u);
}

// The flush waits for a volume's drives only while every drive serving one of its members has
// more than 31 requests outstanding; a failed member counts by the spare that serves it.
TEST_F(cache_host, a_volume_is_too_busy_to_flush_only_when_every_serving_drive_is_saturated) {
  constexpr u8 MEMBER[3] = {4, 5, 6};
  constexpr u8 SPARE = 9;  // mapped to member 5
  u8* ld = rec_->bytes + RIS_LOGICAL + LOGICAL_CFG;
  ld[LD_PHYSICAL_DRIVE_COUNT] = 3;
  for (u32 i = 0; i < 3; ++i) ld[LD_DRIVE_MAP + i] = MEMBER[i];
  for (u32 d = 0; d < 256; ++d) ld[LD_SPARE_MAP + d] = static_cast<u8>(d);
  ld[LD_SPARE_MAP + 5] = SPARE;
  struct row {
    const char* what;
    u32 outstanding[4];  // drives 4, 5, 6 and the spare
    u8 member_5_state, spare_state;
    bool busy;
  };
  // Member 5 is served by its spare unless it is good and the spare is not.
  const row rows[] = {
      {"every serving drive saturated", {32, 0, 32, 32}, 0, 0, true},
      {"one drive at 31", {31, 40, 32, 32}, 0, 0, false},
      {"the serving spare idle", {32, 40, 32, 0}, 0, 0, false},
      {"the failed member's spare saturated", {32, 0, 32, 40}, 1, 0, true},
      {"a failed spare: the good member serves, saturated", {32, 40, 32, 0}, 0, 1, true},
      {"a failed spare: the good member serves, idle", {32, 0, 32, 40}, 0, 1, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    ld[LD_DRIVE_STATE + 5] = r.member_5_state;
    ld[LD_DRIVE_STATE + SPARE] = r.spare_state;
    ris_uninstall();
    ASSERT_TRUE(ris_install(rec_.get()));
    const u8 drives[4] = {4, 5, 6, SPARE};
    for (u32 i = 0; i < 4; ++i) pal_drive_io[drives[i]].outstanding.store(r.outstanding[i]);
    EXPECT_EQ(drives_too_busy(0), r.busy);
  }
  for (u8 d : {4, 5, 6, 9}) pal_drive_io[d].outstanding.store(0);
  // A volume whose configuration lists no drives has nothing to flush to.
  ld[LD_PHYSICAL_DRIVE_COUNT] = 0;
  ris_uninstall();
  ASSERT_TRUE(ris_install(rec_.get()));
  EXPECT_TRUE(drives_too_busy(0));
}

// A surface check asks whether the drives may differ in a range because the cache holds newer
// data there: lines being flushed, dirty, or holding new dirt say yes; a clean line, an uncached
// line or another unit's says no.
TEST_F(cache_host, a_range_with_dirty_flushing_or_new_dirt_lines_expects_differences) {
  wcache.enabled = 1;
  for (u64 tag : {300u, 400u, 500u, 600u}) {
    logical_request* w = request(CMD_WRITE, 32 * tag + 8, 8);
    ASSERT_EQ(cache_process_host_request(w, 0), CACHE_HOST_DONE) << tag;
  }
  const u32 flushing = holder(400), new_dirt = holder(500), clean = holder(600);
  ASSERT_NE(flushing, NO);
  ASSERT_NE(new_dirt, NO);
  ASSERT_NE(clean, NO);
  wcache.usage[flushing] = static_cast<u8>((wcache.usage[flushing] & ~USAGE_DIRTY) | USAGE_F_LOCK);
  wcache.usage[new_dirt] = static_cast<u8>(wcache.usage[new_dirt] & ~USAGE_DIRTY);
  wcache.table[new_dirt].new_dirt_mask = 0x1;
  wcache.usage[clean] = static_cast<u8>(wcache.usage[clean] & ~USAGE_DIRTY);
  struct row {
    u32 unit;
    u64 block;
    u32 count;
    u8 expected;
  };
  const row rows[] = {
      {0, 32 * 300 + 20, 4, 1},    // the dirty line, outside its written blocks
      {0, 32 * 299, 32, 0},        // the line before it, not cached
      {0, 32 * 299 + 31, 2, 1},    // one block before and one inside
      {0, 32 * 301, 64, 0},        // after it
      {0, 32 * 400, 1, 1},         // being flushed
      {0, 32 * 500 + 31, 1, 1},    // new dirt
      {0, 32 * 600, 32, 0},        // cached and clean
      {0, 32 * 450, 32 * 200, 1},  // a long range over new dirt and the clean line
      {0, 32 * 300, 0, 0},         // nothing asked
      {1, 32 * 300, 32, 0},        // another unit
      {64, 32 * 300, 32, 0},       // no such unit
  };
  for (const row& r : rows)
    EXPECT_EQ(check_inconsistency_expected_due_to_new_dirt(r.unit, r.block, r.count), r.expected)
        << "unit " << r.unit << " block " << r.block << " count " << r.count;
}

}  // namespace
