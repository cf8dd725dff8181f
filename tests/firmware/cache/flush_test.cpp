// The flush over a synthetic cache region: which runs of lines leave as one volume write, what
// their lists carry, how holes are read first, and what the completion does to the lines.
//
// Lines are made dirty with the cache's own line calls (allocation, sets, the dirty queue); the
// data each block must carry is worked out here (a pattern of volume and block), the memory a
// line owns is found from the layout rule (write line i at backed + i x 16 KiB), and the
// line-status entries are read with a decoder of this file. Requests the flush issues are caught
// at the re-execution hook and completed here, as the I/O engine would.

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "firmware/cache/cache_least.h"
#include "backed_region.h"
#include "firmware/cache/cache_retry.h"
#include "firmware/cache/cache_state.h"
#include "firmware/cache/dirtyq.h"
#include "firmware/cache/flush.h"
#include "firmware/io/cache_entry.h"
#include "firmware/io/io_tasks.h"
#include "firmware/io/lreq_exec.h"
#include "firmware/ris/record/ris.h"
#include "firmware/ris/record/ris_layout.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/mem_alloc.h"
#include "fw_test.h"
#include "interface/byteorder.h"
#include "ztest.h"

namespace {

constexpr u32 NO = 0xFFFFFFFFu;
constexpr u32 LINE = 16384;
constexpr u32 BLK = 512;
constexpr u32 ALL = 0xFFFFFFFFu;
// Volumes of the fixture record: a parity volume (three data strips of 64 blocks, a row of 192
// blocks, flush stripes of 6 lines) and a striped one (strips of 128 blocks, 4 lines a strip).
constexpr u8 PARITY = 1;
constexpr u8 STRIPED = 2;
constexpr u32 PARITY_RUN = 6;
constexpr u32 STRIPED_RUN = 8;

// The mask of blocks [from, to] (block 0 in bit 31).
constexpr u32 blocks(u32 from, u32 to) {
  u32 m = 0;
  for (u32 k = from; k <= to; ++k) m |= 1u << (31 - k);
  return m;
}

// The byte at `at` of a volume block: the block names itself.
u8 pattern_byte(u8 v, u64 block, u32 at, u32 seed) {
  return static_cast<u8>((block * 131 + at * 7 + v * 29 + seed) ^ (at >> 5));
}

std::vector<logical_request*> g_issued;

class flush_runs : public fwtest::runtime_test {
 protected:
  void SetUp() override {
    fwtest::runtime_test::SetUp();
    rec_ = std::make_unique<ris_record>();
    std::memcpy(rec_->bytes + RIS_SIGNATURE, "QXLM_RIS", 8);
    for (u32 u = 0; u < RIS_UNITS; ++u) ld(u)[LD_VOLUME_STATE] = VOLUME_STATE_UNUSED;
    volume(PARITY, 3, 4, 3, 64);
    volume(STRIPED, 0, 2, 2, 128);
    ASSERT_TRUE(ris_install(rec_.get()));

    ASSERT_TRUE(cachetest::lay_out_backed_region(backed_, 4));
    wcache.last_pwrite_configured_unit = 3;
    // The flush geometry the tests reason with.
    wcache.volumes[PARITY].parity_volume = 1;
    wcache.volumes[PARITY].flush_run_lines = PARITY_RUN;
    wcache.volumes[PARITY].strip_line_mask = 1;
    wcache.volumes[PARITY].disable_DPW = 5000;
    wcache.volumes[STRIPED].parity_volume = 0;
    wcache.volumes[STRIPED].flush_run_lines = STRIPED_RUN;
    wcache.volumes[STRIPED].strip_line_mask = 3;
    for (u8 v : {PARITY, STRIPED}) wcache.volumes[v].seq_w_trend = 127;
    // The write space of the empty cache (the metadata's lines are never write space).
    space_ = wcache.available_write_lines;

    g_issued.clear();
    cache_retry_io.execute = [](logical_request* r) { g_issued.push_back(r); };
    cache_retry_io.set_event = [](u32) {};
    cache_retry_io.prioritize_physicals = [](logical_request*) {};
  }
  void TearDown() override {
    for (auto& r : reqs_)
      if (r->sg && r->sg != r->simple_array) __mem_free(MEM_POOL_LPRAM, r->sg);
    ris_uninstall();
    fwtest::runtime_test::TearDown();
  }

