// Drive LEDs: the per-drive computation, its deferral and merging of concurrent requests, the
// locate requests, the host overrides and the host's view of each LED.
#include "firmware/drive/drive_leds.h"

#include <cstring>

#include "firmware/drive/bkgnd_drive_ops.h"
#include "firmware/drive/diag_drive_ops.h"
#include "firmware/drive/ctrlr_mode.h"
#include "firmware/pal/drive_params.h"
#include "firmware/pal/drive_services.h"
#include "firmware/drive/encl_bay_services.h"
#include "firmware/drive/neighbour_flags.h"
#include "firmware/nvram/local_nvram_layout.h"
#include "firmware/pal/pal.h"
#include "firmware/ris/record/ris.h"
#include "firmware/drive/ris_drive_ops.h"
#include "firmware/pal/ris_services.h"
#include "firmware/runtime/mem_manager.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtos.h"
#include "firmware/runtime/run_flags.h"
#include "firmware/runtime/tasks.h"

// Works out what each drive's LEDs should show and hands the result to the enclosure layer.
// update_drive_leds marks drives through update_needed, then either leaves them to the background
// task or runs a pass, in which recompute_drive picks a fault kind, updates the LED record under
// mrv_lock and calls the enclosure after releasing it. One pass runs at a time; a request that
// meets a running one sets update_leds_again and the runner goes round once more. Locate requests
// are read from blink_data, and the getters answer from the record or the host's overrides.
std::atomic<u8> led_update_needed{0};
u8 update_leds_busy = 0;
u8 update_leds_again = 0;
blink_record* blink_data = nullptr;

// Hot plug's own definition replaces this one when it lands.

