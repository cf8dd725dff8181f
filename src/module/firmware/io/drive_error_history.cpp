// The drive error history and the monitor counters of drive errors.
#include "firmware/io/drive_error_history.h"

#include <cstring>

#include "firmware/drive/core/discovery.h"
#include "firmware/drive/diag_entry.h"
#include "firmware/drive/drive_neighbours.h"
#include "firmware/drive/hot_plug_neighbours.h"
#include "firmware/drive/io_drive_ops.h"
#include "firmware/io/completion.h"
#include "firmware/io/periodic_sampling.h"
#include "firmware/pal/drive_params.h"
#include "firmware/pal/host_services.h"
#include "firmware/pal/io_engine.h"
#include "firmware/pal/io_sense.h"
#include "firmware/ris/record/ris.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/physical_request.h"
#include "firmware/runtime/rtos.h"
#include "firmware/runtime/scsi_status.h"
#include "hw/scsi.h"
#include "hw/scsi_cdb.h"
#include "interface/byteorder.h"

drive_error_log_entry save_drive_error_entries[SAVED_DRIVE_ERROR_ENTRIES];
u32 save_error_count = 0;
u8 mp_data_has_been_read = 0;
u8 predictive_failure_service_needed = 0;
u8 mp_save_needed_due_to_drive_errors = 0;