  u8* ld(u32 unit) { return rec_->bytes + RIS_LOGICAL + unit * RIS_LOGICAL_SIZE + LOGICAL_CFG; }
  void volume(u8 unit, u8 ftm, u8 drives, u8 primary, u16 strip) {
    u8* d = ld(unit);
    d[LD_VOLUME_STATE] = VOLUME_STATE_OK;
    d[LD_FAULT_TOLERANCE_MODE] = ftm;
    d[LD_PHYSICAL_DRIVE_COUNT] = drives;
    d[LD_PRIMARY_DRIVE_COUNT] = primary;
    d[LD_NUM_PARITY_GROUPS] = 1;
    zbytes::put_le16(d + LD_DISTRIBUTION_FACTOR, strip);
    zbytes::put_le32(d + LD_BLOCKS_PER_ROW, u32{primary} * strip);
    zbytes::put_le64(d + LD_BLOCKS_ON_VOLUME, 1u << 24);
  }

  // The model's address of block `k` of write line i.
  u8* at(u32 line, u32 k) { return backed_.data() + u64{line} * LINE + u64{k} * BLK; }

  // A write line of volume v at tag t, taken by the cache's allocation, with the pattern in the
  // blocks of `valid`, `dirty` of them dirty (Dirty_, on the FIFO) unless dirty is 0.
  u32 line(u8 v, u64 t, u32 dirty, u32 valid = ALL, u32 seed = 0) {
    logical_request r{};
    r.unit = v;
    r.block = t * 32;
    r.block_count = 32;
    fill_lreq_cache_info(&r);
    (void)check_lines_in_cache(&r, 0, 1);
    EXPECT_EQ(cache_allocate_lines(&r, NO, 1, ALLOC_WRITE), ALLOC_DONE);
    const u32 i = r.cache.lines[0];
    unlock_cache_lines(&r, 1);
    cache_line& l = wcache.table[i];
    l.valid_mask = valid;
    l.dirty_mask = dirty;
    for (u32 k = 0; k < 32; ++k)
      if (valid & (1u << (31 - k)))
        for (u32 b = 0; b < BLK; ++b) at(i, k)[b] = pattern_byte(v, t * 32 + k, b, seed);
    if (dirty) {
      wcache.usage[i] |= USAGE_DIRTY;
      --wcache.available_write_lines;
      backed_status_set_tag(i, t, v, dirty);
      DirtyQAdd(i);
    }
    return i;
  }

  // The data a request's list carries, element by element (skipped elements give nothing).
  static std::vector<u8> list_bytes(const logical_request* r) {
    std::vector<u8> out;
    for (u32 k = 0; k < r->sg_count; ++k) {
      const sg_descriptor& e = r->sg[k];
      if (e.address == ~0ull) continue;
      const u8* p = reinterpret_cast<const u8*>(e.address);
      out.insert(out.end(), p, p + e.length);
    }
    return out;
  }
  // The model's data of blocks [first, first + n) of volume v.
  static std::vector<u8> model_bytes(u8 v, u64 first, u32 n, u32 seed = 0) {
    std::vector<u8> out;
    for (u64 b = first; b < first + n; ++b)
      for (u32 x = 0; x < BLK; ++x) out.push_back(pattern_byte(v, b, x, seed));
    return out;
  }

  // Decoder of a line-status entry: the tag word and the dirty mask, little-endian.
  u64 status_tag_word(u32 i) const {
    return zbytes::le64(backed_.data() + 2048 + 12ull * i);
  }
  u32 status_mask(u32 i) const { return zbytes::le32(backed_.data() + 2048 + 12ull * i + 8); }

  logical_request* fresh_request() {
    reqs_.emplace_back(new logical_request{});
    return reqs_.back().get();
  }
  // One choice of the flush with a request of the test's own.
  flush_choice choose(logical_request** held = nullptr) {
    logical_request* r = fresh_request();
    logical_request* h = r;
    const flush_choice c = flush_next_run(held ? held : &h);
    return c;
  }
  // Completes the last issued request as the I/O engine does.
  void complete(logical_request* r, u8 status) {
    r->status = status;
    EXPECT_EQ(flush_request_complete(r, r->private_data, status), 1u);
  }
  // The lines of a request along the chain from its first line.
  static std::vector<u32> run_of(const logical_request* r) {
    std::vector<u32> out;
    u32 i = r->cache.first_line;
    for (u32 k = 0; k < r->cache.line_count && i != NO; ++k) {
      out.push_back(i);
      i = wcache.table[i].chain_next;
    }
    return out;
  }

