// Host reads and writes through the cache on a booted machine with file-backed SATA drives and a
// RAID 5 of three members. On the product board (a read cache only): sequential reads turn into
// fills and read-ahead of whole lines (drive commands larger than any host command), rereads of
// a cached range reach no drive, a write over cached read lines reads back new, and a mix of
// reads and writes from several host threads reads back the test's own model. On the test board
// (backed cache memory) with write-back caching on: a posted write is answered before any drive
// write, its lines' backed status (read from the backing file by a decoder of the test's own)
// names its blocks, and a reread is served from the lines.
//
// What the drives did is read from the drive model's counters; the data is compared against
// patterns that the test computes itself.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <map>

#include "backed_memory_snapshot.h"
#include "bmic_replies.h"
#include "emu/machine/backed_cache.h"
#include "firmware/cache/cache_state.h"
#include "firmware/io/raid/raid_api.h"
#include "firmware/runtime/rtos.h"
#include "interface/byteorder.h"
#include "kernel/log.h"
#include "volume_io_fixture.h"
#include "wait_for.h"
#include "write_cache_host.h"

namespace {

constexpr u16 STRIP = 256;
constexpr u8 MEMBERS = 3;
constexpr u8 DATA_MEMBERS = 2;
constexpr u64 VOLUME_BLOCKS = u64{DATA_MEMBERS} * PER_DRIVE;
constexpr u64 READ_CACHE_PHYS = 0x50000000ull;
constexpr u64 READ_CACHE_BYTES = 64ull << 20;
constexpr u32 LINE_BLOCKS = 32;
constexpr u32 HOST_READ = 64;  // blocks of each sequential host read

// The drives' totals, from the drive model.
struct drive_totals {
  u64 reads = 0, sectors_read = 0, sectors_written = 0;
  drive_totals operator-(const drive_totals& o) const {
    return {reads - o.reads, sectors_read - o.sectors_read, sectors_written - o.sectors_written};
  }
};

// The test's model of the volume: the seed each block was last written with (0: never).
struct volume_model {
  u64 first;
  std::vector<u32> seed;
  volume_model(u64 f, u64 blocks) : first(f), seed(blocks, 0) {}
  void write(u64 lba, u32 blocks, u32 s) {
    for (u32 i = 0; i < blocks; ++i) seed[lba - first + i] = s;
  }
  std::vector<u8> expect(u64 lba, u32 blocks) const {
    std::vector<u8> out(u64{blocks} * BLOCK, 0);
    for (u32 i = 0; i < blocks; ++i)
      if (u32 s = seed[lba - first + i]) fill_block(out.data() + u64{i} * BLOCK, lba + i, s);
    return out;
  }
};

struct host_range {
  u64 at;
  u32 blocks;
};

// A power loss with posted writes that nothing keeps (see lose_unbacked_writes).
struct backed_loss_case {
  std::vector<std::string> before, after;  // the backup-power lines before and after the loss
  u8 ccf;                                  // the host's cache flags
  bool brown_out, lost_power;              // what the next start finds and reports
};

class cache_host_machine : public raid5_io {
 protected:
  // The machine with the board's cache (`test_board`: backed memory; else the product board's
  // read-cache region), RAID 5 unit 0 over the first three drives.
  // `backup_source`: on the board whose cache module carries the backup power source the
  // posted-write control counts (the stand-alone AHCI board has none).
  // `backup`: the test board's backup-power lines (after its cache line).
  void start_unit(bool test_board, u8 surface = 0, bool backup_source = false,
                  const std::vector<std::string>& backup = {"backup_power = charged"}) {
    start(MEMBERS, [test_board, backup_source, &backup](emu::machine_desc& d) {
      if (backup_source) d.board = std::string(emu::DEFAULT_BOARD_VARIANT);
      if (test_board) {
        test_board_lines(d, backup);
      } else {
        d.host_regions.push_back({"cache area", READ_CACHE_PHYS, READ_CACHE_BYTES, "$RAC", true});
      }
    });
    if (HasFatalFailure()) return;
    ASSERT_TRUE(ztest::wait_for([] { return wcache.tables_allocated != 0; }, 120 * HZ))
        << "the cache was never laid out";
    std::vector<u8> drives;
    for (u8 m = 0; m < MEMBERS; ++m) drives.push_back(m);
    record rec;
    rec.add({0, 2, FT_RAID5, drives, DATA_MEMBERS, STRIP, DATA_OFFSET, PER_DRIVE, VOLUME_BLOCKS});
    rec.ld(0)[LD_SURFACE] = surface;
    install(rec);
    if (HasFatalFailure()) return;
    v_ = disk(0);
    ASSERT_NE(v_, nullptr);
    ASSERT_TRUE(wait_startup_pass()) << "the start-up monitor-and-performance pass never ended";
  }

