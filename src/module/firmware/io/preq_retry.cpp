// Drive-level retries: a failed drive command that is worth sending again goes straight back to
// the head of its drive's queue, before error recovery ever sees it.
#include "firmware/drive/bkgnd_drive_ops.h"
#include "firmware/io/completion.h"
#include "firmware/drive/drive_neighbours.h"
#include "firmware/nvram/local_nvram_layout.h"
#include "firmware/pal/drive_params.h"
#include "firmware/pal/io_engine.h"
#include "firmware/pal/io_sense.h"
#include "firmware/pal/pal.h"
#include "firmware/pal/pal_io_state.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/physical_request.h"
#include "firmware/runtime/rtc.h"
#include "firmware/runtime/rtos.h"
#include "firmware/runtime/scsi_status.h"
#include "hw/scsi.h"

namespace {

using namespace hw;

constexpr u32 RT_NO_DRIVE_RETRY = 0x300010;  // bus-reset recovery, no-media-log and probe requests
constexpr u8 SANITIZE_STATE_IN_PROGRESS = 15;
constexpr u32 SEP_RETRY_DELAY_UNITS = 50000;

// A device behind an expander whose own retries ran out keeps its I/O frozen.
bool freeze_status(u8 s) { return s == PL_STATUS_FREEZE_A || s == PL_STATUS_FREEZE_B; }

bool deferred_sense(u8 response) {
  return response == SENSE_FIXED_DEFERRED || response == SENSE_DESC_DEFERRED;
}

bool is_read(u8 op) {
  return op == SCSI_READ_6 || op == SCSI_READ_10 || op == SCSI_READ_12 || op == SCSI_READ_16;
}

struct sense_view {
  u8 key = 0, asc = 0xFF, ascq = 0xFF, valid = 0, response = 0;
  u64 info = 0;
};

sense_view sense_of(const physical_request* p) {
  sense_view s;
  get_sense_info(p, &s.key, &s.asc, &s.ascq, &s.valid, &s.info);
  s.response = static_cast<u8>(p->iop_sense_byte_0 & SENSE_RESPONSE_MASK);
  return s;
}

// The answers that a drive-level retry cannot change.
bool not_worth_retrying(const physical_request* p, const pal_device_info* e, const sense_view& s,
                        bool check) {
  const u8 op = p->cdb[0];
  if (op == SCSI_TEST_UNIT_READY) {
    if (check && s.key == SK_NOT_READY) return true;
  } else if (op == SCSI_START_STOP_UNIT) {
    if (check && (s.key == SK_HARDWARE_ERROR ||
                  (s.key == SK_NOT_READY && s.asc == ASC_NOT_READY &&
                   (s.ascq == ASCQ_NOTIFY_REQUIRED || s.ascq == ASCQ_BECOMING_READY))))
      return true;
  } else if (!check) {
    return true;
  }
  if (scsi_status_is_check_condition(p->iop_scsi_status)) {
    if (deferred_sense(s.response)) return true;
    if (s.key == SK_HARDWARE_ERROR && s.asc == ASC_INTERNAL_TARGET_FAILURE && s.ascq == 0 &&
        e->DeviceType == PAL_DEV_SATA)
      return true;
  }
  return false;
}

}  // namespace

u32 drive_request_retry(physical_request* p) {
  mrv_guard g;
  const u32 d = p->actual_drive;
  const sense_view s = sense_of(p);
  pal_device_info* e = d < PAL_MAX_DEVICES ? pal_entry(d) : nullptr;

  if (freeze_status(p->iop_scsi_status) && e && d < PALMGR.MaxDrivesOnCtlr &&
      e->DeviceType == PAL_DEV_SAS && e->DevState == 0 &&
      !(e->ExtdDevState & EXTSTATE_FREEZE_AFTER_RESET)) {
    const pal_dev_path_info& a = e->Path[e->ActivePath & 3];
    PAL_API_DeviceForceIoFreeze(a.RootIndex, a.Handle, EXTSTATE_FREEZE_AFTER_RESET);
  }
  if (erase_kcq_sanitize_in_progress(s.key, s.asc, s.ascq)) {
    if (d < DRIVE_PARAMS_COUNT && !bkgnd_drive.is_drive_sanitizing(d))
      set_sanitize_state(drive_params[d], SANITIZE_STATE_IN_PROGRESS);
    return 0;
  }
  // Drive-certification mode hands pass-through commands' failures to the host untouched.
  if (p->originator_code == ORIG_PASS_THROUGH && (lnv_nvram_flags() & lnv::NVF_EXPOSE_DRIVES) &&
      load_relaxed(CtrlrModeVars.all_connectors_hba))
    return 0;
  const logical_request* L = p->logical;
  if (L && (L->request_type & RT_NO_DRIVE_RETRY)) return 0;
  if (d >= PAL_MAX_DEVICES || !e || !pal_present(e) || !drive_params[d].drive_present) return 0;
  if (p->iop_error == IOP_ERR_NOT_ANSWERING && e->DeviceType != PAL_DEV_SEP) return 0;

  const bool check = p->iop_error == IOP_ERR_CHECK;
  const bool requeue_status =
      check && p->iop_scsi_status == PL_STATUS_REQUEUE &&
      (pal_drive_io[d].outstanding.load() != 0 || drive_params[d].accel_io_path_enabled);
  const bool enclosure = e->DeviceType == PAL_DEV_SEP && e->DevState == 0 && p->retry_count > 1;
  if (!enclosure) {
    if (not_worth_retrying(p, e, s, check)) return 0;
    if (p->retry_count == 0 && !requeue_status) return 0;
    if (check) {
      const u8 op = p->cdb[0];
      if (op == SCSI_INQUIRY && (p->cdb[1] & SCSI_INQUIRY_EVPD) &&
          p->cdb[2] == hw::SCSI_VPD_BLOCK_DEVICE_CHARACTERISTICS && s.key == SK_ILLEGAL_REQUEST)
        return 0;
      if (is_read(op) && p->retry_count != 2 && s.key == SK_MEDIUM_ERROR &&
          !(!s.valid && e->DeviceType != PAL_DEV_SATA))
        return 0;
    }
  }

  if (e->DeviceType == PAL_DEV_SEP && p->iop_scsi_status == PL_STATUS_REQUEUE) {
    p->driver_status = DRIVER_STATUS_GOOD;
    (void)HAL_API_Timer_Delay(SEP_RETRY_DELAY_UNITS);
  } else if (requeue_status) {
    p->driver_status = DRIVER_STATUS_GOOD;
  } else {
    p->driver_status = DRIVER_STATUS_DATA;
    if (p->logical) p->logical->status |= LREQ_STATUS_RECOVERED;
    if (p->retry_count) --p->retry_count;
  }
  queue_elevator_request(p, 1);
  return 1;
}
