// Drives pulled from and pushed back into the ports of a booted machine: the AHCI layer reports
// the change, the PAL admits or drops the device and the PAL event task takes the drive out of use
// or brings it back.
#include <cstdlib>
#include <memory>
#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "emu/machine/machine.h"
#include "emu/machine/machine_ahci.h"
#include "emu/sata/sata_drive.h"
#include "firmware/pal/drive_params.h"
#include "firmware/drive/hot_plug.h"
#include "firmware/pal/host_services.h"
#include "firmware/nvram/local_nvram_layout.h"
#include "firmware/drive/ctrlr_mode.h"
#include "firmware/io/io_path.h"
#include "firmware/pal/pal.h"
#include "firmware/ris/record/ris.h"
#include "firmware/ris/ris_save.h"
#include "firmware/pal/ris_services.h"
#include "firmware/drive/hot_plug_neighbours.h"
#include "firmware/drive/device_info.h"
#include "firmware/drive/drive_leds.h"
#include "firmware/drive/encl_bay_services.h"
#include "firmware/runtime/rtos.h"
#include "firmware/bringup/startup.h"
#include "glue/zorva.h"
#include "kernel/log.h"
#include "kernel/time.h"
#include "driver_machine.h"
#include "ztest.h"

namespace {

// The background task's save bumps the counter under the global lock.
u32 locked_save_counter() {
  mrv_guard lock;
  return ris_config_save_counter();
}

struct event {
  u16 cls, sub, detail;
  u32 args[5];
};

class hot_plug_machine : public ztest::driver_machine_test {
 protected:
  void start(const std::vector<std::string>& lines) {
    boot_and_load(lines, "HOTPLUG_TEST_ECHO");
    if (HasFatalFailure()) return;
    (void)ztest::wait_for([] { return startup_complete.load() != 0; }, 60 * HZ);
    ASSERT_TRUE(startup_complete.load());
    // The driver's device scan may still be running commands in PARSE, which reads the settings
    // the tests change: wait for its end (bounded: without a scan the test just goes on).
    (void)klog_wait_for("zorva[0-9]+: (No )?device changes detected", 300);
    events_mark_ = host_events_logged.load();
  }

  void TearDown() override { driver_machine_test::TearDown(); }

  bool wait(const std::function<bool()>& done, u32 ms_max = 60000) {
    return ztest::wait_for(done, msecs_to_jiffies(ms_max));
  }

  // The events logged since the mark, of one class and subclass.
  std::vector<event> events(u16 cls, u16 sub) {
    std::vector<event> out;
    for (u32 n = events_mark_; n < host_events_logged.load(); ++n) {
      host_event_entry e{};
      if (!host_recent_event(n, &e) || e.event_class != cls || e.subclass != sub) continue;
      out.push_back({e.event_class,
                     e.subclass,
                     e.detail,
                     {e.args[0], e.args[1], e.args[2], e.args[3], e.args[4]}});
    }
    return out;
  }

  // A loaded configuration: unit 0 has `drive` as its one member and needs `blocks` of it; unit 1
  // has it as its spare; the drive is failed in every unit it belongs to.
  // The units need `blocks` of every drive they use; `rule` is their drive-type mix rule (1: any
  // drive).
  void install_configuration(u32 drive, u64 blocks, u8 rule = 1) {
    auto r = std::make_unique<ris_record>();
    std::memset(r->bytes, 0, sizeof r->bytes);
    for (u32 unit : {0u, 1u}) {
      u8* ld = r->bytes + RIS_LOGICAL + unit * RIS_LOGICAL_SIZE + LOGICAL_CFG;
      std::memset(ld + LD_SPARE_MAP, 0xFF, 256);
      // Failed in both units before it left: that is what makes it failed everywhere.
      ld[LD_DRIVE_STATE + drive] = 1;
      ld[LD_DRIVE_TYPE_MIX_ALLOWANCE] = rule;
      zbytes::put_le64(ld + LD_BLOCKS_PER_DRIVE, blocks);
      if (unit == 0) {
        ld[LD_PHYSICAL_DRIVE_COUNT] = 1;
        // A mirror: a returned member waits for its rebuild (a RAID 0 member is taken back as
        // it is).
        ld[LD_FAULT_TOLERANCE_MODE] = 2;
        ld[LD_DRIVE_MAP] = static_cast<u8>(drive);
        zbytes::put_le64(ld + LD_BLOCKS_ON_VOLUME, blocks);
      } else {
        zbytes::put_le16(ld + LD_SPARE_ASSIGNMENT_MAP + 2 * (drive / 16),
                         static_cast<u16>(1u << (drive % 16)));
      }
    }
    r->bytes[24624 + drive] = 1;  // failed in every unit
    ASSERT_TRUE(ris_install(r.get()));
  }
  static u8 unit_drive_state(u32 unit, u32 drive) {
    return get_logical_data(unit)[LD_DRIVE_STATE + drive];
  }

