// The heartbeat's time-out ladder on the scripted physical layer: which rung runs at which second,
// with which line, and what it asks of the physical layer; and adapter reset recovery (the delay,
// the TEST UNIT READY to the drives that need one, the repeated port resets).
//
// The seconds and texts are the ladder's own table: a command with time-out T gets stage 1 at T,
// stage 2 three seconds later, stage 3 seven after that and the lock-up eighteen after that.
#include <string>

#include "firmware/drive/io_drive_ops.h"
#include "firmware/io/completion.h"
#include "firmware/io/elevator.h"
#include "firmware/io/heartbeat.h"
#include "firmware/io/io_tasks.h"
#include "firmware/io/reset_recovery.h"
#include "firmware/io/timeout_list.h"
#include "firmware/pal/drive_params.h"
#include "firmware/pal/io_engine.h"
#include "firmware/pal/io_sense.h"
#include "firmware/pal/pal_io_state.h"
#include "io_bench.h"

namespace {

using iotest::io_test;

constexpr u64 HANDLE0 = 0x100;
constexpr u64 HANDLE1 = 0x101;
constexpr u32 SENT_AT = 100;

class ladder_test : public io_test {
 protected:
  void SetUp() override {
    io_test::SetUp();
    HeartbeatVars = {};
    force_controller_lockup_in_ISR = 0;
    adapter_info_dumped = 0;
    for (u8& c : bus_reset_retry_counter) c = 0;
    bus_reset_recovery_logical = nullptr;
    CtrlrModeVars.all_connectors_raid = 1;
    CtrlrModeVars.all_connectors_hba = 0;
  }
  // A command the drive answers good, with the completions the CMPLT task would run.
  void finish(physical_request* r) {
    complete(r);
    process_completions();
  }
  void TearDown() override {
    bus_reset_recovery_logical = nullptr;
    for (auto& d : pdd) d.reset_recovery_request = nullptr;
    io_test::TearDown();
  }

  // Two drives of the given PAL type on root 0 (handles 0x100, 0x101), present and rotating.
  void sas_drives(u8 type = PAL_DEV_SAS) {
    scripted::layer& l = scripted::pl(0);
    l.fill_abort_task = true;
    l.fill_reset_all_ports = true;
    l.fill_dump_adapter_info = true;
    boot();
    for (u8 p = 0; p < 2; ++p) {
      pal_dev_base_info b = scripted::sata_drive(0, p, HANDLE0 + p);
      b.DeviceType = type;
      scripted::on_scan(0, b);
    }
    ASSERT_EQ(scan(), 0u);
    for (u8 i = 0; i < 2; ++i) {
      drive_params[i].drive_present = 1;
      drive_params[i].rpm = iotest::HDD_RPM;
    }
    ASSERT_TRUE(dev(0).Flags & DEVFLAG_END_DEVICE_OR_SEP);
    one_sec_tick = SENT_AT;
  }

  // A READ(10) of 8 blocks (a 20-second command) at `block` of drive d, sent now.
  physical_request* send_read(u16 d, u64 block, u8 retry_count = 2) {
    physical_request* r = req(d, block);
    r->retry_count = retry_count;
    EXPECT_EQ(queue_drive_request(r), QDR_SENT);
    return r;
  }

  // Heartbeats until the second counter reads `second`; the lines logged meanwhile are checked
  // from `mark_`.
  void beat_to(u32 second) {
    mark_ = klog_last_seq();
    while (one_sec_tick.load() < second) heartbeat_process();
  }
  bool logged(const std::string& re) const { return klog_contains(re, mark_); }
  size_t timeout_lines() const { return klog_count("^ALERT: Timeout PR=", mark_); }
  size_t tm_calls(u32 slot) const {
    size_t n = 0;
    for (const scripted::tm_call& c : scripted::pl(0).tm_calls) n += c.slot == slot;
    return n;
  }

