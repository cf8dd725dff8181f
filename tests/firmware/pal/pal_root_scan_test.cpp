// Roots and their operation tables, adapter state, the discovery scan, controller phys and the
// fixed hooks.
#include "firmware/io/io_path.h"
#include "firmware/pal/power_hooks.h"
#include "firmware/pal/ris_services.h"
#include "pal_test.h"

namespace {

using paltest::pal_test;
using namespace scripted;

// The second root's WWN is the first one plus 0x18: 0x...BC00 + 24 = 0x...BC18. The mem_convert
// slot is called rather than compared by address, and must hand back the very root pointer it was
// given.
TEST_F(pal_test, each_root_gets_the_board_wwid_and_the_second_one_is_24_higher) {
  boot(2);
  EXPECT_EQ(pal_wwn_to_u64(PALRoot[0].WWN), 0x50123456789ABC00u);
  EXPECT_EQ(pal_wwn_to_u64(PALRoot[1].WWN), 0x50123456789ABC18u);
  EXPECT_EQ(PALRoot[1].RootIndex, 1);
  EXPECT_EQ(PALMGR.PALRootPtr[1], &PALRoot[1]);
  EXPECT_EQ(PALRoot[0].MinSupportedLinkRate, 8);
  EXPECT_EQ(PALRoot[0].MaxSupportedLinkRate, 10);
  EXPECT_EQ(PALRoot[0].CallOut.pl_init, &scripted::init);
  EXPECT_EQ(PALRoot[0].CallOut.mem_convert(&PALRoot[0]), &PALRoot[0]);
  EXPECT_TRUE(log_has("^PAL_CO_Init: tbl_entries = 32 size = "));
}

// With the single root that boot() sets up here, two kinds of refusal are kept apart: the adapter
// dump answers a plain 1, while shutdown, chip reset, port reset and the interrupt entry answer
// PAL_NOT_SUPPORTED.
TEST_F(pal_test, wrappers_over_empty_slots_answer_not_supported) {
  boot();
  EXPECT_EQ(PAL_API_DumpAdapterInfo(1), 1u);  // no root there
  EXPECT_EQ(PAL_API_DumpAdapterInfo(0), 1u);  // no slot
  EXPECT_EQ(PAL_API_ShutdownAdapter(0), PAL_NOT_SUPPORTED);
  EXPECT_EQ(PAL_API_ResetChip(0, 0), PAL_NOT_SUPPORTED);
  EXPECT_EQ(PAL_API_ResetPort(), PAL_NOT_SUPPORTED);
  EXPECT_EQ(PAL_LISR(0, 0), PAL_NOT_SUPPORTED);
  // An id past the task table logs an assertion line and still returns to the caller, so the log
  // is checked together with the value 1.
  EXPECT_EQ(PAL_CO_ResumeTask(19), 1u);
  EXPECT_TRUE(log_has("^DEBUG ASSERT: TaskId < num_tasks file="));
  EXPECT_EQ(PAL_CO_SuspendCurrentTask(2), 8u);  // not a firmware task
}

// Both roots script a drive with the same handle, 0x100. The lookup therefore has to go by handle
// and root together: it gives index 0 on root 0 and PAL_INVALID_INDEX on root 1, whose scan never
// ran.
TEST_F(pal_test, discovery_skips_a_root_with_discovery_disabled) {
  boot(2);
  on_scan(0, sata_drive(0, 0, 0x100));
  on_scan(1, sata_drive(1, 0, 0x100));
  PAL_API_DisableDiscovery(1);
  PAL_API_DisableDiscovery(2);  // past the roots: nothing
  EXPECT_TRUE(PALRoot[1].Flags & ROOTFLAG_DISCOVERY_DISABLED);
  EXPECT_FALSE(PALRoot[0].Flags & ROOTFLAG_DISCOVERY_DISABLED);
  ASSERT_EQ(scan(), 0u);
  EXPECT_EQ(pl(0).scan_calls, 1u);
  EXPECT_EQ(pl(1).scan_calls, 0u);
  EXPECT_EQ(PAL_API_DevHandleToIndex(0x100, 0), 0);
  EXPECT_EQ(PAL_API_DevHandleToIndex(0x100, 1), PAL_INVALID_INDEX);
  // A disabled root does not hold discovery back from completing.
  EXPECT_TRUE(PALMGR.Flags & MGRFLAG_DISCOVERY_COMPLETE);
}

// Root 1 is made to fail in two ways, one at a time. Its state goes back to 0 before the second
// scan, so that only the scripted scan result can stop that one. The layer's own value 3 does not
// come through: both scans return 1.
TEST_F(pal_test, a_failed_adapter_or_scan_stops_discovery_before_it_completes) {
  boot(2);
  PALRoot[1].AdapterState = PAL_ADAPTER_FAILED;
  EXPECT_EQ(scan(), 1u);
  EXPECT_FALSE(PALMGR.Flags & MGRFLAG_DISCOVERY_COMPLETE);
  PALRoot[1].AdapterState = 0;
  pl(1).scan_result = 3;
  EXPECT_EQ(scan(), 1u);
  EXPECT_FALSE(PALMGR.Flags & MGRFLAG_DISCOVERY_COMPLETE);
}

// The scan returns 1 for both refusals, and only the console line tells them apart: "failed" for
// 1, "invalid" for PAL_NOT_SUPPORTED. The final scan with result 0 shows that earlier refusals do
// not block a retry.
TEST_F(pal_test, a_refused_configuration_is_printed_and_stops_the_scan) {
  pl(0).fill_configure = true;
  pl(0).configure_result = 1;
  boot();
  EXPECT_EQ(scan(), 1u);
  EXPECT_TRUE(log_has("PL configuration for PAL_ROOT\\[0\\] failed.  PAL_CONFIG:$"));
  // Configuration comes before the layer's scan, so a refusal leaves the scan count at 0.
  EXPECT_EQ(pl(0).scan_calls, 0u);
  pl(0).configure_result = PAL_NOT_SUPPORTED;
  EXPECT_EQ(scan(), 1u);
  EXPECT_TRUE(log_has(
      "PL configuration for PAL_ROOT\\[0\\] invalid.  Some settings may not have been applied$"));
  pl(0).configure_result = 0;
  EXPECT_EQ(scan(), 0u);
}

// The controller is scripted after two drives and still lands at its fixed index, so its position
// does not depend on arrival order. Its handle must reach the layer exactly once.
TEST_F(pal_test, the_sgpio_controller_sits_at_28_and_its_handle_goes_to_the_layer) {
  boot();
  sata_drives_on_scan(2);
  pal_dev_base_info sgpio{};
  sgpio.DeviceType = PAL_DEV_SGPIO;
  sgpio.NumHops = 1;
  sgpio.PALRootPtr = &PALRoot[0];
  sgpio.Handle = 0x777;
  on_scan(0, sgpio);
  ASSERT_EQ(scan(), 0u);
  EXPECT_EQ(dev(PAL_SGPIO_INDEX).DeviceType, PAL_DEV_SGPIO);
  ASSERT_EQ(pl(0).sgpio_updates.size(), 1u);
  EXPECT_EQ(pl(0).sgpio_updates[0], 0x777u);
}

// Nothing in the test lowers the scripted count of 2, so the wait has to end by itself. It then
// reports the devices still missed, leaves the root's missed-devices flag clear and lets discovery
// complete.
TEST_F(pal_test, discovery_waits_for_missed_devices_and_then_completes_anyway) {
  boot();
  pl(0).missed_after_scan = 2;
  ASSERT_EQ(scan(), 0u);
  EXPECT_TRUE(log_has(
      "^Workaround: waiting for devices that might have been missed during discovery... $"));
  EXPECT_TRUE(log_has("^Adapter 0 discovery missed 2 devices!$"));
  EXPECT_FALSE(PALRoot[0].Flags & ROOTFLAG_MISSED_DEVICES);
  EXPECT_TRUE(PALMGR.Flags & MGRFLAG_DISCOVERY_COMPLETE);
}

// One restart: the commands outstanding and the delay counter going in, then the counter expected
// afterwards, the recoveries this restart starts and whether the bus reset line is printed.
struct restart_case {
  u32 outstanding;
  u8 delay_before;
  u8 delay_after;
  u32 recoveries;
  bool bus_reset_line;
};

TEST_F(pal_test, restarting_an_adapter_follows_the_reset_delay_counter) {
  // With commands outstanding the counter stays at 6 and only the line is printed. With none it
  // drops by 3 (6 to 3, 8 to 5, 4 to 1), and reaching 0 from 3 starts a recovery. The 9 does not
  // become 6: it is cleared at once and also starts a recovery.
  const restart_case cases[] = {
      {2, 6, 6, 0, true},  {0, 6, 3, 0, false}, {0, 8, 5, 0, false},
      {0, 4, 1, 0, false}, {0, 3, 0, 1, false}, {0, 9, 0, 1, false},
  };
  boot();
  // Running total, because the started-recoveries counter is not cleared between cases: it stays 0
  // through the first four and is then 1 and 2.
  u32 recoveries = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.delay_before);
    PalIoVars.physicals_outstanding = c.outstanding;
    bus_reset_delay_counter[0] = c.delay_before;
    PALRoot[0].AdapterState = PAL_ADAPTER_IN_RESET;
    // Cleared for each case, so that the restarted flag seen below was set by this call and not by
    // the one before.
    PALRoot[0].Flags = 0;
    // The log search starts here; without the mark the first case's line would also match in the
    // later cases.
    const u64 mark = klog_last_seq();
    PAL_API_RestartAdapter(0);
    EXPECT_EQ(PALRoot[0].AdapterState, 0);
    EXPECT_TRUE(PALRoot[0].Flags & ROOTFLAG_RESTARTED);
    EXPECT_EQ(bus_reset_delay_counter[0], c.delay_after);
    recoveries += c.recoveries;
    EXPECT_EQ(io_reset_recoveries_started.load(), recoveries);
    EXPECT_EQ(klog_contains("^Adapter 0 Bus Reset completed, cmds=2$", mark), c.bus_reset_line);
  }
  PalIoVars.physicals_outstanding = 0;
  PALRoot[0].AdapterState = PAL_ADAPTER_FAILED;
  PAL_API_RestartAdapter(0);
  EXPECT_EQ(PALRoot[0].AdapterState, PAL_ADAPTER_FAILED);  // a failed adapter stays failed
}

