// Drive LEDs: the state each bay shows for failed, predictive-failure, rebuilding, online, spare
// and located drives, what reaches the enclosure layer, deferral from threads that must not wait,
// the background task's hand-off and the host's overrides in pass-through.
#include <cstring>
#include <functional>
#include <string>

#include "drive_bench.h"
#include "firmware/drive/bkgnd_drive_ops.h"
#include "firmware/bkgnd/bkgnd_tasks.h"
#include "firmware/bkgnd/erase.h"
#include "firmware/bkgnd/rebuild.h"
#include "firmware/drive/diag_drive_ops.h"
#include "firmware/drive/drive_leds.h"
#include "firmware/drive/encl_bay_services.h"
#include "firmware/drive/ctrlr_mode.h"
#include "firmware/io/io_path.h"
#include "firmware/io/raid/raid_api.h"
#include "firmware/nvram/local_nvram_layout.h"
#include "firmware/ris/record/ris.h"
#include "firmware/pal/ris_services.h"
#include "kernel/mem.h"

namespace drivetest {
namespace {

// The predictive-failure trip of each drive as this bench sets it (a trip word and a mask bit):
// the LEDs ask for it through diag_drive, whose row the bench points here.
struct bench_trip {
  u32 trip;
  u8 masked;
  u8 reserved[3];
};
constexpr u32 BENCH_TRIP_DRIVES = 32;
bench_trip bench_trips[BENCH_TRIP_DRIVES];
bool bench_tripped(u32 d) {
  return d < BENCH_TRIP_DRIVES && bench_trips[d].trip != 0 && bench_trips[d].masked == 0;
}

// Fault-tolerance codes used by the fixtures: 0 has no redundancy.
constexpr u8 FT_NONE = 0;
constexpr u8 FT_MIRROR = 2;

class drive_leds : public drive_test {
 protected:
  void SetUp() override {
    drive_test::SetUp();
    boot_with_sata(4);
    ASSERT_EQ(scan(), 0u);
    encl_init();
    ASSERT_NE(blink_data, nullptr);
    // What the drive scan leaves for four disks in occupied bays.
    for (u32 j = 0; j < 4; ++j) {
      drive_params[j].drive_present = 1;
      drive_params[j].drive_installed = 1;
      drive_led_initialize(j);
    }
    std::memset(encl_bay_records, 0, sizeof encl_bay_records);
    // The I2C bays of this bench have no cage behind them: their LED requests are counted.
    saved_i2c_led_set_ = encl_drive.i2c_led_set;
    encl_drive.i2c_led_set = [](u32 drive) {
      if (drive < ENCL_BAY_DRIVES) ++encl_bay_records[drive].i2c_sets;
    };
    std::memset(bench_trips, 0, sizeof bench_trips);
    saved_tripped_ = diag_drive.mp_predictive_failure_tripped;
    diag_drive.mp_predictive_failure_tripped = bench_tripped;
    encl_bay_commits = 0;
    led_update_needed = 0;
    update_leds_busy = 0;
    update_leds_again = 0;
    bkgnd_drive_state = {0};
    rebuild_reset();
    IoPathVars.rebuild_running = 0;
    image_ = static_cast<ris_record*>(vzalloc(sizeof(ris_record)));
    ASSERT_NE(image_, nullptr);
    for (u32 u = 0; u < RIS_UNITS; ++u) ld(u)[LD_VOLUME_STATE] = VOLUME_STATE_UNUSED;
  }
  void TearDown() override {
    encl_drive.i2c_led_set = saved_i2c_led_set_;
    diag_drive.mp_predictive_failure_tripped = saved_tripped_;
    ris_uninstall();
    vfree(image_);
    drive_test::TearDown();
  }

