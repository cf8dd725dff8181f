// The time-out ladder and adapter reset recovery on a booted machine with a RAID 0 volume over
// two SATA drives: a read the drive holds climbs to the device reset three seconds after its
// 20-second time-out, the reset ends it and its retry serves the written data (two held reads
// share one reset, a drive that holds every try is reset three times and then failed); a read the
// drive answers before that reset prints nothing; a held read with no reset to end it locks the
// controller up 28 seconds after its time-out; a reset of every port
// holds the drives' commands for eight heartbeats and then sends TEST UNIT READY (CHECK POWER
// MODE at the drive) to the drives that ask for one.
#include <atomic>
#include <cstdio>
#include <functional>
#include <regex>
#include <thread>

#include "bmic_replies.h"
#include "config_buffer.h"
#include "emu/ahci/ahci_controller.h"
#include "emu/ahci/ahci_hba.h"
#include "emu/sata/sata_drive.h"
#include "firmware/io/heartbeat.h"
#include "firmware/io/reset_recovery.h"
#include "firmware/pal/drive_params.h"
#include "firmware/pal/io_engine.h"
#include "firmware/pal/pal.h"
#include "firmware/pal/pal_io_state.h"
#include "firmware/runtime/console.h"
#include "firmware/runtime/lockup.h"
#include "firmware/runtime/rtos.h"
#include "hw/ata.h"
#include "kernel/sync.h"
#include "kernel/thread.h"
#include "kernel/time.h"
#include "unit_replies.h"
#include "volume_io_fixture.h"

namespace {

constexpr u32 STRIP = 16;

class ladder_machine : public volume_io {
 protected:
  void SetUp() override {
    volume_io::SetUp();
    start(2);
    if (HasFatalFailure()) return;
    record rec;
    rec.add({0, 2, 0, {0, 1}, 2, STRIP, DATA_OFFSET, PER_DRIVE, 2 * PER_DRIVE});
    install(rec);
    v_ = disk(0);
    ASSERT_NE(v_, nullptr);
  }

