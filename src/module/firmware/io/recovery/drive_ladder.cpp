// The drive error ladder: what one failed drive command needs (a retry, an abort of the task
// set or a device reset, a spin-up, REZERO UNIT, or failing the drive), and the retry itself.
//
// The ladder keeps no state between calls: its counts live in the request (recover_retry_count,
// reset_count). It runs in the ERROR task only, on the task's single command block and logical
// request.
#include <cstddef>
#include <cstring>

#include "firmware/drive/core/discovery.h"
#include "firmware/drive/core/internal_command.h"
#include "firmware/drive/hot_plug_neighbours.h"
#include "firmware/drive/phy_errors.h"
#include "firmware/io/periodic_sampling.h"
#include "firmware/io/raid/regen_resources.h"
#include "firmware/io/recovery/error_task.h"
#include "firmware/io/recovery/recovery_cdb.h"
#include "firmware/pal/drive_params.h"
#include "firmware/pal/io_engine.h"
#include "firmware/pal/io_sense.h"
#include "firmware/pal/pal.h"
#include "firmware/pal/ris_services.h"
#include "firmware/ris/record/ris.h"
#include "firmware/runtime/lockup.h"
#include "firmware/runtime/logical_pool.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/physical_request.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtos.h"
#include "firmware/runtime/scsi_status.h"
#include "firmware/runtime/tasks.h"
#include "hw/scsi.h"