  void (*saved_i2c_led_set_)(u32) = nullptr;
  bool (*saved_tripped_)(u32) = nullptr;
  u8* ld(u32 unit) { return image_->bytes + RIS_LOGICAL + unit * RIS_LOGICAL_SIZE + LOGICAL_CFG; }
  // Unit `unit` with the given members, fault tolerance and volume state; each member is its own
  // active spare (none standing in).
  void unit(u32 u, std::initializer_list<u8> members, u8 ft, u8 state = VOLUME_STATE_OK) {
    u8* l = ld(u);
    l[LD_VOLUME_STATE] = state;
    l[LD_FAULT_TOLERANCE_MODE] = ft;
    l[LD_PHYSICAL_DRIVE_COUNT] = static_cast<u8>(members.size());
    u32 m = 0;
    for (u8 d : members) l[LD_DRIVE_MAP + m++] = d;
    for (u32 d = 0; d < 32; ++d) l[LD_SPARE_MAP + d] = static_cast<u8>(d);
  }
  void spare(u32 u, u8 drive) {
    u8* w = ld(u) + LD_SPARE_ASSIGNMENT_MAP + 2 * (drive / 16);
    w[(drive % 16) / 8] |= static_cast<u8>(1u << (drive % 8));
  }
  void global_state(u8 drive, member_state state) {
    image_->bytes[RIS_GLOBAL_DRIVE_STATE + drive] = static_cast<u8>(state);
  }
  void install() { ASSERT_TRUE(ris_install(image_)); }

  void as_task(u32 index, std::function<void()> body) { in_task_as(index, std::move(body), 2000); }
  void refresh(u32 index = DRIVE_LEDS_ALL) {
    as_task(TASK_PARSE, [index] { update_drive_leds(index); });
  }

  const drive_led& led(u32 j) { return drive_params[j].led; }

