// Topology changes through PAL_MGR_SetEvent and the PAL_EVENT task.
#include "firmware/io/io_path.h"
#include "firmware/pal/bkgnd_services.h"
#include "firmware/pal/host_services.h"
#include "pal_test.h"

namespace {

using paltest::pal_test;
using namespace scripted;

struct ring_filler {
  std::atomic<u32> queued{0};
};

class pal_event_test : public pal_test {
 protected:
  // A thread the test starts may run until TearDown stops it: what it writes to lives in the
  // fixture, not in the test body's frame.
  ring_filler filler_;

  // Eight SATA drives discovered on an 8-port root.
  void discover_drives(u8 n = 6) {
    board(8, 8);
    boot();
    sata_drives_on_scan(n);
    ASSERT_EQ(scan(), 0u);
    for (u8 i = 0; i < n; ++i) drive_params[i].drive_present = 1;
  }
};

TEST_F(pal_event_test, a_removal_and_an_arrival_go_through_the_event_task) {
  discover_drives();
  PAL_Task_started = 1;  // as if the task ran: the removal is queued before it looks
  report_removed(0, 0x102);
  EXPECT_EQ(PALHotRemovedEventCount, 1u);
  EXPECT_EQ(PalIoVars.driver_disabled.load(), 1);  // queues held until the removal is handled
  start_event_task();
  ASSERT_TRUE(drain());
  ASSERT_TRUE(ztest::wait_for([] { return PALHotRemovedEventCount == 0; }, 100));
  EXPECT_EQ(dev(2).DevPresStatus, 0u);
  EXPECT_EQ(dev(2).DeviceType, PAL_DEV_SATA);  // the position is remembered
  EXPECT_EQ(drive_params[2].drive_present, 0);
  ASSERT_EQ(pl(0).removed_handles.size(), 1u);
  EXPECT_EQ(pl(0).removed_handles[0], 0x102u);
  EXPECT_EQ(PalIoVars.driver_disabled.load(), 0);
  EXPECT_EQ(PALMGR.DevCount, 5u);

  auto* back = keep(0, sata_drive(0, 2, 0x112));
  report_added(0, back);
  EXPECT_EQ(PAL_API_DevHandleToIndex(0x112, 0), 2);
  ASSERT_TRUE(drain());
  ASSERT_TRUE(ztest::wait_for([] { return drive_params[2].drive_present == 1; }, 2000));
  EXPECT_EQ(dev(2).Path[0].EvtPtr, nullptr);
  EXPECT_EQ(PALMGR.DevCount, 6u);
}

TEST_F(pal_event_test, a_removal_before_its_add_was_handled_leaves_nothing_queued) {
  discover_drives();
  auto* late = keep(0, sata_drive(0, 7, 0x107));
  report_added(0, late);
  const u32 queued = PALEvtQWrPtr.load();
  EXPECT_EQ(queued, 1u);
  EXPECT_EQ(PAL_API_DevHandleToIndex(0x107, 0), 7);
  report_removed(0, 0x107);
  EXPECT_EQ(PALEvtQWrPtr.load(), queued);  // no removal record
  EXPECT_TRUE(PALEvtBuff[0].Flags & PAL_EVTFLAG_SKIP);
  EXPECT_EQ(dev(7).DevPresStatus, 0u);
  EXPECT_EQ(PALHotRemovedEventCount, 0u);
  ASSERT_EQ(pl(0).removed_handles.size(), 1u);
  start_event_task();
  ASSERT_TRUE(drain());
  EXPECT_EQ(drive_params[7].drive_present, 0);
}

int fill_ring(void* arg) {
  auto* f = static_cast<ring_filler*>(arg);
  for (u32 i = 0; i < PAL_EVT_RING_SIZE; ++i) {
    report_event(0, PAL_EVT_PORT_SCAN, 0x5000 + i);
    f->queued = i + 1;
  }
  return 0;
}

TEST_F(pal_event_test, the_1024th_queued_event_stops_the_firmware_with_234) {
  discover_drives(0);
  ring_filler& f = filler_;
  run_thread(fill_ring, &f);
  ASSERT_TRUE(klog_wait_for("Waiting for CLI input", 2000, log_mark_));
  EXPECT_EQ(current_lockup_code.load(), LU_PAL_EVENT_RING_FULL);
  EXPECT_EQ(f.queued.load(), PAL_EVT_RING_SIZE - 1);  // the 1,024th never returned
  EXPECT_EQ(PALEvtQWrPtr.load(), PAL_EVT_RING_SIZE - 1);
  EXPECT_EQ(PALEvtQRdPtr.load(), 0u);
}

TEST_F(pal_event_test, a_second_path_is_queued_as_a_path_add_and_losing_one_as_a_log_record) {
  board(8, 8);
  boot();
  on_scan(0, expander(0, 0x5000000000000100, 12, 0x200, 0x0F));
  on_scan(0, expander(0, 0x5000000000000200, 12, 0x201, 0xF0));
  on_scan(0, sas_drive(0, 0x5000C50000000010, 0x200, 2, 0x300, 1));
  ASSERT_EQ(scan(), 0u);
  const pal_dev_index d = PAL_API_DevHandleToIndex(0x300, 0);
  drive_params[d].drive_present = 1;
  // The second expander's phy leads to the same drive position, as its partner's does.
  pal_exp(25)->phy_to_index[2] = d;
  auto* port_b = keep(0, sas_drive(0, 0x5000C50000000011, 0x201, 2, 0x301, 2));
  report_added(0, port_b);
  EXPECT_EQ(PAL_API_DevHandleToIndex(0x301, 0), d);
  ASSERT_EQ(PALEvtQWrPtr.load(), 1u);
  EXPECT_EQ(PALEvtBuff[0].Type, PAL_EVT_PATH_ADDED);

  report_removed(0, 0x300);
  ASSERT_EQ(PALEvtQWrPtr.load(), 2u);
  EXPECT_EQ(PALEvtBuff[1].Type, PAL_EVT_PATH_REMOVED_LOG);
  EXPECT_EQ(dev(d).PathsPresent, 1);
  EXPECT_EQ(PALHotRemovedEventCount, 0u);
  start_event_task();
  ASSERT_TRUE(drain());
  EXPECT_TRUE(ztest::wait_for([] { return host_events_logged.load() == 1; }, 100));
  EXPECT_EQ(drive_params[d].drive_present, 1);
}

TEST_F(pal_event_test, suppressed_hot_plug_consumes_records_and_notes_the_drop) {
  discover_drives();
  disable_hot_plug_events = HOTPLUG_SUSPENDED;
  auto* late = keep(0, sata_drive(0, 7, 0x107));
  report_added(0, late);
  start_event_task();
  ASSERT_TRUE(drain());
  EXPECT_EQ(disable_hot_plug_events.load(), HOTPLUG_SUSPENDED | HOTPLUG_EVENTS_DROPPED);
  EXPECT_EQ(drive_params[7].drive_present, 0);  // admitted to the table, not handled
  // The dropped add is no longer pending: a later removal is queued, not taken for it.
  EXPECT_EQ(dev(7).Path[0].EvtPtr, nullptr);
  disable_hot_plug_events = 0;
  const u32 before = PALEvtQWrPtr.load();
  report_removed(0, 0x107);
  EXPECT_EQ(PALEvtQWrPtr.load(), before + 1);
  ASSERT_TRUE(drain());
  EXPECT_EQ(dev(7).DevPresStatus, 0u);
}

TEST_F(pal_event_test, a_counted_removal_dropped_while_suppressed_still_releases_the_queues) {
  discover_drives();
  PAL_Task_started = 1;
  // The removal is counted when queued; suppression starts before the task handles it.
  report_removed(0, 0x103);
  EXPECT_EQ(PalIoVars.driver_disabled.load(), 1);
  disable_hot_plug_events = HOTPLUG_SUSPENDED;
  start_event_task();
  ASSERT_TRUE(drain());
  ASSERT_TRUE(ztest::wait_for([] { return PalIoVars.driver_disabled.load() == 0; }, 100));
  EXPECT_EQ(PALHotRemovedEventCount, 0u);
}

TEST_F(pal_event_test, a_device_waiting_for_its_persistent_position_waits_a_bounded_time) {
  discover_drives();
  // The old drive at position 2 still owes a request when its successor arrives.
  pal_drive_io[2].outstanding = 1;
  auto* successor = keep(0, sata_drive(0, 2, 0x122));
  report_added(0, successor);
  ASSERT_EQ(PAL_API_DevHandleToIndex(0x122, 0), 8);
  EXPECT_EQ(dev(8).PersistPosBusy, 1);
  EXPECT_EQ(dev(8).PersistentIndex, 2);
  EXPECT_TRUE(dev(2).Flags & DEVFLAG_TEMP_INDEX_WAITING);
  EXPECT_EQ(dev(2).TempIndex, 8);
  const u64 start = jiffies_get();
  start_event_task();
  ASSERT_TRUE(drain());
  EXPECT_GE(jiffies_get() - start, u64{PAL_MOVE_WAIT_TICKS_MAX});
  EXPECT_TRUE(log_has("^Waiting for 1 outstanding req on D002 to be aborted$"));
  EXPECT_TRUE(log_has("^D002 still has 1 outstanding req after 300 ticks, moving anyway$"));
  EXPECT_TRUE(log_has("^Hot-added device moved from pos D008 to persistent pos D002$"));
  EXPECT_EQ(PAL_API_DevHandleToIndex(0x122, 0), 2);
  EXPECT_TRUE(dev(2).Flags & DEVFLAG_AT_PERSISTENT_POS);
  EXPECT_EQ(dev(8).DevPresStatus, 0u);
  pal_drive_io[2].outstanding = 0;
}

TEST_F(pal_event_test, a_records_of_an_unknown_device_is_skipped_and_unknown_types_are_reported) {
  discover_drives();
  start_event_task();
  report_event(0, PAL_EVT_RESET_FAILED, 0x999);  // needs a path: skipped silently
  report_event(0, 30, 0x101);
  ASSERT_TRUE(drain());
  EXPECT_TRUE(klog_wait_for("^Unhandled PAL Event 0x1E$", 2000, log_mark_));
  EXPECT_FALSE(log_has("Fail device"));
}

}  // namespace
