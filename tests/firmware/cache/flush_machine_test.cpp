// The FLUSH task on the test board (backed cache memory), with the driver loaded in-process:
// dirty lines made with the cache's own line calls are written by the task through the volume's
// mapper, and the drives' image files are read back against the test's own placement model
// (volume_io_fixture.h): each block where its RAID level puts it, parity the XOR of its row.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "firmware/cache/cache_retry.h"
#include "firmware/cache/cache_state.h"
#include "firmware/cache/cache_xfer.h"
#include "firmware/cache/dirtyq.h"
#include "firmware/cache/flush.h"
#include "firmware/cache/cache_least.h"
#include "firmware/io/lreq_exec.h"
#include "firmware/runtime/rtos.h"
#include "volume_io_fixture.h"

namespace {

constexpr u16 STRIP = 64;  // two lines a strip
constexpr u32 TAGS = 12;   // lines written by a case

// The byte at `at` of volume block `lba` in the lines the test dirties.
u8 line_byte(u64 lba, u32 at) { return static_cast<u8>((lba * 37 + at * 11 + 0x5C) ^ (at >> 6)); }

// The flush writes the engine is given, first tries and retries apart.
void (*real_execute)(logical_request*) = nullptr;
std::atomic<u32> first_tries{0}, again{0};
void count_flush_executions(logical_request* r) {
  if ((r->request_type & 0x84) == LREQ_TYPE_FLUSH && r->command == CMD_WRITE)
    ++((r->request_type & LREQ_TYPE_FLUSH_RETRY) ? again : first_tries);
  real_execute(r);
}

class flush_board : public raid5_io {
 protected:
  void start_board(u32 drives) {
    start(drives, [](emu::machine_desc& d) {
      std::string err;
      for (const char* l : {"cache = backed 512", "backup_power = charged"})
        ASSERT_TRUE(emu::parse_machine_line(l, &d, &err)) << l << ": " << err;
    });
    if (HasFatalFailure()) return;
    ASSERT_TRUE(ztest::wait_for([] { return wcache.tables_allocated != 0; }, 120 * HZ))
        << "the cache laid itself out";
  }

  // Installs the record and lays the cache out again for it, as a configuration change does.
  void install_and_relayout(record& rec) {
    install(rec);
    {
      mrv_guard g;
      wcache.flush_hold = 1;
    }
    ASSERT_EQ(initialize_cache(0, static_cast<u16>(cache_mem.write_MiB), 0, 0), 1u);
    ASSERT_GT(wcache.num_write_cache_lines, 0u);
  }

  // Boots the board with `drives` drives and unit 0 over all of them, striped (fault tolerance
  // 0) or with parity (3), in strips of STRIP blocks.
  void boot_with_unit(u8 drives, u8 ftm) {
    start_board(drives);
    if (HasFatalFailure()) return;
    std::vector<u8> members;
    for (u8 p = 0; p < drives; ++p) members.push_back(p);
    const u8 primary = ftm == 3 ? static_cast<u8>(drives - 1) : drives;
    record rec;
    rec.add({0, 2, ftm, members, primary, STRIP, DATA_OFFSET, PER_DRIVE, primary * PER_DRIVE});
    install_and_relayout(rec);
  }

  // Lines of unit u for tags [first, first + n), whole and dirty, holding line_byte's data.
  std::vector<u32> dirty_lines(u8 u, u64 first, u32 n) {
    std::vector<u32> out;
    mrv_guard g;
    for (u64 t = first; t < first + n; ++t) {
      logical_request r{};
      r.unit = u;
      r.block = t * 32;
      r.block_count = 32;
      fill_lreq_cache_info(&r);
      (void)check_lines_in_cache(&r, 0, 1);
      EXPECT_EQ(cache_allocate_lines(&r, 0xFFFFFFFFu, 1, ALLOC_WRITE), ALLOC_DONE);
      const u32 i = r.cache.lines[0];
      unlock_cache_lines(&r, 1);
      u8* p = cache_line_address(i, 0, true);
      EXPECT_NE(p, nullptr);
      if (!p) continue;
      for (u32 b = 0; b < 32; ++b)
        for (u32 x = 0; x < BLOCK; ++x) p[b * BLOCK + x] = line_byte(t * 32 + b, x);
      cache_line& l = wcache.table[i];
      l.valid_mask = l.dirty_mask = 0xFFFFFFFFu;
      wcache.usage[i] |= USAGE_DIRTY;
      --wcache.available_write_lines;
      backed_status_set_tag(i, t, u, l.dirty_mask);
      DirtyQAdd(i);
      out.push_back(i);
    }
    return out;
  }

  // Lets the task run and waits until it has nothing queued nor in flight.
  static bool flush_and_wait() {
    {
      mrv_guard g;
      wcache.flush_hold = 0;
    }
    cache_retry_io.set_event(CACHE_EVENT_FLUSH_WAKE);
    return ztest::wait_for(
        [] { return DirtyQLength() == 0 && cache_flush_requests_pending() == 0; }, 120 * HZ);
  }