  // The test board's backed cache memory and its backup-power lines.
  static void test_board_lines(emu::machine_desc& d, const std::vector<std::string>& backup) {
    std::string err;
    ASSERT_TRUE(emu::parse_machine_line("cache = backed 512", &d, &err)) << err;
    for (const std::string& l : backup)
      ASSERT_TRUE(emu::parse_machine_line(l, &d, &err)) << l << ": " << err;
  }

  // The test board booted again on the same drives and backed memory (the default board, whose
  // cache module carries the backup source).
  void restart_test_board(const std::vector<std::string>& backup) {
    start(MEMBERS, [&backup](emu::machine_desc& d) {
      d.board = std::string(emu::DEFAULT_BOARD_VARIANT);
      test_board_lines(d, backup);
    });
  }

  // Once the host has found the volume again after a restart.
  void find_volume_again() {
    ASSERT_TRUE(ztest::wait_for([] { return scsi_scan_done(ztest::first_scsi_host()); }, 60 * HZ));
    if (!disk(0)) ztest::revalidate_volumes(ztest::first_scsi_host(), dev_);
    ASSERT_TRUE(ztest::wait_for([&] { return (v_ = disk(0)) != nullptr; }, 60 * HZ))
        << "the host never found the volume after the restart";
  }

  // A power loss while the posted writes sit in the lines (the flush held), and the stop of the
  // process; the backed memory's file is left as the loss left it.
  void lose_power_with_dirty_lines() {
    std::string out;
    ASSERT_EQ(emu::machine_power_loss(*machine_, &out), 0);
    {
      // The drives are off: what the flush tries now reaches none of them.
      mrv_guard g;
      wcache.flush_hold = 0;
    }
    const std::string memory = dir_.path() + std::string("/cache/backed.img");
    ztest::memory_snapshot at_loss;
    ASSERT_TRUE(at_loss.take(memory));
    stop();
    ASSERT_TRUE(at_loss.put_back(memory));
  }

  drive_totals totals() {
    drive_totals t;
    for (u32 p = 0; p < MEMBERS; ++p) {
      const emu::sata_drive_counters c =
          emu::sata_drive_get_counters(emu::machine_sata_drive(*machine_, 0, p));
      t.reads += drive_reads(p);
      t.sectors_read += c.sectors_read;
      t.sectors_written += c.sectors_written;
    }
    return t;
  }

  // Writes through the host and records it in the model.
  void host_write(volume_model& m, u64 lba, u32 blocks, u32 seed) {
    std::vector<u8> data = pattern(lba, blocks, seed);
    u8 sense[96] = {};
    ASSERT_EQ(rw(v_, true, lba, blocks, data, sense), 0) << "write " << lba << "+" << blocks;
    m.write(lba, blocks, seed);
  }
  // Reads through the host and compares with the model.
  void host_read_check(const volume_model& m, u64 lba, u32 blocks) {
    std::vector<u8> got(u64{blocks} * BLOCK, 0xEE);
    u8 sense[96] = {};
    ASSERT_EQ(rw(v_, false, lba, blocks, got, sense), 0) << "read " << lba << "+" << blocks;
    ASSERT_TRUE(got == m.expect(lba, blocks)) << "read " << lba << "+" << blocks;
  }

