// Failed-command console lines, the sense dump, the error-logging and fault-injection steps of
// the completion path, and the accelerated-path hooks.
#include "firmware/pal/pal_diag.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "firmware/pal/bkgnd_services.h"
#include "firmware/pal/drive_params.h"
#include "firmware/pal/drive_services.h"
#include "firmware/pal/host_services.h"
#include "firmware/pal/io_engine.h"
#include "firmware/pal/io_sense.h"
#include "firmware/pal/pal.h"
#include "firmware/pal/pal_io_state.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/physical_request.h"
#include "firmware/runtime/print.h"
#include "hw/scsi.h"
#include "interface/byteorder.h"

using namespace hw;

u8 verbose_drive_failure = 0;
u32 full_queues = 0;

namespace {

// SCSI operation codes the filters know.
constexpr u8 SA_REPORT_SUPPORTED_OPCODES = 0x0C;
constexpr u8 VPD_VENDOR_FIRST = 0xC0;

// logical_request::request_type bits.
constexpr u32 RT_INTERNAL_PROBE = 1u << 0;  // discovery, identification and polling commands
constexpr u32 RT_QUEUE_TUNING = 1u << 28;   // the drive's queue depth is being learnt
constexpr u32 RT_NO_MEDIA_LOG = 0x100000;

constexpr u32 SENSE_TEXT_SIZE = 256;
constexpr u32 SENSE_TEXT_FLUSH = 100;
constexpr u32 SENSE_SECOND_LINE = 28;
constexpr u32 CDB_MAX = 16;

u32 request_type_of(const physical_request* r) { return r->logical ? r->logical->request_type : 0; }

const drive_parms* record_of(u32 d) { return d < DRIVE_PARAMS_COUNT ? &drive_params[d] : nullptr; }

// A bounded text handed to the console in pieces; a piece that does not fit is cut.
struct sense_text {
  char buf[SENSE_TEXT_SIZE];
  u32 len = 0;
  u32 quiet;
  explicit sense_text(u32 q) : quiet(q) { buf[0] = 0; }
  void add(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    if (len >= sizeof buf - 1) return;
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(buf + len, sizeof buf - len, fmt, ap);
    va_end(ap);
    if (n > 0) len = std::min<u32>(len + static_cast<u32>(n), sizeof buf - 1);
  }
  void flush() {
    if (len == 0) return;
    UART_Print(quiet, "%s", buf);
    len = 0;
    buf[0] = 0;
  }
};

// Step 10 of the filters: the sense triple and, for medium and range errors, the blocks asked for.
void print_failure_detail(const physical_request* r, u8 key, u8 asc, u8 ascq) {
  if (!scsi_status_is_check_condition(r->iop_scsi_status)) {
    UART_Print(0, "\n");
    return;
  }
  printScsiKCQ(key, asc, ascq);
  const u8* c = r->cdb;
  const drive_parms* dp = record_of(r->actual_drive);
  if (key == SK_MEDIUM_ERROR) {
    if (asc != ASC_UNRECOVERED_READ) return;
    if (c[0] == SCSI_READ_16 || c[0] == SCSI_WRITE_16) {
      UART_Print(0, " LBA=0x%llX Cnt=0x%X\n", static_cast<unsigned long long>(r->block),
                 r->block_count);
    } else {
      UART_Print(0, " LBA=0x%X Cnt=0x%X\n", static_cast<u32>(r->block), r->block_count);
    }
    return;
  }
  if (key != SK_ILLEGAL_REQUEST) return;
  if (asc == ASC_LBA_OUT_OF_RANGE) {
    const unsigned long long cap = dp ? dp->blocks : 0;
    const unsigned long long meta = dp ? dp->metadata_start : 0;
    if (r->cdb_length == CDB_MAX) {
      UART_Print(0, " LBA=0x%llX Cnt=0x%X DrvCap=0x%llX LBA=0x%llX\n",
                 static_cast<unsigned long long>(r->block), r->block_count, cap, meta);
    } else {
      UART_Print(0, " LBA=0x%X Cnt=0x%X DrvCap=0x%llX MetaLBA=0x%llX\n", static_cast<u32>(r->block),
                 r->block_count, cap, meta);
    }
  }
  if (r->cdb_length != 0) {
    UART_Print(0, " Bad CDB:\n");
    dump_hex(r->cdb, r->cdb_length < CDB_MAX ? r->cdb_length : CDB_MAX, DUMP_HEX_U16);
  }
}

}  // namespace