  static std::vector<u8> expected(u64 lba, u32 blocks) {
    std::vector<u8> out(u64{blocks} * BLOCK);
    for (u32 b = 0; b < blocks; ++b)
      for (u32 x = 0; x < BLOCK; ++x) out[u64{b} * BLOCK + x] = line_byte(lba + b, x);
    return out;
  }
};

TEST_F(flush_board, the_task_writes_dirty_lines_of_a_striped_volume_where_the_layout_puts_them) {
  boot_with_unit(2, 0);
  ASSERT_FALSE(HasFatalFailure());
  // Tags 3..14: a run starts inside a strip and crosses strips and rows.
  const u64 first = 3;
  const std::vector<u32> lines = dirty_lines(0, first, TAGS);
  ASSERT_EQ(lines.size(), TAGS);
  ASSERT_TRUE(flush_and_wait()) << "the task flushed everything";
  for (u32 i : lines) {
    EXPECT_EQ(wcache.usage[i], 0u) << "line " << i << " clean";
    EXPECT_EQ(wcache.table[i].dirty_mask, 0u);
  }
  const stripe_model m{2, STRIP, DATA_OFFSET};
  for (u64 lba = first * 32; lba < (first + TAGS) * 32; ++lba) {
    ASSERT_TRUE(image_blocks(m.member(lba), m.drive_block(lba), 1) == expected(lba, 1))
        << "block " << lba;
  }
  // The blocks before the first line were never written.
  EXPECT_TRUE(image_blocks(m.member(first * 32 - 1), m.drive_block(first * 32 - 1), 1) ==
              std::vector<u8>(BLOCK, 0));
}

TEST_F(flush_board, the_flush_reaches_each_drive_in_ascending_block_order) {
  boot_with_unit(2, 0);
  ASSERT_FALSE(HasFatalFailure());
  for (u32 p = 0; p < 2; ++p)
    emu::sata_drive_log_writes(emu::machine_sata_drive(*machine_, 0, p), true);
  // Pairs of lines, one strip each (on members 1, 0, 1, 0, 1, 0), dirtied out of order and far
  // apart.
  const u64 groups[] = {98, 16, 226, 48, 162, 8};
  std::vector<u32> lines;
  for (u64 t : groups)
    for (u32 i : dirty_lines(0, t, 2)) lines.push_back(i);
  ASSERT_TRUE(flush_and_wait());
  const stripe_model m{2, STRIP, DATA_OFFSET};
  for (u32 p = 0; p < 2; ++p) {
    const std::vector<emu::sata_write_entry> log =
        emu::sata_drive_write_log(emu::machine_sata_drive(*machine_, 0, p));
    // The model's drive blocks of this member, in the order the elevator takes the tags.
    std::vector<u64> want;
    std::vector<u64> sorted(std::begin(groups), std::end(groups));
    std::sort(sorted.begin(), sorted.end());
    for (u64 t : sorted)
      for (u64 lba = t * 32; lba < (t + 2) * 32; ++lba)
        if (m.member(lba) == p) want.push_back(m.drive_block(lba));
    // The data area's writes (the configuration's own saves go elsewhere).
    std::vector<u64> got;
    for (const emu::sata_write_entry& e : log)
      for (u32 k = 0; k < e.sectors; ++k)
        if (e.lba + k >= DATA_OFFSET && e.lba + k < DATA_OFFSET + PER_DRIVE)
          got.push_back(e.lba + k);
    EXPECT_EQ(got, want) << "member " << p;
  }
  for (u32 i : lines) EXPECT_EQ(wcache.usage[i], 0u);
}

TEST_F(flush_board, the_task_writes_a_parity_volume_with_its_rows_parity) {
  boot_with_unit(3, 3);
  ASSERT_FALSE(HasFatalFailure());
  // Whole rows: a row is 2 strips of 64 blocks = 4 lines; tags 0..11 are rows 0..2.
  const std::vector<u32> lines = dirty_lines(0, 0, TAGS);
  ASSERT_EQ(lines.size(), TAGS);
  ASSERT_TRUE(flush_and_wait());
  for (u32 i : lines) EXPECT_EQ(wcache.usage[i], 0u);
  const parity_model m{3, STRIP, DATA_OFFSET};
  const std::vector<u8> data = expected(0, TAGS * 32);
  for (u64 r = 0; r < TAGS * 32 / (2 * STRIP); ++r) expect_row(m, r, data, 0);
}

TEST_F(flush_board, a_failed_drive_write_leaves_the_lines_stuck_with_their_data) {
  boot_with_unit(2, 0);
  ASSERT_FALSE(HasFatalFailure());
  // Every write to member 0's first strip fails.
  emu::sata_fault_rule rule;
  rule.kind = emu::sata_fault_kind::write_fault;
  rule.lba_first = DATA_OFFSET;
  rule.lba_count = STRIP;
  emu::sata_drive_add_fault(emu::machine_sata_drive(*machine_, 0, 0), rule);
  const std::vector<u32> lines = dirty_lines(0, 0, 2);
  ASSERT_EQ(lines.size(), 2u);
  const u32 retries_before = total_flush_logical_retries;
  real_execute = cache_retry_io.execute;
  cache_retry_io.execute = count_flush_executions;
  first_tries = again = 0;
  const bool flushed = flush_and_wait();
  cache_retry_io.execute = real_execute;
  ASSERT_TRUE(flushed);
  // Each failed flush write was tried three times more (as a host command is) before its lines
  // were kept.
  ASSERT_GE(first_tries.load(), 1u);
  EXPECT_EQ(again.load(), 3 * first_tries.load());
  EXPECT_EQ(total_flush_logical_retries - retries_before, 3 * first_tries.load());
  // The member's failure fails the unit too, so the message may be left out.
  EXPECT_GE(wcache.flush_fatal_error_count, 1u);
  EXPECT_EQ(wcache.lines_perm_locked, 2u);
  for (u32 k = 0; k < 2; ++k) {
    const u32 i = lines[k];
    EXPECT_NE(wcache.usage[i] & USAGE_STUCK, 0) << "line " << i;
    EXPECT_EQ(wcache.table[i].dirty_mask, 0xFFFFFFFFu);
    const u8* p = cache_line_address(i, 0, true);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(std::equal(p, p + 32 * BLOCK, expected(k * 32, 32).begin()))
        << "the line still holds what the host wrote";
    EXPECT_EQ(find_line_in_set(cache_set_of(0, k), k, 0), i) << "reads still find it";
  }
}

}  // namespace