namespace {

using namespace hw;

constexpr u8 TM_ACTIVE_PATH = 4;
constexpr u32 PHY_CHECK_PERIOD_TICKS = 5999;
constexpr u32 REZERO_ATTEMPTS = 3;
constexpr u8 DEV_TYPE_UNKNOWN = 0;
// A ladder that would go round more often than any of its rungs allows has lost its way (a path
// that keeps changing, a drive that cannot be failed): it gives up.
constexpr u32 LADDER_ROUNDS_MAX = 24;

enum class step : u8 {
  retry,    // send the command again
  give_up,  // status 4, the caller decides
  good,     // the error counts as success (status 2)
  again,    // back to the top of the loop without a retry (the member state decides)
};

struct ladder {
  physical_request* R;
  physical_request* scratch;
  u8* cfg;
  u32 d;
  u8 key = 0, asc = 0, ascq = 0;
  u8 response = 0;
};

u8 device_type(u32 d) {
  const pal_device_info* e = d < PAL_MAX_DEVICES ? pal_entry(d) : nullptr;
  return e ? e->DeviceType : DEV_TYPE_UNKNOWN;
}
bool scsi_like(u32 d) {
  const u8 t = device_type(d);
  return t == DEV_TYPE_UNKNOWN || t == PAL_DEV_SAS;
}

step fail(ladder& l, u8 reason) {
  ris_pal.fail_drive(l.d, l.scratch, reason);
  return step::give_up;
}

void check_phys_when_due() {
  const u32 now = OS_time_get();
  if (last_phy_error_check_time != 0 && now - last_phy_error_check_time <= PHY_CHECK_PERIOD_TICKS)
    return;
  check_all_phy_DWORD_errors(get_thread_logical(), recovery_non_xor_buffer);
}

// REZERO UNIT through recov_nexus, up to three times, on drives that take it.
void rezero(ladder& l) {
  if (!scsi_like(l.d) || !recover_logical || !recover_physical) return;
  for (u32 attempt = 0; attempt < REZERO_ATTEMPTS; ++attempt) {
    const u8 s = recovery_command(l.d, SCSI_REZERO_UNIT, 0, nullptr, 0, 0);
    if (driver_status_ok(s) || (l.R->physical_transfer.flags & PT_FLAG_NO_RETRY) ||
        recover_physical->iop_error == IOP_ERR_NOT_ANSWERING || !recovery_drive_present(l.d))
      return;
    u8 key = 0;
    get_sense_info(recover_physical, &key, nullptr, nullptr, nullptr, nullptr);
    if (key == SK_MEDIUM_ERROR) return;
  }
}

// A device reset that fails leaves the controller with a drive it cannot trust: a fatal stop.
void reset_device(ladder& l, const char* format, u32 a, u32 b, bool kc) {
  const u32 s = PAL_API_ResetDevice(static_cast<pal_dev_index>(l.d), TM_ACTIVE_PATH);
  if (s == 0) return;
  if (kc)
    UART_Print(0, format, l.d, a, b);
  else
    UART_Print(0, format, l.d, a);
  HAL_LockUp(LU_RESET_FAILED, l.d, nullptr, __func__, __FILE__, __LINE__);
}

step spin_up(ladder& l) {
  const u8 s = RequestDriveSpinUpOrDown(l.d, 1, l.scratch, recovery_non_xor_buffer);
  if (s <= 3) return step::retry;
  u8 key = 0, asc = 0;
  get_sense_info(l.scratch, &key, &asc, nullptr, nullptr, nullptr);
  if (device_type(l.d) == PAL_DEV_SATA &&
      scsi_status_is_check_condition(l.scratch->iop_scsi_status) && key == SK_MEDIUM_ERROR &&
      asc == ASC_UNRECOVERED_READ)
    return step::retry;
  diag_io.mp_add(l.d, MP_SPIN_UP_FAILURES, 1);
  (void)fail(l, FAIL_SPIN_UP);
  return step::again;
}

bool positioning_asc(u8 asc) { return asc == 0x02 || asc == 0x08 || asc == 0x09 || asc == 0x15; }
bool remappable_group_asc(u8 asc) {
  return asc == 0x03 || asc == 0x0C || (asc >= 0x10 && asc <= 0x14) || asc == 0x16;
}
bool fatal_medium_asc(u8 asc) {
  return asc == 0x19 || asc == 0x1C || asc == 0x27 || (asc >= 0x30 && asc <= 0x32) ||
         (asc >= 0x40 && asc <= 0x42) || asc == 0x5A;
}

step remappable_medium(ladder& l) {
  const logical_request* L = l.R->logical;
  if (!L || !(L->request_type & RT_RETRY_MEDIUM_ERRORS)) return step::give_up;
  rezero(l);
  return l.R->recover_retry_count <= 1 ? step::retry : step::give_up;
}

step medium_error(ladder& l) {
  physical_request* R = l.R;
  if (positioning_asc(l.asc)) {
    if (R->recover_retry_count <= 1) {
      rezero(l);
      return step::retry;
    }
    return track_error_rule(l.d, SK_MEDIUM_ERROR, l.asc, l.ascq) ? step::give_up
                                                                 : fail(l, FAIL_POSITIONING);
  }
  if (remappable_group_asc(l.asc)) return remappable_medium(l);
  if (fatal_medium_asc(l.asc)) return fail(l, FAIL_MEDIUM);
  return R->recover_retry_count == 0 ? step::retry : step::give_up;
}

step hardware_error(ladder& l) {
  physical_request* R = l.R;
  const u8 asc = l.asc;
  if ((asc == 0x05 || asc == 0x08 || asc == 0x62) && R->recover_retry_count == 1) {
    if (R->reset_count > 1) return step::give_up;
    if (drive_is_exposed_to_host(l.d)) {
      if (PAL_API_AbortTaskSet(static_cast<pal_dev_index>(l.d), TM_ACTIVE_PATH, R->scsi_lun) != 0)
        UART_Print(0, "D%03u AbortTaskSet failed (KC=%02X:%02X)\n", l.d, l.key, asc);
    } else {
      reset_device(l, "D%03u reset failed (KC=%02X:%02X)\n", l.key, asc, true);
    }
    ++R->reset_count;
    return step::retry;
  }
  if (asc == 0x27 || asc == 0x40 || asc == 0x42 || asc == 0x44 || asc == 0x5A) {
    R->recover_retry_count = 2;
  } else if (R->recover_retry_count == 0) {
    return step::retry;
  }
  if ((asc == 0x02 || asc == 0x09) && R->recover_retry_count == 1) {
    rezero(l);
    return step::retry;
  }
  if (asc == 0x04 || asc == 0x3A || asc == 0x4C || asc == 0xC4) return spin_up(l);
  return track_error_rule(l.d, SK_HARDWARE_ERROR, asc, l.ascq) ? step::give_up
                                                               : fail(l, FAIL_TRANSPORT);
}

step not_ready(ladder& l) {
  if (l.R->recover_retry_count > 1) return fail(l, FAIL_NOT_READY);
  if (l.asc == ASC_NOT_READY || l.asc == ASC_MEDIUM_NOT_PRESENT) return spin_up(l);
  return fail(l, FAIL_NOT_READY_ASC);
}

step recovered(ladder& l) {
  if (l.asc == 0x0B && l.ascq == 0x01 && l.d < DRIVE_PARAMS_COUNT &&
      !drive_params[l.d].overheated) {
    drive_params[l.d].overheated = 1;
    char serial[DRIVE_SERIAL_LENGTH + 1] = {};
    std::memcpy(serial, drive_params[l.d].serial_number, DRIVE_SERIAL_LENGTH);
    UART_Print(0, "D%03u (S/N %20s) is overheated!\n", l.d, serial);
  }
  const logical_request* L = l.R->logical;
  if (L && (L->request_type & RT_RECOVERED_IS_FAILURE)) return step::give_up;
  return step::good;
}

step aborted_command(ladder& l) {
  physical_request* R = l.R;
  const bool link = l.asc == 0x47 || l.asc == 0x4B;
  if (link) check_phys_when_due();
  if (l.asc == ASC_UNRECOVERED_READ) return remappable_medium(l);
  if (R->recover_retry_count == 0) return step::retry;
  if (R->recover_retry_count == 1) {
    if (link && R->reset_count <= 1) {
      if (!drive_is_exposed_to_host(l.d))
        reset_device(l, "D%03u reset failed (KC=%02X:%02X)\n", l.key, l.asc, true);
      ++R->reset_count;
      return step::retry;
    }
    return spin_up(l);
  }
  diag_io.mp_add(l.d, MP_ABORT_CMD_FAILURES, 1);
  return fail(l, FAIL_ABORTED);
}

step sense_ladder(ladder& l) {
  const bool deferred = l.response == SENSE_FIXED_DEFERRED || l.response == SENSE_DESC_DEFERRED;
  if (deferred && l.key != SK_RECOVERED_ERROR) {
    const bool cache_off = l.d < DRIVE_PARAMS_COUNT && !drive_params[l.d].write_cache_is_enabled;
    if (!(cache_off && l.key == SK_HARDWARE_ERROR && l.asc == 0x44 && l.ascq == 0x9D))
      return fail(l, FAIL_DEFERRED);
    l.asc = 0x44;
    return hardware_error(l);
  }
  switch (l.key) {
    case SK_NO_SENSE:
      return step::good;
    case SK_RECOVERED_ERROR:
      return recovered(l);
    case SK_NOT_READY:
      return not_ready(l);
    case SK_MEDIUM_ERROR:
      return medium_error(l);
    case SK_HARDWARE_ERROR:
      return hardware_error(l);
    case SK_UNIT_ATTENTION:
      return l.R->recover_retry_count == 0 ? step::retry : step::give_up;
    case SK_DATA_PROTECT:
      return fail(l, FAIL_DATA_PROTECT);
    case SK_ABORTED_COMMAND:
      return aborted_command(l);
    default:  // ILLEGAL REQUEST and the keys that no retry mends
      return step::give_up;
  }
}

// Transport errors and selection time-outs: a changed path is tried at once, else the task set
// is aborted (or the device reset), twice at most.
step transport_error(ladder& l) {
  physical_request* R = l.R;
  if (recovery_drive_going_away(l.d)) return step::give_up;
  if (PAL_API_GetDevicePath(static_cast<pal_dev_index>(l.d)) != R->path) return step::retry;
  if (R->reset_count > 1)
    return fail(l, R->iop_error == IOP_ERR_SELECTION_TIMEOUT ? FAIL_TIMEOUTS : FAIL_TRANSPORT);
  if (drive_is_exposed_to_host(l.d)) {
    if (PAL_API_AbortTaskSet(static_cast<pal_dev_index>(l.d), TM_ACTIVE_PATH, R->scsi_lun) != 0)
      UART_Print(0, "D%03u AbortTaskSet failed (smgr_status=0x%X)\n", l.d, R->iop_error);
  } else {
    reset_device(l, "D%03u reset failed (smgr_status=0x%X)\n", R->iop_error, 0, false);
  }
  ++R->reset_count;
  return step::retry;
}

step decide(ladder& l) {
  physical_request* R = l.R;
  switch (R->iop_error) {
    case IOP_ERR_HOT_REMOVED:
      if (R->physical_transfer.flags & PT_FLAG_NO_RETRY) return step::give_up;
      return R->recover_retry_count <= 2 ? step::retry : step::give_up;
    case IOP_ERR_CHECK: {
      if (!scsi_status_is_check_condition(R->iop_scsi_status)) return step::give_up;
      u8 valid = 0;
      u64 info = 0;
      get_sense_info(R, &l.key, &l.asc, &l.ascq, &valid, &info);
      l.response = static_cast<u8>(R->iop_sense_byte_0 & SENSE_RESPONSE_MASK);
      return sense_ladder(l);
    }
    case IOP_ERR_SELECTION_TIMEOUT:
      diag_io.mp_add(l.d, MP_TIMEOUTS, 1);
      return transport_error(l);
    case IOP_ERR_NOT_ANSWERING:
      diag_io.mp_add(l.d, MP_TIMEOUTS, 1);
      if (R->reset_count > 1) return fail(l, FAIL_TIMEOUTS);
      ++R->reset_count;
      return step::retry;
    case IOP_ERR_COMRESET:
    case IOP_ERR_UNSOLICITED_ABORT:
      return R->recover_retry_count <= 4 ? step::retry : step::give_up;
    case IOP_ERR_TRANSPORT:
    case IOP_ERR_PROTOCOL:
      return transport_error(l);
    case IOP_ERR_BAD_TARGET:
      diag_io.mp_add(l.d, MP_BAD_TARGET_COUNT, 1);
      return fail(l, FAIL_SELECTION);
    case IOP_ERR_TARGET_RESET:
    case IOP_ERR_NO_PATH:
      return R->recover_retry_count <= 1 ? step::retry : step::give_up;
    default:
      return step::give_up;
  }
}

// The member has left the unit (or, without a unit, the drive is gone): nothing to retry.
bool member_out(const physical_request* R, const u8* cfg, u32 d) {
  if (!cfg) return !recovery_drive_present(d);
  if (d >= RIS_DRIVES) return true;
  const member_state ms = ld_member_state(cfg, d);
  return ms == member_state::failed || (ms == member_state::rebuild && cdb_is_read(R->cdb[0]) &&
                                        R->originator_code != ORIG_INTERNAL_COMMAND);
}

}  // namespace