namespace {

// Task ids whose threads complete I/O (or are disabled rows that would): they must not wait for
// enclosure commands.
constexpr u32 TASK_ID_DMA = 12;
constexpr u32 TASK_ID_CMPLT2 = 17;
constexpr u32 TASK_ID_DMA2 = 18;

// Mode argument of ses_led_commit_all: a recomputation refreshes every element, a locate only
// the locate bits.
constexpr u32 COMMIT_REFRESH = 1;
constexpr u32 COMMIT_LOCATE = 0;

// TASK_ID_NONE is in the list, so a caller without a task identity defers its work too.
bool caller_must_not_wait(u32 id) {
  switch (id) {
    case TASK_ERROR:
    case TASK_CMPLT:
    case TASK_ID_DMA:
    case TASK_ID_CMPLT2:
    case TASK_ID_DMA2:
    case TASK_ID_NONE:
      return true;
    default:
      return false;
  }
}

u32 commit_flag() { return current_task_id() == TASK_PARSE ? FirstCmdFlag : 1; }

// Clamped to the table size because the result bounds an index into drive_params.
u32 drives_behind_expanders_end() {
  return PALMGR.MaxDrivesOnCtlr < DRIVE_PARAMS_COUNT ? PALMGR.MaxDrivesOnCtlr : DRIVE_PARAMS_COUNT;
}

bool locate_requested(u32 j) {
  // Before encl_init has succeeded there is no record, and every drive counts as not being
  // located.
  return blink_data && j < BLINK_DRIVES && (blink_data->drive[j] & BLINK_LOCATE) != 0;
}

// Whether the drive holds something whose LEDs a full refresh should recompute.
bool worth_refreshing(u32 j, const drive_parms& d) {
  // A sanitize state keeps the drive in the refresh even when it is not marked present.
  if (d.drive_present || sanitize_state_of(d) != 0) return true;
  // Catches a disk that is installed and known to the PAL although its record is not marked
  // present, so that its fault can be shown.
  return pal_present(pal_entry(j)) && !d.non_disk_device_present && d.drive_installed == 1;
}

// Step g for a drive with a locate request, and its clearing without one.
void apply_locate(u32 j, drive_led& led, bool direct_non_i2c) {
  if (locate_requested(j) && drive_params[j].drive_installed) {
    led.DriveFault_LocateLedState |= LED_FAULT_LOCATE;
    if (direct_non_i2c) {
      // Here the plain fault bit gives way to the identify bits, with IDENTIFY_WITH_FAULT carrying
      // the fault. A failed drive at 0xA1 becomes 0xA0, then 0xBA. Behind an expander the fault
      // bit stays, giving 0xA9. Since the bit is dropped, this path relies on update_led_record
      // setting the fault state first on each recomputation.
      led.DriveControlLed &= static_cast<u8>(~LED_CTL_FAULT);
      led.DriveControlLed |=
          (led.DriveFault_LocateLedState & (LED_FAULT_PREDICTIVE | LED_FAULT_FAILED))
              ? (LED_CTL_IDENTIFY | LED_CTL_IDENTIFY_WITH_FAULT | LED_CTL_PREDICTIVE)
              : LED_CTL_IDENTIFY;
    } else {
      led.DriveControlLed |= (led.DriveFault_LocateLedState & LED_FAULT_PREDICTIVE)
                                 ? (LED_CTL_IDENTIFY | LED_CTL_PREDICTIVE)
                                 : LED_CTL_IDENTIFY;
    }
    return;
  }
  led.DriveFault_LocateLedState &= ~LED_FAULT_LOCATE;
  led.DriveControlLed &= static_cast<u8>(~(LED_CTL_IDENTIFY | LED_CTL_IDENTIFY_WITH_FAULT));
  // Locating a failed drive can set the predictive bit without any predictive trip, so it is
  // removed with the locate unless the fault state really records one.
  if (!(led.DriveFault_LocateLedState & LED_FAULT_PREDICTIVE))
    led.DriveControlLed &= static_cast<u8>(~LED_CTL_PREDICTIVE);
}

// A predictive-failure trip is shown only where losing the drive costs no data: a branded
// carrier, no configuration, or every unit of the drive redundant, normal and not expanding.
bool predictive_failure_shown(u32 j, const drive_parms& d) {
  // An abnormal volume state hides predictive trips for all drives, before diagnostics is even
  // asked.
  if (load_relaxed(RunFlags.abnormal_volume_state)) return false;
  if (!diag_drive.mp_predictive_failure_tripped(j)) return false;
  if (d.authentic_qx_dovetail_carrier == 1 || !ris_loaded()) return true;
  for (u32 k = 0; k < RIS_UNITS; ++k) {
    // Membership in an old unit rules the trip out at once, whatever state that unit is in.
    if (drive_in_old_unit(j, k)) return false;
    if (!drive_in_unit(j, k)) continue;
    const u8* ld = get_current_logical_data(k);
    // Missing logical data counts as not redundant, so the trip stays hidden when the unit's state
    // cannot be read. A fault-tolerance mode of 0 hides it as well.
    if (!ld || ld_byte(ld, LD_VOLUME_STATE) != VOLUME_STATE_OK ||
        ld[LD_FAULT_TOLERANCE_MODE] == 0 || bkgnd_drive.expand_pending(k))
      return false;
  }
  // A drive that belongs to no unit, such as an unassigned one, passes the loop untouched and has
  // its trip shown.
  return true;
}

// `eligible` is false only together with SES_FAULT_FAILED. It keeps update_led_record from giving
// a failed member an online or rebuild activity.
struct fault_result {
  u32 kind;  // SES_FAULT_*
  bool eligible;
};

// Step c; called with mrv_lock held.
fault_result fault_kind_of(u32 j, const drive_parms& d, bool in_unit, bool spare) {
  // Sanitize is tested first, so a drive that has gone absent during it is not reported as failed.
  if (sanitize_state_of(d) != 0) return {SES_FAULT_NONE, true};
  // An absent drive counts at once. A present one counts only if it is a member or spare that the
  // configuration calls failed, and not while it is marked offline.
  const bool missing_or_failed =
      !d.drive_present ||
      (!d.offline && (in_unit || spare) && ris_global_drive_state(j) == member_state::failed);
  if (!d.non_disk_device_present && missing_or_failed) {
    // An empty bay and the drive hot plug is bringing up show no fault, although both can look
    // missing here.
    if (j == hot_plug_spinup_drive || d.drive_installed == 0) return {SES_FAULT_NONE, true};
    return {SES_FAULT_FAILED, false};
  }
  return {predictive_failure_shown(j, d) ? SES_FAULT_PREDICTIVE : SES_FAULT_NONE, true};
}

// Steps d..g on the record; called with mrv_lock held. Answers the SES activity kind.
u32 update_led_record(u32 j, drive_parms& d, bool in_unit, bool spare, fault_result f) {
  drive_led& led = d.led;
  u8 activity = LED_CTL_ACTIVITY_NONE;
  u32 ses_activity = SES_ACTIVITY_NONE;
  // A member that is failed or not installed skips this branch and keeps the NONE activity, unless
  // it is being erased.
  if (in_unit && f.eligible && d.drive_installed) {
    // Background work is tested before the member state, because a drive being rebuilt may not be
    // in the good state yet.
    if (bkgnd_drive.drive_being_rebuilt(j) || bkgnd_drive.drive_being_erased(j) ||
        bkgnd_drive.drive_being_expanded(j)) {
      activity = LED_CTL_ACTIVITY_BUSY;
      ses_activity = SES_ACTIVITY_REBUILD;
    } else if (ris_global_drive_state(j) != member_state::good) {
      activity = LED_CTL_ACTIVITY_NONE;
    } else {
      activity = LED_CTL_ACTIVITY_ONLINE;
      ses_activity = SES_ACTIVITY_ONLINE;
    }
  } else if (bkgnd_drive.drive_being_erased(j)) {
    activity = LED_CTL_ACTIVITY_BUSY;
    ses_activity = SES_ACTIVITY_REBUILD;
  }
  // Only bits 5 to 7 are replaced; fault, predictive and identify bits survive. For example 0xA2
  // going online becomes 0x02 | 0x80 = 0x82.
  led.DriveControlLed = static_cast<u8>((led.DriveControlLed & ~LED_CTL_ACTIVITY_MASK) | activity);

  if (in_unit) {
    if (!(led.DriveActivity_OnlineLedState & LED_ONLINE_MEMBER))
      led.DriveActivity_OnlineLedState = LED_ONLINE_MEMBER;
  } else if (spare) {
    led.DriveActivity_OnlineLedState = LED_ONLINE_SPARE;
  } else if (!(led.DriveActivity_OnlineLedState & LED_ONLINE_NOT_CONFIGURED)) {
    // Reached when the drive has just stopped being a member or spare, or was shown as failed. The
    // fault state starts afresh once; later passes find NOT_CONFIGURED set and leave it alone.
    led.DriveFault_LocateLedState = LED_FAULT_INITIAL;
    led.DriveActivity_OnlineLedState = LED_ONLINE_NOT_CONFIGURED;
  }

  // Must follow the online-state step, since a failure overwrites the member or spare value set
  // there. The failed and predictive cases also assign the whole fault state, which wipes the
  // locate bit until apply_locate puts it back.
  switch (f.kind) {
    case SES_FAULT_FAILED:
      led.DriveFault_LocateLedState = LED_FAULT_FAILED;
      led.DriveActivity_OnlineLedState = LED_ONLINE_FAILED;
      led.DriveControlLed = static_cast<u8>(
          (led.DriveControlLed & ~(LED_CTL_PREDICTIVE | LED_CTL_IDENTIFY)) | LED_CTL_FAULT);
      break;
    case SES_FAULT_PREDICTIVE:
      led.DriveFault_LocateLedState = LED_FAULT_PREDICTIVE;
      led.DriveControlLed =
          static_cast<u8>((led.DriveControlLed & ~LED_CTL_IDENTIFY) | LED_CTL_PREDICTIVE);
      break;
    default:
      led.DriveControlLed &= static_cast<u8>(~LED_CTL_FAULT);
      // Clearing the predictive state here is what lets apply_locate drop LED_CTL_PREDICTIVE when
      // no locate is active.
      led.DriveFault_LocateLedState &= ~LED_FAULT_PREDICTIVE;
      break;
  }

  // Runs last because it reads the fault state chosen above and restores the locate bits those
  // cases removed.
  apply_locate(j, led, drive_direct_attached(j) && !encl_drive.isI2Cbackplane());
  return ses_activity;
}

void recompute_drive(u32 j) {
  drive_parms& d = drive_params[j];
  if (d.authentic_qx_dovetail_carrier == 1) ris_drive.update_do_not_remove_status(j);
  const bool in_unit = drive_in_unit(j, RIS_UNITS) || drive_in_old_unit(j, RIS_UNITS);
  // Unit membership wins, so a spare that is also in a unit is shown as a member.
  const bool spare = spare_for_unit(j, RIS_UNITS) && !in_unit;
  fault_result f;
  u32 ses_activity;
  {
    // The fault kind and the record update share one lock hold so that they agree. The results are
    // kept in locals because the enclosure calls below run after the lock is released.
    mrv_guard g;
    f = fault_kind_of(j, d, in_unit, spare);
    ses_activity = update_led_record(j, d, in_unit, spare, f);
  }
  encl_drive.ses_led_set(j, f.kind, ses_activity);
  if (encl_drive.isI2Cbackplane() && drive_direct_attached(j)) encl_drive.i2c_led_set(j);
}

void run_pass() {
  for (u32 j = 0; j < DRIVE_PARAMS_COUNT; ++j) {
    {
      mrv_guard g;
      if (!drive_params[j].led.update_needed) continue;
      // Cleared before the recomputation, not after it: a change that arrives meanwhile sets the
      // mark again and is not lost.
      drive_params[j].led.update_needed = 0;
    }
    recompute_drive(j);
  }
}

// The host's view: its own override byte for a pass-through drive it can see, else the state.
u8 host_view(u32 index, u32 slot, u8 (*computed)(const drive_led&)) {
  if (!drive_index_valid(index)) return 0;
  const drive_parms& d = drive_params[index];
  // Overrides apply only to a present, direct-attached device outside RAID mode. In all other
  // cases stored override bytes are ignored and the computed state is returned.
  if (!is_device_raid_mode(index) && (d.non_disk_device_present || d.drive_present) &&
      drive_direct_attached(index))
    return d.led.overrides[slot];
  return computed(d.led);
}

}  // namespace