  ris_record* image_ = nullptr;
};

TEST_F(drive_leds, records_start_in_the_initial_state) {
  for (u32 j = 0; j < 4; ++j) {
    EXPECT_EQ(led(j).DriveControlLed, LED_CTL_ACTIVITY_NONE) << j;
    EXPECT_EQ(led(j).DriveActivity_OnlineLedState, LED_ONLINE_NOT_CONFIGURED) << j;
    EXPECT_EQ(led(j).DriveFault_LocateLedState, LED_FAULT_INITIAL) << j;
    for (u8 o : led(j).overrides) EXPECT_EQ(o, 0) << j;
  }
}

TEST_F(drive_leds,
       a_failed_member_shows_its_fault_unless_hot_plug_is_bringing_it_up_or_the_bay_is_empty) {
  unit(0, {0, 1}, FT_MIRROR, 3);
  global_state(1, member_state::failed);
  install();
  struct row {
    const char* name;
    bool present;
    u8 installed;
    u32 spinup;
    bool fault;
  } rows[] = {
      {"failed member in its bay", true, 1, HOT_PLUG_SPINUP_NONE, true},
      {"failed member while hot plug spins it up", true, 1, 1, false},
      {"failed member, bay empty", true, 0, HOT_PLUG_SPINUP_NONE, false},
      {"pulled from an occupied bay", false, 1, HOT_PLUG_SPINUP_NONE, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    drive_led_initialize(1);
    drive_params[1].drive_present = r.present ? 1 : 0;
    drive_params[1].drive_installed = r.installed;
    hot_plug_spinup_drive = r.spinup;
    encl_bay_records[1] = {};
    refresh(1);
    EXPECT_EQ(encl_bay_records[1].ses_sets, 1u);
    EXPECT_EQ((led(1).DriveControlLed & LED_CTL_FAULT) != 0, r.fault);
    EXPECT_EQ(encl_bay_records[1].fault_kind, r.fault ? SES_FAULT_FAILED : SES_FAULT_NONE);
    if (r.fault) {
      EXPECT_EQ(led(1).DriveFault_LocateLedState, LED_FAULT_FAILED);
      EXPECT_EQ(led(1).DriveActivity_OnlineLedState, LED_ONLINE_FAILED);
      EXPECT_EQ(drive_led_get_fault(1), 1);
      EXPECT_EQ(drive_led_get_ok(1), 0);
    } else {
      EXPECT_EQ(led(1).DriveActivity_OnlineLedState, LED_ONLINE_MEMBER);
    }
    // A failed drive is not shown as active; the surviving member still is.
    EXPECT_EQ(encl_bay_records[1].activity_kind, SES_ACTIVITY_NONE);
  }
  hot_plug_spinup_drive = HOT_PLUG_SPINUP_NONE;
}

TEST_F(drive_leds, a_drive_failed_by_hot_removal_shows_the_fault_kind_to_its_bay) {
  unit(0, {0, 1, 2}, FT_MIRROR);
  install();
  refresh();
  EXPECT_EQ(encl_bay_records[2].activity_kind, SES_ACTIVITY_ONLINE);
  // What the removal leaves behind: the reason, no drive, and the configuration's failed state.
  fail_drive(2, nullptr, FAIL_REASON_REMOVED);
  drive_params[2].drive_present = 0;
  global_state(2, member_state::failed);
  install();
  refresh(2);
  EXPECT_EQ(drive_params[2].init_failure_reason, FAIL_REASON_REMOVED);
  EXPECT_EQ(encl_bay_records[2].fault_kind, SES_FAULT_FAILED);
  EXPECT_EQ(encl_bay_records[2].activity_kind, SES_ACTIVITY_NONE);
  EXPECT_EQ(led(2).DriveControlLed & (LED_CTL_FAULT | LED_CTL_ACTIVITY_MASK),
            LED_CTL_FAULT | LED_CTL_ACTIVITY_NONE);
  EXPECT_EQ(led(2).DriveFault_LocateLedState, LED_FAULT_FAILED);
  EXPECT_EQ(led(2).DriveActivity_OnlineLedState, LED_ONLINE_FAILED);
  EXPECT_EQ(encl_bay_records[2].i2c_sets, 2u);  // the I2C bay follows the record
}

TEST_F(drive_leds, predictive_failure_is_shown_only_where_losing_the_drive_costs_no_redundancy) {
  struct row {
    const char* name;
    u8 ft;
    u8 state;
    bool carrier;
    bool masked;
    bool abnormal;
    bool expanding;
    bool shown;
  } rows[] = {
      {"RAID 0 member", FT_NONE, VOLUME_STATE_OK, false, false, false, false, false},
      {"mirror member, unit normal", FT_MIRROR, VOLUME_STATE_OK, false, false, false, false, true},
      {"mirror member, unit degraded", FT_MIRROR, 3, false, false, false, false, false},
      {"RAID 0 member in a branded carrier", FT_NONE, VOLUME_STATE_OK, true, false, false, false,
       true},
      {"mirror member, trip masked", FT_MIRROR, VOLUME_STATE_OK, false, true, false, false, false},
      {"mirror member, configuration abnormal", FT_MIRROR, VOLUME_STATE_OK, false, false, true,
       false, false},
      {"mirror member, expansion queued", FT_MIRROR, VOLUME_STATE_OK, false, false, false, true,
       false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    unit(0, {0, 1}, r.ft, r.state);
    image_->bytes[RIS_EXPAND_PENDING_COUNT] = r.expanding ? 1 : 0;
    image_->bytes[RIS_EXPAND_PENDING_LIST] = 0;
    install();
    drive_led_initialize(0);
    drive_params[0].authentic_qx_dovetail_carrier = r.carrier ? 1 : 0;
    bench_trips[0] = {0x5D, static_cast<u8>(r.masked ? 1 : 0), {}};
    RunFlags.abnormal_volume_state = r.abnormal ? 1 : 0;
    refresh(0);
    EXPECT_EQ((led(0).DriveControlLed & LED_CTL_PREDICTIVE) != 0, r.shown);
    EXPECT_EQ(led(0).DriveFault_LocateLedState == LED_FAULT_PREDICTIVE, r.shown);
    EXPECT_EQ(encl_bay_records[0].fault_kind, r.shown ? SES_FAULT_PREDICTIVE : SES_FAULT_NONE);
    EXPECT_EQ(drive_led_get_prdfail(0), r.shown ? 1 : 0);
  }
  RunFlags.abnormal_volume_state = 0;
}

// A drive in a branded carrier shows do-not-remove while some unit it serves, as member or
// assigned spare, would lose its data without it: RAID 0 always, a two-way mirror once the other
// copy (and its active spare) is gone; a drive that is not good in the unit counts for nothing.
// The layout before a queued expansion counts as well.
TEST_F(drive_leds, do_not_remove_marks_drives_a_unit_cannot_lose) {
  init_raid();
  constexpr u8 GOOD = 0, FAILED = 1;
  struct row {
    const char* name;
    u8 ft;
    std::initializer_list<u8> members;
    u8 state0, state1;  // drive_state of drives 0 and 1
    u8 spare_of_1;      // spare_map entry of drive 1 (1: none standing in)
    bool drive0_assigned_spare;
    bool carrier;
    u8 expected;
  } rows[] = {
      {"no unit holds the drive", FT_NONE, {1, 2}, GOOD, GOOD, 1, false, true, 0},
      {"RAID 0 member", FT_NONE, {0, 1}, GOOD, GOOD, 1, false, true, 1},
      {"RAID 0 member, not in a branded carrier", FT_NONE, {0, 1}, GOOD, GOOD, 1, false, false, 0},
      {"RAID 0 member that failed", FT_NONE, {0, 1}, FAILED, GOOD, 1, false, true, 0},
      {"mirror, both copies good", FT_MIRROR, {0, 1}, GOOD, GOOD, 1, false, true, 0},
      {"mirror, the other copy failed", FT_MIRROR, {0, 1}, GOOD, FAILED, 1, false, true, 1},
      {"mirror, the other copy failed, its spare good",
       FT_MIRROR,
       {0, 1},
       GOOD,
       FAILED,
       2,
       false,
       true,
       0},
      {"assigned spare of a RAID 0 unit", FT_NONE, {1, 2}, GOOD, GOOD, 1, true, true, 1},
      {"assigned spare of a mirror", FT_MIRROR, {1, 2}, GOOD, GOOD, 1, true, true, 0},
  };
  const auto no_units = [this] {
    for (u32 u = 0; u < RIS_UNITS; ++u) {
      std::memset(ld(u), 0, 2 * ris_ld::SIZE);  // cfg and old_cfg
      ld(u)[LD_VOLUME_STATE] = VOLUME_STATE_UNUSED;
    }
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    no_units();
    unit(0, r.members, r.ft);
    ld(0)[LD_PRIMARY_DRIVE_COUNT] = r.ft == FT_MIRROR ? 1 : static_cast<u8>(r.members.size());
    ld(0)[LD_DRIVE_STATE + 0] = r.state0;
    ld(0)[LD_DRIVE_STATE + 1] = r.state1;
    ld(0)[LD_SPARE_MAP + 1] = r.spare_of_1;
    if (r.drive0_assigned_spare) spare(0, 0);
    install();
    drive_led_initialize(0);
    drive_params[0].authentic_qx_dovetail_carrier = r.carrier ? 1 : 0;
    refresh(0);
    EXPECT_EQ(led(0).do_not_remove, r.expected);
    EXPECT_EQ(drive_led_get_do_not_remove(0), r.expected);
  }

  // Unit 0 is growing from a mirror of drives 0 and 1 (whose copy 1 failed) onto drives 1 and 2:
  // until the expansion runs, drive 0 still holds the only good copy of the old layout.
  no_units();
  unit(0, {1, 2}, FT_NONE);
  ld(0)[LD_PRIMARY_DRIVE_COUNT] = 2;
  u8* old = image_->bytes + RIS_LOGICAL + LOGICAL_OLD_CFG;
  std::memcpy(old, ld(0), ris_ld::SIZE);
  old[LD_FAULT_TOLERANCE_MODE] = FT_MIRROR;
  old[LD_DRIVE_MAP + 0] = 0;
  old[LD_DRIVE_MAP + 1] = 1;
  old[LD_PRIMARY_DRIVE_COUNT] = 1;
  old[LD_DRIVE_STATE + 1] = FAILED;
  for (const bool queued : {false, true}) {
    SCOPED_TRACE(queued ? "expansion queued" : "no expansion queued");
    image_->bytes[RIS_EXPAND_PENDING_COUNT] = queued ? 1 : 0;
    image_->bytes[RIS_EXPAND_PENDING_LIST] = 0;
    install();
    drive_led_initialize(0);
    drive_params[0].authentic_qx_dovetail_carrier = 1;
    refresh(0);
    EXPECT_EQ(led(0).do_not_remove, queued ? 1 : 0);
  }
  image_->bytes[RIS_EXPAND_PENDING_COUNT] = 0;

  // RAID 5 of one group of three and a three-way mirror over drives 0-2: drive 0 becomes needed
  // once the unit has lost as many of the other members as its level survives.
  constexpr u8 FT_RAID5 = 3, FT_THREE_WAY = 6;
  const struct {
    const char* name;
    u8 ft;
    u32 others_failed;  // drives 1, then 2
    u8 expected;
  } levels[] = {
      {"RAID 5, whole", FT_RAID5, 0, 0},
      {"RAID 5, another member failed", FT_RAID5, 1, 1},
      {"three-way mirror, one other copy failed", FT_THREE_WAY, 1, 0},
      {"three-way mirror, both other copies failed", FT_THREE_WAY, 2, 1},
  };
  for (const auto& r : levels) {
    SCOPED_TRACE(r.name);
    no_units();
    unit(0, {0, 1, 2}, r.ft);
    if (r.ft == FT_RAID5) {
      ld(0)[LD_PRIMARY_DRIVE_COUNT] = 2;
      ld(0)[LD_NUM_PARITY_GROUPS] = 1;
      ld(0)[LD_DRIVES_PER_PARITY_GROUP] = 3;
      ld(0)[LD_PARITY_DRIVE_COUNT] = 1;
    } else {
      ld(0)[LD_PRIMARY_DRIVE_COUNT] = 1;
      ld(0)[LD_RAID1] = 3;
    }
    for (u32 d = 1; d <= r.others_failed; ++d) ld(0)[LD_DRIVE_STATE + d] = FAILED;
    install();
    drive_led_initialize(0);
    drive_params[0].authentic_qx_dovetail_carrier = 1;
    refresh(0);
    EXPECT_EQ(led(0).do_not_remove, r.expected);
  }
}

TEST_F(drive_leds, activity_kinds_follow_membership_rebuild_and_erase) {
  unit(0, {0, 1}, FT_MIRROR, 3);
  spare(0, 2);
  global_state(1, member_state::rebuild);
  install();
  // D001 is the running rebuild's target.
  IoPathVars.rebuild_running = 1;
  rp.drive_rebuilding = 1;
  rp.big_blocks_left_to_rebuild = 1;
  // An unconfigured drive being erased: its erase word says running.
  erase_progress_physical[3].status = ERASE_STATE_RUNNING;
  refresh();
  // Online member.
  EXPECT_EQ(led(0).DriveControlLed & LED_CTL_ACTIVITY_MASK, LED_CTL_ACTIVITY_ONLINE);
  EXPECT_EQ(led(0).DriveActivity_OnlineLedState, LED_ONLINE_MEMBER);
  EXPECT_EQ(encl_bay_records[0].activity_kind, SES_ACTIVITY_ONLINE);
  EXPECT_EQ(drive_led_get_ok(0), 1);
  EXPECT_EQ(drive_led_get_rebuild(0), 0);
  // Rebuilding member.
  EXPECT_EQ(led(1).DriveControlLed & LED_CTL_ACTIVITY_MASK, LED_CTL_ACTIVITY_BUSY);
  EXPECT_EQ(encl_bay_records[1].activity_kind, SES_ACTIVITY_REBUILD);
  EXPECT_EQ(drive_led_get_rebuild(1), 1);
  // Spare: not active, shown as a spare.
  EXPECT_EQ(led(2).DriveControlLed & LED_CTL_ACTIVITY_MASK, LED_CTL_ACTIVITY_NONE);
  EXPECT_EQ(led(2).DriveActivity_OnlineLedState, LED_ONLINE_SPARE);
  EXPECT_EQ(encl_bay_records[2].activity_kind, SES_ACTIVITY_NONE);
  // Unconfigured drive being erased.
  EXPECT_EQ(led(3).DriveControlLed & LED_CTL_ACTIVITY_MASK, LED_CTL_ACTIVITY_BUSY);
  EXPECT_EQ(led(3).DriveActivity_OnlineLedState, LED_ONLINE_NOT_CONFIGURED);
  EXPECT_EQ(encl_bay_records[3].activity_kind, SES_ACTIVITY_REBUILD);
  EXPECT_EQ(encl_bay_commits, 1u);
  // The rebuild ends: back to online.
  erase_progress_physical[3] = {};
  bkgnd_drive_state = {0};
  rebuild_reset();
  IoPathVars.rebuild_running = 0;
  global_state(1, member_state::good);
  install();
  refresh(1);
  EXPECT_EQ(led(1).DriveControlLed & LED_CTL_ACTIVITY_MASK, LED_CTL_ACTIVITY_ONLINE);
  EXPECT_EQ(encl_bay_records[1].activity_kind, SES_ACTIVITY_ONLINE);
}

TEST_F(drive_leds, locate_lights_identify_and_keeps_a_predictive_failure_shown) {
  unit(0, {0, 1}, FT_MIRROR);
  install();
  bench_trips[0].trip = 1;
  blink_data->drive[0] = BLINK_LOCATE;
  blink_data->drive[1] = BLINK_LOCATE;
  refresh();
  EXPECT_EQ(led(0).DriveControlLed & 0x1F, LED_CTL_IDENTIFY | LED_CTL_PREDICTIVE);
  EXPECT_EQ(led(0).DriveFault_LocateLedState, LED_FAULT_PREDICTIVE | LED_FAULT_LOCATE);
  EXPECT_EQ(led(1).DriveControlLed & 0x1F, LED_CTL_IDENTIFY);
  EXPECT_EQ(drive_led_get_identify(1), 1);
  // The locate ends: identify goes, the predictive failure stays.
  std::memset(blink_data->drive, 0, sizeof blink_data->drive);
  refresh();
  EXPECT_EQ(led(0).DriveControlLed & 0x1F, LED_CTL_PREDICTIVE);
  EXPECT_EQ(led(0).DriveFault_LocateLedState, LED_FAULT_PREDICTIVE);
  EXPECT_EQ(led(1).DriveControlLed & 0x1F, 0);
  // An empty bay is never located.
  drive_params[1].drive_installed = 0;
  blink_data->drive[1] = BLINK_LOCATE;
  refresh(1);
  EXPECT_EQ(led(1).DriveControlLed & LED_CTL_IDENTIFY, 0);
}

TEST_F(drive_leds, locate_of_drives_behind_expanders_marks_their_slots_and_commits_once) {
  PALMGR.MaxDirectAttachDevices = 2;
  bench_trips[3].trip = 1;
  refresh();  // drive 3 now shows its predictive failure (no configuration)
  const u32 commits = encl_bay_commits;
  blink_data->drive[2] = BLINK_LOCATE;
  blink_data->drive[3] = BLINK_LOCATE;
  blink_data->drive[0] = BLINK_LOCATE;  // direct-attached: not this path's
  as_task(TASK_PARSE, [] { ses_drive_locate_led(); });
  EXPECT_EQ(led(2).DriveControlLed & 0x1F, LED_CTL_IDENTIFY);
  EXPECT_EQ(led(3).DriveControlLed & 0x1F, LED_CTL_IDENTIFY | LED_CTL_PREDICTIVE);
  EXPECT_EQ(led(0).DriveControlLed & LED_CTL_IDENTIFY, 0);
  EXPECT_EQ(encl_bay_records[2].blink_sets, 1u);
  EXPECT_EQ(encl_bay_records[3].blink_sets, 1u);
  EXPECT_EQ(encl_bay_records[0].blink_sets, 0u);
  EXPECT_EQ(encl_bay_commits, commits + 1);
}

TEST_F(drive_leds, callers_that_must_not_wait_only_mark_and_the_background_task_catches_up) {
  for (u32 id : {TASK_CMPLT, TASK_ERROR}) {
    SCOPED_TRACE(id);
    led_update_needed = 0;
    as_task(id, [] { update_drive_leds(1); });
    EXPECT_EQ(led(1).update_needed, 1);
    EXPECT_EQ(led_update_needed.load(), 1);
    EXPECT_EQ(encl_bay_records[1].ses_sets, 0u);
  }
  // A foreign thread (the test's own) defers as well.
  update_drive_leds(2);
  EXPECT_EQ(encl_bay_records[2].ses_sets, 0u);
  // The background task runs the pass at its next round.
  in_task_as(
      TASK_BKGND, [] { Bkgnd_Disk_Task(); }, 0, false);
  // The pass ends under the firmware's lock: reading under it sees all the pass wrote.
  ASSERT_TRUE(ztest::wait_for(
      [] {
        mrv_guard g;
        return encl_bay_commits == 1 && update_leds_busy == 0;
      },
      200));
  EXPECT_EQ(led_update_needed.load(), 0);
  for (u32 j = 0; j < 4; ++j) {
    EXPECT_EQ(encl_bay_records[j].ses_sets, 1u) << j;
    EXPECT_EQ(led(j).update_needed, 0) << j;
  }
}

TEST_F(drive_leds, background_request_marks_present_drives_only) {
  drive_params[3].drive_present = 0;
  update_drive_leds_in_background();
  EXPECT_EQ(led_update_needed.load(), 1);
  for (u32 j = 0; j < 3; ++j) EXPECT_EQ(led(j).update_needed, 1) << j;
  EXPECT_EQ(led(3).update_needed, 0);
  EXPECT_EQ(encl_bay_records[0].ses_sets, 0u);
}

TEST_F(drive_leds, a_request_during_a_running_pass_is_merged_into_it) {
  update_leds_busy = 1;
  refresh(0);
  EXPECT_EQ(update_leds_again, 1);
  EXPECT_EQ(led(0).update_needed, 1);
  EXPECT_EQ(encl_bay_records[0].ses_sets, 0u);
  update_leds_busy = 0;
  update_leds_again = 0;
  refresh(0);
  EXPECT_EQ(encl_bay_records[0].ses_sets, 1u);
  EXPECT_EQ(update_leds_busy, 0);
}

TEST_F(drive_leds, full_refresh_skips_non_disk_devices_and_empty_positions) {
  drive_params[2].non_disk_device_present = 1;
  drive_params[2].drive_present = 0;
  drive_params[3].drive_present = 0;
  drive_params[3].drive_installed = 0;
  refresh();
  EXPECT_EQ(encl_bay_records[0].ses_sets, 1u);
  EXPECT_EQ(encl_bay_records[2].ses_sets, 0u);
  EXPECT_EQ(encl_bay_records[3].ses_sets, 0u);
  refresh(2);  // a single non-disk device is not touched either
  EXPECT_EQ(encl_bay_records[2].ses_sets, 0u);
  refresh(40);  // an index outside the table marks nothing
  EXPECT_EQ(encl_bay_records[0].ses_sets, 1u);
}

TEST_F(drive_leds, the_host_drives_the_leds_with_the_initiator_option_on_an_all_hba_controller) {
  lnv_set_initiator_pass_through(true);
  CtrlrModeVars.all_connectors_hba = 1;
  bench_trips[0].trip = 1;
  refresh();
  EXPECT_EQ(led(0).DriveControlLed, LED_CTL_ACTIVITY_NONE);
  EXPECT_EQ(led(0).update_needed, 0);
  EXPECT_EQ(encl_bay_records[0].ses_sets, 0u);
  EXPECT_EQ(encl_bay_commits, 0u);
  lnv_set_initiator_pass_through(false);
  CtrlrModeVars.all_connectors_hba = 0;
}

TEST_F(drive_leds, pass_through_drives_show_the_host_overrides) {
  bench_trips[0].trip = 1;
  refresh();
  ASSERT_EQ(drive_led_get_prdfail(0), 1);
  const u8 overrides[LED_OVERRIDE_COUNT] = {0, 1, 1, 1, 1, 1};
  led_update_needed = 0;
  drive_led_set_overrides(0, overrides);
  EXPECT_EQ(led(0).update_needed, 1);
  EXPECT_EQ(led_update_needed.load(), 1);
  // Under RAID control the computed state stands.
  EXPECT_EQ(drive_led_get_prdfail(0), 1);
  EXPECT_EQ(drive_led_get_fault(0), 0);
  // In pass-through the host's bytes are answered.
  CtrlrModeVars.all_connectors_hba = 1;
  EXPECT_EQ(drive_led_get_prdfail(0), 0);
  EXPECT_EQ(drive_led_get_ok(0), 1);
  EXPECT_EQ(drive_led_get_rebuild(0), 1);
  EXPECT_EQ(drive_led_get_do_not_remove(0), 1);
  EXPECT_EQ(drive_led_get_identify(0), 1);
  EXPECT_EQ(drive_led_get_fault(0), 1);
  // A drive behind an expander is not the host's to light.
  PALMGR.MaxDirectAttachDevices = 0;
  EXPECT_EQ(drive_led_get_fault(0), 0);
  CtrlrModeVars.all_connectors_hba = 0;
  // Host-supplied indexes outside the table change and answer nothing.
  drive_led_set_overrides(32, overrides);
  drive_led_set_overrides(0xFFFFFFFF, overrides);
  drive_led_set_overrides(1, nullptr);
  EXPECT_EQ(drive_led_get_fault(32), 0);
  EXPECT_EQ(led(1).overrides[5], 0);
}

TEST_F(drive_leds, the_console_shows_a_drives_overrides) {
  const u8 overrides[LED_OVERRIDE_COUNT] = {0, 1, 0, 0, 7, 0};
  drive_led_set_overrides(3, overrides);
  drive_led_show_overrides(3);
  EXPECT_TRUE(log_has("LED Overrides for drive 3$"));
  EXPECT_TRUE(log_has("prdfail:       Disabled$"));
  EXPECT_TRUE(log_has("ok:            Enabled$"));
  EXPECT_TRUE(log_has("rebuild:       Disabled$"));
  EXPECT_TRUE(log_has("do_not_remove: Disabled$"));
  EXPECT_TRUE(log_has("identify:      Enabled$"));
  EXPECT_TRUE(log_has("fault:         Disabled$"));
  EXPECT_EQ(get_encryption_LED_status(), 0u);
  EXPECT_EQ(enc_get_idctrl_status(), 0u);
}

}  // namespace
}  // namespace drivetest