  u32 events_mark_ = 0;
};

TEST_F(hot_plug_machine, a_pulled_drive_is_failed_and_returns_to_its_index_after_the_settle_time) {
  start({"board = ahci-6", "drive = 0:0 size=1G memory", "drive = 0:2 size=1G memory"});
  ASSERT_TRUE(wait([] {
    mrv_guard lock;
    return drive_params[2].drive_present == 1;
  }));
  const u16 plugs = drive_params[2].hot_plugs;

  u64 mark = klog_last_seq();
  const u32 bay_sets = encl_bay_records[2].ses_sets + encl_bay_records[2].i2c_sets;
  ASSERT_TRUE(emu::machine_ahci_pull(*machine_, 0, 2));
  ASSERT_TRUE(klog_wait_for("^Device hot removed in port A2$", 3000, mark));
  ASSERT_TRUE(klog_wait_for("^Fail device: D002 PR=0x.* - reason code 0x14 ", 3000, mark));
  ASSERT_TRUE(wait([&] { return !events(1, 0).empty(); }));
  // The event is logged before the drive is failed and marked absent; the removal forgets the
  // drive's names after failing it (the failing clears the presence too), so both are waited for.
  ASSERT_TRUE(wait([] {
    mrv_guard lock;
    return drive_params[2].drive_present == 0 && drive_params[2].drive_key_name[0] == '\0';
  }));
  const std::vector<event> removed = events(1, 0);
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].detail, 0);
  EXPECT_EQ(removed[0].args[0], 2u);
  EXPECT_EQ(removed[0].args[1], 0u);  // not configured
  EXPECT_EQ(removed[0].args[2], 0u);  // not a spare
  EXPECT_EQ(drive_params[2].init_failure_reason, FAIL_REASON_REMOVED);
  EXPECT_EQ(drive_params[2].drive_present, 0);
  EXPECT_EQ(drive_params[2].drive_key_name[0], '\0');
  EXPECT_EQ(drive_params[0].drive_present, 1);  // the other drive is untouched
  // The removal recomputed the bay's LEDs: an emptied bay of a drive outside the configuration
  // shows neither a fault nor activity.
  ASSERT_TRUE(
      wait([&] { return encl_bay_records[2].ses_sets + encl_bay_records[2].i2c_sets > bay_sets; }));
  EXPECT_EQ(drive_params[2].led.DriveControlLed & (LED_CTL_FAULT | LED_CTL_ACTIVITY_MASK),
            LED_CTL_ACTIVITY_NONE);
  EXPECT_EQ(encl_bay_records[2].fault_kind, SES_FAULT_NONE);

  // Back in: nothing is sent to the drive for 10 s after the PAL admitted it.
  events_mark_ = host_events_logged.load();
  emu::sata_drive* drive = emu::machine_sata_drive(*machine_, 0, 2);
  ASSERT_NE(drive, nullptr);
  ASSERT_TRUE(emu::machine_ahci_insert(*machine_, 0, 2));
  // The table changes under the global lock: read it the same way.
  ASSERT_TRUE(wait(
      [] {
        mrv_guard lock;
        return pal_present(pal_entry(2));
      },
      5000));
  const u32 admitted = [] {
    mrv_guard lock;
    return pal_entry(2)->Time;
  }();
  const u64 commands_at_admission = emu::sata_drive_get_counters(drive).commands;
  // Each look reads the drive's count and the drive's record before the clock: a look whose clock
  // is still inside the settle time saw both as they were inside it, however late this thread ran.
  // The admission time is the firmware's own clock (from its start), so the looks read that one:
  // the kernel's runs on from earlier machines of the process.
  u32 looks = 0;
  for (;; msleep(10)) {
    const u64 commands = emu::sata_drive_get_counters(drive).commands;
    const u16 hot_plugs = [] {
      mrv_guard lock;
      return drive_params[2].hot_plugs;
    }();
    if (OS_time_get() >= admitted + HOT_PLUG_SETTLE_TICKS) break;
    ++looks;
    ASSERT_EQ(commands, commands_at_admission) << "a command reached the drive while it settled";
    ASSERT_EQ(hot_plugs, plugs);
  }
  EXPECT_GT(looks, 0u);
  ASSERT_TRUE(wait([&] { return drive_params[2].hot_plugs == plugs + 1; }));
  EXPECT_GT(emu::sata_drive_get_counters(drive).commands, commands_at_admission);
  EXPECT_GE(OS_time_get(), admitted + HOT_PLUG_SETTLE_TICKS);
  EXPECT_EQ(drive_params[2].drive_present, 1);
  EXPECT_EQ(drive_params[2].hot_added, 1);
  EXPECT_EQ(hot_plug_spinup_drive, 32u);
  EXPECT_TRUE(possibly_kc_drive[0] & (1u << 2));
  const std::vector<event> inserted = events(1, 0);
  ASSERT_EQ(inserted.size(), 1u);
  EXPECT_EQ(inserted[0].detail, 1);
  EXPECT_EQ(inserted[0].args[0], 2u);
}