u32 process_errors(physical_request* R, u8* cfg, physical_request* scratch) {
  ladder l{R, scratch, cfg, R->actual_drive};
  bool retry = false;
  for (u32 round = 0; round < LADDER_ROUNDS_MAX; ++round) {
    if (member_out(R, cfg, l.d)) break;
    if (retry) {
      if (driver_status_ok(retry_request(R, scratch))) {
        R->driver_status = DRIVER_STATUS_DATA;
        return LADDER_RETRY_GOOD;
      }
    }
    R->driver_status = DRIVER_STATUS_FAILED;
    const step s = decide(l);
    check_phys_when_due();
    if (s == step::good) {
      if (R->xor_read == 2) R->xor_read = 1;
      R->driver_status = DRIVER_STATUS_DATA;
      return LADDER_DONE;
    }
    if (s == step::give_up) break;
    retry = s == step::retry;
  }
  R->driver_status = DRIVER_STATUS_FAILED;
  return LADDER_DONE;
}

u8 retry_request(physical_request* R, physical_request* scratch) {
  ++R->recover_retry_count;
  logical_request* L = R->logical;
  if (!scratch || !recover_logical || !L) return DRIVER_STATUS_FAILED;
  // The request as it was sent, up to its sense data, as the task's own internal command.
  regen_copy_request(scratch, R, R->actual_drive);
  scratch->operation_type = R->operation_type;
  recover_logical->physical_count = 1;
  recover_logical->wake_id = static_cast<u16>(current_task_id());
  recover_logical->unit = L->unit;
  recover_logical->request_type = L->request_type | RT_ERROR_TASK_OWN;
  recover_logical->status = 0;
  queue_elevator_request(scratch, 0);
  suspend_until_complete();

  // The outcome goes back into the failed request.
  const u8 response = scratch->iop_sense_byte_0 & SENSE_RESPONSE_MASK;
  if (response == SENSE_DESC_CURRENT || response == SENSE_DESC_DEFERRED) {
    std::memcpy(&R->iop_sense_byte_0, &scratch->iop_sense_byte_0, PREQ_SENSE_SIZE);
  } else {
    R->iop_sense_byte_0 = scratch->iop_sense_byte_0;
    R->iop_sense_key = scratch->iop_sense_key;
    std::memcpy(R->iop_info_dword, scratch->iop_info_dword, sizeof R->iop_info_dword);
    R->iop_sense_addl_length = scratch->iop_sense_addl_length;
    R->iop_sense_code = scratch->iop_sense_code;
    R->iop_sense_qual = scratch->iop_sense_qual;
  }
  R->iop_error = scratch->iop_error;
  R->iop_scsi_status = scratch->iop_scsi_status;
  R->timeout_value = scratch->timeout_value;
  return scratch->driver_status;
}