void print_sense_data(const physical_request* r) {
  if (!r) return;
  const u32 quiet = verbose_drive_failure ? 0 : 1;
  const drive_parms* dp = record_of(r->actual_drive);
  char serial[DRIVE_SERIAL_LENGTH + 1] = {};
  if (dp) std::memcpy(serial, dp->serial_number, DRIVE_SERIAL_LENGTH);
  UART_Print(quiet, "Drive SN: %s\n", serial);

  sense_text t(quiet);
  const u32 cdb_length = r->cdb_length < CDB_MAX ? r->cdb_length : CDB_MAX;
  if (cdb_length != 0) {
    t.add("CDB=0x");
    for (u32 i = 0; i < cdb_length; ++i) t.add("%02X", r->cdb[i]);
  }
  t.add("\nCC Sense Data--");
  const u8* sense = &r->iop_sense_byte_0;
  for (u32 i = 0; i < PREQ_SENSE_SIZE; ++i) {
    if (i == 0 || i == SENSE_SECOND_LINE) t.add("\n%02X:", i);
    t.add(" %02X", sense[i]);
    if (t.len > SENSE_TEXT_FLUSH) t.flush();
  }
  t.add("\n");
  t.flush();
}

void print_drive_error(physical_request* r) {
  if (!r) return;
  const u32 d = r->actual_drive;
  const drive_parms* dp = record_of(d);
  const u32 rt = request_type_of(r);
  const u8* c = r->cdb;
  const bool cc = scsi_status_is_check_condition(r->iop_scsi_status);
  u8 key = 0, asc = 0, ascq = 0;
  io_pal.get_sense_info(r, &key, &asc, &ascq, nullptr, nullptr);

  // 1. Pass-through: the host sees the failure itself; one line is enough.
  if (r->originator_code == ORIG_PASS_THROUGH) {
    printPhysReqFailure(r, d);
    return;
  }
  // 2. Asking whether SANITIZE is supported is refused by drives that lack it.
  if (c[0] == SCSI_MAINTENANCE_IN && c[1] == SA_REPORT_SUPPORTED_OPCODES && c[3] == SCSI_SANITIZE &&
      cc && key == SK_ILLEGAL_REQUEST) {
    return;
  }
  // 3. The sense dump, except while a sanitize runs or for expected NOT READY answers.
  if (cc) {
    if (io_pal.erase_kcq_sanitize_in_progress(key, asc, ascq) && !(rt & RT_INTERNAL_PROBE)) return;
    if (key != SK_NOT_READY &&
        (!(dp && dp->non_disk_device_present) || !(rt & RT_INTERNAL_PROBE))) {
      print_sense_data(r);
    }
  }
  // 4. Commands lost to an adapter reset are reissued by the recovery.
  if (load_relaxed(PalIoVars.adapter_reset_recovery) &&
      (r->iop_error == IOP_ERR_COMRESET || r->iop_error == IOP_ERR_TARGET_RESET ||
       r->iop_error == IOP_ERR_HOT_REMOVED)) {
    return;
  }
  // 5. Probes of devices that may not answer.
  if (c[0] == SCSI_INQUIRY && (rt & RT_INTERNAL_PROBE)) return;
  if (c[0] == SCSI_TEST_UNIT_READY && (rt & RT_INTERNAL_PROBE) && dp &&
      dp->non_disk_device_present && asc == ASC_MEDIUM_NOT_PRESENT) {
    return;
  }
  // 6. The unit attention that the drive's own reset recovery provoked.
  if (d < PAL_MAX_DEVICES && load_relaxed(pal_drive_io[d].reset_recovery) && cc &&
      key == SK_UNIT_ATTENTION && asc == ASC_POWER_ON_RESET) {
    return;
  }
  // 7. Optional pages and reservations held by another initiator.
  if (c[0] == SCSI_INQUIRY && (c[1] & SCSI_INQUIRY_EVPD) &&
      c[2] == SCSI_VPD_BLOCK_DEVICE_CHARACTERISTICS && key == SK_ILLEGAL_REQUEST) {
    return;
  }
  if (r->iop_error == IOP_ERR_CHECK && r->iop_scsi_status == SCSI_STATUS_RESERVATION_CONFLICT)
    return;
  // 8. Commands whose failure is an answer.
  switch (c[0]) {
    case SCSI_TEST_UNIT_READY:
      if (key == SK_NOT_READY) return;
      break;
    case SCSI_INQUIRY:
      if (key == SK_ILLEGAL_REQUEST && asc == ASC_INVALID_FIELD_IN_CDB &&
          (c[1] & SCSI_INQUIRY_EVPD) && c[2] >= VPD_VENDOR_FIRST) {
        return;
      }
      break;
    case SCSI_MODE_SENSE_6:
      return;
    case SCSI_LOG_SENSE:
      printPhysReqFailure(r, d);
      print_failure_detail(r, key, asc, ascq);
      return;
    case SCSI_SERVICE_ACTION_IN_16:
      if ((c[1] & 0x1F) == SCSI_SAI_READ_CAPACITY_16) return;
      break;
    default:
      break;
  }
  // 9. A drive that is full is told again and again while its queue depth is found: print one
  // of every PAL_FULL_QUEUE_PRINT_PERIOD and nothing else for the others.
  if (r->iop_scsi_status == SCSI_STATUS_TASK_SET_FULL &&
      ((dp && dp->accel_io_path_enabled) || (rt & RT_QUEUE_TUNING))) {
    const bool print = full_queues == 0;
    if (++full_queues >= PAL_FULL_QUEUE_PRINT_PERIOD) full_queues = 0;
    if (!print) return;
    printPhysReqFailure(r, d);
  } else {
    printPhysReqFailure(r, d);
  }
  // 10.
  print_failure_detail(r, key, asc, ascq);
}

