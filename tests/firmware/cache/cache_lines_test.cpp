// The cache's lines over a synthetic cache region: layout, spans, the set hash, lookup,
// allocation and the LRU lists, ECC retirement, the backed line-status entries and the integrity
// check. Expected values come from small models written here from the rules, not from the code.

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "firmware/cache/cache_state.h"
#include "firmware/cache/cli_cache.h"
#include "firmware/cache/dirtyq.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/print.h"
#include "fw_test.h"
#include "kernel/thread.h"
#include "wait_for.h"
#include "ztest.h"

namespace {

// Drives the cache code against plain heap buffers that play the part of cache memory, and
// compares tables, lists, status bytes and log output with values worked out here. A test usually
// lays out a board, builds requests, looks their lines up, allocates the missing ones and releases
// them. The tables under test are the globals wcache and cache_mem, so a test may also write their
// fields by hand to reach a state quickly. Requests are owned by the fixture, and cache_mem points
// into the fixture's buffers, so both must outlive the calls that use them.
constexpr u32 NO = 0xFFFFFFFFu;

// A synthetic board: `backed_mib` of backed memory (write lines and metadata) and `read_mib` of
// read-cache memory.
class cache_lines : public fwtest::runtime_test {
 protected:
  // The two fill bytes differ from each other and from zero, so a later test can tell an untouched
  // byte from a cleared one. The metadata region starts at the same address as the backed lines,
  // which is why the first write lines are reserved. A size of 0 gives a null start and zero
  // bytes. Calling this again refills the buffers, so older pointers into them must not be used.
  void board(u32 backed_mib, u32 read_mib) {
    backed_.assign(static_cast<size_t>(backed_mib) << 20, 0xA5);
    read_.assign(static_cast<size_t>(read_mib) << 20, 0x5A);
    cache_mem = {};
    cache_mem.backed_start = backed_mib ? backed_.data() : nullptr;
    cache_mem.backed_bytes = backed_.size();
    cache_mem.meta_start = backed_mib ? backed_.data() : nullptr;
    cache_mem.meta_bytes = backed_.size();
    cache_mem.read_start = read_mib ? read_.data() : nullptr;
    cache_mem.read_bytes = read_.size();
    cache_mem.cache_size_MiB = backed_mib + read_mib;
    cache_mem.write_MiB = backed_mib;
    cache_size_from_memory();
  }
  // The read size goes first in initialize_cache, the reverse of this helper's order. The fatal
  // assertion leaves just this helper; the calling test runs on.
  void lay_out(u32 backed_mib, u32 read_mib) {
    board(backed_mib, read_mib);
    ASSERT_EQ(initialize_cache(static_cast<u16>(read_mib), static_cast<u16>(backed_mib), 0, 0),
              1u);
  }
  // The returned pointer stays valid until reqs_ is cleared, even when the vector grows, because
  // each request has its own heap block. Unit, block and count must be set before
  // fill_lreq_cache_info, which derives tag, set, offset and line count from them.
  logical_request* request(u8 unit, u64 block, u32 count, u8 command = CMD_WRITE) {
    reqs_.emplace_back(new logical_request{});
    logical_request* r = reqs_.back().get();
    r->unit = unit;
    r->block = block;
    r->block_count = count;
    r->command = command;
    fill_lreq_cache_info(r);
    // NO marks a line as not found yet; tests read it back to tell a miss from a hit.
    for (u32& e : r->cache.lines) e = NO;
    return r;
  }
  // Looks the request's lines up and allocates what is missing.
  u32 take(logical_request* r, u32 kind) {
    // The lookup has to come first: it records the lines already present, and the allocation keeps
    // those and fills the gaps.
    check_lines_in_cache(r, 0, r->cache.line_count);
    return cache_allocate_lines(r, NO, r->cache.line_count, kind);
  }
  // Drops the request's hold on its lines. The line numbers stay in the request, and several tests
  // read them after this call.
  void release(logical_request* r) { unlock_cache_lines(r, r->cache.line_count); }

  // The read LRU as a list, least recent first.
  static std::vector<u32> read_lru() {
    // The size bound stops the walk if damage has turned the list into a ring, so a broken list
    // shows up as a failed comparison and not as an endless loop.
    std::vector<u32> out;
    for (u32 i = wcache.read_lru_head; i != NO && out.size() <= wcache.total_cache_lines;
         i = wcache.table[i].lru_next)
      out.push_back(i);
    return out;
  }

