// Read-ahead on a volume of solid-state drives, on a booted product board (read cache only) with
// six file-backed ssd-profile drives: unit 0 is a RAID 5 over drives 0-2, unit 1 a RAID 0 over all
// six (its caching off) whose region of every drive answers reads only after a long delay, so
// that reads of it keep commands outstanding on the drives the case names.
//
// On such a volume reading ahead is allowed only while the host has at most four commands
// outstanding, or while more of the volume's members are idle (nothing queued or in flight) than
// it has parity drives. The test computes that rule from the load it placed and reads a fresh
// sequential stream: when the rule allows reading ahead, the stream turns into a fill of whole
// lines (a drive read larger than any host read); when it does not, every read reaches the drives
// as the host sent it. And a read that finds its lines being filled waits, while the lines after
// it are read ahead at once.
//
// What the drives did is read from the drive model's counters; the data is compared against
// patterns the test computes itself.
#include <array>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "firmware/cache/cache_state.h"
#include "firmware/io/raid/raid_api.h"
#include "kernel/thread.h"
#include "volume_io_fixture.h"
#include "wait_for.h"

namespace {

constexpr u32 DRIVES = 6;
constexpr u8 MEMBERS = 3;  // unit 0's members are drives 0 to 2
constexpr u8 DATA_MEMBERS = 2;
constexpr u16 STRIP = 256;
constexpr u32 LINE_BLOCKS = 32;
constexpr u32 STRIP_LINES = STRIP / LINE_BLOCKS;
constexpr u64 UNIT0_PER_DRIVE = PER_DRIVE / 2;
constexpr u64 UNIT0_BLOCKS = u64{DATA_MEMBERS} * UNIT0_PER_DRIVE;
constexpr u64 SLOW_OFFSET = DATA_OFFSET + PER_DRIVE;  // unit 1's region of every drive
constexpr u64 SLOW_PER_DRIVE = 65536;
constexpr u32 SLOW_MS = 2000;
constexpr u32 HOST_READ = 64;  // blocks of each sequential host read: two lines
constexpr u64 READ_CACHE_PHYS = 0x50000000ull;
constexpr u64 READ_CACHE_BYTES = 64ull << 20;
constexpr u8 MIX_SSD_ONLY = 4;
constexpr u32 PARITY_DRIVES = 1;  // the record's parity drive count x parity groups

struct drive_totals {
  u64 commands = 0, sectors = 0;
};

class ssd_read_ahead : public raid5_io {
 protected:
  void start_units() {
    start(DRIVES, [](emu::machine_desc& d) {
      d.host_regions.push_back({"cache area", READ_CACHE_PHYS, READ_CACHE_BYTES, "$RAC", true});
      for (emu::machine_ahci_desc& a : d.ahci)
        for (emu::machine_ahci_device& dev : a.devices) dev.settings += " profile=ssd";
    });
    if (HasFatalFailure()) return;
    ASSERT_TRUE(ztest::wait_for([] { return wcache.tables_allocated != 0; }, 120 * HZ))
        << "the cache was never laid out";
    ASSERT_EQ(wcache.read_cache_present, 1);
    record rec;
    rec.add({0, 2, FT_RAID5, {0, 1, 2}, DATA_MEMBERS, STRIP, DATA_OFFSET, UNIT0_PER_DRIVE,
             UNIT0_BLOCKS});
    rec.ld(0)[LD_DRIVE_TYPE_MIX_ALLOWANCE] = MIX_SSD_ONLY;
    rec.add({1, 2, FT_RAID0, {0, 1, 2, 3, 4, 5}, DRIVES, STRIP, SLOW_OFFSET, SLOW_PER_DRIVE,
             u64{DRIVES} * SLOW_PER_DRIVE});
    ASSERT_EQ(rec.ld(0)[LD_PARITY_DRIVE_COUNT] * rec.ld(0)[LD_NUM_PARITY_GROUPS], PARITY_DRIVES);
    install(rec);
    if (HasFatalFailure()) return;
    // The cache takes each volume's kind when it lays out its lines, which it did before this
    // record came: unit 0 is marked a parity volume of solid-state drives as the layout marks
    // it. Unit 1's caching is off, as the host's per-volume cache switch leaves it.
    wcache.volumes[0].ssd_volume = 1;
    wcache.volumes[0].parity_volume = 1;
    wcache.volumes[1].caching_off = 1;
    v0_ = disk(0);
    v1_ = disk(1);
    ASSERT_NE(v0_, nullptr);
    ASSERT_NE(v1_, nullptr);
    ASSERT_TRUE(wait_startup_pass()) << "the start-up monitor-and-performance pass never ended";
    for (u32 p = 0; p < DRIVES; ++p) {
      emu::sata_fault_rule slow;
      slow.kind = emu::sata_fault_kind::slow;
      slow.lba_first = SLOW_OFFSET;
      slow.lba_count = SLOW_PER_DRIVE;
      slow.delay_ms = SLOW_MS;
      emu::sata_drive_add_fault(drive(p), slow);
    }
  }