  emu::sata_drive* drive(u32 port) { return emu::machine_sata_drive(*machine_, 0, port); }
  void add_fault(u32 port, const std::string& words) {
    emu::sata_fault_rule rule;
    std::string error;
    ASSERT_TRUE(emu::sata_parse_fault(words, &rule, &error)) << error;
    emu::sata_drive_add_fault(drive(port), rule);
  }
  u64 check_power_modes(u32 port) {
    return emu::sata_drive_get_counters(drive(port)).by_opcode[hw::ATA_CMD_CHECK_POWER_MODE];
  }
  static u32 second() { return one_sec_tick.load(); }
  // Runs `fn` on a host thread that the virtual clock counts, and returns once it is counted:
  // the clock moves only while that thread waits too, so what it sends reaches the drive before
  // the clock runs on (an uncounted thread lets seconds pass while it starts).
  static std::thread counted_host_thread(std::function<void()> fn) {
    std::atomic<bool> counted{false};
    std::thread t([&counted, fn = std::move(fn)] {
      kernel_adopt_scope scope("host");
      counted = true;
      fn();
    });
    while (!counted.load()) std::this_thread::yield();
    return t;
  }
  // Removes the module now: the driver ends every host command still waiting.
  void unload() {
    if (dev_) chrdev_release(dev_);
    dev_ = nullptr;
    if (loaded_) cleanup_module();
    loaded_ = false;
  }
  // READ(16) of the volume with a host time-out longer than the ladder's: 0 or the result.
  int rw_quiet(scsi_device* v, bool write, u64 lba, u32 blocks, std::vector<u8>& buf, u8* sense,
               u32 host_timeout_s = 60) {
    u8 cdb[16] = {static_cast<u8>(write ? 0x8A : 0x88)};
    for (int i = 0; i < 8; ++i) cdb[2 + i] = static_cast<u8>(lba >> (56 - 8 * i));
    for (int i = 0; i < 4; ++i) cdb[10 + i] = static_cast<u8>(blocks >> (24 - 8 * i));
    scatterlist sg{};
    sg_set_buf(&sg, buf.data(), static_cast<u32>(buf.size()));
    return scsi_execute(v, cdb, 16, write ? DMA_TO_DEVICE : DMA_FROM_DEVICE, &sg, 1,
                        static_cast<u32>(buf.size()), sense, nullptr, host_timeout_s * HZ, 0);
  }
  // Waits on the virtual clock until the heartbeat's counter reads at least s.
  static bool wait_second(u32 s) {
    (void)ztest::wait_for([&] { return second() >= s; }, 200 * HZ);
    return second() >= s;
  }
  // A read of LBA with the long host time-out, with the log mark and the second it was sent in.
  struct timed_read {
    u64 mark;
    u32 sent;
    int rc;
    std::vector<u8> back;
  };
  timed_read read_lba() {
    timed_read t{klog_last_seq(), second(), -1, std::vector<u8>(BLOCK)};
    u8 sense[96] = {};
    t.rc = rw_quiet(v_, false, LBA, 1, t.back, sense);
    return t;
  }
  // Logical block 5 of the volume lies on member 0 (drive 0) at drive block DATA_OFFSET + 5.
  static constexpr u64 LBA = 5;
  // Writes a pattern to LBA, then gives drive 0 the fault `kind` on the block it landed on.
  std::vector<u8> write_then_fault(u32 seed, const std::string& kind) {
    std::vector<u8> data = pattern(LBA, 1, seed);
    u8 sense[96] = {};
    EXPECT_EQ(rw(v_, true, LBA, 1, data, sense), 0);
    add_fault(0, kind + " lba=" + std::to_string(DATA_OFFSET + LBA) + "+1 once");
    return data;
  }
  // Writes a pattern to LBA, then makes drive 0 hold every command on the block it landed on.
  void write_then_hold_every_try(u32 seed) {
    std::vector<u8> data = pattern(LBA, 1, seed);
    u8 sense[96] = {};
    ASSERT_EQ(rw(v_, true, LBA, 1, data, sense), 0);
    add_fault(0, "hang lba=" + std::to_string(DATA_OFFSET + LBA) + "+1");
  }
  scsi_device* v_ = nullptr;
};

TEST_F(ladder_machine,
       a_read_the_drive_holds_is_ended_by_a_reset_three_seconds_after_its_time_out) {
  const std::vector<u8> data = write_then_fault(3, "hang");
  const auto [mark, sent, rc, back] = read_lba();
  // The reset ends the command; error recovery decides what the host sees. Whatever it answers
  // comes then, not at the host's own time-out, and data it serves is what was written.
  const u32 done = second();
  EXPECT_GE(done, sent + 20 + LADDER_STAGE2_DELAY_S);
  EXPECT_LT(done, sent + 20 + LADDER_STAGE2_DELAY_S + LADDER_STAGE3_DELAY_S);
  if (rc == 0) {
    EXPECT_EQ(back, data);
  }
  EXPECT_EQ(emu::sata_drive_get_counters(drive(0)).hangs, 1u);
  // A SATA drive's command is only marked at its time-out; the reset comes three seconds later.
  EXPECT_EQ(klog_count("^ALERT: Timeout PR=", mark), 1u);
  char lba[32];
  snprintf(lba, sizeof lba, "%llX", static_cast<unsigned long long>(DATA_OFFSET + LBA));
  EXPECT_TRUE(klog_contains(
      std::string("^ALERT: Timeout PR=0x.* D000 DevType=1 DevState=0x0 .* Op=0x(28|88) LBA=0x") +
          lba + " cmds=1 retry=2 reset=0 .* s: RESET DEVICE$",
      mark));
  EXPECT_TRUE(klog_contains("^ALERT: D000 p0: reset on timeout or link fault\\.\\.\\.$", mark));
  EXPECT_TRUE(klog_contains("^D000 p0: reset succeeded$", mark));
  EXPECT_FALSE(klog_contains("RE-RESET DEVICE|LOCKUP", mark));
  EXPECT_EQ(current_lockup_code.load(), 0u);
}

// A read the drive stays busy on (the task file keeps BSY, the queued read is never accepted):
// the device reset three seconds after its time-out stops the port, finds the drive still busy
// and falls back to a COMRESET, which brings the drive back; the read is retried and serves the
// written data.
TEST_F(ladder_machine,
       a_read_that_leaves_the_drive_busy_is_ended_by_a_reset_that_falls_back_to_a_comreset) {
  const std::vector<u8> data = write_then_fault(13, "busy");
  emu::ahci_hba* hba = emu::ahci_controller_hba(emu::machine_ahci_controller(*machine_, 0));
  const u64 comresets = emu::ahci_port_get_counters(hba, 0).comresets;
  const u64 drive_resets = emu::sata_drive_get_counters(drive(0)).resets;
  const auto [mark, sent, rc, back] = read_lba();
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(back, data);
  const u32 done = second();
  EXPECT_GE(done, sent + 20 + LADDER_STAGE2_DELAY_S);
  EXPECT_LT(done, sent + 20 + LADDER_STAGE2_DELAY_S + LADDER_STAGE3_DELAY_S);
  EXPECT_EQ(emu::sata_drive_get_counters(drive(0)).busy_hangs, 1u);
  EXPECT_EQ(emu::ahci_port_get_counters(hba, 0).comresets, comresets + 1);
  EXPECT_EQ(emu::sata_drive_get_counters(drive(0)).resets, drive_resets + 1);
  EXPECT_EQ(klog_count("^ALERT: Timeout PR=.* D000 .* s: RESET DEVICE$", mark), 1u);
  EXPECT_TRUE(klog_contains("^D000 p0: reset succeeded$", mark));
  EXPECT_FALSE(klog_contains("RE-RESET DEVICE|LOCKUP|reset failed", mark));
  EXPECT_EQ(current_lockup_code.load(), 0u);
}

// A drive that holds every try of a read: each try is reset three seconds after its time-out
// (the first try, then error recovery's two), and the third time-out in a row fails the drive
// with reason 7. The RAID 0 volume loses its member and the host gets an error; the controller
// goes on (no lockup on the way).
TEST_F(ladder_machine, a_drive_holding_every_try_is_reset_three_times_and_then_failed) {
  write_then_hold_every_try(12);
  if (HasFatalFailure()) return;
  u8 sense[96] = {};
  const u64 mark = klog_last_seq();
  std::vector<u8> back(BLOCK);
  EXPECT_NE(rw_quiet(v_, false, LBA, 1, back, sense, 200), 0);
  EXPECT_EQ(emu::sata_drive_get_counters(drive(0)).hangs, 3u);
  std::vector<std::string> resets;
  for (const klog_line& l : klog_lines_since(mark)) {
    std::smatch m;
    static const std::regex line(
        "^ALERT: Timeout PR=\\S+ D000 DevType=1 .* reset=([0-9]+) .* s: (.*)$");
    if (std::regex_match(l.text, m, line)) resets.push_back(m[1].str() + " " + m[2].str());
  }
  EXPECT_EQ(resets,
            (std::vector<std::string>{"0 RESET DEVICE", "1 RESET DEVICE", "2 RESET DEVICE"}));
  // The heartbeat prints a reset's line when the reset returns, which for the last one can be
  // after the failed read reached the host: wait for it before counting.
  (void)ztest::wait_for(
      [&] { return klog_count("^D000 p0: reset succeeded$", mark) >= 3u; }, 5 * HZ);
  EXPECT_EQ(klog_count("^D000 p0: reset succeeded$", mark), 3u);
  EXPECT_TRUE(klog_contains("^Fail device: D000 PR=0x\\S+ - reason code 0x7\\s*$", mark));
  EXPECT_FALSE(klog_contains("LOCKUP", mark));
  EXPECT_EQ(current_lockup_code.load(), 0u);
}

// While the ladder works on a drive that holds every try (three time-outs, each ended by a reset,
// then the drive failed: over a minute), and the host's own error handler, its 30 seconds up,
// aborts the read and resets the volume (which waits for the read), the management sense
// commands that `show` sends are each answered within a second of the clock.
TEST_F(ladder_machine, the_sense_commands_of_a_show_answer_within_a_second_while_the_ladder_runs) {
  write_then_hold_every_try(13);
  if (HasFatalFailure()) return;
  const u64 mark = klog_last_seq();
  std::atomic<bool> answered{false};
  std::thread host = counted_host_thread([&] {
    std::vector<u8> back(BLOCK);
    u8 s[96] = {};
    (void)rw_quiet(v_, false, LBA, 1, back, s, SCSI_DEFAULT_TIMEOUT_TICKS / HZ);
    answered = true;
  });
  struct query {
    const char* what;
    std::vector<u8> cdb;
    u32 size;
    u64 longest = 0;  // ticks
  };
  query queries[] = {
      {"identify controller", bmic::cdb(bmic::OP_ID_CTLR, true, 0, bmic::ID_CTLR_SIZE),
       bmic::ID_CTLR_SIZE},
      {"sense configuration", bmic::cdb(bmic::OP_SENSE_CONFIG, true, 0, bmic::CONFIG_SIZE),
       bmic::CONFIG_SIZE},
      {"sense unit status", bmic::cdb(bmic::OP_SENSE_UNIT_STATUS, true, 0, bmic::UNIT_STATUS_SIZE),
       bmic::UNIT_STATUS_SIZE},
      {"identify unit", bmic::cdb(bmic::OP_ID_UNIT, true, 0, bmic::ID_UNIT_SIZE),
       bmic::ID_UNIT_SIZE},
      {"identify the held drive", bmic::id_phys_drive_cdb(0), bmic::ID_PHYS_DRIVE_SIZE},
      {"identify the other drive", bmic::id_phys_drive_cdb(1), bmic::ID_PHYS_DRIVE_SIZE}};
  u32 rounds = 0;
  while (!answered.load()) {
    for (query& q : queries) {
      const u64 sent = jiffies_get();
      const ztest::passthru_answer a =
          ztest::passthru(dev_, {}, q.cdb, CISS_XFER_READ, std::vector<u8>(q.size));
      q.longest = std::max(q.longest, jiffies_get() - sent);
      EXPECT_EQ(a.rc, 0) << q.what;
      EXPECT_EQ(a.command_status, 0) << q.what;
    }
    ++rounds;
    msleep(2000);
  }
  host.join();
  EXPECT_GE(rounds, 20u) << "the ladder took its minute";
  for (const query& q : queries)
    EXPECT_LE(q.longest, u64{HZ}) << q.what << " took " << q.longest << " ticks";
  EXPECT_TRUE(klog_contains("error handler: abort$", mark))
      << "the host's error handler ran meanwhile";
  EXPECT_TRUE(klog_contains("^Fail device: D000 PR=0x\\S+ - reason code 0x7\\s*$", mark));
}

// Two reads the drive holds at once: a SATA drive's command is not aborted alone whether it is the
// drive's only command or not; three seconds after the first time-out one RESET DEVICE (naming both
// commands outstanding) ends both, the later one finding the reset already asked for, and their
// retries serve the written data.
TEST_F(ladder_machine, two_held_reads_get_one_reset_three_seconds_after_the_first_time_out) {
  constexpr u64 OTHER = 10;  // also on member 0, not adjacent to LBA
  std::vector<u8> data[2] = {pattern(LBA, 1, 7), pattern(OTHER, 1, 8)};
  u8 sense[96] = {};
  ASSERT_EQ(rw(v_, true, LBA, 1, data[0], sense), 0);
  ASSERT_EQ(rw(v_, true, OTHER, 1, data[1], sense), 0);
  for (u64 lba : {LBA, OTHER})
    add_fault(0, "hang lba=" + std::to_string(DATA_OFFSET + lba) + "+1 once");
  const u64 mark = klog_last_seq();
  const u32 sent = second();
  int rc[2] = {-1, -1};
  std::vector<u8> back[2] = {std::vector<u8>(BLOCK), std::vector<u8>(BLOCK)};
  // Both reads are at the drive before the clock runs towards their time-outs.
  completion other_done{};
  std::thread other = counted_host_thread([&] {
    u8 s2[96] = {};
    rc[1] = rw_quiet(v_, false, OTHER, 1, back[1], s2);
    complete(&other_done);
  });
  rc[0] = rw_quiet(v_, false, LBA, 1, back[0], sense);
  // Waited for on the virtual clock: a plain join would hold the clock still while the other read
  // may still need time. Removing the module ends a read that never comes back.
  const bool answered = wait_for_completion_timeout(&other_done, 120 * HZ) != 0;
  if (!answered) unload();
  other.join();
  ASSERT_TRUE(answered) << "the second read was not answered";
  const u32 done = second();
  EXPECT_GE(done, sent + 20 + LADDER_STAGE2_DELAY_S);
  EXPECT_LT(done, sent + 20 + LADDER_STAGE2_DELAY_S + LADDER_STAGE3_DELAY_S);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(rc[i], 0) << i;
    EXPECT_EQ(back[i], data[i]) << i;
  }
  EXPECT_EQ(emu::sata_drive_get_counters(drive(0)).hangs, 2u);
  EXPECT_EQ(klog_count("^ALERT: Timeout PR=", mark), 1u);
  EXPECT_TRUE(
      klog_contains("^ALERT: Timeout PR=0x.* D000 DevType=1 DevState=0x0 .* cmds=2 retry=2 reset=0 "
                    ".* s: RESET DEVICE$",
                    mark));
  EXPECT_EQ(klog_count("^ALERT: D000 p0: reset on timeout or link fault\\.\\.\\.$", mark), 1u);
  EXPECT_FALSE(klog_contains("ABORT|RE-RESET DEVICE|LOCKUP", mark));
  EXPECT_EQ(current_lockup_code.load(), 0u);
}