void PAL_API_LogErrors(physical_request* r) {
  if (!r) return;
  if (request_type_of(r) != RT_NO_MEDIA_LOG) bkgnd_pal.log_media_error(r);
  io_pal.log_drive_error(r, nullptr);
  io_pal.monitor_stats(r);
  if (!driver_status_ok(r->driver_status)) print_drive_error(r);
}

void PAL_API_SetupInjectedError(physical_request* r) {
  if (!r) return;
  const u32 d = r->actual_drive;
  if (d >= 16 * (sizeof fault_injection_drives / sizeof fault_injection_drives[0])) return;
  // Taken in the completion's interrupt context while the console or a test may look at the map:
  // the bit is read and cleared as one atomic step.
  std::atomic_ref<u16> word(fault_injection_drives[d / 16]);
  const u16 bit = static_cast<u16>(1u << (d % 16));
  if (!(word.load() & bit)) return;
  word.fetch_and(static_cast<u16>(~bit));
  const fault_injection_record& f = fault_injection_buffer;
  r->iop_error = f.iop_error;
  r->iop_scsi_status = f.iop_scsi_status;
  r->iop_sense_key = f.sense_key;
  r->iop_sense_code = f.sense_code;
  r->iop_sense_qual = f.sense_qual;
  r->iop_sense_byte_0 = f.sense_byte_0;
  std::memcpy(r->iop_info_dword, f.info, sizeof r->iop_info_dword);
  // The injected sense is a whole fixed-format record (through its ASC and ASCQ); the length
  // the good answer left would cut it short.
  if (scsi_status_is_check_condition(f.iop_scsi_status))
    r->iop_sense_addl_length = hw::SENSE_FIXED_LENGTH - hw::SENSE_FIXED_ADDL_LENGTH - 1;
  // An injected fault must reach recovery as a failure, not as a success.
  if (f.iop_error != IOP_ERR_DONE || scsi_status_is_check_condition(f.iop_scsi_status)) {
    r->driver_status = DRIVER_STATUS_FAILED;
  }
}

u32 PAL_API_GetAccelAccess(u32) { return 0; }
u32 PAL_API_SetAccelAccess(u32, u32) { return 1; }
void PAL_API_AccelPath_Notify(u32) {}
u32 PAL_API_GetAccelPathIoCount(u32) { return 0; }
u32 PAL_API_AccelIORcvd(u32) { return 0; }
u32 PAL_API_GetAllAccelPathIoCount(pal_dev_index) { return 0; }