  std::vector<u8> backed_, read_;
  std::vector<std::unique_ptr<logical_request>> reqs_;
};

// Expected set number, 15 bits wide. Volume 3 with tag 100 gives 3 * 1024 + 100 = 3172, while
// volume 32 with tag 0 gives 32768, which wraps to set 0. The ull factor keeps the sum in 64 bits
// for large tags.
u16 model_set(u32 v, u64 t) { return static_cast<u16>((v * 1024ull + t) & 0x7FFF); }

// Little-endian decoder of one line-status entry.
struct status_entry {
  u64 tag;
  u8 volume;
  u32 mask;
};
status_entry decode_status(const std::vector<u8>& region, u32 line) {
  const u8* p = region.data() + 2048 + 12ull * line;
  u64 w = 0;
  for (int i = 7; i >= 0; --i) w = (w << 8) | p[i];
  u32 m = 0;
  for (int i = 3; i >= 0; --i) m = (m << 8) | p[8 + i];
  // The low 56 bits of the first word are the tag and its top byte is the volume; the mask follows
  // in the last four bytes.
  return {w & ((1ull << 56) - 1), static_cast<u8>(w >> 56), m};
}

TEST_F(cache_lines, a_request_spans_the_lines_its_blocks_touch) {
  lay_out(2, 2);
  struct row {
    u64 block;
    u32 count;
  };
  const row rows[] = {{0, 32},  {1, 32},   {31, 33},  {31, 1}, {31, 2}, {0, 33},
                      {32, 64}, {5, 1024}, {17, 2000}, {0, 1},  {63, 1}};
  for (const row& c : rows) {
    logical_request* r = request(0, c.block, c.count);
    // The last block is block + count - 1; without the - 1 a request ending exactly on a line edge
    // would count one line too many.
    const u64 first = c.block / 32, last = (c.block + c.count - 1) / 32;
    EXPECT_EQ(r->cache.line_count, last - first + 1) << c.block << "+" << c.count;
    EXPECT_EQ(r->cache.tag, first);
    EXPECT_EQ(r->cache.block_offset, c.block % 32);
    EXPECT_EQ(r->cache.set, model_set(0, first));
  }
  // Block 0 of a line is the top bit of the mask. Blocks 4 to 6 are therefore bits 27 to 25, or
  // 0x0E000000.
  EXPECT_EQ(block_mask(0, 32), 0xFFFFFFFFu);
  EXPECT_EQ(block_mask(0, 1), 0x80000000u);
  EXPECT_EQ(block_mask(31, 1), 0x1u);
  EXPECT_EQ(block_mask(4, 3), 0x0E000000u);
}

TEST_F(cache_lines, the_layout_follows_the_memory_and_refuses_sizes_that_do_not_fit) {
  board(2, 2);
  struct row {
    u16 read, write;
    u32 off_low, off_high;
    u32 expect;
  };
  // The last two columns form a 64-bit mask of volumes with caching off, low word first. With
  // every bit set the call is refused; clearing the top bit, volume 63, is enough for it to
  // succeed. The valid 2/2 row must stay last, because the checks after the loop read the layout
  // it leaves behind.
  const row rows[] = {
      {1, 2, 0, 0, 0},                    // a 1 MiB read cache
      {2, 1, 0, 0, 0},                    // a 1 MiB write cache
      {3, 2, 0, 0, 0},                    // more than the memory
      {2, 3, 0, 0, 0},                    // more write lines than backed memory
      {0, 2, 0, 0, 1},                    // no read cache
      {2, 2, 0xFFFFFFFF, 0xFFFFFFFF, 0},  // no volume caches
      {2, 2, 0xFFFFFFFF, 0x7FFFFFFF, 1},
      {2, 2, 0, 0, 1}};
  for (const row& c : rows) {
    EXPECT_EQ(initialize_cache(c.read, c.write, c.off_low, c.off_high), c.expect)
        << c.read << "/" << c.write;
    EXPECT_TRUE(log_has("Initializing cache: Write=" + std::to_string(c.write) +
                        " MiB, Read=" + std::to_string(c.read) + " MiB"));
  }
  // The row before the last switched volume 0 off, so this also shows that a new layout clears the
  // old setting.
  EXPECT_EQ(wcache.volumes[63].caching_off, 0);
  EXPECT_EQ(wcache.volumes[0].caching_off, 0);
  // 4 MiB: 256 real lines and 128 virtual ones; the read range would end on the last real line
  // and is one shorter; the metadata of 128 backed lines takes line 0.
  EXPECT_EQ(wcache.total_cache_lines, 256u + 128u);
  EXPECT_EQ(wcache.first_write_line, 0u);
  EXPECT_EQ(wcache.last_write_line, 127u);
  EXPECT_EQ(wcache.first_read_line, 128u);
  EXPECT_EQ(wcache.last_read_line, 254u);
  EXPECT_EQ(wcache.num_read_cache_lines, 127u);
  EXPECT_EQ(wcache.available_write_lines, 127u);
  EXPECT_EQ(wcache.usage[0], USAGE_LOCKED);
  EXPECT_EQ(wcache.first_virtual_line, 256u);
  EXPECT_EQ(wcache.last_virtual_line, 383u);
  EXPECT_EQ(read_lru().size(), 127u);
  EXPECT_EQ(read_lru().front(), 128u);
}

TEST_F(cache_lines, lookup_finds_every_line_by_volume_and_tag_across_the_four_arrays) {
  lay_out(4, 0);
  // Tags 0, 0x8000, 0x10000 and 0x18000 of volume 0 share set 0 but lie in four head arrays;
  // volume 32 tag 0 shares set 0 with them in array 0.
  std::map<std::pair<u8, u64>, u32> model;
  // The last key needs more than 32 bits of tag, so a lookup that cut tags to 32 bits would fail
  // here. Its set is 1024 + 0x6789 = 0x6B89.
  const std::pair<u8, u64> keys[] = {{0, 0}, {0, 0x8000}, {0, 0x10000}, {0, 0x18000}, {32, 0},
                                     {1, 0x123456789ull}};
  for (auto [v, t] : keys) {
    logical_request* r = request(v, t * 32, 32);
    ASSERT_EQ(take(r, ALLOC_WRITE), ALLOC_DONE);
    model[{v, t}] = r->cache.lines[0];
    release(r);
  }
  for (auto [k, line] : model) {
    EXPECT_EQ(find_line_in_set(model_set(k.first, k.second), k.second, k.first), line);
    EXPECT_EQ(wcache.table[line].set, model_set(k.first, k.second));
    // Starts 3 blocks into the line and covers 4, so the lookup must find the line from its tag
    // and not from an exact start block.
    logical_request* again = request(k.first, k.second * 32 + 3, 4);
    EXPECT_EQ(check_lines_in_cache(again, 0, 1), 1u);
    EXPECT_EQ(again->cache.lines[0], line);
    // A hit locks the line for the request, hence the release in each round.
    EXPECT_EQ(wcache.usage[line] & USAGE_LOCKED, USAGE_LOCKED);
    release(again);
  }
  // Tag 0x20000 also hashes to set 0 but was never stored, so a match on the set alone would
  // return a wrong line.
  EXPECT_EQ(find_line_in_set(model_set(0, 0x20000), 0x20000, 0), NO);
  EXPECT_EQ(cli_check_cache(0), 0u);
}

TEST_F(cache_lines, read_data_goes_to_write_lines_while_fewer_than_an_eighth_of_read_lines_are_clean) {
  lay_out(2, 2);
  const u32 n = wcache.num_read_cache_lines;
  struct row {
    u32 available_read;
    bool into_write_lines;
  };
  // With 127 read lines the limit is 127 / 8 = 15: at 14 clean lines the data goes to write lines,
  // at 15 it stays in read lines.
  const row rows[] = {{n / 8 - 1, true}, {n / 8, false}, {n, false}, {0, true}};
  u64 block = 0;
  for (const row& c : rows) {
    // The counter is forced by hand, so the choice depends on this value and not on the traffic
    // before it.
    wcache.available_read_lines = c.available_read;
    logical_request* r = request(2, block, 64, 0x20);
    // Moving on by 4096 blocks, or 128 lines, gives each row tags that are not cached, so that
    // both lines are newly allocated.
    block += 4096;
    ASSERT_EQ(take(r, ALLOC_READ), ALLOC_DONE);
    for (u32 k = 0; k < 2; ++k)
      EXPECT_EQ(is_write_line(r->cache.lines[k]), c.into_write_lines) << c.available_read;
    release(r);
  }
}

TEST_F(cache_lines, read_lines_are_taken_from_the_lru_head_and_move_to_mru_on_use) {
  lay_out(2, 2);
  // The model starts from the real list, so the test checks how the order changes and not which
  // order a fresh layout has.
  const std::vector<u32> start = read_lru();
  std::deque<u32> model(start.begin(), start.end());  // least recent first
  auto to_mru = [&](u32 line) {
    model.erase(std::find(model.begin(), model.end(), line));
    model.push_back(line);
  };
  std::mt19937 rng(7);
  std::map<u64, u32> where;  // tag -> line
  for (int step = 0; step < 400; ++step) {
    // 200 possible tags compete for 127 read lines, so the 400 steps give hits as well as
    // evictions. The fixed seed repeats the same sequence on each run.
    const u64 tag = rng() % 200;
    logical_request* r = request(0, tag * 32, 32, 0x20);
    check_lines_in_cache(r, 0, 1);
    const u32 before = r->cache.lines[0];
    ASSERT_EQ(cache_allocate_lines(r, NO, 1, ALLOC_READ), ALLOC_DONE);
    const u32 line = r->cache.lines[0];
    if (before != NO) {
      EXPECT_EQ(line, before);
    } else {
      // A new read line is the least recently used free one; its old tag leaves the cache.
      EXPECT_EQ(line, model.front());
      for (auto it = where.begin(); it != where.end(); ++it)
        if (it->second == line) {
          where.erase(it);
          // The erase has invalidated the iterator, so the loop must end here. Nothing is missed,
          // because a line holds one tag at a time.
          break;
        }
      where[tag] = line;
    }
    // A hit and a new allocation both end at the most recent end, so the model is updated the same
    // way for each.
    to_mru(line);
    release(r);
    ASSERT_EQ(read_lru(), std::vector<u32>(model.begin(), model.end())) << "step " << step;
  }
  for (auto [tag, line] : where) EXPECT_EQ(find_line_in_set(model_set(0, tag), tag, 0), line);
  EXPECT_EQ(cli_check_cache(0), 0u);
}

TEST_F(cache_lines, a_write_takes_over_present_lines_by_the_rules) {
  lay_out(2, 2);
  // A read line held by a fill (R_Lock) makes the write fail and changes nothing.
  logical_request* rd = request(3, 0, 64, 0x20);
  ASSERT_EQ(take(rd, ALLOC_READ), ALLOC_DONE);
  const u32 read_line = rd->cache.lines[1];
  ASSERT_TRUE(is_read_line(read_line));
  // The lock covers both lines of the read, tags 0 and 1; the write below wants tag 1.
  set_read_lock(rd);
  const u32 avail = wcache.available_write_lines;
  logical_request* wr = request(3, 32, 32);
  EXPECT_EQ(take(wr, ALLOC_WRITE), ALLOC_NO_SPACE);
  EXPECT_EQ(find_line_in_set(model_set(3, 1), 1, 3), read_line);
  EXPECT_EQ(wcache.available_write_lines, avail);
  for (u32 i = 0; i < 128; ++i)
    if (i != 0) {
      EXPECT_EQ(wcache.usage[i], 0) << "no write line kept by the failed call";
    }
  // Clearing the usage bytes drops the fill's lock and the request's own hold together, so rd is
  // not released afterwards.
  wcache.usage[rd->cache.lines[0]] = 0;
  wcache.usage[read_line] = 0;

  // Without the lock the read line is voided and a write line takes its tag.
  logical_request* wr2 = request(3, 32, 32);
  ASSERT_EQ(take(wr2, ALLOC_WRITE), ALLOC_DONE);
  EXPECT_TRUE(is_write_line(wr2->cache.lines[0]));
  EXPECT_EQ(wcache.table[read_line].tag, CACHE_NO_TAG);
  // The voided line goes to the least recent end, so it is the next one to be reused.
  EXPECT_EQ(read_lru().front(), read_line);
  EXPECT_EQ(find_line_in_set(model_set(3, 1), 1, 3), wr2->cache.lines[0]);
  release(wr2);

  // A virtual line is voided and replaced by a write line.
  logical_request* prev = request(3, 100 * 32 - 8, 8, 0x20);
  create_virt_entry_after_this_lreq(prev);
  const u32 virt = find_line_in_set(model_set(3, 100), 100, 3);
  ASSERT_TRUE(is_virtual_line(virt));
  EXPECT_EQ(wcache.table[virt].limit_count, 5);
  logical_request* wr3 = request(3, 100 * 32, 32);
  ASSERT_EQ(take(wr3, ALLOC_WRITE), ALLOC_DONE);
  EXPECT_TRUE(is_write_line(wr3->cache.lines[0]));
  EXPECT_EQ(wcache.table[virt].tag, CACHE_NO_TAG);
  EXPECT_EQ(wcache.virt_lru_head, virt);
  release(wr3);
  EXPECT_EQ(cli_check_cache(0), 0u);
}

TEST_F(cache_lines, write_lines_chain_to_the_volumes_last_written_line_only_when_they_follow_it) {
  lay_out(2, 0);
  logical_request* a = request(5, 10 * 32, 64);  // tags 10, 11
  // The two lines of one request are chained to each other as well, in tag order, and the newest
  // line has no successor yet.
  ASSERT_EQ(take(a, ALLOC_WRITE), ALLOC_DONE);
  const u32 l10 = a->cache.lines[0], l11 = a->cache.lines[1];
  EXPECT_EQ(wcache.table[l11].chain_prev, l10);
  EXPECT_EQ(wcache.table[l10].chain_next, l11);
  EXPECT_EQ(wcache.table[l11].chain_next, NO);
  release(a);
  logical_request* b = request(5, 12 * 32, 32);  // follows tag 11
  ASSERT_EQ(take(b, ALLOC_WRITE), ALLOC_DONE);
  EXPECT_EQ(wcache.table[b->cache.lines[0]].chain_prev, l11);
  EXPECT_EQ(wcache.table[l11].chain_next, b->cache.lines[0]);
  release(b);
  logical_request* c = request(5, 40 * 32, 32);  // does not follow tag 12
  ASSERT_EQ(take(c, ALLOC_WRITE), ALLOC_DONE);
  EXPECT_EQ(wcache.table[c->cache.lines[0]].chain_prev, NO);
  release(c);
  logical_request* d = request(6, 41 * 32, 32);  // follows tag 40, but of another volume
  ASSERT_EQ(take(d, ALLOC_WRITE), ALLOC_DONE);
  EXPECT_EQ(wcache.table[d->cache.lines[0]].chain_prev, NO);
  release(d);
}

TEST_F(cache_lines, write_space_runs_out_and_the_scan_wraps_over_freed_lines) {
  lay_out(2, 0);
  // Taken before the loop, as the number of lines the loop has to hand out: 127 here, the 128
  // write lines less the one holding metadata.
  const u32 free_lines = wcache.available_write_lines;
  std::set<u32> taken;
  for (;;) {
    const u32 i = alloc_write_line();
    if (i == NO) break;
    ASSERT_TRUE(is_write_line(i));
    ASSERT_FALSE(reserved_region(i));
    ASSERT_TRUE(taken.insert(i).second) << "line handed out twice";
    // A usage byte of 0 means free, so the caller marks the line itself; if it stayed 0, the line
    // could be handed out again and the loop might not end.
    wcache.usage[i] = USAGE_LOCKED;
  }
  EXPECT_EQ(taken.size(), free_lines);
  wcache.usage[37] = 0;
  EXPECT_EQ(alloc_write_line(), 37u);
}

TEST_F(cache_lines, ecc_errors_retire_lines_and_the_tenth_retirement_turns_caching_off) {
  lay_out(2, 2);
  // Static storage lets the hook's lambda count without capturing anything. It is set to 0
  // explicitly because the value survives a repeated run of the test in one process.
  static int status_updates;
  status_updates = 0;
  cache_update_status_hook = [] { ++status_updates; };
  // Twelve lines hold data; each gets 200 errors, one of them while a request holds it.
  std::vector<u32> lines;
  for (u32 k = 0; k < 12; ++k) {
    logical_request* r = request(0, k * 32, 32);
    ASSERT_EQ(take(r, ALLOC_WRITE), ALLOC_DONE);
    lines.push_back(r->cache.lines[0]);
    if (k != 11) release(r);
  }
  // 199 errors must leave the line unmarked; the 200th, added below, sets the mark. Marking alone
  // retires nothing, it just leaves the retirement pending.
  for (u32 line : lines)
    for (int e = 0; e < 199; ++e) track_ecc_errors(line);
  for (u32 line : lines) EXPECT_EQ(wcache.usage[line] & USAGE_ECC_ERR, 0) << "199 errors";
  for (u32 line : lines) track_ecc_errors(line);
  for (u32 line : lines) EXPECT_EQ(wcache.usage[line] & USAGE_ECC_ERR, USAGE_ECC_ERR);
  EXPECT_EQ(wcache.ecc_retire_pending, 1);

  // The next allocation retires the eleven idle ones; the held line waits for its release.
  logical_request* next = request(0, 1000 * 32, 32);
  ASSERT_EQ(take(next, ALLOC_WRITE), ALLOC_DONE);
  EXPECT_EQ(wcache.ecc_lines_removed, 11u);
  EXPECT_EQ(wcache.too_many_ecc_lines, 1);
  // Eleven lines retire in one pass, beyond the limit of ten, yet the status is updated once.
  EXPECT_EQ(status_updates, 1);
  EXPECT_EQ(wcache.ecc_retire_pending, 1);
  EXPECT_NE(wcache.table[lines[11]].tag, CACHE_NO_TAG);
  for (u32 k = 0; k < 11; ++k) {
    EXPECT_EQ(wcache.table[lines[k]].tag, CACHE_NO_TAG);
    EXPECT_EQ(find_line_in_set(model_set(0, k), k, 0), NO);
  }
  // Overwriting the byte removes the holder's lock and keeps the error mark, as if the request had
  // let go, so the next pass can retire the line.
  wcache.usage[lines[11]] = USAGE_ECC_ERR;
  remove_lines_from_use();
  EXPECT_EQ(wcache.ecc_lines_removed, 12u);
  EXPECT_EQ(wcache.ecc_retire_pending, 0);
  // Retired lines keep their usage byte: no allocation hands them out again.
  std::set<u32> retired(lines.begin(), lines.end());
  for (;;) {
    const u32 i = alloc_write_line();
    if (i == NO) break;
    EXPECT_EQ(retired.count(i), 0u);
    wcache.usage[i] = USAGE_LOCKED;
  }
}

TEST_F(cache_lines, the_tenth_retired_line_is_the_one_that_sets_the_mark) {
  lay_out(2, 0);
  for (u32 k = 0; k < 10; ++k) {
    logical_request* r = request(1, k * 32, 32);
    ASSERT_EQ(take(r, ALLOC_WRITE), ALLOC_DONE);
    release(r);
    // The errors arrive after the release, so the line is idle and the pass below retires it at
    // once.
    for (int e = 0; e < 200; ++e) track_ecc_errors(r->cache.lines[0]);
    remove_lines_from_use();
    EXPECT_EQ(wcache.ecc_lines_removed, k + 1);
    // k counts from 0, so k == 9 is the tenth retired line.
    EXPECT_EQ(wcache.too_many_ecc_lines, k == 9 ? 1 : 0) << k;
  }
}

TEST_F(cache_lines, line_status_entries_are_written_in_controller_order_and_bounded) {
  lay_out(2, 0);
  backed_status_set_tag(5, 0x00ABCDEF01234567ull, 7, 0xF0F0000Fu);
  status_entry e = decode_status(backed_, 5);
  EXPECT_EQ(e.tag, 0x00ABCDEF01234567ull);
  EXPECT_EQ(e.volume, 7);
  EXPECT_EQ(e.mask, 0xF0F0000Fu);
  backed_status_set_mask(5, 0x1);
  EXPECT_EQ(decode_status(backed_, 5).mask, 0x1u);

  // A transfer ending on a dirty line writes its current dirty mask.
  logical_request* r = request(2, 64, 40);
  ASSERT_EQ(take(r, ALLOC_WRITE), ALLOC_DONE);
  for (u32 k = 0; k < 2; ++k) {
    const u32 i = r->cache.lines[k];
    // The entries start with mask 0, so the masks found after the transfer must have been written
    // by its completion.
    backed_status_set_tag(i, wcache.table[i].tag, 2, 0);
    wcache.usage[i] |= USAGE_DIRTY | USAGE_DMA_WR;
    // One transfer is outstanding on each line and one request is pending overall; the completion
    // has to bring these down before it clears the DMA flag.
    wcache.table[i].dma_write_count = 1;
    wcache.table[i].dirty_mask = k == 0 ? 0xFFFFFFFFu : 0xFF000000u;
  }
  wcache.dma_requests_pending = 1;
  cache_dma_complete(r);
  EXPECT_EQ(decode_status(backed_, r->cache.lines[0]).mask, 0xFFFFFFFFu);
  EXPECT_EQ(decode_status(backed_, r->cache.lines[1]).mask, 0xFF000000u);
  EXPECT_EQ(decode_status(backed_, r->cache.lines[1]).tag, 3u);
  EXPECT_EQ(wcache.usage[r->cache.lines[0]] & USAGE_DMA_WR, 0);
  EXPECT_EQ(wcache.dma_requests_pending, 0);

  // Invalidation zeroes the entry; the whole area can be zeroed; entries outside the metadata
  // region are never touched.
  const u32 first = r->cache.lines[0];
  wcache.usage[first] &= ~USAGE_DIRTY;
  invalidate_cache_line(first);
  const status_entry z = decode_status(backed_, first);
  // The OR is zero only if tag, volume and mask are all zero.
  EXPECT_EQ(z.tag | z.volume | z.mask, 0u);
  const u32 entries = backed_status_entries();
  EXPECT_EQ(entries, backed_.size() / 16384) << "one entry per backed line";
  // Comparing the whole region catches a stray write at any offset. The index equal to the entry
  // count, 128, is the first one out of range.
  const std::vector<u8> before = backed_;
  backed_status_set_tag(entries, 1, 1, 1);
  backed_status_set_mask(entries + 1000, 1);
  EXPECT_EQ(backed_, before);
  backed_status_zero_all();
  for (size_t b = 2048; b < 2048 + 12ull * entries; ++b) ASSERT_EQ(backed_[b], 0) << b;
  // For 128 entries the area ends at 2048 + 1536 = 3584; that byte must still hold the fill value,
  // so the clearing did not run past the end.
  EXPECT_EQ(backed_[2048 + 12ull * entries], 0xA5);
}

TEST_F(cache_lines, the_integrity_check_holds_after_random_traffic_and_finds_damage) {
  lay_out(2, 2);
  std::mt19937 rng(52);
  for (int step = 0; step < 2000; ++step) {
    const u8 v = static_cast<u8>(rng() % 4);
    // Blocks are multiples of 8 and counts run from 1 to 96, so a request covers one to four
    // lines, often starting inside one. Four volumes of about 1024 tags each far exceed the lines,
    // which forces replacement.
    const u64 block = (rng() % 4096) * 8;
    const u32 count = 1 + rng() % 96;
    const u32 what = rng() % 10;
    logical_request* r = request(v, block, count, what < 5 ? CMD_WRITE : 0x20);
    if (what < 5) {
      if (take(r, ALLOC_WRITE) == ALLOC_DONE) {
        // No data is moved in this test, so the valid bits are set by hand; the integrity check
        // would otherwise have little to compare.
        for (u32 k = 0; k < r->cache.line_count; ++k)
          wcache.table[r->cache.lines[k]].valid_mask = 0xFFFFFFFFu;
      }
      // Called after a failed allocation too, so the unlock must cope with a request that did not
      // get its lines.
      release(r);
    } else if (what < 8) {
      if (take(r, ALLOC_READ) == ALLOC_DONE)
        for (u32 k = 0; k < r->cache.line_count; ++k)
          wcache.table[r->cache.lines[k]].valid_mask |= 0x1;
      release(r);
      create_virt_entry_after_this_lreq(r);
    } else {
      check_lines_in_cache(r, 0, r->cache.line_count);
      // The lookup locked the lines it found, so they are released before some of them are
      // invalidated.
      release(r);
      for (u32 k = 0; k < r->cache.line_count; ++k)
        if (r->cache.lines[k] != NO && rng() % 2) invalidate_cache_line(r->cache.lines[k]);
    }
    reqs_.clear();
  }
  // The mark restricts the log search to text printed after this point, so earlier output cannot
  // satisfy it.
  const u64 mark = klog_last_seq();
  EXPECT_EQ(cli_check_cache(0), 0u);
  EXPECT_TRUE(klog_contains("Checking cache integrity\\.\\.\\. OK", mark));

  // Damage: two valid lines with one volume and tag, and a line whose set does not match it.
  u32 a = NO, b = NO;
  for (u32 i = 1; i < wcache.num_real_cache_lines && b == NO; ++i)
    if (wcache.table[i].valid_mask && wcache.table[i].tag != CACHE_NO_TAG)
      (a == NO ? a : b) = i;
  ASSERT_NE(b, NO);
  wcache.table[b].valid_mask = 0xFFFFFFFFu;
  // The order matters: the line leaves its set while its old tag still stands, then gets the new
  // identity, then joins the new set. The tag also decides which head array a line hangs on, so
  // changing it first could unlink it from the wrong list.
  move_line_to_new_set(b, CACHE_NO_SET);
  wcache.table[b].tag = wcache.table[a].tag;
  wcache.table[b].volume = wcache.table[a].volume;
  move_line_to_new_set(b, cache_set_of(wcache.table[a].volume, wcache.table[a].tag));
  const u64 mark2 = klog_last_seq();
  EXPECT_EQ(cli_check_cache(0), 1u);
  EXPECT_TRUE(klog_contains("\\*\\*\\*Line 0x[0-9A-F]+ has DUPLICATE TAG vs line 0x[0-9A-F]+!",
                            mark2));
  // Changes the stored number without moving the line, so the field disagrees with the tag. The
  // mask keeps it within 15 bits: 0x7FFF + 1 becomes 0.
  wcache.table[b].set = static_cast<u16>((wcache.table[b].set + 1) & 0x7FFF);
  const u64 mark3 = klog_last_seq();
  // Still 1 with the duplicate and the wrong set both present, so the result tells that damage was
  // found and not how much.
  EXPECT_EQ(cli_check_cache(0), 1u);
  EXPECT_TRUE(klog_contains("in line=0x[0-9A-F]+ table entry does not match TAG!", mark3));
  EXPECT_TRUE(klog_contains("which indicates SET=", mark3));
}

// No layout is made, so there are no lines to walk: the check returns 0 but prints no OK after its
// opening text.
TEST_F(cache_lines, a_cache_without_lines_checks_as_nothing) {
  const u64 mark = klog_last_seq();
  EXPECT_EQ(cli_check_cache(0), 0u);
  UART_Print(0, "\n");  // the console ends the open line
  EXPECT_TRUE(klog_contains("^Checking cache integrity\\.\\.\\. $", mark));
}

}  // namespace