// A read the drive answers before its time-out, or after it but before the reset three seconds
// later: the data comes back and the ladder prints nothing (a SATA drive's command is only marked
// at its time-out), then or later.
TEST_F(ladder_machine, a_read_answered_before_the_reset_prints_nothing) {
  const struct {
    u32 delay_ms;
    u32 seed;
  } cases[] = {{15000, 4}, {21500, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.delay_ms);
    const std::vector<u8> data =
        write_then_fault(c.seed, "slow delay=" + std::to_string(c.delay_ms));
    const auto [mark, sent, rc, back] = read_lba();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(back, data);
    EXPECT_GE(second(), sent + c.delay_ms / 1000 - 1);
    ASSERT_TRUE(wait_second(sent + 40));
    EXPECT_FALSE(klog_contains("Timeout PR=|on timeout or link fault", mark));
    EXPECT_FALSE(klog_contains("PALResetDevice:", mark));
    EXPECT_EQ(current_lockup_code.load(), 0u);
  }
}

// Without a device reset to end it (the drive's Flags lack the end-device bit that stages 2 and 3
// need), a read the drive holds for ever passes T, T + 3 and T + 10 in silence, and at T + 28 the
// heartbeat prints its LOCKUP line and locks the controller up with code 171. The firmware parks;
// the process carries on.
TEST_F(ladder_machine, a_held_read_with_no_reset_to_end_it_locks_up_28_seconds_after_its_time_out) {
  (void)write_then_fault(6, "hang");
  {
    mrv_guard lock;
    PALMGR.PALDeviceInfo[0].Flags &= ~DEVFLAG_END_DEVICE_OR_SEP;
  }
  {
    // With the request log on a drive command carries the time it was sent, which the alert's
    // age counts from.
    mrv_guard lock;
    IoPathVars.preq_logging.store(1);
  }
  const u64 mark = klog_last_seq();
  const u32 s0 = second();
  const u64 j0 = jiffies_get();
  std::atomic<bool> answered{false};
  std::thread host = counted_host_thread([&] {
    std::vector<u8> back(BLOCK);
    u8 sense[96] = {};
    (void)rw_quiet(v_, false, LBA, 1, back, sense);
    answered = true;
  });
  // Removing the module lets the parked contexts and the held host command go; on every way out.
  auto release = [&] {
    unload();
    if (host.joinable()) host.join();
  };
  struct on_exit {
    decltype(release)& f;
    ~on_exit() { f(); }
  } guard{release};
  (void)ztest::wait_for([&] { return emu::sata_drive_get_counters(drive(0)).hangs != 0; }, 20 * HZ);
  const u32 s1 = second();
  ASSERT_EQ(emu::sata_drive_get_counters(drive(0)).hangs, 1u);
  // The deadline T lies 20 s after the second the read was sent in.
  for (const u32 after : {20u, 23u, 30u}) {
    ASSERT_TRUE(wait_second(s1 + after + 1));
    EXPECT_FALSE(klog_contains("Timeout PR=|on timeout or link fault", mark))
        << "T + " << after - 20;
  }
  klog_line lockup{};
  ASSERT_TRUE(klog_wait_for("^ALERT: Timeout PR=", 30 * HZ, mark, &lockup));
  std::smatch m;
  const std::regex line(
      "^ALERT: Timeout PR=0x\\S+ D000 DevType=1 DevState=0x0 request_type=0x[0-9A-F]+ "
      "parent_request_type=0x[0-9A-F]+ Op=0x(28|88) LBA=0x([0-9A-F]+) cmds=1 retry=2 reset=0 "
      "age=([0-9]+)\\.[0-9]{5} s,tttmo=([0-9]+) s: LOCKUP$");
  ASSERT_TRUE(std::regex_match(lockup.text, m, line)) << lockup.text;
  EXPECT_EQ(std::stoull(m[2].str(), nullptr, 16), DATA_OFFSET + LBA);
  const u32 tttmo = static_cast<u32>(std::stoul(m[4].str()));
  EXPECT_GE(tttmo, s0 + 20 + 28);
  EXPECT_LE(tttmo, s1 + 20 + 28);
  // The age counts from when the drive got the read, on a timer that moves in coarse steps.
  const u32 age = static_cast<u32>(std::stoul(m[3].str()));
  EXPECT_GE(age, 47u) << lockup.text;
  EXPECT_LE(age, 50u) << lockup.text;
  EXPECT_GE(lockup.jiffies - j0, u64{47} * HZ);
  EXPECT_LE(lockup.jiffies - j0, u64{50} * HZ);
  (void)ztest::wait_for([] { return current_lockup_code.load() != 0; }, 10 * HZ);
  EXPECT_EQ(current_lockup_code.load(), LU_TIMEOUT_RESET_FAILED);
  EXPECT_EQ(in_lockup_state.load(), 1);
  EXPECT_EQ(klog_count("^ALERT: Timeout PR=", mark), 1u) << "no earlier stage printed";
  EXPECT_FALSE(klog_contains("on timeout or link fault", mark));
  // The firmware stays parked: the heartbeat counts no further seconds, the process goes on.
  const u32 parked = second();
  msleep(3000);
  EXPECT_EQ(second(), parked);
  EXPECT_FALSE(answered.load());
  EXPECT_FALSE(klog_contains("PALResetDevice:", mark));
  release();
  EXPECT_TRUE(answered.load());
}