// Presence is set by hand in the drive records, once as a drive and once as a non-disk device,
// since either must be enough for the device to be failed. The drive on root 1 is present too and
// must stay untouched, which shows that the failure is limited to one root.
TEST_F(pal_test, failing_an_adapter_fails_its_present_devices_only) {
  boot(2);
  on_scan(0, sata_drive(0, 0, 0x100));
  on_scan(0, sata_drive(0, 1, 0x101));
  on_scan(1, sata_drive(1, 0, 0x200));  // root 1 drives take general positions
  ASSERT_EQ(scan(), 0u);
  const pal_dev_index other = PAL_API_DevHandleToIndex(0x200, 1);
  ASSERT_EQ(other, 8);
  drive_params[0].drive_present = 1;
  drive_params[1].non_disk_device_present = 1;
  drive_params[other].drive_present = 1;
  PAL_API_FailAdapter(0);
  EXPECT_TRUE(log_has("^Adapter 0 Failed !!!$"));
  EXPECT_EQ(PALRoot[0].AdapterState, PAL_ADAPTER_FAILED);
  EXPECT_EQ(log_count("^Fail device: D00[01] .* - reason code 0x27"), 2u);
  EXPECT_EQ(drive_params[0].init_failure_reason, FAIL_REASON_ADAPTER_FAILED);
  EXPECT_EQ(drive_params[1].init_failure_reason, FAIL_REASON_ADAPTER_FAILED);
  EXPECT_EQ(drive_params[other].init_failure_reason, 0);
  EXPECT_FALSE(dev(other).DevState & DEVSTATE_FAILED);
}