// Marks one drive, or all worth refreshing, and runs a pass unless the caller must defer or a pass
// is already running. An index that is neither valid nor DRIVE_LEDS_ALL marks nothing, but still
// leads to a pass over marks set earlier.
void update_drive_leds(u32 drive_index) {
  // With the SSP-initiator option on an all-HBA controller the host drives the LEDs.
  if (lnv_initiator_pass_through() && ctrlr_all_connectors_hba()) return;
  // A caller inside a critical section gets it split here, as at any wait: the pass talks to the
  // enclosures, which must never happen under the lock.
  mrv_drop_scope unlocked;
  const u32 id = current_task_id();
  {
    mrv_guard g;
    if (drive_index == DRIVE_LEDS_ALL) {
      for (u32 j = 0; j < DRIVE_PARAMS_COUNT; ++j)
        if (worth_refreshing(j, drive_params[j])) drive_params[j].led.update_needed = 1;
    } else if (drive_index_valid(drive_index)) {
      if (drive_params[drive_index].non_disk_device_present) return;
      drive_params[drive_index].led.update_needed = 1;
    }
    if (caller_must_not_wait(id)) {
      // The drive marks are already set at this point, so the flag is all the background task
      // needs to find the work.
      led_update_needed = 1;
      return;
    }
    // This caller takes over the deferred work as well, because a pass visits every marked drive
    // and not just the one requested.
    led_update_needed = 0;
    if (update_leds_busy) {
      // The caller returns before its change is shown. If drive 5 is marked while the running pass
      // is at drive 9, that pass finishes, sees this flag and goes round again for drive 5.
      update_leds_again = 1;
      return;
    }
    update_leds_busy = 1;
  }
  // Read once, so every commit made by this caller uses the same value even if the loop repeats.
  const u32 commit = commit_flag();
  for (;;) {
    {
      mrv_guard g;
      // Reset before the marks are scanned. A request that comes in later sets it again and costs
      // at most an extra round.
      update_leds_again = 0;
    }
    run_pass();
    encl_drive.ses_led_commit_all(commit, COMMIT_REFRESH);
    // The lock covers both the test and the clearing of the busy flag, so no request can slip in
    // between and be left without a runner. It is released at the end of each iteration, before
    // the next round's enclosure calls.
    mrv_guard g;
    if (!update_leds_again) {
      update_leds_busy = 0;
      return;
    }
  }
}