namespace {

// Adds nothing to the fixture; it puts the bypass tests in a suite of their own with the same
// helpers.
class cache_bypass : public cache_lines {};

TEST_F(cache_bypass, a_write_past_the_cache_drops_idle_lines_and_refuses_over_failed_flushes) {
  lay_out(2, 2);
  logical_request* w = request(0, 0, 96);
  ASSERT_EQ(take(w, ALLOC_WRITE), ALLOC_DONE);
  const u32 a = w->cache.lines[0], b = w->cache.lines[1], c = w->cache.lines[2];
  for (u32 i : {a, b, c}) {
    wcache.table[i].valid_mask = 0xFFFFFFFFu;
    // The status entries get full masks first, so the zero masks expected below prove that
    // dropping a line also clears its backed entry.
    backed_status_set_tag(i, wcache.table[i].tag, 0, 0xFFFFFFFFu);
  }
  release(w);
  logical_request* big = request(0, 0, 96);
  EXPECT_EQ(invalidate_cache_for_big_request(big, big->cache.line_count), 1u);
  for (u32 i : {a, b, c}) {
    EXPECT_EQ(wcache.table[i].valid_mask, 0u);
    EXPECT_EQ(decode_status(backed_, i).mask, 0u);
  }
  for (u64 t = 0; t < 3; ++t) EXPECT_EQ(find_line_in_set(model_set(0, t), t, 0), NO);

  // A line held after a failed flush (its volume keeps failed flushes: no configuration is
  // loaded, so every volume counts as unused) makes the bypass fail after one reset.
  logical_request* w2 = request(0, 320, 32);
  ASSERT_EQ(take(w2, ALLOC_WRITE), ALLOC_DONE);
  const u32 s = w2->cache.lines[0];
  release(w2);
  wcache.usage[s] = USAGE_STUCK;
  wcache.table[s].dirty_mask = wcache.table[s].valid_mask = 0xFFFFFFFFu;
  wcache.lines_perm_locked = 1;
  // Blocks 300 to 399 cover tags 9 to 12, so the stuck line, tag 10, lies inside the range and not
  // at its start.
  logical_request* big2 = request(0, 300, 100);
  EXPECT_EQ(invalidate_cache_for_big_request(big2, big2->cache.line_count), 0u);
  EXPECT_EQ(wcache.usage[s], USAGE_STUCK);
  EXPECT_EQ(wcache.table[s].valid_mask, 0xFFFFFFFFu) << "held data is never dropped";
}

TEST_F(cache_bypass, a_request_past_the_cache_waits_until_dirty_lines_are_flushed) {
  lay_out(2, 0);
  logical_request* w = request(1, 64, 32);
  ASSERT_EQ(take(w, ALLOC_WRITE), ALLOC_DONE);
  const u32 d = w->cache.lines[0];
  release(w);
  wcache.usage[d] = USAGE_DIRTY;
  wcache.table[d].dirty_mask = wcache.table[d].valid_mask = 0xFFFFFFFFu;
  DirtyQAdd(d);
  struct job {
    logical_request* request;
    // Written by the thread and polled by the test, hence atomic. -1 means no answer yet, distinct
    // from the results 0 and 1.
    std::atomic<int> answer{-1};
  } run{request(1, 0, 128, 0x20)};
  std::atomic<int>& answer = run.answer;
  // The thread uses run, which lives on this stack, so it must be stopped before the test returns.
  // The checks from here on are EXPECT and not ASSERT, because a fatal one would leave the
  // function without reaching kthread_stop.
  kthread* t = kthread_run(
      [](void* p) -> int {
        auto* j = static_cast<job*>(p);
        j->answer.store(static_cast<int>(
            invalidate_cache_for_big_request(j->request, j->request->cache.line_count)));
        return 0;
      },
      &run, "bypass");
  EXPECT_TRUE(ztest::wait_for(
      [&] {
        // The cache fields are shared with the running thread, so the test takes the guard to read
        // them and again to change them.
        mrv_guard g;
        return (wcache.table[d].flags & LINE_PRIORITY) != 0;
      },
      100))
      << "the read asks for the dirty line's flush";
  msleep(100);
  EXPECT_EQ(answer.load(), -1) << "and waits while the line is dirty";
  {
    // Plays the part of a finished flush. Queue, usage byte and dirty mask change under one guard,
    // so the waiting thread cannot see the line half cleaned.
    mrv_guard g;
    DirtyQRemove(d, 0);
    wcache.usage[d] = 0;
    wcache.table[d].dirty_mask = 0;
  }
  EXPECT_TRUE(ztest::wait_for([&] { return answer.load() == 1; }, 100));
  EXPECT_EQ(wcache.table[d].valid_mask, 0xFFFFFFFFu) << "a read keeps the clean copy";
  kthread_stop(t);
}

TEST_F(cache_bypass, only_a_clean_idle_cache_lends_its_last_128_mib_of_backed_memory) {
  lay_out(4, 0);
  // Starts at 7 so that the zero checked after the refusal must have been written by the call.
  u32 blocks = 7;
  EXPECT_EQ(allocate_cache_ram(&blocks), ~0ull) << "4 MiB cannot lend 128 MiB";
  EXPECT_EQ(blocks, 0u);
  reqs_.clear();
  cache_state_reset();

  lay_out(130, 0);
  // 130 MiB is 8320 lines of 16 KiB. Their 12-byte entries take 99840 bytes; 18431 adds the 2048
  // bytes before the entries and 16383 to round up, which gives 7 lines.
  const u32 reserved = ((130u * 64) * 12 + 18431) >> 14;
  EXPECT_EQ(wcache.reserved_lines, reserved);
  logical_request* w = request(0, 200 * 32, 32);
  ASSERT_EQ(take(w, ALLOC_WRITE), ALLOC_DONE);
  release(w);
  const u32 d = w->cache.lines[0];
  wcache.usage[d] = USAGE_DIRTY;
  DirtyQAdd(d);
  EXPECT_EQ(allocate_cache_ram(&blocks), ~0ull) << "dirty data stays in the cache";
  DirtyQRemove(d, 1);
  wcache.usage[d] = 0;
  // A line of the range that will be lent holds data: it is dropped and its entry zeroed.
  const u32 inside = (2u << 20) / 16384 + 5;
  wcache.table[inside].tag = 77;
  wcache.table[inside].volume = 0;
  wcache.table[inside].valid_mask = 0xFFFFFFFFu;
  // Tag and volume are set before the line joins its set, so that a lookup of tag 77 would find it
  // until the lending drops it.
  move_line_to_new_set(inside, model_set(0, 77));
  backed_status_set_tag(inside, 77, 0, 0xFFFFFFFFu);

  // The result is the byte offset of the lent range in backed memory, and ~0 means refusal. The
  // 262144 blocks of 512 bytes make up the 128 MiB.
  EXPECT_EQ(allocate_cache_ram(&blocks), 2ull << 20) << "the last 128 MiB of backed memory";
  EXPECT_EQ(blocks, 262144u);
  EXPECT_EQ(wcache.bkgnd_using_cache_ram, 1);
  EXPECT_EQ(find_line_in_set(model_set(0, 77), 77, 0), NO);
  EXPECT_EQ(decode_status(backed_, inside).mask, 0u);
  for (;;) {
    const u32 i = alloc_write_line();
    if (i == NO) break;
    ASSERT_LT(i, (2u << 20) / 16384) << "a lent line was handed out";
    wcache.usage[i] = USAGE_LOCKED;
  }
  EXPECT_EQ(allocate_cache_ram(&blocks), ~0ull) << "lent once at a time";
}

}  // namespace
