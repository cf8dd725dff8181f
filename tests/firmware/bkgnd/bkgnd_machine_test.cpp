// The background task driven from outside on a booted machine with file-backed SATA drives: the
// host's pause (BMIC BKGND_DISABLE / BKGND_ENABLE) holds the media-error log's background re-test
// and the pass's flush of deferred NVRAM writes until the host lets work go on; the re-test
// repairs what it can read and marks what it cannot; reads of a block the log holds as known bad
// never reach the drive; the console shows the pause. Every expectation is read from the host's
// answers, the console's lines, the drive model's counters and the drive images.
#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "emu/sata/sata_drive.h"
#include "firmware/bkgnd/bkgnd_process.h"
#include "firmware/bkgnd/media_error_log.h"
#include "firmware/hal/hal_i2c.h"
#include "firmware/io/raid/raid_api.h"
#include "firmware/nvram/nvram.h"
#include "firmware/pal/drive_params.h"
#include "firmware/runtime/console.h"
#include "firmware/runtime/rtos.h"
#include "interface/ciss.h"
#include "interface/ciss_codes.h"
#include "kernel/log.h"
#include "volume_io_fixture.h"

namespace {

constexpr u16 STRIP = 128;
constexpr u32 WRITTEN = 1024;  // blocks the host writes from block 0
constexpr u8 BKGND_DISABLE = 0x98, BKGND_ENABLE = 0x99;
// How the completion path logs a SATA drive's medium error that names its block.
constexpr u8 LOGGED_MEDIUM = 0x02 | 0x04;
constexpr u8 MARKED_BAD = 0x3C;  // how the marking of a bad block logs it
constexpr u8 SK_MEDIUM = 0x03;

std::string hex(u64 v) {
  char b[32];
  std::snprintf(b, sizeof b, "0x%llX", static_cast<unsigned long long>(v));
  return b;
}
std::string hex16(u64 v) {
  char b[32];
  std::snprintf(b, sizeof b, "0x%016llX", static_cast<unsigned long long>(v));
  return b;
}

class bkgnd_machine : public volume_io {
 protected:
  // Unit 0 over drives 0 .. members - 1 with `WRITTEN` blocks of the pattern written by the host.
  void start_unit(u8 ft, u32 members) {
    start(members);
    if (HasFatalFailure()) return;
    std::vector<u8> drives;
    for (u32 m = 0; m < members; ++m) drives.push_back(static_cast<u8>(m));
    const u8 data = static_cast<u8>(ft == FT_RAID1 ? members / 2 : members);
    record rec;
    rec.add({0, 2, ft, drives, data, STRIP, DATA_OFFSET, PER_DRIVE, data * PER_DRIVE});
    install(rec);
    if (HasFatalFailure()) return;
    v_ = disk(0);
    ASSERT_NE(v_, nullptr);
    expected_ = pattern(0, WRITTEN, 41);
    u8 sense[96] = {};
    ASSERT_EQ(rw(v_, true, 0, WRITTEN, expected_, sense), 0);
    // Cases count the commands drive 0 runs: the start-up pass's saves come first.
    ASSERT_TRUE(wait_startup_pass()) << "the start-up monitor-and-performance pass never ended";
  }

  // A BMIC command without data to the controller: its command status (0: done).
  u16 bmic(u8 opcode, u32 block = 0) {
    const std::vector<u8> cdb = {CISS_OP_BMIC_WRITE,
                                 0,
                                 static_cast<u8>(block >> 24),
                                 static_cast<u8>(block >> 16),
                                 static_cast<u8>(block >> 8),
                                 static_cast<u8>(block),
                                 opcode,
                                 0,
                                 0,
                                 0};
    const ztest::passthru_answer a = ztest::passthru(dev_, {}, cdb, CISS_XFER_NONE, {});
    EXPECT_EQ(a.rc, 0);
    return a.command_status;
  }

  // A console line as an operator types it (queued until the console took the one before).
  void console(const std::string& line) {
    const std::string text = line + "\n";
    u32 r = 2;
    (void)ztest::wait_for(
        [&] { return (r = cli_pass_through(text.c_str(), static_cast<u32>(text.size()))) != 2; },
        30 * HZ);
    ASSERT_EQ(r, 0u) << line;
  }
  bool logged(const std::string& regex, u64 ticks = 60 * HZ) {
    return ztest::wait_for_on_both_clocks([&] { return klog_contains(regex, log_mark_); }, ticks,
                                          std::chrono::seconds(30));
  }
  // A line that must not come: looked for on the virtual clock only.
  bool seen(const std::string& regex, u64 ticks) {
    return ztest::wait_for([&] { return klog_contains(regex, log_mark_); }, ticks);
  }
  static bool local_write_marked() {
    mrv_guard g;
    return i2c_writes_pending.local_pending != 0;
  }
  static u32 entries(u32 drive) {
    mrv_guard g;
    return drive_params[drive].media_error_count;
  }
  // The listing's line of the entry, read back by the test's own pattern.
  std::string listed(u32 drive, u64 block, u64 info, u32 count, u8 flags) {
    char b[96];
    std::snprintf(b, sizeof b, " D%03u %s %s 0x%08X 0x%02X", drive, hex16(block).c_str(),
                  hex16(info).c_str(), count, flags);
    return b;
  }