// Never runs a pass itself, so callers do not wait for the enclosures.
void update_drive_leds_in_background() {
  mrv_guard g;
  for (u32 j = 0; j < DRIVE_PARAMS_COUNT; ++j)
    if (drive_params[j].drive_present) drive_params[j].led.update_needed = 1;
  led_update_needed = 1;
}

void ses_drive_locate_led() {
  const u32 commit = commit_flag();
  {
    mrv_guard g;
    // Starts after the direct-attached range; when that range reaches the end, no drive is touched
    // but the commit below is still sent.
    for (u32 j = PALMGR.MaxDirectAttachDevices; j < drives_behind_expanders_end(); ++j) {
      if (!drive_params[j].drive_installed) continue;
      // False selects the variant that leaves LED_CTL_FAULT alone, so a failed drive keeps its
      // fault bit while being located.
      apply_locate(j, drive_params[j].led, false);
      encl_drive.ses_blink_led_set(j);
    }
  }
  // Sending the control pages waits for the enclosure processors: never under the lock.
  encl_drive.ses_led_commit_all(commit, COMMIT_LOCATE);
}

void encl_init() {
  void* p = nullptr;
  // On failure blink_data stays null, which locate_requested reads as no locate requests.
  if (OS_byte_allocate(&System_Memory, &p, sizeof(blink_record)) != OS_SUCCESS || !p) {
    UART_Print(0, "encl_init: no memory for the locate record\n");
    return;
  }
  std::memset(p, 0, sizeof(blink_record));
  // The pointer is published only after the record is zeroed, and the release order keeps the
  // zeroing ahead of the store, so stale bytes are not exposed as locate requests.
  __atomic_store_n(&blink_data, static_cast<blink_record*>(p), __ATOMIC_RELEASE);
}