// Once a minute the heartbeat counts a minute of service for every present drive and folds the
// sectors each drive read and wrote since into its totals (working and saved monitor copies: the
// minutes at byte 68, the sectors read and written as 8-byte numbers at 72 and 80); the console's
// error-log page shows the minutes.
TEST_F(ladder_machine,
       each_minute_the_heartbeat_counts_a_minute_of_service_and_the_sectors_each_drive_moved) {
  struct totals {
    u64 minutes[2], read[2], written[2];
  };
  auto snapshot = [](u32 drive) {
    auto le = [](const u8* p, u32 size) {
      u64 v = 0;
      for (u32 i = size; i-- > 0;) v = v << 8 | p[i];
      return v;
    };
    mrv_guard lock;  // the heartbeat folds under the global lock
    totals t{};
    for (u32 c = 0; c < 2; ++c) {
      const u8* copy = drive_params[drive].monitor_data[c];
      t.minutes[c] = le(copy + 68, 4);
      t.read[c] = le(copy + 72, 8);
      t.written[c] = le(copy + 80, 8);
    }
    return t;
  };
  ASSERT_TRUE(wait_second(61));
  const totals before = snapshot(0);
  EXPECT_EQ(before.minutes[0], 1u);
  // Eight blocks written and four read, all on member 0 (drive 0).
  std::vector<u8> data = pattern(LBA, 8, 21);
  u8 sense[96] = {};
  ASSERT_EQ(rw(v_, true, LBA, 8, data, sense), 0);
  std::vector<u8> back(4 * BLOCK);
  ASSERT_EQ(rw(v_, false, LBA, 4, back, sense), 0);
  ASSERT_TRUE(wait_second(121));
  const totals after = snapshot(0);
  for (u32 c = 0; c < 2; ++c) {
    SCOPED_TRACE(c);
    EXPECT_EQ(after.minutes[c], 2u);
    EXPECT_GE(after.read[c] - before.read[c], 4u);
    EXPECT_GE(after.written[c] - before.written[c], 8u);
  }
  EXPECT_EQ(snapshot(1).minutes[0], 2u) << "the other drive's minutes too";
  const cli_cmd* page = cli_find_command("drive", nullptr, "show_errlog");
  ASSERT_NE(page, nullptr);
  std::string arg0 = "show_errlog", arg1 = "0";
  char* argv[] = {arg0.data(), arg1.data()};
  const u64 mark = klog_last_seq();
  EXPECT_EQ(page->handler(2, argv), 0);
  EXPECT_TRUE(klog_contains("^  Current Ref Time = 2 \\(minutes\\)$", mark));
}