  std::unique_ptr<ris_record> rec_;
  u32 space_ = 0;
  std::vector<u8> backed_;
  std::vector<std::unique_ptr<logical_request>> reqs_;
};

// ---- runs ---------------------------------------------------------------------------------

TEST_F(flush_runs, consecutive_dirty_lines_leave_as_one_write_that_ends_at_the_flush_stripe) {
  struct run_case {
    const char* what;
    u8 v;
    std::vector<u64> tags;              // dirty, whole
    u64 last_tag;                       // the elevator's position before
    std::vector<std::vector<u64>> runs;  // expected, in order
  };
  const run_case cases[] = {
      {"a whole stripe, then the start of the next", PARITY, {6, 7, 8, 9, 10, 11, 12, 13}, 5,
       {{6, 7, 8, 9, 10, 11}, {12, 13}}},
      {"from inside a stripe whose start is not cached", PARITY, {8, 9, 10, 11, 12}, 7,
       {{8, 9, 10, 11}, {12}}},
      {"a gap ends the run; the stripe's start takes it over", PARITY, {0, 1, 3, 4}, 0,
       {{0, 1}, {3, 4}}},
      {"striped: a strip-aligned stripe of the run length", STRIPED,
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 0, {{0, 1, 2, 3, 4, 5, 6, 7}, {8, 9}}},
  };
  // Each case at a base of its own, a multiple of both stripes.
  u64 base = 0;
  for (const run_case& c : cases) {
    SCOPED_TRACE(c.what);
    base += 240;
    std::vector<u32> idx;
    for (u64 t : c.tags) idx.push_back(line(c.v, base + t, ALL));
    auto index_of = [&](u64 t) {
      return idx[std::find(c.tags.begin(), c.tags.end(), t) - c.tags.begin()];
    };
    DirtyQSetLastTag(c.v, base + c.last_tag);
    for (const auto& want : c.runs) {
      g_issued.clear();
      ASSERT_EQ(choose(), flush_choice::issued);
      ASSERT_EQ(g_issued.size(), 1u);
      logical_request* r = g_issued[0];
      EXPECT_EQ(r->command, CMD_WRITE);
      EXPECT_EQ(r->unit, c.v);
      EXPECT_EQ(r->request_type & ~FLUSH_RT_NO_NEW_WRITES, 0x2000004u);
      EXPECT_EQ(r->block, (base + want.front()) * 32);
      EXPECT_EQ(r->block_count, want.size() * 32);
      EXPECT_EQ(r->cache.block_offset, 0);
      EXPECT_EQ(r->callback, flush_request_complete);
      std::vector<u32> want_lines;
      for (u64 t : want) want_lines.push_back(index_of(t));
      EXPECT_EQ(run_of(r), want_lines);
      EXPECT_TRUE(list_bytes(r) == model_bytes(c.v, (base + want.front()) * 32, r->block_count))
          << "the list carries the run's blocks in volume order";
      for (u32 i : want_lines) EXPECT_EQ(wcache.usage[i], USAGE_DIRTY | USAGE_F_LOCK);
      EXPECT_EQ(cache_flush_requests_pending(), 1u);
      EXPECT_EQ(wcache.volumes[c.v].flush_reqs, 1u);
      complete(r, 0);
      for (u32 i : want_lines) {
        EXPECT_EQ(wcache.usage[i], 0u) << "clean after the write";
        EXPECT_EQ(wcache.table[i].dirty_mask, 0u);
        EXPECT_EQ(status_mask(i), 0u);
        EXPECT_EQ(DirtyQCheckLinePresent(i), 0u);
      }
      EXPECT_EQ(cache_flush_requests_pending(), 0u);
      EXPECT_EQ(wcache.volumes[c.v].flush_reqs, 0u);
    }
    EXPECT_EQ(DirtyQLength(), 0u);
    EXPECT_EQ(wcache.available_write_lines, space_) << "every flushed line is write space again";
  }
}

TEST_F(flush_runs, a_dirty_idle_stripe_start_takes_the_run_over) {
  std::vector<u32> idx;
  for (u64 t = 12; t < 18; ++t) idx.push_back(line(PARITY, t, ALL));
  // With few parity writes done directly, a parity flush keeps new writes out of its lines.
  wcache.volumes[PARITY].disable_DPW = 500;
  // The elevator stands past the stripe start: it hands out tag 15, three lines into the stripe.
  DirtyQSetLastTag(PARITY, 14);
  ASSERT_EQ(choose(), flush_choice::issued);
  ASSERT_EQ(g_issued.size(), 1u);
  EXPECT_EQ(g_issued[0]->request_type, 0x2000044u);
  for (u32 i : idx) EXPECT_EQ(wcache.table[i].flags, LINE_NO_NEW_WRT);
  EXPECT_EQ(g_issued[0]->block, 12u * 32);
  EXPECT_EQ(g_issued[0]->block_count, 6u * 32);
  EXPECT_EQ(run_of(g_issued[0]), idx);
  EXPECT_EQ(DirtyQLastTag(PARITY), 17u) << "the position moves to the stripe's end";
  complete(g_issued[0], 0);
  for (u32 i : idx) EXPECT_EQ(wcache.table[i].flags, 0);
  wcache.volumes[PARITY].disable_DPW = 5000;

  // A busy stripe start leaves the run where the queue put it, up to the stripe's end.
  std::vector<u32> more;
  for (u64 t = 18; t < 24; ++t) more.push_back(line(PARITY, t, ALL));
  wcache.usage[more[0]] |= USAGE_LOCKED;
  g_issued.clear();
  DirtyQSetLastTag(PARITY, 20);
  ASSERT_EQ(choose(), flush_choice::issued);
  ASSERT_EQ(g_issued.size(), 1u);
  EXPECT_EQ(g_issued[0]->block, 21u * 32);
  EXPECT_EQ(g_issued[0]->block_count, 3u * 32);
  EXPECT_EQ(g_issued[0]->request_type, 0x2000004u);
  complete(g_issued[0], 0);
}

TEST_F(flush_runs, a_run_with_a_priority_line_is_a_priority_request) {
  const u32 a = line(STRIPED, 900, ALL);
  const u32 b = line(STRIPED, 901, ALL);
  const u32 c = line(STRIPED, 960, ALL);
  // A request waits for b: b goes first, from the priority ring, and its stripe start joins.
  DirtyQPrioritize(b);
  DirtyQSetLastTag(STRIPED, 950);
  ASSERT_EQ(choose(), flush_choice::issued);
  ASSERT_EQ(g_issued.size(), 1u);
  EXPECT_EQ(g_issued[0]->request_type, 0x2040004u);
  EXPECT_EQ(run_of(g_issued[0]), (std::vector<u32>{a, b}));
  complete(g_issued[0], 0);
  g_issued.clear();
  ASSERT_EQ(choose(), flush_choice::issued);
  EXPECT_EQ(run_of(g_issued[0]), (std::vector<u32>{c}));
  EXPECT_EQ(g_issued[0]->request_type, 0x2000004u);
  complete(g_issued[0], 0);
}

TEST_F(flush_runs, what_is_written_of_a_line_whose_dirt_lies_in_pieces) {
  struct piece_case {
    const char* what;
    u32 dirty, valid, invalid;
    u8 command;
    u32 offset, count;
    u32 dirty_after;  // the line's dirty mask while the request runs
  };
  const piece_case cases[] = {
      {"one piece inside the line", blocks(4, 9), blocks(4, 9), 0, CMD_WRITE, 4, 6, blocks(4, 9)},
      {"pieces around a fill's blocks: the first alone", blocks(0, 3) | blocks(8, 11),
       blocks(0, 3) | blocks(8, 11), blocks(4, 7), CMD_WRITE, 0, 4, blocks(0, 3) | blocks(8, 11)},
      {"pieces of a wholly valid line: the whole line", blocks(0, 3) | blocks(8, 11), ALL, 0,
       CMD_WRITE, 0, 32, ALL},
      {"pieces joined by valid data: one write", blocks(0, 3) | blocks(8, 11), blocks(0, 11), 0,
       CMD_WRITE, 0, 12, blocks(0, 11)},
      {"pieces around holes: the holes are read first", blocks(0, 3) | blocks(8, 11),
       blocks(0, 3) | blocks(8, 11), 0, CMD_READ, 4, 28, blocks(0, 3) | blocks(8, 11)},
  };
  u64 t = 40;
  for (const piece_case& c : cases) {
    SCOPED_TRACE(c.what);
    const u32 i = line(STRIPED, t, c.dirty, c.valid);
    wcache.table[i].invalid_mask = c.invalid;
    DirtyQSetLastTag(STRIPED, t - 1);
    g_issued.clear();
    ASSERT_EQ(choose(), flush_choice::issued);
    ASSERT_EQ(g_issued.size(), 1u);
    logical_request* r = g_issued[0];
    EXPECT_EQ(r->command, c.command);
    EXPECT_EQ(r->block, t * 32 + c.offset);
    EXPECT_EQ(r->block_count, c.count);
    EXPECT_EQ(r->cache.line_count, 1u);
    EXPECT_EQ(wcache.table[i].dirty_mask, c.dirty_after);
    if (c.command == CMD_WRITE)
      EXPECT_TRUE(list_bytes(r) == model_bytes(STRIPED, t * 32 + c.offset, c.count));
    else
      EXPECT_EQ(wcache.flush_read_reqs_pending, 1u);
    t += 8;
  }
}

TEST_F(flush_runs, a_flush_read_fills_the_holes_from_the_drives_before_the_line_is_written) {
  // Dirty blocks 0-3 and 8-11 are all the line holds: the flush reads 4-7 and 12-31 into the
  // line's own memory, skipping 8-11, and then writes the whole line.
  const u64 t = 77;
  const u32 i = line(STRIPED, t, blocks(0, 3) | blocks(8, 11), blocks(0, 3) | blocks(8, 11), 1);
  DirtyQSetLastTag(STRIPED, t - 1);
  ASSERT_EQ(choose(), flush_choice::issued);
  ASSERT_EQ(g_issued.size(), 1u);
  logical_request* rd = g_issued[0];
  ASSERT_EQ(rd->command, CMD_READ);
  EXPECT_EQ(rd->block, t * 32 + 4);
  EXPECT_EQ(rd->block_count, 28u);
  ASSERT_EQ(rd->sg_count, 3u);
  EXPECT_EQ(rd->sg[0].address, reinterpret_cast<u64>(at(i, 4)));
  EXPECT_EQ(rd->sg[0].length, 4 * BLK);
  EXPECT_EQ(rd->sg[1].address, ~0ull) << "the dirty blocks between are not read over";
  EXPECT_EQ(rd->sg[1].length, 4 * BLK);
  EXPECT_EQ(rd->sg[2].address, reinterpret_cast<u64>(at(i, 12)));
  EXPECT_EQ(rd->sg[2].length, 20 * BLK);
  EXPECT_EQ(wcache.table[i].flags & (LINE_FRD_PEND | LINE_NO_NEW_WRT),
            LINE_FRD_PEND | LINE_NO_NEW_WRT);
  // The drives answer with the volume's older data (seed 0), element by element.
  const std::vector<u8> drive = model_bytes(STRIPED, t * 32, 32, 0);
  u32 block = 4;
  for (u32 k = 0; k < rd->sg_count; ++k) {
    if (rd->sg[k].address != ~0ull)
      std::memcpy(reinterpret_cast<u8*>(rd->sg[k].address), drive.data() + block * BLK,
                  rd->sg[k].length);
    block += rd->sg[k].length / BLK;
  }
  complete(rd, 0);
  EXPECT_EQ(wcache.table[i].valid_mask, ALL);
  EXPECT_EQ(wcache.table[i].flags & (LINE_FRD_PEND | LINE_NO_NEW_WRT), 0);
  EXPECT_EQ(wcache.usage[i], USAGE_DIRTY) << "still dirty, back in the queue";
  EXPECT_EQ(DirtyQCheckLinePresent(i), 1u);
  EXPECT_EQ(cache_flush_requests_pending(), 0u);

  g_issued.clear();
  DirtyQSetLastTag(STRIPED, t - 1);
  ASSERT_EQ(choose(), flush_choice::issued);
  ASSERT_EQ(g_issued.size(), 1u);
  logical_request* wr = g_issued[0];
  EXPECT_EQ(wr->command, CMD_WRITE);
  EXPECT_EQ(wr->block, t * 32);
  EXPECT_EQ(wr->block_count, 32u);
  // The host's blocks (seed 1) where it wrote, the drives' between.
  std::vector<u8> want = model_bytes(STRIPED, t * 32, 32, 0);
  for (u32 k : {0u, 1u, 2u, 3u, 8u, 9u, 10u, 11u}) {
    const std::vector<u8> host = model_bytes(STRIPED, t * 32 + k, 1, 1);
    std::copy(host.begin(), host.end(), want.begin() + k * BLK);
  }
  EXPECT_TRUE(list_bytes(wr) == want);
  complete(wr, 0);
  EXPECT_EQ(wcache.usage[i], 0u);
}

TEST_F(flush_runs, a_failed_flush_read_makes_the_line_write_its_pieces_alone) {
  const u64 t = 90;
  const u32 i = line(STRIPED, t, blocks(0, 3) | blocks(8, 11), blocks(0, 3) | blocks(8, 11));
  DirtyQSetLastTag(STRIPED, t - 1);
  ASSERT_EQ(choose(), flush_choice::issued);
  ASSERT_EQ(g_issued[0]->command, CMD_READ);
  complete(g_issued[0], LREQ_STATUS_FAILED);
  EXPECT_NE(wcache.table[i].flags & LINE_F_RD_ERR, 0);
  EXPECT_EQ(wcache.table[i].valid_mask, blocks(0, 3) | blocks(8, 11));
  EXPECT_EQ(wcache.flush_fatal_error_count, 0u) << "a failed read is no failed write";
  for (u32 first : {0u, 8u}) {
    g_issued.clear();
    DirtyQSetLastTag(STRIPED, t - 1);
    ASSERT_EQ(choose(), flush_choice::issued);
    ASSERT_EQ(g_issued.size(), 1u);
    EXPECT_EQ(g_issued[0]->command, CMD_WRITE);
    EXPECT_EQ(g_issued[0]->block, t * 32 + first);
    EXPECT_EQ(g_issued[0]->block_count, 4u);
    complete(g_issued[0], 0);
  }
  EXPECT_EQ(wcache.usage[i], 0u);
  EXPECT_EQ(wcache.table[i].dirty_mask, 0u);
}

// ---- holding a run off ---------------------------------------------------------------------

TEST_F(flush_runs, a_short_sequential_run_waits_while_write_space_is_plentiful) {
  struct hold_case {
    const char* what;
    u32 trend, available;
    bool held;
  };
  const hold_case cases[] = {
      {"below twice the free lines and the row", 500, 100, true},
      {"few free lines: nothing waits", 500, 63, false},
      {"not sequential", 408, 100, false},
      {"plenty of space: compared with a flush stripe", 500, 1100, false},
  };
  u64 t = 200;
  for (const hold_case& c : cases) {
    SCOPED_TRACE(c.what);
    const u32 i = line(PARITY, t, ALL);
    wcache.volumes[PARITY].seq_w_trend = c.trend;
    const u32 saved = wcache.available_write_lines;
    wcache.available_write_lines = c.available;
    const u32 abandoned = wcache.abandoned_flush_count;
    DirtyQSetLastTag(PARITY, t - 1);
    g_issued.clear();
    logical_request* held = fresh_request();
    const flush_choice first = flush_next_run(&held);
    if (c.held) {
      EXPECT_EQ(first, flush_choice::held_off);
      EXPECT_EQ(g_issued.size(), 0u);
      EXPECT_NE(held, nullptr) << "the request is kept for the next try";
      EXPECT_EQ(wcache.abandoned_flush_count, abandoned + 1);
      EXPECT_NE(wcache.table[i].flags & LINE_F_SKIPPED, 0);
      EXPECT_EQ(wcache.usage[i], USAGE_DIRTY) << "the line stays queued";
      EXPECT_NE(DirtyQCheckLinePresent(i), 0u);
      // The next run over a skipped line goes.
      DirtyQSetLastTag(PARITY, t - 1);
      EXPECT_EQ(flush_next_run(&held), flush_choice::issued);
    } else {
      EXPECT_EQ(first, flush_choice::issued);
      EXPECT_EQ(wcache.abandoned_flush_count, abandoned);
    }
    EXPECT_EQ(held, nullptr);
    ASSERT_EQ(g_issued.size(), 1u);
    EXPECT_EQ(g_issued[0]->block, t * 32);
    wcache.available_write_lines = saved;
    complete(g_issued[0], 0);
    t += PARITY_RUN;
  }
}

// ---- lines joining a run -------------------------------------------------------------------

TEST_F(flush_runs, stuck_and_clean_lines_that_follow_on_join_a_run) {
  // Striped volume, tags 100..103: dirty, clean and whole, stuck, dirty.
  const u32 a = line(STRIPED, 101, ALL);
  const u32 b = line(STRIPED, 102, 0);
  const u32 c = line(STRIPED, 103, ALL);
  const u32 d = line(STRIPED, 104, ALL);
  DirtyQRemove(c, 1);
  wcache.usage[c] = USAGE_STUCK;
  ++wcache.lines_perm_locked;
  const u32 available = wcache.available_write_lines;
  DirtyQSetLastTag(STRIPED, 100);
  ASSERT_EQ(choose(), flush_choice::issued);
  ASSERT_EQ(g_issued.size(), 1u);
  logical_request* r = g_issued[0];
  EXPECT_EQ(run_of(r), (std::vector<u32>{a, b, c, d}));
  EXPECT_EQ(r->block, 101u * 32);
  EXPECT_EQ(r->block_count, 4u * 32);
  EXPECT_EQ(wcache.lines_perm_locked, 0u) << "the stuck line is tried again";
  EXPECT_EQ(wcache.available_write_lines, available - 1) << "the clean line became dirty";
  EXPECT_EQ(status_mask(b), ALL);
  EXPECT_EQ(status_tag_word(b), (u64{STRIPED} << 56) | 102);
  EXPECT_TRUE(list_bytes(r) == model_bytes(STRIPED, 101 * 32, 4 * 32));
  complete(r, 0);
  for (u32 i : {a, b, c, d}) EXPECT_EQ(wcache.usage[i], 0u);

  // Clean lines left at the end of a striped run are cut off it.
  const u32 e = line(STRIPED, 105, ALL);
  const u32 f = line(STRIPED, 106, 0);
  (void)line(STRIPED, 107, 0);
  g_issued.clear();
  DirtyQSetLastTag(STRIPED, 104);
  ASSERT_EQ(choose(), flush_choice::issued);
  ASSERT_EQ(g_issued.size(), 1u);
  EXPECT_EQ(run_of(g_issued[0]), (std::vector<u32>{e}));
  EXPECT_EQ(g_issued[0]->block_count, 32u);
  EXPECT_EQ(wcache.usage[f], 0u);
  complete(g_issued[0], 0);
}

// ---- failures ------------------------------------------------------------------------------

TEST_F(flush_runs, a_failed_write_keeps_its_lines_stuck_with_their_data) {
  std::vector<u32> idx;
  for (u64 t = 300; t < 302; ++t) idx.push_back(line(STRIPED, t, ALL, ALL, 5));
  DirtyQSetLastTag(STRIPED, 299);
  ASSERT_EQ(choose(), flush_choice::issued);
  ASSERT_EQ(g_issued.size(), 1u);
  const u64 mark = klog_last_seq();
  complete(g_issued[0], LREQ_STATUS_FAILED);
  EXPECT_TRUE(klog_contains("^flush request failed, U02 LBA=0x2580 count=0x40 st=0x4$", mark));
  for (u32 i : idx) {
    EXPECT_EQ(wcache.usage[i], USAGE_STUCK);
    EXPECT_EQ(wcache.table[i].dirty_mask, ALL) << "the data is still newer than the drives";
    EXPECT_EQ(status_mask(i), ALL) << "and survives a power loss";
    EXPECT_EQ(DirtyQCheckLinePresent(i), 0u);
    EXPECT_EQ(find_line_in_set(cache_set_of(STRIPED, wcache.table[i].tag), wcache.table[i].tag,
                               STRIPED),
              i)
        << "reads still find the line";
  }
  for (u32 k = 0; k < 2; ++k)
    EXPECT_TRUE(std::equal(at(idx[k], 0), at(idx[k], 0) + LINE,
                           model_bytes(STRIPED, (300 + k) * 32, 32, 5).begin()));
  EXPECT_EQ(wcache.lines_perm_locked, 2u);
  EXPECT_EQ(wcache.available_write_lines, space_ - 2);
  EXPECT_EQ(cache_flush_requests_pending(), 0u);
}

TEST_F(flush_runs, only_the_first_five_failed_writes_are_reported) {
  u64 mark = klog_last_seq();
  for (u32 n = 1; n <= 7; ++n) {
    const u64 t = 400 + 8 * n;
    (void)line(STRIPED, t, ALL);
    DirtyQSetLastTag(STRIPED, t - 1);
    g_issued.clear();
    ASSERT_EQ(choose(), flush_choice::issued);
    const u64 before = klog_last_seq();
    complete(g_issued[0], LREQ_STATUS_FAILED);
    const size_t lines = klog_count("flush request failed", before);
    EXPECT_EQ(lines, n <= 5 ? 1u : 0u) << "failure " << n;
    EXPECT_EQ(klog_count("^\\(not displaying additional flush errors\\)$", before),
              n == 5 ? 1u : 0u)
        << "failure " << n;
  }
  EXPECT_EQ(wcache.flush_fatal_error_count, 7u);
  EXPECT_EQ(klog_count("flush request failed", mark), 5u);
}

TEST_F(flush_runs, stuck_lines_beyond_half_the_write_lines_suspend_write_caching) {
  const u32 half = wcache.num_write_cache_lines / 2;
  wcache.lines_perm_locked = half - 1;
  const u32 i = line(STRIPED, 500, ALL);
  const u32 j = line(STRIPED, 508, ALL);
  for (u32 k : {i, j}) {
    DirtyQSetLastTag(STRIPED, wcache.table[k].tag - 1);
    g_issued.clear();
    ASSERT_EQ(choose(), flush_choice::issued);
    complete(g_issued[0], LREQ_STATUS_FAILED);
    EXPECT_EQ(wcache.write_suspend & 0x02, k == i ? 0 : 0x02) << "at " << wcache.lines_perm_locked;
  }
  // Releasing the stuck lines ends the suspension and queues their data again.
  reset_flush_errors();
  EXPECT_EQ(wcache.write_suspend & 0x02, 0);
  EXPECT_EQ(wcache.usage[i], USAGE_DIRTY);
}

// ---- completion: new dirt, waiters ---------------------------------------------------------

TEST_F(flush_runs, blocks_written_during_the_flush_stay_dirty_and_wake_nobody_early) {
  const u32 i = line(STRIPED, 600, ALL);
  DirtyQSetLastTag(STRIPED, 599);
  ASSERT_EQ(choose(), flush_choice::issued);
  // The host writes blocks 5-6 again while the flush runs.
  wcache.table[i].new_dirt_mask = blocks(5, 6);
  complete(g_issued[0], 0);
  EXPECT_EQ(wcache.table[i].dirty_mask, blocks(5, 6));
  EXPECT_EQ(wcache.table[i].new_dirt_mask, 0u);
  EXPECT_EQ(status_mask(i), blocks(5, 6));
  EXPECT_EQ(wcache.usage[i], USAGE_DIRTY);
  EXPECT_EQ(DirtyQCheckLinePresent(i), 1u) << "back in the tree";
  EXPECT_EQ(wcache.available_write_lines, space_ - 1);
}

TEST_F(flush_runs, the_completion_readies_requests_waiting_on_its_lines_and_wakes_the_task) {
  std::vector<u32> events;
  static std::vector<u32>* ev;
  ev = &events;
  cache_retry_io.set_event = [](u32 v) { ev->push_back(v); };
  const u32 i = line(STRIPED, 700, ALL);
  DirtyQSetLastTag(STRIPED, 699);
  ASSERT_EQ(choose(), flush_choice::issued);
  logical_request* waiter = fresh_request();
  waiter->unit = STRIPED;
  waiter->cache.wait_line = i;
  queue_cache_retry(waiter, WAIT_FLUSH);
  wcache.flush_task_sleeping = 1;
  events.clear();
  complete(g_issued[0], 0);
  ASSERT_EQ(wcache.ready_list.head, waiter);
  EXPECT_EQ(wcache.table[i].waiter_counts[WAIT_FLUSH], 0);
  EXPECT_NE(std::find(events.begin(), events.end(), CACHE_EVENT_FLUSH_WAKE), events.end());
  EXPECT_EQ(wcache.flush_task_sleeping, 0);
}

// ---- retries -------------------------------------------------------------------------------

TEST_F(flush_runs, a_failed_flush_request_is_retried_from_the_flush_retry_list) {
  cache_io.queue_flush_retry = cache_queue_flush_retry;
  OS_InitializeSpinLock(&ParseVars.ciss_lock);
  (void)line(STRIPED, 800, ALL);
  DirtyQSetLastTag(STRIPED, 799);
  ASSERT_EQ(choose(), flush_choice::issued);
  logical_request* r = g_issued[0];
  r->retry_count = 2;
  Retry_SubmitRequest(r);
  EXPECT_EQ(wcache.flush_retry_head, r) << "on the cache's list, not PARSE's";
  EXPECT_EQ(ParseVars.Retry_QHead, nullptr);
  EXPECT_EQ(r->retry_count, 1);
  g_issued.clear();
  dispatch_flush_retries();
  ASSERT_EQ(g_issued.size(), 1u);
  EXPECT_EQ(g_issued[0], r);
  EXPECT_NE(r->request_type & LREQ_RT_RETRIED, 0u);
  EXPECT_EQ(wcache.flush_retry_head, nullptr);
  complete(r, 0);
  EXPECT_EQ(cache_flush_requests_pending(), 0u);
  cache_io.queue_flush_retry = nullptr;
}

}  // namespace