TEST_F(hot_plug_machine, in_pass_through_mode_an_inserted_drive_is_only_logged) {
  start({"board = ahci-6", "drive = 0:2 size=1G memory"});
  ASSERT_TRUE(wait([] {
    mrv_guard lock;
    return drive_params[2].drive_present == 1;
  }));
  lnv_set_initiator_pass_through(true);
  CtrlrModeVars.all_connectors_hba = 1;
  CtrlrModeVars.all_connectors_raid = 0;
  ASSERT_TRUE(drive_pass_through_mode());
  const u16 plugs = drive_params[2].hot_plugs;
  ASSERT_TRUE(emu::machine_ahci_pull(*machine_, 0, 2));
  ASSERT_TRUE(wait([] {
    mrv_guard lock;
    return drive_params[2].drive_present == 0;
  }));
  events_mark_ = host_events_logged.load();
  ASSERT_TRUE(emu::machine_ahci_insert(*machine_, 0, 2));
  ASSERT_TRUE(wait([&] { return !events(1, 0).empty(); }));
  const std::vector<event> inserted = events(1, 0);
  ASSERT_EQ(inserted.size(), 1u);
  EXPECT_EQ(inserted[0].detail, 1);
  EXPECT_EQ(inserted[0].args[0], 2u);
  msleep(2000);  // nothing more follows
  EXPECT_EQ(events(1, 0).size(), 1u);
  EXPECT_EQ(drive_params[2].hot_plugs, plugs);  // no restart, no bay statistics
  EXPECT_EQ(drive_params[2].hot_added, 0);
}

TEST_F(hot_plug_machine,
       a_re_inserted_member_that_is_too_small_is_failed_and_neither_rebuilds_nor_spares) {
  start({"board = ahci-6", "drive = 0:2 size=1G memory"});
  ASSERT_TRUE(wait([] {
    mrv_guard lock;
    return drive_params[2].drive_present == 1;
  }));
  install_configuration(2, u64{1} << 30);  // the unit needs far more than 1 GiB
  ASSERT_TRUE(configured(2));
  ASSERT_TRUE(emu::machine_ahci_pull(*machine_, 0, 2));
  ASSERT_TRUE(wait([&] { return !events(1, 0).empty(); }));
  EXPECT_EQ(events(1, 0)[0].args[1], 1u);  // configured
  EXPECT_EQ(events(1, 0)[0].args[2], 1u);  // a spare of unit 1
  const u32 saves = locked_save_counter();
  const u64 mark = klog_last_seq();
  ASSERT_TRUE(emu::machine_ahci_insert(*machine_, 0, 2));
  ASSERT_TRUE(klog_wait_for("^Fail device: D002 PR=0x.* - reason code 0x12 ", 30000, mark));
  ASSERT_TRUE(wait([] {
    mrv_guard lock;
    return drive_params[2].hot_added == 1;
  }));
  EXPECT_EQ(drive_params[2].init_failure_reason, FAIL_REASON_TOO_SMALL);
  // Failed in every unit it serves, and not set to rebuild.
  EXPECT_EQ(unit_drive_state(0, 2), 1);
  EXPECT_EQ(unit_drive_state(1, 2), 1);
  EXPECT_EQ(ris_global_drive_state(2), member_state::failed);
  EXPECT_EQ(rebuild_needed, 0);
  EXPECT_GE(locked_save_counter(), saves);
}