  emu::sata_drive* drive(u32 port) { return emu::machine_sata_drive(*machine_, 0, port); }

  scsi_device* v_ = nullptr;
  std::vector<u8> expected_;
};

// The re-test of a logged block runs only while background work is not paused: an entry logged
// while the host holds the pause stays (for 20 seconds of virtual time); once the host lets work go
// on, the block is read, written back and read again, and the entry goes. The console shows the
// pause while it lasts.
TEST_F(bkgnd_machine, host_pause_holds_the_media_error_retest_until_resumed) {
  start_unit(FT_RAID1, 2);
  if (HasFatalFailure()) return;
  ASSERT_EQ(bmic(BKGND_DISABLE), 0);
  const u64 block = DATA_OFFSET + 10;  // drive block of volume block 10 on both copies
  log_bad_block(0, block, block, 1, LOGGED_MEDIUM);
  ASSERT_EQ(entries(0), 1u);

  console("bkgnd show");
  EXPECT_TRUE(logged("Background info:"));
  EXPECT_TRUE(logged("  host_background_paused     = 1"));

  const std::string cleared = "Clear media error D000 block=" + hex(block) + " info=" + hex(block) +
                              " count=1 flags=0x7";
  EXPECT_FALSE(seen(cleared, 20 * HZ)) << "the re-test ran while background work was paused";
  EXPECT_EQ(entries(0), 1u);

  const u64 before = drive_commands(0);
  ASSERT_EQ(bmic(BKGND_ENABLE), 0);
  EXPECT_TRUE(logged(cleared)) << "the re-test never repaired the entry";
  EXPECT_EQ(entries(0), 0u);
  EXPECT_GE(drive_commands(0) - before, 3u) << "read, write back, read again";
  // The rewrite put back what was read.
  const std::vector<u8> on_disk = image_blocks(0, block, 1);
  EXPECT_TRUE(std::equal(on_disk.begin(), on_disk.end(), expected_.begin() + 10 * BLOCK));

  console("bkgnd show");
  EXPECT_TRUE(logged("  host_background_paused     = 0"));
}

// A block that still cannot be read is marked could-not-fix after one re-test and is not tried
// again; the listing shows it with its flags.
TEST_F(bkgnd_machine, unreadable_block_is_marked_could_not_fix_and_listed) {
  start_unit(FT_RAID1, 2);
  if (HasFatalFailure()) return;
  const u64 block = DATA_OFFSET + 20;
  emu::sata_drive_mark_unreadable(drive(0), block, 1);
  log_bad_block(0, block, block, 1, LOGGED_MEDIUM);
  // Re-test mark, medium error, information valid, could-not-fix.
  const std::string line = listed(0, block, block, 1, 0x0F);
  ASSERT_TRUE(ztest::wait_for_on_both_clocks(
      [&] {
        print_chkblk();
        return klog_contains(line, log_mark_);
      },
      60 * HZ, std::chrono::seconds(30)))
      << "the entry was never marked could-not-fix";
  EXPECT_TRUE(logged("CHKBLK media_error_count=1"));
  EXPECT_TRUE(logged("Drive              Block               Info       Count Flags"));
  EXPECT_EQ(entries(0), 1u);
  // Marked entries are not re-tested: the drive sees no more reads of the block.
  const u64 after = drive_commands(0);
  (void)ztest::wait_for([] { return false; }, 20 * HZ);
  EXPECT_EQ(drive_commands(0), after);
  EXPECT_FALSE(klog_contains("Clear media error D000 block=" + hex(block), log_mark_));
}

// A read covering a block the log holds as known bad is answered from the log: the drive never
// sees it, the console reports the short circuit, and the host gets MEDIUM ERROR.
TEST_F(bkgnd_machine, read_of_a_known_bad_block_is_answered_without_the_drive) {
  start_unit(FT_RAID0, 1);
  if (HasFatalFailure()) return;
  ASSERT_EQ(bmic(BKGND_DISABLE), 0);  // no re-test meanwhile
  const u64 block = DATA_OFFSET + 4;  // volume block 4 on the only member
  log_bad_block(0, block, block, 1, MARKED_BAD);
  const u64 reads_before = drive_commands(0);
  std::vector<u8> buf(8 * BLOCK, 0);
  u8 sense[96] = {};
  EXPECT_NE(rw(v_, false, 0, 8, buf, sense), 0);
  EXPECT_EQ(sense[2] & 0x0F, SK_MEDIUM);
  EXPECT_TRUE(logged("URE short circuit: .* D000 LBA=" + hex(DATA_OFFSET) + " count=8 info=" +
                     hex(block)));
  EXPECT_EQ(drive_commands(0), reads_before)
      << "the read reached the drive";
  // A write over the block marks it fixed for the re-test and reaches the drive.
  std::vector<u8> data = pattern(0, 8, 41);
  EXPECT_EQ(rw(v_, true, 0, 8, data, sense), 0);
  EXPECT_TRUE(logged("Marking media error fixed \\(will re-test in bkgnd\\), D000 block=" +
                     hex(block) + " info=" + hex(block)));
  ASSERT_EQ(bmic(BKGND_ENABLE), 0);
}

// The pass flushes the NVRAM writes that were deferred under the global lock, but not while the
// host holds background work: the device gets the image only after the resume.
TEST_F(bkgnd_machine, deferred_nvram_write_is_flushed_by_the_pass_after_the_pause) {
  start_unit(FT_RAID1, 2);
  if (HasFatalFailure()) return;
  ASSERT_EQ(bmic(BKGND_DISABLE), 0);
  constexpr u32 AT = 611;  // the last byte of the previous host serial numbers' first entry
  const u8 value = static_cast<u8>(local_nvram_contents[AT] ^ 0x5A);
  {
    mrv_guard g;  // a write under the lock is only marked
    ASSERT_EQ(local_nvram_write(&value, AT, 1), 0);
  }
  EXPECT_TRUE(local_write_marked());
  EXPECT_FALSE(seen("Background/flush local i2c\\.\\.\\.", 20 * HZ));
  EXPECT_TRUE(local_write_marked()) << "the deferred write was done while paused";
  ASSERT_EQ(bmic(BKGND_ENABLE), 0);
  EXPECT_TRUE(logged("Background/flush local i2c\\.\\.\\."));
  EXPECT_TRUE(ztest::wait_for([] { return !local_write_marked(); }, 10 * HZ))
      << "the pass left the deferred write";
}

// A deferred callback runs once a pass for as long as it answers that work is left, not while the
// host holds background work; the console lists it with what it answered last; a cancelled one
// never runs.
std::atomic<u32> callback_calls{0};
std::atomic<bool> callback_done{false};
s32 callback_step(void*) {
  callback_calls.fetch_add(1);
  return callback_done.load() ? 0 : 7;
}
s32 never_run(void*) {
  ADD_FAILURE() << "a cancelled callback ran";
  return 0;
}

TEST_F(bkgnd_machine, deferred_callback_runs_each_pass_until_done_and_the_console_lists_it) {
  start_unit(FT_RAID1, 2);
  if (HasFatalFailure()) return;
  callback_calls = 0;
  callback_done = false;
  ASSERT_EQ(bmic(BKGND_DISABLE), 0);
  int marker = 0;
  ASSERT_EQ(bkgnd_process_schedule(callback_step, &marker), 0);
  ASSERT_EQ(bkgnd_process_schedule(never_run, nullptr), 0);
  EXPECT_EQ(bknd_process_cancel(never_run, &marker), -1) << "another private pointer matched";
  EXPECT_EQ(bknd_process_cancel(never_run, nullptr), 0);
  EXPECT_EQ(bknd_process_cancel(never_run, nullptr), -1) << "cancelled twice";
  EXPECT_FALSE(seen("no such line", 10 * HZ));
  EXPECT_EQ(callback_calls.load(), 0u) << "the callback ran while background work was paused";

  ASSERT_EQ(bmic(BKGND_ENABLE), 0);
  ASSERT_TRUE(ztest::wait_for([] { return callback_calls.load() >= 3; }, 30 * HZ))
      << "the callback did not run once a pass";
  const u64 mark = klog_last_seq();
  console("bkgnd process");
  const std::string entry = "Fn: 0x[0-9a-f]+ Private: 0x[0-9a-f]+ Start: [0-9]+ Run Count: 0 "
                            "Remaining: 7%";
  EXPECT_TRUE(ztest::wait_for([&] { return klog_contains(entry, mark); }, 30 * HZ));
  EXPECT_EQ(klog_count("Fn: ", mark), 1u) << "the cancelled callback is still listed";

  callback_done = true;
  EXPECT_FALSE(seen("no such line", 5 * HZ));  // the last call answers done
  const u32 calls = callback_calls.load();
  EXPECT_FALSE(seen("no such line", 5 * HZ));
  EXPECT_EQ(callback_calls.load(), calls) << "the callback ran on after it answered done";
  const u64 after = klog_last_seq();
  console("bkgnd process");
  console("bkgnd show");  // a line after the listing, so that the listing has surely ended
  EXPECT_TRUE(ztest::wait_for([&] { return klog_contains("Background info:", after); }, 30 * HZ));
  EXPECT_EQ(klog_count("Fn: ", after), 0u) << "a finished callback is still listed";
}

}  // namespace