TEST_F(ladder_machine,
       a_reset_of_every_port_sends_test_unit_ready_at_the_eighth_heartbeat_to_the_drives_that_ask) {
  {
    // Drive 1 is not one that gets a TEST UNIT READY after a reset.
    mrv_guard lock;
    PALMGR.PALDeviceInfo[1].Flags &= ~DEVFLAG_END_DEVICE_OR_SEP;
  }
  const u64 tur0 = check_power_modes(0);
  const u64 tur1 = check_power_modes(1);
  u32 at = 0;
  {
    mrv_guard lock;
    at = second();
    ASSERT_EQ(PAL_API_ResetAllPorts(0), 0u);
  }
  {
    mrv_guard lock;
    EXPECT_EQ(PALRoot[0].AdapterState, 0) << "the ports are back at once";
  }
  ASSERT_TRUE(wait_second(at + 7));
  EXPECT_EQ(check_power_modes(0), tur0) << "nothing before the eighth heartbeat";
  EXPECT_EQ(IoPathVars.bus_reset_recovery_active.load(), 1);
  (void)ztest::wait_for([] { return !IoPathVars.bus_reset_recovery_active.load(); }, 30 * HZ);
  EXPECT_EQ(IoPathVars.bus_reset_recovery_active.load(), 0);
  EXPECT_LE(second(), at + 9);
  EXPECT_EQ(check_power_modes(0), tur0 + 1);
  EXPECT_EQ(check_power_modes(1), tur1) << "the other drive resumes without one";
  // Both members serve the volume again.
  for (u64 lba : {LBA, u64{STRIP} + 3}) {
    std::vector<u8> data = pattern(lba, 2, 9);
    u8 sense[96] = {};
    EXPECT_EQ(rw(v_, true, lba, 2, data, sense), 0);
    std::vector<u8> back(2 * BLOCK);
    EXPECT_EQ(rw(v_, false, lba, 2, back, sense), 0);
    EXPECT_EQ(back, data);
  }
}

TEST_F(ladder_machine, a_host_write_during_the_reset_delay_waits_and_lands) {
  u32 at = 0;
  {
    mrv_guard lock;
    at = second();
    ASSERT_EQ(PAL_API_ResetAllPorts(0), 0u);
  }
  std::vector<u8> data = pattern(LBA, 4, 11);
  u8 sense[96] = {};
  EXPECT_EQ(rw(v_, true, LBA, 4, data, sense), 0);
  EXPECT_GE(second(), at + BUS_RESET_DELAY_BEATS) << "held until the delay ended";
  const stripe_model m{2, STRIP, DATA_OFFSET};
  for (u64 lba = LBA; lba < LBA + 4; ++lba) {
    const std::vector<u8> on_disk = image_blocks(m.member(lba), m.drive_block(lba), 1);
    EXPECT_TRUE(std::equal(on_disk.begin(), on_disk.end(),
                           data.begin() + static_cast<long>((lba - LBA) * BLOCK)))
        << "block " << lba;
  }
}

}  // namespace