  // One sequential pass of HOST_READ-block reads over [first, first + blocks); per read, the
  // drive sectors it made the drives read and the commands that took.
  struct pass_step {
    u64 sectors, commands;
  };
  std::vector<pass_step> read_pass(const volume_model& m, u64 first, u64 blocks) {
    std::vector<pass_step> steps;
    for (u64 lba = first; lba < first + blocks; lba += HOST_READ) {
      const drive_totals before = totals();
      host_read_check(m, lba, HOST_READ);
      if (HasFatalFailure()) return steps;
      // A read-ahead the read started ends on its own: wait until the drives are quiet.
      drive_totals now = totals();
      for (int i = 0; i < 50; ++i) {
        msleep(2);
        const drive_totals again = totals();
        if (again.sectors_read == now.sectors_read && wcache.read_ahead_reqs_pending == 0) break;
        now = again;
      }
      const drive_totals d = now - before;
      steps.push_back({d.sectors_read, d.reads});
    }
    return steps;
  }

  // Host writes of the ranges, each with its own seed from `seed` on, recorded in the model;
  // posted, so none reaches a drive.
  void post_writes(volume_model& m, const std::vector<host_range>& writes, u32 seed) {
    const drive_totals before = totals();
    for (const host_range& w : writes) host_write(m, w.at, w.blocks, ++seed);
    if (HasFatalFailure()) return;
    ASSERT_EQ(totals().sectors_written, before.sectors_written) << "a posted write reached a drive";
  }

  // Host writes posted while the flush is held, so that they stay in the lines.
  void post_held_writes(volume_model& m, const std::vector<host_range>& writes, u32 seed) {
    {
      mrv_guard g;
      wcache.flush_hold = 1;
    }
    post_writes(m, writes, seed);
  }

  // The host's set-cache-configuration: all backed memory to the write cache.
  void configure_write_cache(u8 ccf = 0) {
    ASSERT_EQ(ztest::host_set_write_cache(dev_, {.ccf = ccf}), 0) << "set cache configuration";
    ASSERT_TRUE(ztest::wait_for(
        [] {
          mrv_guard g;
          return wcache.enabled != 0;
        },
        30 * HZ))
        << "write-back caching never came on";
  }

  // A power loss with posted writes that nothing keeps; see the cases below.
  void lose_unbacked_writes(const backed_loss_case& c);

