#include "firmware/pal/ris_services.h"

#include "firmware/drive/drive_leds.h"
#include "firmware/drive/hot_plug_neighbours.h"
#include "firmware/pal/drive_params.h"
#include "firmware/pal/host_services.h"
#include "firmware/pal/pal.h"
#include "firmware/ris/record/ris.h"
#include "firmware/ris/ris_load.h"
#include "firmware/ris/ris_queries.h"
#include "firmware/ris/ris_spares.h"
#include "firmware/ris/ris_states.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtos.h"
#include "firmware/runtime/run_flags.h"

namespace {
constexpr u8 FAIL_REASON_UNSPECIFIED = 127;
constexpr u32 DIAGS_NO_DRIVE_FAILURES = 1u << 8;
constexpr u16 EVENT_CLASS_DRIVE = 4;
}  // namespace

void fail_drive(u32 drive, physical_request* r, u8 reason) {
  if (drive >= RIS_DRIVES) {
    sob_alert("\n");
    sob_alert("Fail device: Invalid drive number D%03u\n", drive);
    return;
  }
  if (reason == 0) {
    sob_alert("\n");
    sob_alert("Fail device: Caller did not specify failure reason!\n");
    reason = FAIL_REASON_UNSPECIFIED;
  }
  if (diags_options() & DIAGS_NO_DRIVE_FAILURES) return;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"  // the message keeps its zero-padded pointer
  UART_Print(0, "Fail device: D%03u PR=0x%08p - reason code 0x%X %s\n", drive,
             static_cast<void*>(r), reason, decodeDriveFailureReason(reason));
#pragma GCC diagnostic pop
  drive_parms* d = drive_record(drive);
  if (!d) return;
  if (d->drive_present) {
    _log_event(EVENT_CLASS_DRIVE, 0, 0, drive, reason, configured(drive) ? 1 : 0,
               spared(drive) ? 1 : 0, static_cast<u32>(d->box_index) * 256 + d->phys_bay_in_box);
    d->drive_present = 0;
    d->offline = 0;
  } else if (d->non_disk_device_present) {
    d->non_disk_device_present = 0;
  }
  // Ending the drive's queued requests waits for their completions: not under the lock.
  fail_outstanding_drive_requests(drive);
  mrv_guard lock;
  d->init_failure_reason = reason;
  if (ris_current()) {
    const ris_rec_view rec = ris_view_of(ris_current());
    clear_dev_entry_in_ris(drive);
    rec.set<ris_arr::drive_failure_reason>(drive, reason);
    for (u32 u = 0; u < RIS_UNITS; ++u) {
      const ris_lu_view e = ris_unit(rec, u);
      ris_cfg(e).set<ris_ld::drive_state>(drive, DRIVE_FAILED_IN_UNIT);
      ris_old_cfg(e).set<ris_ld::drive_state>(drive, DRIVE_FAILED_IN_UNIT);
    }
    update_global_drive_states();
    bool served = false;
    for (u32 u = 0; u < RIS_UNITS; ++u) {
      if (!drive_in_unit(drive, u) && !spare_for_unit(drive, u)) continue;
      served = true;
      if (ris_unit_volume_state(u) != UNIT_LOOSE_CABLE) update_logical_unit_state(u);
    }
    if (served) {
      for (u32 u = 0; u < RIS_UNITS; ++u)
        if (drive_in_unit(drive, u)) activate_spare_needed(u);
      // Every wait of the save releases the global lock, so host I/O goes on meanwhile.
      if (ris_load_complete) save_ris();
      update_drive_leds_in_background();
    }
  }
  if (pal_device_info* e = pal_entry(drive)) e->DevState |= DEVSTATE_FAILED;
}

void update_vol_accel_io_path_handle_changed(u32) {}
void set_accel_host_event_notification(u32) {}
u32 is_device_in_io_accel_enabled_unit(u32) { return 0; }