// A rate of 10 sets the phy's bit in the active map and a rate of 7 clears it again, although the
// 7 itself stays recorded as the phy's rate.
TEST_F(pal_test, controller_phy_reports_stay_inside_the_phy_tables) {
  boot(2);
  sata_drives_on_scan(1);
  ASSERT_EQ(scan(), 0u);
  pal_phy_status s{0, 10};
  PAL_API_UpdateAdapterPhyStatus(0, &s);
  EXPECT_EQ(PALMGR.PhyNegLinkRate[0], 10);
  EXPECT_EQ(PALMGR.CtlrPhyActiveMap, 1u);
  EXPECT_EQ(dev(0).NegLinkRate[0], 10);  // the drive on that phy follows
  s = {0, 7};
  PAL_API_UpdateAdapterPhyStatus(0, &s);
  EXPECT_EQ(PALMGR.CtlrPhyActiveMap, 0u);
  s = {24, 10};
  PAL_API_UpdateAdapterPhyStatus(0, &s);  // no such phy
  // Root 1's phys follow the 24 of root 0 in the manager's numbering, so its phy 10 becomes 24 +
  // 10 = 34.
  s = {10, 10};
  PAL_API_UpdateAdapterPhyStatus(1, &s);  // phy 34 of the manager: beyond the tables
  s = {1, 10};
  PAL_API_UpdateAdapterPhyStatus(2, &s);  // no such root
  EXPECT_EQ(PALMGR.CtlrPhyActiveMap, 0u);
  // The three rejected reports all carried rate 10, so a 10 anywhere in the table would mean that
  // one of them was written.
  for (u8 r : PALMGR.PhyNegLinkRate) EXPECT_TRUE(r == 0 || r == 7);
}