  u64 mark_ = 0;
};

// The alert line of a timed-out READ(10) of drive 0 at LBA 0x1234, 8 blocks, with the deadline
// it has after the handler rescheduled it.
std::string timeout_line(u32 type, u32 state, u32 cmds, u32 retry, u32 deadline, const char* text) {
  return "^ALERT: Timeout PR=0x.* D000 DevType=" + std::to_string(type) + " DevState=0x" +
         std::to_string(state) +
         " request_type=0x0 parent_request_type=0x0 Op=0x28 LBA=0x1234 cmds=" +
         std::to_string(cmds) + " retry=" + std::to_string(retry) +
         " reset=0 age=[0-9]+\\.[0-9]{5} s,tttmo=" + std::to_string(deadline) + " s: " + text + "$";
}

int beat_once(void*) {
  heartbeat_process();
  return 0;
}

TEST_F(ladder_test, a_lone_command_that_never_answers_climbs_every_rung_and_locks_up_at_T_plus_28) {
  sas_drives();
  (void)send_read(0, 0x1234);

  beat_to(119);
  EXPECT_EQ(timeout_lines(), 0u);
  beat_to(120);  // T: the drive's only command, on its first try, is aborted alone
  EXPECT_TRUE(logged(timeout_line(2, 0, 1, 2, 123, "ABORT COMMAND")));
  EXPECT_TRUE(logged(timeout_line(2, 0, 1, 2, 123, "ABORT SUCCEEDED")));
  EXPECT_EQ(tm_calls(4), 1u);

  beat_to(122);
  EXPECT_EQ(timeout_lines(), 0u);
  beat_to(123);  // T + 3: a device reset
  EXPECT_TRUE(logged(timeout_line(2, 0, 1, 2, 130, "RESET DEVICE")));
  EXPECT_TRUE(logged("^ALERT: D000 p0: reset on timeout or link fault\\.\\.\\.$"));
  EXPECT_TRUE(logged("^D000 p0: reset succeeded$"));
  EXPECT_EQ(tm_calls(7), 1u);
  // The physical layer reports the reset done (the command stays with the drive); the device
  // rests three seconds frozen and is back in service before the next rung.
  scripted::task_mgmt_done(0, HANDLE0, TM_CODE_RESET_DONE);

  beat_to(129);
  EXPECT_EQ(timeout_lines(), 0u);
  beat_to(130);  // T + 10: the second reset
  EXPECT_TRUE(logged(timeout_line(2, 0, 1, 2, 148, "RE-RESET DEVICE")));
  EXPECT_TRUE(logged("^D000 p0: reset succeeded$"));
  EXPECT_EQ(tm_calls(7), 2u);
  scripted::task_mgmt_done(0, HANDLE0, TM_CODE_RESET_DONE);

  beat_to(147);
  EXPECT_EQ(timeout_lines(), 0u);
  mark_ = klog_last_seq();
  run_thread(beat_once, nullptr);  // T + 28 stops the firmware: on a thread of its own
  ASSERT_TRUE(klog_wait_for("Waiting for CLI input", 2000, mark_));
  EXPECT_TRUE(logged(timeout_line(2, 0, 1, 2, 148, "LOCKUP")));
  EXPECT_EQ(current_lockup_code.load(), LU_TIMEOUT_RESET_FAILED);
}

TEST_F(ladder_test, a_command_that_completes_before_a_rung_prints_nothing_more) {
  // The second at which the command completes, and the alert lines seen up to then (the reset of
  // 123 is still in progress at 130, so that rung prints nothing).
  const struct {
    u32 completes_at;
    size_t lines;
  } cases[] = {{119, 0}, {121, 2}, {126, 3}, {140, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.completes_at);
    TearDown();
    SetUp();
    sas_drives();
    physical_request* r = send_read(0, 0x1234);
    const u64 start = klog_last_seq();
    beat_to(c.completes_at);
    complete(r);
    EXPECT_EQ(klog_count("^ALERT: Timeout PR=", start), c.lines);
    EXPECT_EQ(PreqTimeoutList.outstanding_physicals_head, nullptr);
    if (c.completes_at > 123) scripted::task_mgmt_done(0, HANDLE0, TM_CODE_RESET_DONE);
    beat_to(200);
    EXPECT_EQ(timeout_lines(), 0u);
    EXPECT_EQ(current_lockup_code.load(), 0u);
  }
}

TEST_F(ladder_test,
       a_first_try_beside_other_commands_gets_no_abort_and_a_reset_three_seconds_later) {
  sas_drives();
  physical_request* r = send_read(0, 0x1234);
  one_sec_tick = 110;
  (void)send_read(0, 0x9000);  // due ten seconds later
  beat_to(120);
  EXPECT_EQ(timeout_lines(), 0u);
  EXPECT_EQ(r->abort_on_timeout, ABORT_ON_TIMEOUT_REACHED);
  EXPECT_EQ(tm_calls(4), 0u);
  beat_to(123);
  EXPECT_TRUE(logged(timeout_line(2, 0, 2, 2, 130, "RESET DEVICE")));
  EXPECT_EQ(timeout_lines(), 1u);
  EXPECT_EQ(tm_calls(7), 1u);
}

TEST_F(ladder_test, a_lone_command_gets_no_abort_once_it_was_retried) {
  sas_drives();
  physical_request* r = send_read(0, 0x1234, 1);
  beat_to(120);
  EXPECT_EQ(timeout_lines(), 0u);
  EXPECT_EQ(r->abort_on_timeout, ABORT_ON_TIMEOUT_REACHED);
  EXPECT_EQ(tm_calls(4), 0u);
  beat_to(123);
  EXPECT_TRUE(logged(timeout_line(2, 0, 1, 1, 130, "RESET DEVICE")));
}

TEST_F(ladder_test, a_sata_drive_s_command_is_only_marked_at_its_time_out) {
  sas_drives(PAL_DEV_SATA);
  physical_request* r = send_read(0, 0x1234);
  beat_to(120);
  EXPECT_EQ(timeout_lines(), 0u);
  EXPECT_EQ(r->abort_on_timeout, ABORT_ON_TIMEOUT_REACHED);
  beat_to(123);
  EXPECT_TRUE(logged(timeout_line(1, 0, 1, 2, 130, "RESET DEVICE")));
}

TEST_F(ladder_test, a_drive_exposed_to_the_host_gets_abort_task_set_and_an_it_nexus_reset) {
  CtrlrModeVars.all_connectors_raid = 0;
  CtrlrModeVars.all_connectors_hba = 1;
  scripted::pl(0).fill_it_nexus = true;
  sas_drives();
  ASSERT_EQ(drive_is_exposed_to_host(0), 1);
  (void)send_read(0, 0x1234, 1);
  beat_to(123);
  EXPECT_TRUE(logged(timeout_line(2, 0, 1, 1, 130, "ABORT TASK SET")));
  EXPECT_TRUE(logged("^ALERT: D000 p0: AbortTaskSet on timeout or link fault\\.\\.\\.$"));
  EXPECT_TRUE(logged("^D000 p0: AbortTaskSet succeeded$"));
  EXPECT_EQ(tm_calls(5), 1u);
  EXPECT_FALSE(dev(0).ExtdDevState & EXTSTATE_ABORT_TS_WANTED);
  scripted::task_mgmt_done(0, HANDLE0, TM_CODE_ABORT_TS_DONE);
  beat_to(130);
  EXPECT_TRUE(logged(timeout_line(2, 0, 1, 1, 148, "IT NEXUS RESET DEVICE")));
  EXPECT_TRUE(logged("^ALERT: D000 p0: ITNexusReset on timeout or link fault\\.\\.\\.$"));
  EXPECT_TRUE(logged("^D000 p0: ITNexusReset succeeded$"));
  EXPECT_EQ(tm_calls(26), 1u);
}

TEST_F(ladder_test, a_refused_device_reset_locks_up_with_171) {
  sas_drives();
  scripted::pl(0).reset_target_result = 1;
  (void)send_read(0, 0x1234, 1);
  beat_to(122);
  mark_ = klog_last_seq();
  run_thread(beat_once, nullptr);
  ASSERT_TRUE(klog_wait_for("Waiting for CLI input", 2000, mark_));
  EXPECT_TRUE(logged("^D000 p0 cmds=1: reset failed, locking up$"));
  EXPECT_EQ(current_lockup_code.load(), LU_TIMEOUT_RESET_FAILED);
}

TEST_F(ladder_test, a_device_reset_that_hangs_is_retried_twice_then_reported) {
  sas_drives();
  (void)send_read(0, 0x1234, 1);
  beat_to(123);  // the reset starts at 123 and never ends
  ASSERT_EQ(tm_calls(7), 1u);
  EXPECT_EQ(dev(0).DevResetTime, 123u);
  beat_to(131);  // 8 seconds is still running
  EXPECT_EQ(tm_calls(7), 1u);
  beat_to(132);
  EXPECT_EQ(tm_calls(7), 2u);
  EXPECT_EQ(dev(0).ResetRetryCnt, 1);
  beat_to(141);
  EXPECT_EQ(tm_calls(7), 3u);
  EXPECT_EQ(dev(0).ResetRetryCnt, 2);
  beat_to(147);
  EXPECT_EQ(dev(0).DevState & DEVSTATE_RESET_IN_PROGRESS, DEVSTATE_RESET_IN_PROGRESS);
  // At 148 the command's own ladder ends in the lock-up before the third hang is seen.
}

TEST_F(ladder_test, a_command_placed_with_no_time_out_is_handled_at_the_next_heartbeat) {
  sas_drives();
  physical_request* late = send_read(0, 0x1234);
  physical_request* now = req(1, 0x10);
  (void)set_timeout_callback(now, 0, timeout_handler_stage1_abort);
  beat_to(SENT_AT + 1);
  EXPECT_EQ(now->abort_on_timeout, ABORT_ON_TIMEOUT_REACHED);
  EXPECT_EQ(now->timeout_value, SENT_AT + 1 + LADDER_STAGE2_DELAY_S);
  EXPECT_EQ(late->abort_on_timeout, 0);
  cancel_timeout_callback(now);
}

TEST_F(ladder_test, the_console_s_forced_lockup_stops_the_firmware_at_the_next_timer_expiry) {
  sas_drives();
  force_controller_lockup_in_ISR = 1;
  mark_ = klog_last_seq();
  run_thread(
      [](void*) {
        heartbeat_timer_timeout(0);
        return 0;
      },
      nullptr);
  ASSERT_TRUE(klog_wait_for("Waiting for CLI input", 2000, mark_));
  EXPECT_TRUE(logged("^Controller lockup requested via CLI command$"));
  EXPECT_EQ(current_lockup_code.load(), LU_CLI_FORCED_LOCKUP);
}

// ---- adapter reset recovery ------------------------------------------------------------------

class reset_recovery_test : public ladder_test {
 protected:
  void SetUp() override {
    ladder_test::SetUp();
    sas_drives();
    // The recovery's requests, as start-up reserves them.
    recovery_logical_ = {};
    bus_reset_recovery_logical = &recovery_logical_;
    for (u32 d = 0; d < 2; ++d) {
      recovery_preq_[d] = {};
      recovery_preq_[d].flags = PREQ_FLAG_BOUND;
      pdd[d].reset_recovery_request = &recovery_preq_[d];
    }
  }
  // Resets every port of adapter 0 as a command of the host interface would.
  void bus_reset() {
    ASSERT_EQ(PAL_API_ResetAllPorts(0), 0u);
    EXPECT_EQ(PALRoot[0].AdapterState, PAL_ADAPTER_IN_RESET);
    EXPECT_EQ(bus_reset_delay_counter[0], BUS_RESET_DELAY_BEATS);
  }
  std::vector<physical_request*> sent_to(u32 d, u8 opcode) {
    std::vector<physical_request*> out;
    for (physical_request* r : sent())
      if (r->actual_drive == d && r->cdb[0] == opcode) out.push_back(r);
    return out;
  }