  emu::sata_drive* drive(u32 p) { return emu::machine_sata_drive(*machine_, 0, p); }

  // Unit 0's drives.
  drive_totals totals() {
    drive_totals t;
    for (u32 p = 0; p < MEMBERS; ++p) {
      const emu::sata_drive_counters c = emu::sata_drive_get_counters(drive(p));
      t.commands += drive_reads(p);
      t.sectors += c.sectors_read;
    }
    return t;
  }
  u64 slow_commands() {
    u64 n = 0;
    for (u32 p = 0; p < DRIVES; ++p) n += emu::sata_drive_get_counters(drive(p)).slow_commands;
    return n;
  }

  // Writes the test's pattern over unit 0's blocks [first, first + blocks).
  void write_range(u64 first, u64 blocks, u32 seed) {
    for (u64 lba = first; lba < first + blocks; lba += 512) {
      const u32 n = static_cast<u32>(std::min<u64>(512, first + blocks - lba));
      std::vector<u8> data = pattern(lba, n, seed);
      u8 sense[96] = {};
      ASSERT_EQ(rw(v0_, true, lba, n, data, sense), 0) << "write " << lba;
    }
  }
  // A read of unit 0 compared with the pattern.
  void read_check(u64 lba, u32 blocks, u32 seed) {
    std::vector<u8> got(u64{blocks} * BLOCK, 0xEE);
    u8 sense[96] = {};
    ASSERT_EQ(rw(v0_, false, lba, blocks, got, sense), 0) << "read " << lba;
    ASSERT_TRUE(got == pattern(lba, blocks, seed)) << "read " << lba << "+" << blocks;
  }
  // Until the drives read nothing more for a while on the machine's clock (which stands still
  // while the firmware works, so a read-ahead that a read started has ended by then).
  void settle() {
    u64 last = ~0ull;
    u32 quiet = 0;
    ASSERT_TRUE(ztest::wait_for(
        [&] {
          const u64 now = totals().sectors;
          quiet = now == last ? quiet + 1 : 0;
          last = now;
          return quiet >= 3;
        },
        10 * HZ, 2));
  }

  // Host threads, each counted by the virtual clock from its start: the clock does not run on
  // while one is still on its way to its command. `start` returns once all of them run.
  struct host_threads {
    std::vector<std::thread> threads;
    std::atomic<u32> running{0}, finished{0}, failed{0};
    void start(const std::function<bool()>& body) {
      const u32 n = static_cast<u32>(threads.size()) + 1;
      threads.emplace_back([this, body] {
        kernel_adopt_scope counted("host");
        counted_end end{finished};
        ++running;
        if (!body()) ++failed;
      });
      while (running.load() < n) std::this_thread::yield();
    }
  };
  void end_threads(host_threads& h) {
    const bool all = wait_for_host_threads(h.finished, static_cast<u32>(h.threads.size()));
    for (std::thread& t : h.threads) t.join();
    ASSERT_TRUE(all) << "a host command never ended";
  }

  // Threads that each keep one read of unit 1 outstanding on the given drive (unit 1's strip k
  // lies on drive k mod 6), until its delay ends.
  void start_background(host_threads& bg, const std::array<u32, DRIVES>& per_drive) {
    u32 row = 0;
    for (u32 p = 0; p < DRIVES; ++p)
      for (u32 i = 0; i < per_drive[p]; ++i) {
        const u64 lba = (u64{row++} * DRIVES + p) * STRIP;
        bg.start([this, lba] {
          std::vector<u8> buf(8 * BLOCK);
          u8 sense[96] = {};
          return rw(v1_, false, lba, 8, buf, sense) == 0;
        });
      }
  }

