#include "firmware/pal/ris_services.h"

#include "firmware/pal/drive_params.h"
#include "firmware/pal/pal.h"
#include "firmware/ris/record/ris.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtos.h"

void fail_drive(u32 drive, physical_request* r, u8 reason) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"  // the message keeps its zero-padded pointer
  UART_Print(0, "Fail device: D%03u PR=0x%08p - reason code 0x%X %s\n", drive,
             static_cast<void*>(r), reason, decodeDriveFailureReason(reason));
#pragma GCC diagnostic pop
  if (drive >= DRIVE_PARAMS_COUNT) return;
  drive_params[drive].init_failure_reason = reason;
  mrv_guard lock;
  if (pal_device_info* e = pal_entry(drive)) e->DevState |= DEVSTATE_FAILED;
  // The configuration records the failure, so the next save writes it to the survivors and the
  // failed drive is no longer written.
  const ris_rec_view rec = ris_view_of(ris_current());
  if (!rec || drive >= RIS_DRIVES) return;
  rec.set<ris_arr::global_drive_state>(drive, GLOBAL_DRIVE_FAILED);
  rec.set<ris_arr::drive_failure_reason>(drive, reason);
}

void update_vol_accel_io_path_handle_changed(u32) {}
void set_accel_host_event_notification(u32) {}
u32 is_device_in_io_accel_enabled_unit(u32) { return 0; }