  logical_request recovery_logical_{};
  physical_request recovery_preq_[2]{};
};

TEST_F(reset_recovery_test,
       with_nothing_in_flight_the_eighth_heartbeat_sends_test_unit_ready_where_needed) {
  // Drive 1 does not ask for a TEST UNIT READY after a reset.
  dev(1).Flags &= ~DEVFLAG_END_DEVICE_OR_SEP;
  bus_reset();
  PALRoot[0].AdapterState = 0;  // the physical layer: the ports are back
  physical_request* held0 = req(0, 0x40);
  physical_request* held1 = req(1, 0x80);
  queue_elevator_request(held0, 0);
  queue_elevator_request(held1, 0);
  EXPECT_TRUE(sent_to(0, 0x28).empty());
  EXPECT_TRUE(sent_to(1, 0x28).empty());

  beat_to(SENT_AT + 7);
  EXPECT_TRUE(sent_to(0, 0x00).empty());
  EXPECT_EQ(IoPathVars.bus_reset_recovery_active.load(), 1);
  beat_to(SENT_AT + 8);
  ASSERT_EQ(sent_to(0, 0x00).size(), 1u);
  EXPECT_EQ(sent_to(0, 0x00)[0], &recovery_preq_[0]);
  EXPECT_EQ(recovery_preq_[0].logical, &recovery_logical_);
  EXPECT_TRUE(sent_to(1, 0x00).empty());
  EXPECT_EQ(sent_to(1, 0x28).size(), 1u) << "the drive without recovery resumes at once";
  EXPECT_TRUE(sent_to(0, 0x28).empty()) << "held until its TEST UNIT READY completes";
  EXPECT_EQ(pal_drive_io[0].reset_recovery.load(), 1);
  EXPECT_EQ(IoPathVars.bus_reset_recovery_active.load(), 1);

  finish(&recovery_preq_[0]);
  EXPECT_EQ(pal_drive_io[0].reset_recovery.load(), 0);
  EXPECT_EQ(IoPathVars.bus_reset_recovery_active.load(), 0);
  EXPECT_EQ(sent_to(0, 0x28).size(), 1u);
  EXPECT_EQ(recovery_preq_[0].reset_count, 0);
  complete(sent_to(0, 0x28)[0]);
  complete(sent_to(1, 0x28)[0]);
}

TEST_F(reset_recovery_test,
       with_a_command_in_flight_the_port_reset_is_repeated_three_times_then_reported_every_minute) {
  physical_request* stuck = req({.opcode = 0x3B});  // WRITE BUFFER: 600 s, longer than this test
  ASSERT_EQ(queue_drive_request(stuck), QDR_SENT);
  bus_reset();
  PALRoot[0].AdapterState = 0;
  const u64 start = klog_last_seq();
  for (u32 n = 1; n <= BUS_RESET_RETRIES_MAX; ++n) {
    beat_to(SENT_AT + 8 * n);
    EXPECT_EQ(tm_calls(9), 1u + n);
    EXPECT_EQ(bus_reset_retry_counter[0], n);
    EXPECT_EQ(klog_count("^WARNING: Adapter 0 bus reset on retry threshold not exceeded$", start),
              n);
    PALRoot[0].AdapterState = 0;
  }
  const u32 failed_at = SENT_AT + 8 * (BUS_RESET_RETRIES_MAX + 1);
  beat_to(failed_at - 1);
  EXPECT_EQ(klog_count("^WARNING: Adapter 0 bus reset failed, cmds=1$", start), 0u);
  beat_to(failed_at);
  EXPECT_EQ(klog_count("^WARNING: Adapter 0 bus reset failed, cmds=1$", start), 1u);
  EXPECT_EQ(bus_reset_delay_counter[0], BUS_RESET_RETRY_DELAY_BEATS);
  beat_to(failed_at + 59);
  EXPECT_EQ(klog_count("^WARNING: Adapter 0 bus reset failed, cmds=1$", start), 1u);
  beat_to(failed_at + 120);
  EXPECT_EQ(klog_count("^WARNING: Adapter 0 bus reset failed, cmds=1$", start), 3u);
  EXPECT_EQ(scripted::pl(0).adapter_info_dumps, 1u) << "dumped once per run";
  EXPECT_EQ(tm_calls(9), 1u + BUS_RESET_RETRIES_MAX);
  EXPECT_EQ(klog_count("^ALERT: Timeout PR=", start), 0u);

  // The command ends; at the next decision the recovery starts and the retries count from 0.
  complete(stuck);
  beat_to(failed_at + 180);
  EXPECT_EQ(bus_reset_retry_counter[0], 0);
  EXPECT_EQ(sent_to(0, 0x00).size(), 1u);
  finish(&recovery_preq_[0]);
  finish(&recovery_preq_[1]);
  EXPECT_EQ(IoPathVars.bus_reset_recovery_active.load(), 0);
}

TEST_F(reset_recovery_test, an_adapter_still_in_reset_is_reported_not_completed) {
  bus_reset();  // the physical layer never reports the ports back
  beat_to(SENT_AT + 8);
  EXPECT_TRUE(logged("^WARNING: Adapter 0 bus reset not completed yet, cmds=0$"));
  EXPECT_EQ(bus_reset_delay_counter[0], BUS_RESET_RETRY_DELAY_BEATS);
  EXPECT_EQ(tm_calls(9), 1u);
}

TEST_F(reset_recovery_test,
       a_failed_adapter_with_commands_in_flight_advances_the_retries_silently) {
  physical_request* stuck = req({.opcode = 0x3B});
  ASSERT_EQ(queue_drive_request(stuck), QDR_SENT);
  bus_reset();
  PALRoot[0].AdapterState = PAL_ADAPTER_FAILED;
  beat_to(SENT_AT + 8);
  EXPECT_EQ(bus_reset_retry_counter[0], 1);
  EXPECT_EQ(tm_calls(9), 1u);
  EXPECT_FALSE(logged("WARNING: Adapter 0"));
  EXPECT_EQ(bus_reset_delay_counter[0], 0);
  beat_to(SENT_AT + 100);
  EXPECT_EQ(bus_reset_retry_counter[0], 1);
  complete(stuck);
}

TEST_F(reset_recovery_test,
       a_root_that_asks_for_restarts_without_recovery_gets_no_test_unit_ready) {
  bus_reset();
  PALRoot[0].AdapterState = 0;
  PALRoot[0].Flags |= ROOTFLAG_SKIP_RESET_RECOVERY;
  physical_request* held = req(0, 0x40);
  queue_elevator_request(held, 0);
  beat_to(SENT_AT + 8);
  EXPECT_TRUE(sent_to(0, 0x00).empty());
  EXPECT_EQ(sent_to(0, 0x28).size(), 1u);
  EXPECT_EQ(IoPathVars.bus_reset_recovery_active.load(), 0);
  EXPECT_FALSE(PALRoot[0].Flags & ROOTFLAG_SKIP_RESET_RECOVERY);
  complete(held);
}

TEST_F(reset_recovery_test, a_drive_whose_recovery_command_keeps_failing_is_failed_with_reason_19) {
  // iop_error of the failing TEST UNIT READY, and the recovery in a row that fails the drive.
  const struct {
    u8 iop_error;
    u8 failed_at;
  } cases[] = {{IOP_ERR_COMRESET, 6}, {IOP_ERR_SELECTION_TIMEOUT, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.iop_error));
    recovery_preq_[0].reset_count = 0;
    for (u8 n = 1; n <= c.failed_at; ++n) {
      const u64 mark = klog_last_seq();
      recovery_preq_[0].actual_drive = 0;
      recovery_preq_[0].iop_error = c.iop_error;
      pal_drive_io[0].reset_recovery = 1;
      reset_recovery_request_complete(&recovery_preq_[0]);
      const bool failed = klog_contains("^Fail device: D000 PR=0x.* - reason code 0x13", mark);
      EXPECT_EQ(failed, n == c.failed_at) << "recovery " << int(n);
      EXPECT_EQ(recovery_preq_[0].reset_count, n == c.failed_at ? 0 : n);
      EXPECT_EQ(pal_drive_io[0].reset_recovery.load(), 0);
    }
    drive_params[0].drive_present = 1;
    dev(0).DevState = 0;
  }
}