// Mask 0x2 selects phy 1, which is why the drive at index 1 is the one marked as in reset. The
// same request made again while pending answers 2 and is not passed to the layer, whose request
// count stays at 1.
TEST_F(pal_test, phy_requests_are_pending_until_the_layer_reports_them_done) {
  boot();
  sata_drives_on_scan(2);
  ASSERT_EQ(scan(), 0u);
  pal_phy_setting q{};
  q.phy_mask = 0x2;
  ASSERT_EQ(PAL_API_SetAdapterPhy(0, &q), 0u);
  EXPECT_EQ(PALRoot[0].PhySettingPendingMap, 0x2u);
  EXPECT_TRUE(dev(1).DevState & DEVSTATE_RESET_IN_PROGRESS);  // the change counts as a reset
  EXPECT_EQ(PAL_API_SetAdapterPhy(0, &q), 2u);
  EXPECT_EQ(pl(0).phy_requests.size(), 1u);
  EXPECT_EQ(PAL_API_SetAdapterPhy(1, &q), PAL_NOT_SUPPORTED);

  // Phy 0 is given a link first, so that the request on it is refused for being linked. Phy 1 is
  // still pending at this point, yet the answer is PAL_NOT_SUPPORTED and not 2.
  pal_phy_status up{0, 9};
  PAL_API_UpdateAdapterPhyStatus(0, &up);
  pal_phy_setting linked{};
  linked.phy_mask = 0x1;
  linked.control = PHYREQ_REFUSE_IF_LINKED;
  EXPECT_EQ(PAL_API_SetAdapterPhy(0, &linked), PAL_NOT_SUPPORTED);

  // Nobody has reported phy 1 done yet, so this wait can only time out. The report that follows
  // clears both the pending bit and the drive's reset state, after which the same wait answers 0.
  EXPECT_EQ(PAL_API_WaitForPhyChangesToComplete(), 1u);
  EXPECT_TRUE(log_has("SetAdapterPhy timed out$"));
  PAL_API_SetAdapterPhyState(0, 1, 1);
  EXPECT_EQ(PALRoot[0].PhySettingPendingMap, 0u);
  EXPECT_FALSE(dev(1).DevState & DEVSTATE_RESET_IN_PROGRESS);
  EXPECT_EQ(PAL_API_WaitForPhyChangesToComplete(), 0u);

  EXPECT_EQ(PAL_API_DisableCtrlPhys(0), 1u);
  // Mask 0xFF covers phys 0 to 7 in a single request.
  EXPECT_EQ(pl(0).phy_requests.back().phy_mask, 0xFFu);
  EXPECT_EQ(pl(0).phy_requests.back().control, PHYREQ_DISABLE);
}

// Null output pointers are passed first: the hook must skip them and still fill in the one that is
// given.
TEST(pal_power_hooks, every_hook_answers_its_fixed_value_and_writes_only_what_it_should) {
  u32 a = 11, b = 22, c = 33;
  power_mode_get(nullptr, &b, nullptr);
  EXPECT_EQ(b, 6u);
  power_mode_get(&a, &b, &c);
  EXPECT_EQ(a, 6u);
  EXPECT_EQ(c, 0u);
  // Values unlike the 6 and 0 written above, so that a hook answering -1 is caught if it touches
  // its outputs.
  a = 1;
  b = 2;
  EXPECT_EQ(power_test_get_static_state(&a, &b), -1);
  EXPECT_EQ(power_test_get_stateless(3, &a, &b), -1);
  EXPECT_EQ(a, 1u);
  EXPECT_EQ(b, 2u);
  EXPECT_EQ(power_mode_set(), -1);
  EXPECT_EQ(power_mode_update_needed(), 0u);
  EXPECT_EQ(power_enable_throttling(), 0u);
  EXPECT_EQ(power_setting_throttling_drives(), 0u);
  EXPECT_EQ(power_setting_new_raid_config(), -1);
  EXPECT_EQ(power_test_get_state(), -1);
  EXPECT_EQ(drive_bandwidth_restore_needed(), 0u);
  EXPECT_EQ(drive_bandwidth_test_running(), 0u);
  EXPECT_EQ(drive_bandwidth_get_max_seq(), -1);
  // Read as unsigned, the -1 becomes the largest 32-bit value, which matters to a caller that
  // compares it as a sequence number.
  EXPECT_EQ(static_cast<u32>(drive_bandwidth_get_max_seq()), 0xFFFFFFFFu);
  const u8 record[DRIVE_BANDWIDTH_RECORD_SIZE] = {};
  EXPECT_EQ(drive_bandwidth_bmic_override(0, record), -1);
  EXPECT_EQ(drive_bandwidth_done(), 1u);
  EXPECT_EQ(drive_bandwidth_service_break(), 1u);
}

}  // namespace