  scsi_device* v_ = nullptr;
};

// The range the read cases use ends at the volume's end, so that no read-ahead reaches past it.
constexpr u64 RANGE_BLOCKS = 4096;
constexpr u64 RANGE_FIRST = VOLUME_BLOCKS - RANGE_BLOCKS;

TEST_F(cache_host_machine, sequential_reads_fill_whole_lines_ahead_and_rereads_reach_no_drive) {
  start_unit(false);
  if (HasFatalFailure()) return;
  ASSERT_EQ(wcache.read_cache_present, 1);
  volume_model m(RANGE_FIRST, RANGE_BLOCKS);
  for (u64 lba = RANGE_FIRST; lba < RANGE_FIRST + RANGE_BLOCKS; lba += 512)
    host_write(m, lba, 512, 7);
  if (HasFatalFailure()) return;

  const std::vector<pass_step> first = read_pass(m, RANGE_FIRST, RANGE_BLOCKS);
  if (HasFatalFailure()) return;
  // Before the stream is seen as sequential, each read reaches the drives as it is.
  ASSERT_GE(first.size(), 4u);
  EXPECT_EQ(first[0].sectors, HOST_READ);
  // Then the drives read more than a host read at a time (fills and read-ahead of whole lines),
  // and reads find their data in the lines.
  u64 biggest = 0, served = 0, drive_sectors = 0;
  for (const pass_step& s : first) {
    drive_sectors += s.sectors;
    if (s.commands) biggest = std::max(biggest, s.sectors / s.commands);
    if (s.sectors == 0) ++served;
  }
  EXPECT_GT(biggest, HOST_READ) << "no drive read was larger than a host read";
  EXPECT_GT(served, first.size() / 2) << "most sequential reads are served from the lines";
  EXPECT_GE(drive_sectors, RANGE_BLOCKS) << "every block came from the drives once";

  // The stream was seen as sequential after a few reads: from its first fill on, the range is
  // in the lines, and rereads of it (in order, or one unaligned piece) reach no drive.
  size_t fill = 0;
  while (fill < first.size() && first[fill].sectors <= HOST_READ) ++fill;
  ASSERT_LT(fill, first.size()) << "no read turned into a fill";
  EXPECT_GE(fill, 1u) << "the first read of a stream goes to the drives as it is";
  const u64 cached = RANGE_FIRST + fill * HOST_READ;
  const drive_totals before = totals();
  for (int pass = 0; pass < 2; ++pass) {
    (void)read_pass(m, cached, RANGE_FIRST + RANGE_BLOCKS - cached);
    if (HasFatalFailure()) return;
  }
  host_read_check(m, cached + 77, 300);
  const drive_totals d = totals() - before;
  EXPECT_EQ(d.reads, 0u);
  EXPECT_EQ(d.sectors_read, 0u);
  EXPECT_GT(wcache.read_hits, 0u);
}

TEST_F(cache_host_machine, a_write_over_cached_read_lines_reads_back_new) {
  start_unit(false);
  if (HasFatalFailure()) return;
  volume_model m(RANGE_FIRST, RANGE_BLOCKS);
  for (u64 lba = RANGE_FIRST; lba < RANGE_FIRST + RANGE_BLOCKS; lba += 512)
    host_write(m, lba, 512, 3);
  for (int pass = 0; pass < 2; ++pass) (void)read_pass(m, RANGE_FIRST, RANGE_BLOCKS);
  if (HasFatalFailure()) return;

  // Writes of every shape over the cached lines: inside one line, across lines, whole lines.
  const struct {
    u64 at;
    u32 blocks;
  } writes[] = {{5, 3}, {LINE_BLOCKS - 2, 4}, {100, 300}, {1024, 2 * LINE_BLOCKS}, {4000, 96}};
  u32 seed = 20;
  for (const auto& w : writes) host_write(m, RANGE_FIRST + w.at, w.blocks, ++seed);
  if (HasFatalFailure()) return;
  // The drives hold the new data (the product board has no write-back cache).
  const parity_model pm{MEMBERS, STRIP, DATA_OFFSET};
  const u64 probe = RANGE_FIRST + 150;
  EXPECT_TRUE(image_blocks(pm.member(probe), pm.drive_block(probe), 1) == m.expect(probe, 1));
  // Rereads see the new data, whether their lines are still cached or read again.
  for (int pass = 0; pass < 2; ++pass) {
    (void)read_pass(m, RANGE_FIRST, RANGE_BLOCKS);
    if (HasFatalFailure()) return;
    for (const auto& w : writes) {
      // Each write with a few blocks on both sides.
      const u64 from = w.at - std::min<u64>(w.at, 7);
      const u64 to = std::min<u64>(w.at + w.blocks + 2, RANGE_BLOCKS);
      host_read_check(m, RANGE_FIRST + from, static_cast<u32>(to - from));
    }
    if (HasFatalFailure()) return;
  }
}

TEST_F(cache_host_machine, reads_and_writes_from_several_host_threads_read_back_the_model) {
  start_unit(false);
  if (HasFatalFailure()) return;
  // Each thread owns every fourth run of 48 blocks, so that lines (and fills) are shared by
  // threads while every block has one writer; the first pass writes every block.
  constexpr u32 THREADS = 4, RUN = 48, RUNS = 64, OPS = 120;
  constexpr u64 FIRST = 1u << 18;
  volume_model m(FIRST, u64{RUN} * RUNS);
  for (u32 r = 0; r < RUNS; ++r) host_write(m, FIRST + u64{r} * RUN, RUN, 1000 + r);
  if (HasFatalFailure()) return;

  std::atomic<u32> finished{0}, bad{0};
  std::vector<std::thread> threads;
  for (u32 t = 0; t < THREADS; ++t)
    threads.emplace_back([&, t] {
      counted_end end{finished};
      std::mt19937 rng(17 + t);
      u32 seed = 5000 + t * 1000;
      for (u32 op = 0; op < OPS; ++op) {
        const u32 run = (rng() % (RUNS / THREADS)) * THREADS + t;
        const u64 base = FIRST + u64{run} * RUN;
        u8 sense[96] = {};
        if (rng() % 3 == 0) {
          const u32 off = rng() % RUN, n = 1 + rng() % (RUN - off);
          std::vector<u8> data = pattern(base + off, n, ++seed);
          if (rw(v_, true, base + off, n, data, sense) != 0) ++bad;
          m.write(base + off, n, seed);  // this thread is the only writer of its runs
        } else {
          // A read of the thread's run, and sometimes the runs after it (whose other blocks
          // belong to other threads: only this run is compared).
          const u32 runs = 1 + rng() % 3;
          const u32 n = std::min<u32>(runs * RUN, static_cast<u32>(FIRST + u64{RUN} * RUNS - base));
          std::vector<u8> got(u64{n} * BLOCK);
          if (rw(v_, false, base, n, got, sense) != 0) {
            ++bad;
            continue;
          }
          const std::vector<u8> want = m.expect(base, RUN);
          if (!std::equal(want.begin(), want.end(), got.begin())) ++bad;
        }
      }
    });
  const bool all = wait_for_host_threads(finished, THREADS);
  for (std::thread& th : threads) th.join();
  ASSERT_TRUE(all) << "a host thread never ended";
  EXPECT_EQ(bad.load(), 0u) << "a command failed or a read differed from the model";
  // Everything, read once more in one piece and in line-sized pieces.
  host_read_check(m, FIRST, RUN * RUNS / 2);
  host_read_check(m, FIRST + RUN * RUNS / 2, RUN * RUNS / 2);
  for (u64 lba = FIRST; lba < FIRST + u64{RUN} * RUNS; lba += LINE_BLOCKS)
    host_read_check(m, lba, LINE_BLOCKS);
}

// The test board's line-status entries, read from the backing file: entry i at 2,048 + 12 i,
// little-endian, a tag word (tag in bits 0-55, volume in 56-63) and a dirty mask (block 0 of a
// line in bit 31).
struct status_entry {
  u64 tag;
  u8 volume;
  u32 mask;
};
std::vector<status_entry> read_status_entries(const std::string& path, u32 lines) {
  std::vector<status_entry> out;
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return out;
  std::vector<u8> raw(u64{lines} * 12);
  const ssize_t n = ::pread(fd, raw.data(), raw.size(), 2048);
  ::close(fd);
  if (n != static_cast<ssize_t>(raw.size())) return out;
  for (u32 i = 0; i < lines; ++i) {
    const u8* p = raw.data() + u64{i} * 12;
    u64 w = 0;
    u32 mask = 0;
    for (int b = 0; b < 8; ++b) w |= u64{p[b]} << (8 * b);
    for (int b = 0; b < 4; ++b) mask |= u32{p[8 + b]} << (8 * b);
    out.push_back({w & ((1ull << 56) - 1), static_cast<u8>(w >> 56), mask});
  }
  return out;
}
u32 model_mask(u32 offset, u32 count) {
  u32 m = 0;
  for (u32 b = offset; b < offset + count; ++b) m |= 1u << (31 - b);
  return m;
}

TEST_F(cache_host_machine, on_the_test_board_posted_writes_answer_before_any_drive_write) {
  start_unit(true, 0, true);
  if (HasFatalFailure()) return;
  ASSERT_EQ(wcache.write_cache_present, 1);
  configure_write_cache();
  if (HasFatalFailure()) return;

  volume_model m(0, 8192);
  const std::vector<host_range> writes = {{40, 8}, {64, 64}, {200, 100}, {1000, 7}, {1007, 50}};
  post_writes(m, writes, 60);
  if (HasFatalFailure()) return;
  const drive_totals after = totals();

  // Rereads of the written blocks (whole and in parts) come from the lines.
  for (const auto& w : writes) {
    host_read_check(m, w.at, w.blocks);
    if (w.blocks > 2) host_read_check(m, w.at + 1, w.blocks - 2);
  }
  if (HasFatalFailure()) return;
  const drive_totals reread = totals() - after;
  EXPECT_EQ(reread.reads, 0u) << "a reread of posted data reached a drive";

  // Each written line's backed status names the unit, the line and exactly its written blocks.
  const u32 lines = static_cast<u32>(512ull * 64);
  const std::vector<status_entry> st = read_status_entries(dir_.path() + std::string("/cache/backed.img"), lines);
  ASSERT_EQ(st.size(), lines);
  std::vector<u32> want(8192 / LINE_BLOCKS, 0);
  for (const auto& w : writes)
    for (u64 b = w.at; b < w.at + w.blocks; ++b)
      want[b / LINE_BLOCKS] |= model_mask(static_cast<u32>(b % LINE_BLOCKS), 1);
  for (u64 tag = 0; tag < want.size(); ++tag) {
    u32 got = 0, entries = 0;
    for (const status_entry& e : st)
      if (e.volume == 0 && e.tag == tag && e.mask != 0) {
        got |= e.mask;
        ++entries;
      }
    EXPECT_EQ(got, want[tag]) << "line " << tag;
    EXPECT_LE(entries, 1u) << "line " << tag << " has more than one dirty entry";
  }
  // What the flush has not written back by now is dropped, so that the unload's drain of the
  // cache does not wait for it.
  invalidate_cache_for_volume(0);
}

// A power loss with backup power on while acknowledged writes sit in the backed lines (the
// flush held, so none reached a drive): the next start reloads every line they dirtied, writes
// them out before the host is served, and each acknowledged block is on its member where the
// test's RAID 5 layout puts it, with the rows' parity their XOR.
TEST_F(cache_host_machine, a_power_loss_with_backup_on_replays_every_acknowledged_write) {
  start_unit(true, 0, true);
  if (HasFatalFailure()) return;
  configure_write_cache();
  if (HasFatalFailure()) return;
  volume_model m(0, 8192);
  const std::vector<host_range> writes = {{0, 32},    {40, 8},     {300, 100}, {1000, 7},
                                          {1007, 50}, {5000, 600}, {8000, 192}};
  post_held_writes(m, writes, 90);
  if (HasFatalFailure()) return;
  std::vector<bool> dirty(8192 / LINE_BLOCKS, false);
  for (const auto& w : writes)
    for (u64 b = w.at; b < w.at + w.blocks; ++b) dirty[b / LINE_BLOCKS] = true;
  const u32 lines = static_cast<u32>(std::count(dirty.begin(), dirty.end(), true));

  lose_power_with_dirty_lines();
  if (HasFatalFailure()) return;

  const u64 mark = klog_last_seq();
  restart_test_board({"backup_power = charged"});
  if (HasFatalFailure()) return;
  EXPECT_TRUE(klog_wait_for("^load_cache_status: " + std::to_string(lines) + " dirty lines found$",
                            120 * HZ, mark))
      << "the restart did not reload the " << lines << " written lines";
  ASSERT_TRUE(klog_wait_for("Power-up-flush complete", 120 * HZ, mark));
  const parity_model layout{MEMBERS, STRIP, DATA_OFFSET};
  const std::vector<u8> want = m.expect(0, 8192);
  for (u64 r = 0; r < 8192 / (u64{DATA_MEMBERS} * STRIP); ++r) expect_row(layout, r, want, 0);

  // And the host reads them back, once it has found the volume again.
  find_volume_again();
  if (HasFatalFailure()) return;
  for (const auto& w : writes) host_read_check(m, w.at, w.blocks);
}

// A power loss while acknowledged writes sit in the lines and nothing keeps the backed memory:
// the memory is lost (its file scrambled), the next start reloads no line and serves the host
// what the drives hold (the written-through data from before write-back came on), never a posted
// block or a byte of the scrambled memory, and the cache status word the host senses tells
// whether the loss counts as data lost because backup power ran out (bit 4).
void cache_host_machine::lose_unbacked_writes(const backed_loss_case& c) {
  start_unit(true, 0, true, c.before);
  if (HasFatalFailure()) return;
  // Before write-back is on (the memory test left it off), writes go through to the drives.
  volume_model on_drives(0, 8192);
  for (u64 lba = 0; lba < 8192; lba += 512) host_write(on_drives, lba, 512, 40 + lba / 512);
  if (HasFatalFailure()) return;
  configure_write_cache(c.ccf);
  if (HasFatalFailure()) return;
  volume_model acknowledged = on_drives;
  const std::vector<host_range> writes = {{0, 32}, {300, 100}, {1007, 50}, {5000, 600}};
  post_held_writes(acknowledged, writes, 900);
  if (HasFatalFailure()) return;
  lose_power_with_dirty_lines();
  if (HasFatalFailure()) return;

  const u64 mark = klog_last_seq();
  restart_test_board(c.after);
  if (HasFatalFailure()) return;
  EXPECT_EQ(klog_contains("FBWC -- Brown Out: Found BRN set", mark), c.brown_out);
  ASSERT_TRUE(ztest::wait_for(
      [] {
        mrv_guard g;
        return wcache.cache_started != 0 && wcache.flush_hold == 0;
      },
      120 * HZ))
      << "the cache restart never ended";
  EXPECT_FALSE(klog_contains("dirty cache found!", mark));
  EXPECT_EQ(klog_count("^load_cache_status: [1-9][0-9]* dirty lines found$", mark), 0u);
  {
    mrv_guard g;
    EXPECT_EQ(wcache.lost_data_power, c.lost_power ? 1 : 0);
    EXPECT_EQ(wcache.lost_data_error, 0);
    EXPECT_EQ(wcache.dirty_data_found, 0);
    EXPECT_EQ(wcache.valid_data_held, 0) << "a line of the lost memory was taken";
  }
  // The host's sense: bit 4 as the case says, and neither dirty data found (bit 3) nor data lost
  // through an error (bit 11).
  const answer a = send(bmic::cdb(0xC1, true, 0, 289), std::vector<u8>(289, 0), true);
  ASSERT_EQ(a.rc, 0);
  ASSERT_EQ(a.status, 0) << "sense cache configuration";
  ASSERT_GE(a.data.size(), 36u);
  const u32 status = zbytes::le32(a.data.data() + 32);
  EXPECT_EQ((status & (1u << 4)) != 0, c.lost_power) << "status 0x" << std::hex << status;
  EXPECT_EQ(status & ((1u << 3) | (1u << 11)), 0u) << "status 0x" << std::hex << status;

  // The drives hold what was written through, and the host reads exactly that.
  const parity_model layout{MEMBERS, STRIP, DATA_OFFSET};
  const std::vector<u8> want = on_drives.expect(0, 8192);
  for (u64 r = 0; r < 8192 / (u64{DATA_MEMBERS} * STRIP); ++r) expect_row(layout, r, want, 0);
  find_volume_again();
  if (HasFatalFailure()) return;
  for (const auto& w : writes) {
    host_read_check(on_drives, w.at, w.blocks);
    host_read_check(on_drives, w.at, w.blocks);  // a reread, whatever the first read cached
  }
}

// The backup source runs out while it bridges the loss: the next start finds backup power left
// on (a brown-out) but none of this board's data, which is data lost because backup power ran out.
TEST_F(cache_host_machine, a_power_loss_with_backup_run_out_reports_the_loss_and_serves_no_stale_line) {
  lose_unbacked_writes({{"backup_power = charged", "backup_fault = depleted"},
                        {"backup_power = left-on"},
                        0,
                        true,
                        true});
}

// No backup source at all, write-back caching taken on the host's waiver of the backup rules
// (cache flags bit 1): nothing was left on to keep the memory, so nothing is reported lost.
TEST_F(cache_host_machine, a_power_loss_without_backup_under_the_waiver_serves_no_stale_line) {
  lose_unbacked_writes({{"backup_power = absent"}, {"backup_power = absent"}, 0x02, false, false});
}

}  // namespace