// Called as the configuration code calls it (outside the PAL event task).
TEST_F(hot_plug_machine,
       re_admission_stops_at_a_wrong_type_or_too_small_drive_and_rebuilds_a_good_one) {
  start({"board = ahci-6", "drive = 0:2 size=1G memory"});
  ASSERT_TRUE(wait([] {
    mrv_guard lock;
    return drive_params[2].drive_present == 1;
  }));
  struct row {
    const char* name;
    u64 unit_blocks;
    u8 rule;
    u8 failure;  // 0: admitted
  };
  // The drive is a rotating SATA drive; rule 2 asks for rotating SAS drives.
  for (const row& r :
       {row{"too small", u64{1} << 30, 1, FAIL_REASON_TOO_SMALL},
        row{"wrong type", 1000000, 2, FAIL_REASON_WRONG_TYPE}, row{"good", 1000000, 1, 0}}) {
    SCOPED_TRACE(r.name);
    install_configuration(2, r.unit_blocks, r.rule);
    rebuild_needed = 0;
    drive_params[2].init_failure_reason = 0;
    drive_params[2].drive_present = 1;
    save_ris_needed = 0;
    insert_configured_drive_into_ris(2, nullptr, nullptr);
    const bool admitted = r.failure == 0;
    EXPECT_EQ(drive_params[2].init_failure_reason, r.failure);
    // A refused drive is failed in every unit it serves; an admitted one is rebuilt.
    EXPECT_EQ(unit_drive_state(0, 2), admitted ? 2 : 1);  // rebuild : failed
    EXPECT_EQ(unit_drive_state(1, 2), admitted ? 2 : 1);
    EXPECT_EQ(rebuild_needed, admitted ? 1 : 0);
    // Either change is saved. Asked from outside the firmware's tasks, the save is left to the
    // background task: taken back here, so that it does not run on the record the next row
    // replaces, unless that task's pass took it first (the call waits on the drive, and time
    // moves meanwhile); then its save must end with the record numbered before the next row.
    const bool queued = save_ris_needed.exchange(0) == 1;
    if (!queued) {
      EXPECT_TRUE(ztest::wait_for(
          [] {
            mrv_guard lock;
            return save_ris_busy == 0 && ris_config_save_counter() > 0;
          },
          30 * HZ))
          << "the change was neither left to the background task nor saved";
    }
  }
  ris_uninstall();
}

// A stop while an inserted drive waits out its settle time: the hot-plug task's commands can never
// be answered once the I/O engine stopped, so the stop must not wait for them.
TEST_F(hot_plug_machine, the_driver_unloads_while_an_inserted_drive_settles) {
  start({"board = ahci-6", "drive = 0:0 size=1G memory", "drive = 0:2 size=1G memory"});
  ASSERT_TRUE(wait([] {
    mrv_guard lock;
    return drive_params[2].drive_present == 1;
  }));
  ASSERT_TRUE(emu::machine_ahci_pull(*machine_, 0, 2));
  ASSERT_TRUE(wait([] {
    mrv_guard lock;
    return drive_params[2].drive_present == 0;
  }));
  ASSERT_TRUE(emu::machine_ahci_insert(*machine_, 0, 2));
  ASSERT_TRUE(wait(
      [] {
        mrv_guard lock;
        return pal_present(pal_entry(2));
      },
      5000));

  const u64 before = jiffies_get();
  cleanup_module();
  loaded_ = false;
  EXPECT_LT(jiffies_get() - before, 30u * HZ) << "the unload waited for the settling drive";
  EXPECT_FALSE(klog_contains("BUG:", log_mark_));
}

}  // namespace
