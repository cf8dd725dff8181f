// Drive LEDs on a booted machine with the driver module: a refresh requested from outside the
// firmware's tasks is left to the background task, which lights each bay from its drive's state.

#include <atomic>
#include <string>

#include "firmware/drive/diag_drive_ops.h"
#include "firmware/drive/drive_leds.h"
#include "firmware/pal/drive_params.h"
#include "firmware/drive/encl_bay_services.h"
#include "kernel/time.h"
#include "ztest.h"

namespace {

class leds_machine : public ztest::machine_test {
 protected:
  emu::machine_desc desc() {
    emu::machine_desc d;
    d.module_path = ztest::module_path("zorva.so");
    d.var_dir = dir_.path();
    std::string err;
    EXPECT_TRUE(emu::parse_machine_line("drive = 0:0 size=64M memory", &d, &err)) << err;
    EXPECT_TRUE(emu::parse_machine_line("drive = 0:2 size=64M memory", &d, &err)) << err;
    return d;
  }

  ztest::temp_dir dir_;
};

TEST_F(leds_machine, the_background_task_lights_the_bays_of_the_drives_it_finds) {
  boot(desc());
  ASSERT_TRUE(klog_wait_for("^Start Up Complete$", 0, log_mark_));
  drive_parms* drives = *ztest::module_symbol<drive_parms* const>("drive_params");
  auto* bays = ztest::module_symbol<encl_bay_record>("encl_bay_records");
  auto* diag = ztest::module_symbol<diag_drive_ops>("diag_drive");
  auto* pending = ztest::module_symbol<std::atomic<u8>>("led_update_needed");
  auto background = ztest::module_symbol<void()>("_Z31update_drive_leds_in_backgroundv");
  ASSERT_TRUE(drives && bays && diag && pending && background);
  ASSERT_TRUE(diag->mp_set_counter);
  auto initialize = ztest::module_symbol<void(u32)>("_Z20drive_led_initializej");
  ASSERT_TRUE(initialize);
  // What the drive scan records for the two drives in their bays (set here where start-up leaves
  // the scan out).
  for (u32 j : {0u, 2u}) {
    if (drives[j].drive_present) continue;
    drives[j].drive_present = 1;
    drives[j].drive_installed = 1;
    initialize(j);
  }

  // The drive in bay 2 has counted a SMART error in its monitor data (the count a restart reads
  // back from its block): a predictive failure; no configuration holds it.
  constexpr u32 SMART_ERRORS = 31;
  diag->mp_set_counter(2, SMART_ERRORS, 1);
  auto* commits = ztest::module_symbol<u32>("encl_bay_commits");
  auto* busy = ztest::module_symbol<u8>("update_leds_busy");
  auto lock = ztest::module_symbol<void()>("_Z21OS_int_global_disablev");
  auto unlock = ztest::module_symbol<void()>("_Z20OS_int_global_enablev");
  ASSERT_TRUE(commits && busy && lock && unlock);
  lock();
  const u32 commits0 = *commits;
  const u32 sets0 = bays[0].ses_sets;
  const u32 sets2 = bays[2].ses_sets;
  unlock();
  background();
  // The pass ends under the firmware's lock: reading under it sees all the pass wrote.
  ASSERT_TRUE(ztest::wait_for(
      [&] {
        lock();
        const bool done = *commits != commits0 && *busy == 0;
        unlock();
        return done;
      },
      2 * HZ));
  EXPECT_EQ(pending->load(), 0);
  EXPECT_EQ(bays[0].ses_sets, sets0 + 1);
  EXPECT_EQ(bays[2].ses_sets, sets2 + 1);
  EXPECT_EQ(bays[0].fault_kind, SES_FAULT_NONE);
  EXPECT_EQ(bays[2].fault_kind, SES_FAULT_PREDICTIVE);
  EXPECT_EQ(bays[0].activity_kind, SES_ACTIVITY_NONE);  // not a member of any unit
  EXPECT_EQ(drives[2].led.DriveControlLed & LED_CTL_PREDICTIVE, LED_CTL_PREDICTIVE);
  EXPECT_EQ(drives[2].led.DriveFault_LocateLedState, LED_FAULT_PREDICTIVE);
  EXPECT_EQ(drives[0].led.DriveControlLed, LED_CTL_ACTIVITY_NONE);
  EXPECT_EQ(drives[0].led.DriveActivity_OnlineLedState, LED_ONLINE_NOT_CONFIGURED);
  EXPECT_EQ(bays[1].ses_sets, 0u);  // an empty position is left alone
}

}  // namespace