void drive_led_initialize(u32 index) {
  drive_parms* d = drive_record(index);
  if (!d) return;
  mrv_guard g;
  // This also drops the host's overrides and any pending update mark for the drive.
  d->led = {};
  d->led.DriveControlLed = LED_CTL_ACTIVITY_NONE;
  d->led.DriveActivity_OnlineLedState = LED_ONLINE_NOT_CONFIGURED;
  d->led.DriveFault_LocateLedState = LED_FAULT_INITIAL;
}

u8 drive_led_get_prdfail(u32 index) {
  return host_view(index, LED_OVERRIDE_PRDFAIL, [](const drive_led& l) -> u8 {
    return (l.DriveControlLed & LED_CTL_PREDICTIVE) ? 1 : 0;
  });
}

u8 drive_led_get_ok(u32 index) {
  // Only the member bit counts: spares, unassigned drives and failed members, whose state is
  // LED_ONLINE_FAILED, all give 0.
  return host_view(index, LED_OVERRIDE_OK, [](const drive_led& l) -> u8 {
    return (l.DriveActivity_OnlineLedState & LED_ONLINE_MEMBER) ? 1 : 0;
  });
}

u8 drive_led_get_rebuild(u32 index) {
  // Of the three activity values only BUSY (0x40) contains this bit; ONLINE (0x80) and NONE (0xA0)
  // do not. Erasing and expanding therefore read as rebuild too.
  return host_view(index, LED_OVERRIDE_REBUILD, [](const drive_led& l) -> u8 {
    return (l.DriveControlLed & LED_CTL_REBUILD_BIT) ? 1 : 0;
  });
}

u8 drive_led_get_do_not_remove(u32 index) {
  return host_view(index, LED_OVERRIDE_DO_NOT_REMOVE,
                   [](const drive_led& l) -> u8 { return l.do_not_remove; });
}

u8 drive_led_get_identify(u32 index) {
  return host_view(index, LED_OVERRIDE_IDENTIFY, [](const drive_led& l) -> u8 {
    return (l.DriveControlLed & LED_CTL_IDENTIFY) ? 1 : 0;
  });
}

u8 drive_led_get_fault(u32 index) {
  return host_view(index, LED_OVERRIDE_FAULT, [](const drive_led& l) -> u8 {
    return (l.DriveControlLed & LED_CTL_FAULT) ? 1 : 0;
  });
}

void drive_led_set_overrides(u32 index, const u8* overrides) {
  if (!drive_index_valid(index) || !overrides) return;
  mrv_guard g;
  drive_led& led = drive_params[index].led;
  std::memcpy(led.overrides, overrides, LED_OVERRIDE_COUNT);
  // The bytes are stored whatever mode the drive is in, and the refresh is left to the background
  // task instead of being run by the caller.
  led.update_needed = 1;
  led_update_needed = 1;
}

void drive_led_show_overrides(u32 index) {
  if (!drive_index_valid(index)) return;
  static constexpr const char* labels[LED_OVERRIDE_COUNT] = {
      "prdfail:       ", "ok:            ", "rebuild:       ",
      "do_not_remove: ", "identify:      ", "fault:         "};
  u8 o[LED_OVERRIDE_COUNT];
  {
    // The bytes are copied out under the lock so that the console printing below runs without it.
    mrv_guard g;
    std::memcpy(o, drive_params[index].led.overrides, sizeof(o));
  }
  UART_Print(0, "LED Overrides for drive %d\n", static_cast<int>(index));
  for (u32 i = 0; i < LED_OVERRIDE_COUNT; ++i)
    UART_Print(0, "%s%s\n", labels[i], o[i] ? "Enabled" : "Disabled");
}

u32 get_encryption_LED_status() { return 0; }
u32 enc_get_idctrl_status() { return 0; }