namespace {

using namespace hw;

constexpr u8 MODE_PAGE_INFORMATIONAL_EXCEPTIONS = 0x1C;
constexpr u8 MODE_SENSE_PAGE_MASK = 0x3F;
constexpr u8 SERVICE_ACTION_RW_BITS = 0x11;  // SERVICE ACTION IN/OUT(16) byte 1: READ/WRITE LONG
constexpr u32 SURFACE_ANALYSIS_REQUEST = 0x1000;

// Physical-layer codes counted as transport faults.
constexpr u8 IOP_ERR_TRANSPORT_B = 19;

// Sense codes.
// Medium and data-protect answers with an additional sense code above this are not counted.
constexpr u8 MEDIA_ASC_COUNTED_MAX = 0x5A;

// SSD wear reporting (drive record ssd_gas_gauge_flags).
constexpr u8 GAS_GAUGE_SUPPORTED = 0x01;
constexpr u8 GAS_GAUGE_WEAR_REPORTED = 0x02;
constexpr u16 EVENT_DRIVE_PREDICTIVE = 4;
constexpr u16 EVENT_DRIVE_PREDICTIVE_WEAR = 4;
constexpr u32 EVENT_WEAR_REASON = 55;

bool is_read_opcode(const u8* c) {
  switch (c[0]) {
    case SCSI_READ_10:
    case SCSI_READ_6:
    case SCSI_READ_LONG_10:
    case SCSI_READ_16:
      return true;
    case SCSI_SERVICE_ACTION_IN_16:
      return (c[1] & SERVICE_ACTION_RW_BITS) == SERVICE_ACTION_RW_BITS;
    default:
      return false;
  }
}

bool is_write_opcode(const u8* c) {
  switch (c[0]) {
    case SCSI_WRITE_10:
    case SCSI_WRITE_6:
    case SCSI_WRITE_LONG_10:
    case SCSI_WRITE_16:
      return true;
    case SCSI_SERVICE_ACTION_OUT_16:
      return (c[1] & SERVICE_ACTION_RW_BITS) == SERVICE_ACTION_RW_BITS;
    default:
      return false;
  }
}

bool is_rw_10_16(u8 op) {
  return op == SCSI_READ_10 || op == SCSI_WRITE_10 || op == SCSI_READ_16 || op == SCSI_WRITE_16;
}

// A command other than READ/WRITE(10)/(16) that completed as good with an answer longer or
// shorter than its buffer (an INQUIRY cut to its allocation length, a short page): the drive-access
// layer reports the length with these codes, but nothing failed, so nothing is logged or counted.
bool length_only(const physical_request* r) {
  return (r->iop_error == IOP_ERR_DATA_CUT || r->iop_error == IOP_ERR_DATA_SHORT) &&
         driver_status_ok(r->driver_status) && !is_rw_10_16(r->cdb[0]);
}

// The medium-error ASCs that mean the medium itself failed, and those that a read or write
// counts as a hard error.
bool media_failure_asc(u8 asc) {
  switch (asc) {
    case 0x02:
    case 0x08:
    case 0x09:
    case 0x15:
    case 0x19:
    case 0x1C:
    case 0x27:
    case 0x30:
    case 0x31:
    case 0x32:
    case 0x40:
    case 0x41:
    case 0x42:
    case 0x5A:
      return true;
    default:
      return false;
  }
}
bool hard_error_asc(u8 asc) {
  return asc == 0x03 || asc == 0x0C || (asc >= 0x10 && asc <= 0x14) || asc == 0x16;
}

// The drive says it reallocated the block itself.
bool automatic_reallocation(u8 asc, u8 ascq) {
  struct pair {
    u8 asc, ascq;
  };
  static constexpr pair reported[] = {
      {0x0C, 0x01}, {0x14, 0x06}, {0x16, 0x03}, {0x17, 0x06}, {0x18, 0x02}};
  for (const pair& p : reported)
    if (p.asc == asc && p.ascq == ascq) return true;
  return false;
}

// The block a command addresses (0 for commands without one): the request's own for a block
// range, else the address field of its CDB's layout (READ LONG, WRITE LONG).
u64 cdb_block(const physical_request* r) {
  if (hw::scsi_rw_form(r->cdb[0]) != hw::scsi_cdb_form::none) return r->block;
  const size_t length = r->cdb_length < sizeof r->cdb ? r->cdb_length : sizeof r->cdb;
  return hw::scsi_cdb_lba_field(std::span<const u8>(r->cdb, length));
}

void put_block(drive_error_log_entry& e, u64 block) {
  e.block = static_cast<u32>(block);
  e.additional_info = static_cast<u16>(block >> 32);
}

// Answers that are how a drive says "no" to a probe, not errors.
bool expected_answer(const physical_request* r, u8 key, u8 asc) {
  const u8* c = r->cdb;
  switch (c[0]) {
    case SCSI_TEST_UNIT_READY:
      if (key == SK_NOT_READY) return true;
      break;
    case SCSI_MODE_SENSE_6:
      if ((c[2] & MODE_SENSE_PAGE_MASK) == MODE_PAGE_INFORMATIONAL_EXCEPTIONS &&
          key == SK_ILLEGAL_REQUEST)
        return true;
      break;
    case SCSI_ATA_PASS_THROUGH_16:
    case SCSI_ATA_PASS_THROUGH_12:
      if (key == SK_RECOVERED_ERROR) return true;
      break;
    case SCSI_READ_BUFFER:
      if (key == SK_ILLEGAL_REQUEST) return true;
      break;
    default:
      break;
  }
  if (key == SK_UNIT_ATTENTION && asc == ASC_POWER_ON_RESET) {
    const logical_request* reset = bus_reset_recovery_logical;
    if ((reset && r->logical == reset) || !is_device_discovery_complete()) return true;
  }
  return false;
}

// Builds the entry of a failed request; false when the error is not logged.
bool build_entry(const physical_request* r, drive_error_log_entry* out) {
  if (length_only(r)) return false;
  drive_error_log_entry e{};
  e.scsi_operation = r->cdb[0];
  e.scsi_status = r->iop_scsi_status;
  e.cam_status = r->iop_error;
  u64 block = cdb_block(r);
  switch (r->iop_error) {
    case IOP_ERR_DONE:
      return false;
    case IOP_ERR_CHECK: {
      if (r->iop_scsi_status == PL_STATUS_REQUEUE) return false;
      u8 key = 0, asc = 0, ascq = 0, valid = 0;
      u64 info = 0;
      const bool sense = scsi_status_is_check_condition(r->iop_scsi_status);
      if (sense) get_sense_info(r, &key, &asc, &ascq, &valid, &info);
      if (expected_answer(r, key, asc)) return false;
      e.error_type = ERROR_ENTRY_CHECK_CONDITION;
      if (sense) {
        e.sense_key = key;
        e.qualifier = ascq;
        e.sense_code = asc;
        const u8 code = r->iop_sense_byte_0 & SENSE_RESPONSE_MASK;
        if (code != SENSE_FIXED_CURRENT && code != SENSE_DESC_CURRENT)
          e.block_valid = static_cast<u8>(code << 1);
        if (valid) {
          e.block_valid |= ERROR_ENTRY_INFO_VALID;
          block = info;
        }
      }
      break;
    }
    case IOP_ERR_DATA_SHORT:
      if (r->originator_code == ORIG_PASS_THROUGH && !is_rw_10_16(r->cdb[0])) return false;
      e.error_type = ERROR_ENTRY_OTHER;
      break;
    default:
      e.error_type = ERROR_ENTRY_OTHER;
      break;
  }
  put_block(e, block);
  *out = e;
  return true;
}

bool same_entry(const drive_error_log_entry& a, const drive_error_log_entry& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// Stores an entry in drive d's ring (mrv_lock held).
void store_in_history(u32 d, drive_error_log_entry e) {
  drive_parms& dp = drive_params[d];
  drive_error_log& log = dp.error_log;
  e.reference_time = diag_io.mp_get(d, MP_SERVICE_MINUTES, 1);
  if (log.errors_logged != 0 &&
      same_entry(e, log.entries[(log.errors_logged - 1) % DRIVE_ERROR_LOG_ENTRIES]))
    return;
  const u32 slot = log.errors_logged % DRIVE_ERROR_LOG_ENTRIES;
  log.entries[slot] = e;
  if (log.errors_logged != ERROR_HISTORY_COUNT_MAX) ++log.errors_logged;
  log.error_param_offset = static_cast<u8>((slot + 1) % DRIVE_ERROR_LOG_ENTRIES);
  if (dp.errors_logged_since_last_mp_save != 0xFF) ++dp.errors_logged_since_last_mp_save;
  if (dp.errors_logged_since_last_mp_save > ERROR_HISTORY_EARLY_SAVE_AFTER) {
    const ris_record* current = ris_current();
    const ris_rec_cview rec{current ? current->bytes : nullptr};
    if (rec && rec.get<ris_ctlr::mp_delay>() == ERROR_HISTORY_EARLY_SAVE_DELAY)
      mp_save_needed_due_to_drive_errors = 1;
  }
}

bool drive_loggable(u32 d) { return d <= DRIVE_INDEX_MAX && drive_params[d].drive_present; }

// Logs an entry for drive d (mrv_lock held): into the start-up buffer until the saved monitor
// data has been read, else into the drive's ring.
void log_entry(u32 d, drive_error_log_entry e) {
  if (!drive_loggable(d)) return;
  if (!mp_data_has_been_read) {
    e.reference_time = d;
    if (save_error_count >= SAVED_DRIVE_ERROR_ENTRIES) return;
    if (save_error_count != 0 && same_entry(e, save_drive_error_entries[save_error_count - 1]))
      return;
    save_drive_error_entries[save_error_count++] = e;
    return;
  }
  store_in_history(d, e);
}

}  // namespace

void monitor_stats(physical_request* r) {
  if (!r) return;
  const u32 d = r->actual_drive;
  if (d > DRIVE_INDEX_MAX || length_only(r)) return;
  switch (r->iop_error) {
    case IOP_ERR_DATA_SHORT:
      if (r->originator_code == ORIG_PASS_THROUGH && !is_rw_10_16(r->cdb[0])) return;
      diag_io.mp_add(d, MP_BUS_FAULTS, 1);
      break;
    case IOP_ERR_TRANSPORT:
    case IOP_ERR_DATA_CUT:
    case IOP_ERR_TRANSPORT_B:
    case IOP_ERR_PROTOCOL:
      diag_io.mp_add(d, MP_BUS_FAULTS, 1);
      break;
    case IOP_ERR_HOT_REMOVED:
    case IOP_ERR_COMRESET:
    case IOP_ERR_TARGET_RESET:
    case IOP_ERR_UNSOLICITED_ABORT:
      if (r->abort_on_timeout) {
        // A command the time-out ladder aborted: the error task handles it as a time-out.
        r->iop_error = IOP_ERR_NOT_ANSWERING;
        return;
      }
      break;
    default:
      break;
  }
  if (r->iop_error != IOP_ERR_CHECK || r->iop_scsi_status == PL_STATUS_REQUEUE) return;
  u8 key = 0, asc = 0, ascq = 0;
  get_sense_info(r, &key, &asc, &ascq, nullptr, nullptr);

  if (automatic_reallocation(asc, ascq)) {
    const logical_request* L = r->logical;
    if (L && L->request_type == SURFACE_ANALYSIS_REQUEST) {
      if (u8* cfg = get_logical_data(L->unit)) {
        u8* count = cfg + LD_SURFACE_REMAP_COUNT;
        zbytes::put_le32(count, zbytes::le32(count) + 1);
      }
    }
    diag_io.mp_add(d, MP_REALLOCATED_SECTS, 1);
  }
  const u8* c = r->cdb;
  switch (key) {
    case SK_RECOVERED_ERROR:
      if (asc == ASC_RECOVERED_DATA) {  // with error correction
        diag_io.mp_add(d, MP_RD_ERRS_ECC_REC, 1);
      } else if (asc == ASC_FAILURE_PREDICTION) {
        set_smart_trip_detected(d, ascq);
      } else if (asc == ASC_RECOVERED_WITH_RETRIES || is_read_opcode(c)) {
        diag_io.mp_add(d, MP_RD_ERRS_RETRY_REC, 1);
      } else if (is_write_opcode(c)) {
        diag_io.mp_add(d, MP_WR_ERRS_REC, 1);
      }
      break;
    case SK_NOT_READY:
      if (c[0] != SCSI_TEST_UNIT_READY) diag_io.mp_add(d, MP_NOT_READY_FAILURES, 1);
      break;
    case SK_MEDIUM_ERROR:
    case SK_DATA_PROTECT:
      if (asc > MEDIA_ASC_COUNTED_MAX) break;
      if (media_failure_asc(asc)) {
        diag_io.mp_add(d, MP_MEDIA_FAILURES, 1);
      } else if (hard_error_asc(asc)) {
        if (is_read_opcode(c))
          diag_io.mp_add(d, MP_RD_ERRS_HARD, 1);
        else if (is_write_opcode(c))
          diag_io.mp_add(d, MP_WR_ERRS_HARD, 1);
      }
      break;
    case SK_HARDWARE_ERROR:
      if (asc != ASC_HARDWARE_POSITIONING) diag_io.mp_add(d, MP_HARDWARE_ERRORS, 1);
      break;
    case SK_ABORTED_COMMAND:
      if (asc == ASC_SCSI_PARITY || asc == ASC_INITIATOR_DETECTED)
        diag_io.mp_add(d, MP_BUS_FAULTS, 1);
      break;
    default:
      break;
  }
}

void log_drive_error(physical_request* r, void* saved) {
  mrv_guard lock;
  if (r) {
    drive_error_log_entry e{};
    if (!build_entry(r, &e)) return;
    log_entry(r->actual_drive, e);
    return;
  }
  if (!saved) return;
  drive_error_log_entry e;
  std::memcpy(&e, saved, sizeof e);
  log_entry(e.reference_time, e);
}

void drive_error_history_init() {
  mrv_guard lock;
  mp_data_has_been_read = 0;
  save_error_count = 0;
  predictive_failure_service_needed = 0;
  mp_save_needed_due_to_drive_errors = 0;
}

void retrieve_startup_errors() {
  mrv_guard lock;
  mp_data_has_been_read = 1;
  const u32 n =
      save_error_count < SAVED_DRIVE_ERROR_ENTRIES ? save_error_count : SAVED_DRIVE_ERROR_ENTRIES;
  for (u32 i = 0; i < n; ++i) log_drive_error(nullptr, &save_drive_error_entries[i]);
  save_error_count = 0;
}

void set_smart_trip_detected(u32 d, u8 ascq) {
  drive_parms* dp = drive_record(d);
  if (!dp) return;
  diag_io.mp_add(d, MP_SMART_ERRORS, 1);
  predictive_failure_service_needed = 1;
  dp->predictive_failure_detected = 1;
  dp->predictive_failure_save_tray_data = 1;
  dp->predictive_failure_ascq = ascq;
  if (ascq == ASCQ_ENDURANCE_LIMIT && (dp->ssd_gas_gauge_flags & GAS_GAUGE_SUPPORTED) &&
      !(dp->ssd_gas_gauge_flags & GAS_GAUGE_WEAR_REPORTED)) {
    dp->ssd_gas_gauge_flags |= GAS_GAUGE_WEAR_REPORTED;
    host_pal.log_event(EVENT_DRIVE_PREDICTIVE, 0, EVENT_DRIVE_PREDICTIVE_WEAR, d, EVENT_WEAR_REASON,
                       configured(d) ? 1 : 0, spare_for_unit(d, RIS_NO_UNIT) ? 1 : 0,
                       (u32{dp->box_index} << 8) | dp->phys_bay_in_box);
  }
}