  scsi_device* v0_ = nullptr;
  scsi_device* v1_ = nullptr;
};

TEST_F(ssd_read_ahead, the_drives_outstanding_commands_decide_whether_a_stream_is_read_ahead) {
  start_units();
  if (HasFatalFailure()) return;
  const struct {
    const char* what;
    std::array<u32, DRIVES> per_drive;  // background reads kept outstanding on each drive
  } cases[] = {
      {"no other host command", {0, 0, 0, 0, 0, 0}},
      {"three commands on every member", {1, 1, 1, 0, 0, 0}},
      {"four commands on every member", {2, 1, 1, 0, 0, 0}},
      {"six commands on every member", {2, 2, 2, 0, 0, 0}},
      {"six commands on two members", {3, 3, 0, 0, 0, 0}},
      {"six commands on one member", {6, 0, 0, 0, 0, 0}},
      {"six commands on other drives", {0, 0, 0, 2, 2, 2}},
  };
  constexpr u32 READS = 8;
  constexpr u64 REGION = 4096;  // blocks of unit 0 each case reads, fresh
  for (size_t c = 0; c < std::size(cases); ++c) {
    SCOPED_TRACE(cases[c].what);
    const u64 first = c * REGION;
    write_range(first, u64{READS} * HOST_READ, static_cast<u32>(c + 1));
    if (HasFatalFailure()) return;

    // The rule, from the load placed: the host's outstanding commands (the stream's own read
    // among them) and unit 0's members that have none.
    u32 host_commands = 1, idle_members = 0;
    for (u32 p = 0; p < DRIVES; ++p) host_commands += cases[c].per_drive[p];
    for (u32 p = 0; p < MEMBERS; ++p) idle_members += cases[c].per_drive[p] == 0;
    const bool read_ahead = host_commands <= 4 || idle_members > PARITY_DRIVES;

    host_threads bg;
    const u64 slow_before = slow_commands();
    start_background(bg, cases[c].per_drive);
    const u64 placed = bg.threads.size();
    ASSERT_TRUE(ztest::wait_for([&] { return slow_commands() - slow_before == placed; }, 5 * HZ))
        << "the background reads never reached their drives";

    u64 biggest = 0, total = 0, as_sent = 0;
    for (u32 i = 0; i < READS; ++i) {
      const drive_totals before = totals();
      read_check(first + u64{i} * HOST_READ, HOST_READ, static_cast<u32>(c + 1));
      if (HasFatalFailure()) return;
      settle();
      if (HasFatalFailure()) return;
      const drive_totals after = totals();
      const u64 sectors = after.sectors - before.sectors;
      const u64 commands = after.commands - before.commands;
      if (commands) biggest = std::max(biggest, sectors / commands);
      total += sectors;
      as_sent += sectors == HOST_READ && commands == 1;
    }
    EXPECT_EQ(bg.finished.load(), 0u) << "the load ended before the stream did";
    if (read_ahead) {
      EXPECT_GT(biggest, HOST_READ) << "the stream never turned into a fill";
      EXPECT_GT(total, u64{READS} * HOST_READ) << "nothing was read ahead of the stream";
    } else {
      EXPECT_EQ(as_sent, READS) << "a read was not sent to the drives as the host sent it";
      EXPECT_EQ(total, u64{READS} * HOST_READ);
    }
    end_threads(bg);
    if (HasFatalFailure()) return;
    EXPECT_EQ(bg.failed.load(), 0u) << "a background read failed";
  }
}

TEST_F(ssd_read_ahead, a_read_waiting_on_a_fill_has_the_lines_after_it_read_ahead_meanwhile) {
  start_units();
  if (HasFatalFailure()) return;
  // A fresh stream of two-line reads from line t. The stream's first reads go to the drives as
  // sent, each leaving the lines it looked at (and the one after) as entries without data whose
  // count of the stream's reads grows by one a read; the seventh read meets such an entry past
  // its threshold and becomes a fill of its two lines and two more, lines t + 12 to t + 15.
  // Line t + 12 lies two lines into a strip, so that the fill stays on one member.
  constexpr u64 t = 1000 * STRIP_LINES + 6;
  constexpr u32 SEED = 77;
  const parity_model pm{MEMBERS, STRIP, DATA_OFFSET};
  write_range(t * LINE_BLOCKS, 32 * LINE_BLOCKS, SEED);
  if (HasFatalFailure()) return;
  for (u32 i = 0; i < 6; ++i) {
    const drive_totals before = totals();
    read_check((t + 2 * i) * LINE_BLOCKS, HOST_READ, SEED);
    if (HasFatalFailure()) return;
    settle();
    if (HasFatalFailure()) return;
    EXPECT_EQ(totals().sectors - before.sectors, HOST_READ) << "read " << i << " of the stream";
  }

  // The fill's drive read answers only after a delay.
  constexpr u64 FILL_LINE = t + 12, FILL_LINES = 4;
  const u64 fill_lba = FILL_LINE * LINE_BLOCKS;
  const u32 fill_member = pm.member(fill_lba);
  ASSERT_EQ(pm.member(fill_lba + FILL_LINES * LINE_BLOCKS - 1), fill_member);
  {
    emu::sata_fault_rule slow;
    slow.kind = emu::sata_fault_kind::slow;
    slow.lba_first = pm.drive_block(fill_lba);
    slow.lba_count = FILL_LINES * LINE_BLOCKS;
    slow.delay_ms = SLOW_MS;
    emu::sata_drive_add_fault(drive(fill_member), slow);
  }

  // Where the read-ahead of a read of lines w, w + 1 goes when the line after it is not cached:
  // from line w + 2, four times the read's lines, cut back to end on a strip boundary.
  constexpr u64 WAITER_LINE = t + 14;
  constexpr u32 WAITER_LINES = HOST_READ / LINE_BLOCKS;
  const u64 ra_line = WAITER_LINE + WAITER_LINES;
  u32 ra_lines = 4 * WAITER_LINES;
  const u32 cut = static_cast<u32>((ra_line + ra_lines) % STRIP_LINES);
  if (cut < ra_lines) ra_lines -= cut;
  const u64 ra_lba = ra_line * LINE_BLOCKS;
  const u32 ra_member = pm.member(ra_lba);
  ASSERT_EQ(pm.member(ra_lba + u64{ra_lines} * LINE_BLOCKS - 1), ra_member);
  // A marker on the read-ahead's drive blocks counts the commands that touch them.
  emu::sata_fault_rule marker;
  marker.kind = emu::sata_fault_kind::slow;
  marker.lba_first = pm.drive_block(ra_lba);
  marker.lba_count = u64{ra_lines} * LINE_BLOCKS;
  marker.delay_us = 1;
  emu::sata_drive_add_fault(drive(ra_member), marker);
  const size_t marker_index = ra_member == fill_member ? 2 : 1;

  host_threads readers;
  auto reader = [&](u64 lba) {
    readers.start([this, lba] {
      std::vector<u8> got(u64{HOST_READ} * BLOCK);
      u8 sense[96] = {};
      return rw(v0_, false, lba, HOST_READ, got, sense) == 0 && got == pattern(lba, HOST_READ, SEED);
    });
  };
  const u64 slow_before = emu::sata_drive_get_counters(drive(fill_member)).slow_commands;
  reader(fill_lba);
  const bool fill_sent = ztest::wait_for(
      [&] {
        return emu::sata_drive_get_counters(drive(fill_member)).slow_commands > slow_before;
      },
      SLOW_MS * HZ / 4000);
  const drive_totals before_wait = totals();
  if (fill_sent) reader(WAITER_LINE * LINE_BLOCKS);
  // The waiting read's read-ahead reaches the drives while the fill is still held there.
  const bool read_ahead = fill_sent && ztest::wait_for(
      [&] { return totals().sectors - before_wait.sectors >= u64{ra_lines} * LINE_BLOCKS; },
      SLOW_MS * HZ / 4000);
  const drive_totals during = totals();
  const u32 finished_during = readers.finished.load();
  end_threads(readers);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(fill_sent) << "the stream's seventh read sent no fill";
  EXPECT_TRUE(read_ahead) << "nothing was read ahead while the read waited";
  EXPECT_EQ(finished_during, 0u) << "the fill ended before the read-ahead was seen";
  EXPECT_EQ(during.sectors - before_wait.sectors, u64{ra_lines} * LINE_BLOCKS);
  EXPECT_EQ(during.commands - before_wait.commands, 1u);
  EXPECT_EQ(emu::sata_drive_rule_hits(drive(ra_member), marker_index), 1u)
      << "the read-ahead was not of lines " << ra_line << " to " << ra_line + ra_lines - 1;
  EXPECT_EQ(readers.failed.load(), 0u) << "a read failed or differed from the pattern";
  // The read-ahead's lines hold the drives' data.
  settle();
  read_check(ra_lba, ra_lines * LINE_BLOCKS, SEED);
}

}  // namespace
