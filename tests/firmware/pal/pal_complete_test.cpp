// Finished requests, resets and their completion reports, freezes and path swaps.
#include <memory>

#include "firmware/io/io_path.h"
#include "firmware/pal/host_services.h"
#include "pal_test.h"

namespace {

using paltest::pal_test;
using namespace scripted;

// Scripts requests, resets, freezes and path swaps against the layer and checks its counters,
// device flags, log and recorded sends. A typical case discovers devices, submits or resets
// through the layer's own calls, then plays the physical layer's answer back with complete() or
// task_mgmt_done(). Global tables such as drive_params and PALMGR carry the state from step to
// step, so the order of calls in a case matters. Cases that need the event task or a firmware stop
// wait for a log line before they look at the result.
class pal_complete_test : public pal_test {
 protected:
  // Returns void because the fatal ASSERT needs that; a failed scan leaves only this helper, and
  // the test body goes on.
  void discover_one_drive() {
    boot();
    sata_drives_on_scan(1);
    ASSERT_EQ(scan(), 0u);
    drive_params[0].drive_present = 1;
  }
  // The fixture owns the request, so the pointer stays good after the test body ends. Later calls
  // may grow the vector, but that moves the unique_ptrs and not the requests they point to.
  physical_request* request(u16 drive = 0) {
    reqs_.push_back(std::make_unique<physical_request>());
    physical_request* r = reqs_.back().get();
    r->actual_drive = drive;
    r->originator_code = ORIG_HOST_IO;
    return r;
  }
  std::vector<std::unique_ptr<physical_request>> reqs_;
};

TEST_F(pal_complete_test, task_set_full_stops_submission_and_a_good_completion_resumes_it) {
  discover_one_drive();
  drive_params[0].qdepth_limit = 1;  // the two behind it wait in the elevator
  physical_request* first = request();
  ASSERT_EQ(queue_drive_request(first), QDR_SENT);
  physical_request* queued1 = request();
  physical_request* queued2 = request();
  queue_elevator_request(queued1, 0);
  queue_elevator_request(queued2, 0);
  EXPECT_EQ(pal_drive_io[0].outstanding.load(), 1u);
  EXPECT_EQ(PalIoVars.physicals_outstanding.load(), 1u);

  // A free slot is not enough to restart the queue: the count falls from 1 to 0 under a limit of
  // 1, yet the two waiting requests stay put until a later command completes well.
  complete(first, 4, SCSI_STATUS_TASK_SET_FULL);
  EXPECT_EQ(pl(0).sent.size(), 1u);  // nothing more went to the drive
  EXPECT_EQ(pal_drive_io[0].outstanding.load(), 0u);
  EXPECT_EQ(PalIoVars.physicals_outstanding.load(), 0u);
  EXPECT_EQ(io_requests_completed.load(), 1u);

  drive_params[0].qdepth_limit = 0;  // room for both once the drive takes commands again
  physical_request* retry = request();
  ASSERT_EQ(queue_drive_request(retry), QDR_SENT);
  complete(retry, 0, SCSI_STATUS_GOOD);
  ASSERT_EQ(pl(0).sent.size(), 4u);  // the queue was refilled before the completion went up
  EXPECT_EQ(pl(0).sent[2], queued1);
  EXPECT_EQ(pl(0).sent[3], queued2);
  // retry left the count and the two queued requests entered it: 1 - 1 + 2 = 2.
  EXPECT_EQ(pal_drive_io[0].outstanding.load(), 2u);
  EXPECT_EQ(io_requests_completed.load(), 2u);
}

// The reset call makes one task-management call and the first two failures make one more each, so
// the loop sees 1, 2 and 3 calls. The third failure ends in an event, which is why the event task
// is started before the reset.
TEST_F(pal_complete_test, a_third_consecutive_reset_failure_fails_the_drive_with_reason_56) {
  discover_one_drive();
  start_event_task();
  ASSERT_EQ(PAL_API_ResetDevice(0, PAL_ACTIVE_PATH), 0u);
  EXPECT_TRUE(log_has("^PALResetDevice: D000, p0 -- handle=0x00000100$"));
  EXPECT_TRUE(dev(0).DevState & DEVSTATE_RESET_IN_PROGRESS);
  EXPECT_TRUE(PALMGR.AddnlFlags & MGRADDNL_RESET_STARTED);
  for (u32 attempt = 1; attempt <= 3; ++attempt) {
    SCOPED_TRACE(attempt);
    ASSERT_EQ(pl(0).tm_calls.size(), attempt);
    EXPECT_EQ(pl(0).tm_calls.back().slot, 7u);
    task_mgmt_done(0, 0x100, TM_CODE_RESET_FAILED);
  }
  EXPECT_EQ(pl(0).tm_calls.size(), 3u);  // two retries, then the failure event
  // 0x38 is 3 * 16 + 8 = 56, the value checked in init_failure_reason below.
  ASSERT_TRUE(klog_wait_for("^Fail device: D000 PR=.* - reason code 0x38", 200, log_mark_));
  // The line is printed before the drive is marked: wait for the mark too.
  // The event task marks it under the global lock: read it under the same lock.
  EXPECT_TRUE(ztest::wait_for([&] {
    // The guard lasts for one evaluation, so the lock is free between polls; holding it over the
    // whole wait would keep the event task from marking the drive.
    mrv_guard lock;
    return (dev(0).DevState & DEVSTATE_FAILED) != 0;
  }, 200));
  mrv_guard lock;
  EXPECT_EQ(drive_params[0].init_failure_reason, 56);
}

// A finished reset turns into a freeze, which the timeout check, called here by hand, counts down.
// With three periods the loop covers 1 and 2 with the drive still frozen; the third call thaws it
// and sends the waiting request.
TEST_F(pal_complete_test, a_completed_reset_freezes_the_drive_for_three_periods_then_restarts_it) {
  discover_one_drive();
  ASSERT_EQ(PAL_API_ResetDevice(0, PAL_ACTIVE_PATH), 0u);
  physical_request* waiting = request();
  queue_elevator_request(waiting, 0);  // the drive under reset refuses it: it waits
  EXPECT_TRUE(pl(0).sent.empty());
  task_mgmt_done(0, 0x100, TM_CODE_RESET_DONE);
  // Equality, not a bit test: the reset-in-progress bit must be gone once the frozen bit is set.
  EXPECT_EQ(dev(0).DevState, DEVSTATE_IO_FROZEN);
  EXPECT_EQ(dev(0).ExtdDevState, EXTSTATE_FREEZE_AFTER_RESET);
  EXPECT_EQ(dev(0).ioFreezeCountdown, PAL_FREEZE_PERIODS_AFTER_RESET);
  EXPECT_EQ(PALMGR.IoFreezeOutstanding, 1u);
  for (u32 period = 1; period < PAL_FREEZE_PERIODS_AFTER_RESET; ++period) {
    check_device_iofreeze_timeout(0);
    EXPECT_TRUE(dev(0).DevState & DEVSTATE_IO_FROZEN) << period;
    EXPECT_TRUE(pl(0).sent.empty()) << period;
  }
  check_device_iofreeze_timeout(0);
  EXPECT_EQ(dev(0).DevState, 0);
  EXPECT_EQ(PALMGR.IoFreezeOutstanding, 0u);
  ASSERT_EQ(pl(0).sent.size(), 1u);
  EXPECT_EQ(pl(0).sent[0], waiting);
  EXPECT_FALSE(log_has("IO_FREEZE timeout"));
}

TEST_F(pal_complete_test, a_reset_already_in_progress_only_stamps_its_start) {
  discover_one_drive();
  one_sec_tick = 0;
  ASSERT_EQ(PAL_API_ResetDevice(0, PAL_ACTIVE_PATH), 0u);
  EXPECT_EQ(dev(0).DevResetTime, 0u);
  one_sec_tick = 42;
  ASSERT_EQ(PAL_API_ResetDevice(0, PAL_ACTIVE_PATH), 0u);
  EXPECT_EQ(dev(0).DevResetTime, 42u);
  EXPECT_EQ(pl(0).tm_calls.size(), 1u);
  // A SATA drive gets a device reset for an abort task set.
  dev(0).DevState = 0;
  // DevState was cleared by hand so that this call is not taken for a reset already in progress.
  dev(0).ExtdDevState = EXTSTATE_ABORT_TS_WANTED;
  ASSERT_EQ(PAL_API_AbortTaskSet(0, PAL_ACTIVE_PATH, 0), 0u);
  EXPECT_EQ(dev(0).ExtdDevState, 0u);
  EXPECT_EQ(pl(0).tm_calls.size(), 2u);
}

// With nothing outstanding on the drive the caller gets 0, and the refusal shows only in the
// posted event. Once a request has been sent, the same refusal returns the scripted 5.
TEST_F(pal_complete_test, a_refused_reset_posts_a_failure_and_matters_only_with_requests_waiting) {
  discover_one_drive();
  pl(0).reset_target_result = 5;
  EXPECT_EQ(PAL_API_ResetDevice(0, PAL_ACTIVE_PATH), 0u);
  EXPECT_EQ(PALEvtQWrPtr.load(), 1u);
  EXPECT_EQ(PALEvtBuff[0].Type, PAL_EVT_RESET_FAILED);
  ASSERT_EQ(queue_drive_request(request()), QDR_DEVICE_BUSY);  // reset in progress
  dev(0).DevState = 0;
  ASSERT_EQ(queue_drive_request(request()), QDR_SENT);
  EXPECT_EQ(PAL_API_ResetDevice(0, PAL_ACTIVE_PATH), 5u);
}

// IoFreezeOutstanding counts frozen devices, not freeze calls. It stays 1 after the second call,
// so a single expiry brings it to 0; counting the repeat would leave it at 1.
TEST_F(pal_complete_test, a_second_freeze_restarts_the_countdown_without_counting_twice) {
  discover_one_drive();
  PAL_API_DeviceForceIoFreeze(0, 0x100, EXTSTATE_FREEZE_PL_EVENT);
  EXPECT_EQ(dev(0).ioFreezeCountdown, PAL_FREEZE_PERIODS);
  EXPECT_EQ(PALMGR.IoFreezeOutstanding, 1u);
  dev(0).ioFreezeCountdown = 5;
  PAL_API_DeviceForceIoFreeze(0, 0x100, EXTSTATE_FREEZE_PL_EVENT);
  EXPECT_EQ(dev(0).ioFreezeCountdown, PAL_FREEZE_PERIODS);
  EXPECT_EQ(PALMGR.IoFreezeOutstanding, 1u);
  // A freeze for a physical-layer reason outlives its countdown only with a message.
  dev(0).ioFreezeCountdown = 1;
  check_device_iofreeze_timeout(0);
  EXPECT_TRUE(log_has("^IO_FREEZE timeout on D000 DevType=1 DevState=0x10 extDevState=0x00010000"));
  EXPECT_EQ(dev(0).DevState, 0);
  EXPECT_EQ(PALMGR.IoFreezeOutstanding, 0u);
  PAL_API_DeviceForceIoFreeze(0, PAL_HANDLE_NONE, EXTSTATE_FREEZE_PL_EVENT);
  PAL_API_DeviceForceIoFreeze(0, 0x999, EXTSTATE_FREEZE_PL_EVENT);
  EXPECT_EQ(PALMGR.IoFreezeOutstanding, 0u);
}

// The drive's two ports, one behind each expander, share one table entry and give it two paths.
// The first swap succeeds; the second would have to go back to the old path, so freezing that
// path's parent makes the device freeze where it is.
TEST_F(pal_complete_test, a_swap_onto_a_frozen_path_freezes_the_device_instead) {
  boot();
  on_scan(0, expander(0, 0x5000000000000100, 12, 0x200, 0x0F));
  on_scan(0, expander(0, 0x5000000000000200, 12, 0x201, 0xF0));
  on_scan(0, sas_drive(0, 0x5000C50000000010, 0x200, 2, 0x300, 1));
  on_scan(0, sas_drive(0, 0x5000C50000000011, 0x201, 2, 0x301, 2));
  ASSERT_EQ(scan(), 0u);
  const pal_dev_index d = PAL_API_DevHandleToIndex(0x300, 0);
  ASSERT_EQ(dev(d).PathsPresent, 2);
  const u8 active = dev(d).ActivePath;
  PAL_API_DeviceSwapActivePath(d, EXTSTATE_FREEZE_NO_PATH);
  EXPECT_NE(dev(d).ActivePath, active);
  EXPECT_FALSE(dev(d).DevState & DEVSTATE_IO_FROZEN);

  // active still names the path used before the first swap, which is now the swap's target.
  dev(d).Path[active].Flags |= PATHFLAG_PARENT_FROZEN;
  PAL_API_DeviceSwapActivePath(d, EXTSTATE_FREEZE_NO_PATH);
  EXPECT_TRUE(dev(d).DevState & DEVSTATE_IO_FROZEN);
  EXPECT_TRUE(dev(d).ExtdDevState & EXTSTATE_FREEZE_NO_PATH);

  // Freezing the expander behind the single-path drive halts it; resuming lets it go.
  on_scan(0, sas_drive(0, 0x5000C50000000020, 0x200, 5, 0x302, 1));
  report_added(0, &pl(0).devices.back());
  const pal_dev_index single = PAL_API_DevHandleToIndex(0x302, 0);
  ASSERT_NE(single, PAL_INVALID_INDEX);
  pal_exp(26)->phy_to_index[5] = single;
  PAL_API_ExpanderForceIoFreeze(0, 0x200, EXTSTATE_FREEZE_NO_PATH);
  EXPECT_TRUE(dev(single).DevState & DEVSTATE_IO_FROZEN);
  EXPECT_TRUE(log_has("parent entering freeze - halting IO$"));
  PAL_API_ExpanderForceIoUnFreeze(0, 0x200);
  EXPECT_FALSE(dev(single).DevState & DEVSTATE_IO_FROZEN);
  EXPECT_TRUE(log_has("parent exiting freeze - resuming IO$"));
}

// Adds an expander below an expander, so a freeze can be followed down two levels and a sibling
// checked for being left alone. d_ is valid only after build().
class pal_expander_test : public pal_complete_test {
 protected:
  // X (26) on the controller with drive D behind phy 3 and expander Y (25) behind phy 8; Z (24)
  // on the controller.
  void build() {
    boot();
    on_scan(0, expander(0, 0x5000000000000100, 12, 0x200, 0x0F));
    on_scan(0, expander(0, 0x5000000000000200, 12, 0x201, 0, 2, 0x200, 8));
    on_scan(0, expander(0, 0x5000000000000300, 12, 0x202, 0xF0));
    on_scan(0, sas_drive(0, 0x5000C50000000010, 0x200, 3, 0x300, 1));
    ASSERT_EQ(scan(), 0u);
    d_ = PAL_API_DevHandleToIndex(0x300, 0);
    // The cases use 26, 25 and 24 as literal indices, so build() fails here if the expanders land
    // elsewhere.
    ASSERT_EQ(PAL_API_DevHandleToIndex(0x201, 0), 25);
    ASSERT_EQ(PALMGR.MgmtDevEndIndex, 24u);
    ASSERT_EQ(pal_exp(26)->phy_to_index[3], d_);
  }
  pal_dev_index d_ = PAL_INVALID_INDEX;
};

// PAL_MGR_SetEvent handles this broadcast itself, without the event task. The value 0x80 in
// EventSpecific[1] enters the mode and 0 leaves it. The halt spreads from 26 to its drive and to
// 25 below it, while 24 hangs on the controller and keeps running.
TEST_F(pal_expander_test,
       rf_mode_halts_the_expander_its_drives_and_expanders_below_and_resumes_them) {
  build();
  pal_evt e{};
  e.Type = PAL_EVT_BROADCAST_EXP;
  e.RootIndex = 0;
  e.Handle = 0x200;
  e.EventSpecific[1] = 0x80;
  PAL_MGR_SetEvent(&e);
  EXPECT_TRUE(log_has("^D026 entering RF mode - halting IO$"));
  EXPECT_TRUE(log_has("^D025 parent entering RF mode - halting IO$"));
  EXPECT_TRUE(log_has("^D008 parent entering freeze - halting IO$"));
  EXPECT_TRUE(dev(26).DevState & DEVSTATE_IO_FROZEN);
  EXPECT_TRUE(dev(25).DevState & DEVSTATE_IO_FROZEN);
  EXPECT_TRUE(dev(d_).DevState & DEVSTATE_IO_FROZEN);
  EXPECT_FALSE(dev(24).DevState & DEVSTATE_IO_FROZEN);
  EXPECT_EQ(PALEvtQWrPtr.load(), 0u);  // logged only in the configured HBA case

  e.EventSpecific[1] = 0;
  PAL_MGR_SetEvent(&e);
  EXPECT_TRUE(log_has("^D026 exiting RF mode - resuming IO$"));
  EXPECT_TRUE(log_has("^D025 parent exiting RF mode - resuming IO$"));
  EXPECT_FALSE(dev(26).DevState & DEVSTATE_IO_FROZEN);
  EXPECT_FALSE(dev(25).DevState & DEVSTATE_IO_FROZEN);
  EXPECT_FALSE(dev(d_).DevState & DEVSTATE_IO_FROZEN);
  EXPECT_FALSE(dev(25).ExtdDevState & EXTSTATE_RF_EXIT_MARK);
  EXPECT_EQ(PALMGR.IoFreezeOutstanding, 0u);
}

// One record for phy 3 is edited and sent again, so a step depends on the rate stored before it: 5
// freezes the drive, 10 thaws it, and 9 is logged as a shift from 0xA. Status 22 then vacates the
// route and zeroes the stored rate.
TEST_F(pal_expander_test, an_expander_phy_change_freezes_and_resumes_the_drive_behind_it) {
  build();
  pal_exp_phy_status s{3, 5, 0, 0, 0, 0, 0, 0};
  PAL_API_UpdateExpanderPhyStatus(0, 0x200, &s);  // the drive's only link goes down
  EXPECT_TRUE(dev(d_).DevState & DEVSTATE_IO_FROZEN);
  EXPECT_TRUE(dev(d_).ExtdDevState & EXTSTATE_FREEZE_PARENT_PATH);
  s.rate = 10;
  PAL_API_UpdateExpanderPhyStatus(0, 0x200, &s);
  EXPECT_FALSE(dev(d_).DevState & DEVSTATE_IO_FROZEN);
  EXPECT_TRUE(pal_map_test(pal_exp(26)->phy_rebaseline_map, 3));
  s.rate = 9;
  PAL_API_UpdateExpanderPhyStatus(0, 0x200, &s);
  EXPECT_TRUE(log_has("^D026 phy 03 speed shift. prev=0xA, new=0x9$"));
  s.status = 22;
  PAL_API_UpdateExpanderPhyStatus(0, 0x200, &s);
  EXPECT_EQ(pal_exp(26)->routing[3], EXP_ROUTE_VACANT);
  EXPECT_EQ(dev(26).NegLinkRate[3], 0);
  // The expander has phys 0 to 11, so 12 is the first one out of range; the lookups that follow
  // check that the tables still answer.
  s = {12, 9, 0, 0, 0, 0, 0, 0};  // past the expander's phys
  PAL_API_UpdateExpanderPhyStatus(0, 0x200, &s);
  EXPECT_EQ(PAL_API_GetAttachedDevHandle(26, 3, 0), 0x300u);
  EXPECT_EQ(PAL_API_GetAttachedDevHandle(d_, 0, 0), 0x200u);
  EXPECT_EQ(PAL_API_GetAttachedDevHandle(26, 0, 0), PAL_HANDLE_CTLR);  // faces the controller
  EXPECT_EQ(PAL_API_GetAttachedDevHandle(26, 5, 0), PAL_HANDLE_LINKED_UNKNOWN);
}

// The request is completed as good, and its failure, status and sense data come from the injection
// buffer. The first completion uses up the drive's mark, so the next request comes back good.
TEST_F(pal_complete_test, an_injected_fault_completes_a_good_request_as_failed_once) {
  discover_one_drive();
  PalIoVars.fault_injection_armed = 1;
  fault_injection_drives[0] = 1;
  fault_injection_buffer = {4, SCSI_STATUS_CHECK_CONDITION, 3, 0x11, 0x00, 0xF0, {1, 2, 3, 4}};
  physical_request* r = request();
  ASSERT_EQ(queue_drive_request(r), QDR_SENT);
  complete(r, 0);
  EXPECT_EQ(r->driver_status, DRIVER_STATUS_FAILED);
  EXPECT_EQ(r->iop_scsi_status, SCSI_STATUS_CHECK_CONDITION);
  EXPECT_EQ(r->iop_sense_key, 3);
  EXPECT_EQ(r->iop_sense_code, 0x11);
  EXPECT_EQ(r->iop_info_dword[3], 4);
  EXPECT_EQ(fault_injection_drives[0], 0);
  physical_request* next = request();
  ASSERT_EQ(queue_drive_request(next), QDR_SENT);
  complete(next, 0);
  EXPECT_EQ(next->driver_status, DRIVER_STATUS_GOOD);
}

// Needs a thread of its own: the completion handler stops the firmware here instead of returning
// to its caller.
int complete_unsent(void* arg) {
  auto* r = static_cast<physical_request*>(arg);
  PAL_HISR(&PALRoot[0], &r->PALPhyReq);
  return 0;
}

TEST_F(pal_complete_test, a_completion_nothing_was_sent_for_stops_the_firmware_with_192) {
  discover_one_drive();
  physical_request* r = request();
  r->PALPhyReq.UserCmdPtr = r;
  run_thread(complete_unsent, r);
  ASSERT_TRUE(klog_wait_for("Waiting for CLI input", 200, log_mark_));
  EXPECT_EQ(current_lockup_code.load(), LU_PAL_OUTSTANDING_UNDERFLOW);
  // The stop must come before the decrement, since an unsigned count taken below 0 would wrap to a
  // huge value.
  EXPECT_EQ(pal_drive_io[0].outstanding.load(), 0u);
}

// Both buses return PAL_NOT_SUPPORTED, so only the side effects tell them apart. Bus 1 leaves the
// adapter state at 0; bus 0 marks the adapter in reset, loads the delay counter and makes new
// requests come back with QDR_ADAPTER_RECOVERY.
TEST_F(pal_complete_test, resetting_all_ports_exists_only_for_bus_0) {
  discover_one_drive();
  EXPECT_EQ(PAL_API_ResetAllPorts(1), PAL_NOT_SUPPORTED);
  EXPECT_EQ(PALRoot[0].AdapterState, 0);
  EXPECT_EQ(PAL_API_ResetAllPorts(0), PAL_NOT_SUPPORTED);  // the layer has no such slot
  EXPECT_EQ(PALRoot[0].AdapterState, PAL_ADAPTER_IN_RESET);
  EXPECT_EQ(bus_reset_delay_counter[0], 8);
  EXPECT_EQ(queue_drive_request(request()), QDR_ADAPTER_RECOVERY);
}

}  // namespace