namespace {

// An unload while the flush is held (as the restart holds it while it reloads lines) lifts the
// hold and writes the dirty lines out before it ends: every acknowledged block is on the drives
// where the test's RAID 5 layout puts it, with the rows' parity their XOR.
TEST_F(cache_host_machine, an_unload_while_the_flush_is_held_writes_the_dirty_lines_out) {
  start_unit(true, 0, true);
  if (HasFatalFailure()) return;
  configure_write_cache();
  if (HasFatalFailure()) return;
  volume_model m(0, 8192);
  const std::vector<host_range> writes = {{0, 32}, {300, 100}, {1007, 50}, {5000, 600}};
  post_held_writes(m, writes, 700);
  if (HasFatalFailure()) return;
  const u64 mark = klog_last_seq();
  stop();  // waited for ever for the held lines
  EXPECT_TRUE(klog_contains("stop_background_ios: cache flush succeeded!", mark));
  const parity_model layout{MEMBERS, STRIP, DATA_OFFSET};
  const std::vector<u8> want = m.expect(0, 8192);
  for (u64 r = 0; r < 8192 / (u64{DATA_MEMBERS} * STRIP); ++r) expect_row(layout, r, want, 0);
}

// Each volume's queue-boundary weight comes from the drive of its first member (a SATA disk
// weighs 4, a SATA solid-state drive 1), and large sequential writes of a RAID 0 or mirror volume
// go past the cache when that weight is below the volume's primary drives (this board's memory
// bandwidth is not known, so it never counts as fast enough); parity volumes never bypass.
TEST_F(cache_host_machine, sequential_write_bypass_follows_the_first_drive_and_the_member_count) {
  constexpr u32 DRIVES = 6, SSDS = 2;
  start(DRIVES, [](emu::machine_desc& d) {
    d.board = std::string(emu::DEFAULT_BOARD_VARIANT);
    test_board_lines(d, {"backup_power = charged"});
    for (emu::machine_ahci_device& dev : d.ahci[0].devices)
      if (dev.port < SSDS) dev.settings += " ssd";
  });
  if (HasFatalFailure()) return;
  ASSERT_TRUE(ztest::wait_for([] { return wcache.tables_allocated != 0; }, 120 * HZ));
  struct row {
    u8 fault_tolerance;
    std::vector<u8> drives;
    u8 primary;
    u16 weight;
    u8 bypass;
  };
  const row rows[] = {
      {FT_RAID0, {0, 1}, 2, 1, 1},              // solid-state drives: 1 < 2
      {FT_RAID0, {2, 3, 4, 5}, 4, 4, 0},        // disks: 4 is not below 4
      {FT_RAID0, {2, 3, 4, 5, 0, 1}, 6, 4, 1},  // the first member decides: a disk, 4 < 6
      {FT_RAID0, {0, 1, 2, 3, 4, 5}, 6, 1, 1},
      {FT_RAID1, {0, 1}, 1, 1, 0},
      {FT_RAID1_NWAY, {2, 3, 4}, 1, 4, 0},
      {FT_RAID5, {2, 3, 4, 5, 0, 1}, 5, 4, 0},  // parity: never
  };
  constexpr u64 EACH = LAYOUT_STRIDE / 2;
  record rec;
  for (size_t u = 0; u < std::size(rows); ++u) {
    const row& r = rows[u];
    volume_layout v{static_cast<u8>(u), 2, r.fault_tolerance, r.drives, r.primary, STRIP,
                    DATA_OFFSET + u * LAYOUT_STRIDE, EACH, EACH * r.primary};
    if (r.fault_tolerance == FT_RAID1_NWAY) v.copies = static_cast<u8>(r.drives.size());
    rec.add(v);
  }
  install(rec);
  if (HasFatalFailure()) return;
  // The host's configuration lays the cache out again over these volumes.
  configure_write_cache();
  if (HasFatalFailure()) return;
  mrv_guard g;
  for (size_t u = 0; u < std::size(rows); ++u) {
    EXPECT_EQ(wcache.volumes[u].queue_boundary_weight, rows[u].weight) << "unit " << u;
    EXPECT_EQ(wcache.volumes[u].bypass_seq_writes, rows[u].bypass) << "unit " << u;
  }
}

TEST_F(cache_host_machine, a_write_to_a_write_protected_volume_is_refused_before_the_cache) {
  start_unit(true, SURFACE_WRITE_PROTECTED, true);
  if (HasFatalFailure()) return;
  configure_write_cache();
  if (HasFatalFailure()) return;
  std::vector<u8> data = pattern(64, 32, 9);
  u8 sense[96] = {};
  EXPECT_NE(rw(v_, true, 64, 32, data, sense), 0);
  expect_sense(sense, 0x07, 0x27, 0x00);
  EXPECT_EQ(wcache.valid_data_held, 0) << "nothing of the refused write is in the lines";
  // Reads are not refused: they are served as ever.
  std::vector<u8> got(32 * BLOCK);
  EXPECT_EQ(rw(v_, false, 64, 32, got, sense), 0);
}

}  // namespace