TEST_F(reset_recovery_test,
       a_drive_that_is_neither_present_nor_queued_gets_no_command_and_its_count_is_cleared) {
  drive_params[1].drive_present = 0;
  recovery_preq_[1].reset_count = 2;
  bus_reset();
  PALRoot[0].AdapterState = 0;
  beat_to(SENT_AT + 8);
  EXPECT_TRUE(sent_to(1, 0x00).empty());
  EXPECT_EQ(recovery_preq_[1].reset_count, 0);
  ASSERT_EQ(sent_to(0, 0x00).size(), 1u);
  finish(&recovery_preq_[0]);
  EXPECT_EQ(IoPathVars.bus_reset_recovery_active.load(), 0);
}

TEST_F(reset_recovery_test, a_device_in_its_adapter_s_delay_gets_no_reset_from_the_ladder) {
  (void)send_read(0, 0x1234, 1);
  one_sec_tick = 119;
  bus_reset();
  PALRoot[0].AdapterState = 0;
  bus_reset_delay_counter[0] =
      BUS_RESET_RETRY_DELAY_BEATS;  // a long delay: the ladder climbs in it
  bus_reset_retry_counter[0] = BUS_RESET_RETRIES_MAX;
  beat_to(123);
  EXPECT_TRUE(logged(timeout_line(2, 0, 1, 1, 130, "RESET DEVICE")));
  EXPECT_FALSE(logged("reset on timeout or link fault"));
  EXPECT_EQ(dev(0).DevState, 0);
  EXPECT_EQ(tm_calls(7), 0u);
}

}  // namespace
