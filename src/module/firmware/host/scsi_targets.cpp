// The SCSI command table, its lookups and dispatcher, the common answers, sense data, unit
// attentions and the small commands (TEST UNIT READY, START STOP UNIT, RESERVE, RELEASE,
// REQUEST SENSE).
#include "firmware/host/scsi_targets.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "firmware/runtime/console.h"
#include "firmware/hal/hal_init.h"
#include "firmware/host/report_phys_luns.h"
#include "firmware/host/ciss_host.h"
#include "firmware/host/bmic.h"
#include "firmware/io/host_transport.h"
#include "firmware/io/io_exec.h"
#include "firmware/io/io_path.h"
#include "firmware/io/io_tasks.h"
#include "firmware/ris/record/ris.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/lockup.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/scsi_sense.h"
#include "firmware/runtime/rtos.h"
#include "hw/scsi_cdb.h"

using namespace hw;

// While this is zero, scsi_drop_dead answers its opcode as an invalid command.
u8 scsi_drop_dead_enabled = 0;

namespace {

constexpr u32 LU_DROP_DEAD = 0xDD;
constexpr u32 REQUEST_SENSE_SIZE = 20;

// All READ and WRITE rows must share this one wrapper: scsi_opcode_is_read_or_write recognises
// them by comparing handlers with READ(10).
u32 read_write(logical_request* L) { return logical_read_write(L); }
u32 bmic(logical_request* L) { return execute_bmic_request(L); }

// CDB length by opcode group; the CISS rows of the vendor group are 16 bytes long.
constexpr u8 group_cdb_length(u32 op) {
  // The top three bits of an opcode form its group: 0x28 gives 10 bytes, 0x88 gives 16 and 0xA8
  // gives 12. A result of 0 means that the group fixes no length.
  if (op <= 0x1F) return 6;
  if (op <= 0x5F) return 10;
  if (op <= 0x7F) return 0;
  if (op <= 0x9F) return 16;
  if (op <= 0xBF) return 12;
  return 0;
}

constexpr std::array<scsi_cmd_row, 256> make_scsi_cmd_table() {
  std::array<scsi_cmd_row, 256> t{};
  // Every slot first gets the refusing handler and no name, so the dispatcher can call through any
  // opcode without a null check. The rows below overwrite their slots.
  for (u32 op = 0; op < 256; ++op) t[op] = {scsi_invalid_command, nullptr, group_cdb_length(op), 0};
  // Adds a served opcode. In the flags used below, 0x01 goes with no data, 0x02 with data to the
  // host, 0x04 with data from the host, and 0x08 is added for writes to the medium.
  auto row = [&t](u8 op, scsi_handler h, const char* name, u8 len, u8 flags) {
    t[op] = {h, name, len, flags};
  };
  // Adds an opcode that is known by name and direction but still refused, which lets logs and
  // lookups describe it.
  auto named = [&t](u8 op, const char* name, u8 flags) {
    t[op] = {scsi_invalid_command, name, group_cdb_length(op), flags};
  };
  row(SCSI_TEST_UNIT_READY, scsi_TestUnitReady, "TEST_UNIT_READY", 6, 0x01);
  row(SCSI_REZERO_UNIT, scsi_no_op, "REZERO_UNIT", 6, 0x01);
  row(SCSI_REQUEST_SENSE, scsi_RequestSense, "REQ_SENSE", 6, 0x02);
  row(SCSI_READ_6, read_write, "READ_6", 6, 0x02);
  row(SCSI_WRITE_6, read_write, "WRITE_6", 6, 0x0C);
  row(SCSI_INQUIRY, scsi_Inquiry, "INQUIRY", 6, 0x02);
  row(SCSI_VERIFY_6, scsi_VerifyData, "VERIFY_6", 6, 0x04);
  row(SCSI_RESERVE_6, scsi_ReserveUnit, "RESERVE", 6, 0x01);
  row(SCSI_RELEASE_6, scsi_ReleaseUnit, "RELEASE", 6, 0x01);
  row(SCSI_MODE_SENSE_6, scsi_ModeSense, "MODE_SENSE_6", 6, 0x02);
  row(SCSI_START_STOP_UNIT, scsi_StartUnit, "START_UNIT", 6, 0x01);
  row(SCSI_PREVENT_ALLOW_MEDIUM_REMOVAL, scsi_no_op, "PREVENT_REMOVAL", 6, 0x01);
  row(SCSI_READ_CAPACITY_10, scsi_ReadCapacity, "RD_CAPACITY_10", 10, 0x02);
  row(CISS_OP_BMIC_READ, bmic, "BMIC_DATA_IN", 10, 0x02);
  row(CISS_OP_BMIC_WRITE, bmic, "BMIC_DATA_OUT", 10, 0x04);
  row(SCSI_READ_10, read_write, "READ_10", 10, 0x02);
  row(SCSI_WRITE_10, read_write, "WRITE_10", 10, 0x0C);
  row(SCSI_VERIFY_10, scsi_VerifyData, "VERIFY_10", 10, 0x04);
  row(SCSI_SYNCHRONIZE_CACHE_10, scsi_SynchronizeCache, "SYNC_CACHE_10", 10, 0x01);
  row(SCSI_MODE_SENSE_10, scsi_ModeSense, "MODE_SENSE_10", 10, 0x02);
  row(SCSI_READ_16, read_write, "READ_16", 16, 0x02);
  row(SCSI_WRITE_16, read_write, "WRITE_16", 16, 0x0C);
  row(SCSI_VERIFY_16, scsi_VerifyData, "VERIFY_16", 16, 0x04);
  row(SCSI_SERVICE_ACTION_IN_16, scsi_ServiceActionIn, "SRV_ACTION_IN", 16, 0x02);
  row(SCSI_REPORT_LUNS, scsi_ReportLuns, "REPORT_LUNS", 12, 0x02);
  row(SCSI_MAINTENANCE_IN, scsi_MaintenanceIn, "MAINT_IN", 12, 0x02);
  row(SCSI_MAINTENANCE_OUT, scsi_MaintenanceOut, "MAINT_OUT", 12, 0x04);
  row(SCSI_READ_12, read_write, "READ_12", 12, 0x02);
  row(SCSI_WRITE_12, read_write, "WRITE_12", 12, 0x0C);
  row(SCSI_VERIFY_12, scsi_VerifyData, "VERIFY_12", 12, 0x04);
  row(CISS_OP_DATA_IN, bmic, "CISS_DATA_IN", 16, 0x02);
  row(CISS_OP_DATA_OUT, bmic, "CISS_DATA_OUT", 16, 0x04);
  row(CISS_OP_REPORT_LOG_LUNS, scsi_ReportLuns, "CISS_REPORT_LOG_LUNS", 16, 0x02);
  row(CISS_OP_REPORT_PHYS_LUNS, ciss_report_physical_luns, "CISS_REPORT_PHYS_LUNS", 16, 0x02);
  row(CISS_OP_DROP_DEAD, scsi_drop_dead, "DROP_DEAD", 0, 0x01);
  named(SCSI_FORMAT_UNIT, "FORMAT_UNIT", 0x0C);
  named(SCSI_REASSIGN_BLOCKS, "REASSIGN_BLOCKS", 0x04);
  named(0x0F, "RD_REVERSE", 0x02);
  named(0x10, "WR_FILEMARKS", 0x04);
  named(SCSI_MODE_SELECT_6, "MODE_SELECT_6", 0x04);
  named(SCSI_RECEIVE_DIAGNOSTIC_RESULTS, "RCV_DIAG_RESULTS", 0x02);
  named(SCSI_SEND_DIAGNOSTIC, "SEND_DIAG", 0x04);
  named(0x2B, "SEEK_10", 0x01);
  named(SCSI_WRITE_VERIFY_10, "WR_VERIFY_10", 0x0C);
  named(0x34, "PREFETCH_10", 0x01);
  named(SCSI_READ_DEFECT_DATA_10, "RD_DEFECTS_10", 0x02);
  named(SCSI_WRITE_BUFFER, "WR_BUFFER", 0x04);
  named(SCSI_READ_BUFFER, "RD_BUFFER", 0x02);
  named(SCSI_READ_LONG_10, "RD_LONG_10", 0x02);
  named(SCSI_WRITE_LONG_10, "WR_LONG_10", 0x04);
  named(SCSI_WRITE_SAME_10, "WR_SAME_10", 0x0C);
  named(SCSI_UNMAP, "UNMAP", 0x0C);
  named(SCSI_SANITIZE, "SANITIZE", 0x04);
  named(SCSI_LOG_SELECT, "LOG_SELECT", 0x04);
  named(SCSI_LOG_SENSE, "LOG_SENSE", 0x02);
  named(0x50, "XD_WRITE_10", 0x0C);
  named(0x51, "XP_WRITE_10", 0x0C);
  // Carries both direction bits, as the command moves data each way.
  named(0x53, "XD_WR_RD_10", 0x0E);
  named(SCSI_MODE_SELECT_10, "MODE_SELECT_10", 0x04);
  named(SCSI_PERSISTENT_RESERVE_IN, "PERS_RESV_IN", 0x02);
  named(SCSI_PERSISTENT_RESERVE_OUT, "PERS_RESV_OUT", 0x04);
  // No direction is given for the pass-through commands, since their CDB decides it;
  // scsi_short_circuit_disable_opcode therefore returns 1 for them.
  named(SCSI_ATA_PASS_THROUGH_16, "ATA_PASSTHRU_16", 0x00);
  named(0x86, "ACCESS_CTL_IN", 0x02);
  named(0x87, "ACCESS_CTL_OUT", 0x04);
  named(0x8B, "OR_WRITE_16", 0x0C);
  named(0x8D, "WR_ATTR", 0x04);
  named(SCSI_WRITE_VERIFY_16, "WR_VERIFY_16", 0x0C);
  named(SCSI_SYNCHRONIZE_CACHE_16, "SYNC_CACHE_16", 0x01);
  named(SCSI_WRITE_SAME_16, "WR_SAME_16", 0x0C);
  named(SCSI_SERVICE_ACTION_OUT_16, "SRV_ACTION_OUT", 0x04);
  named(SCSI_ATA_PASS_THROUGH_12, "ATA_PASSTHRU_12", 0x00);
  named(SCSI_WRITE_VERIFY_12, "WR_VERIFY_12", 0x0C);
  named(0xB5, "SECURITY_OUT", 0x04);
  named(0xB7, "RD_DEFECTS_12", 0x02);
  named(0xC5, "VOXTER_SCSI_PASSTHRU", 0x00);
  named(0xC6, "VOXTER_SATA_PASSTHRU", 0x00);
  named(0xE1, "QX_ADAPTER_COMMAND", 0x00);
  named(0xE2, "QX_SEP_PASS_THRU_10", 0x00);
  // Written out in full because the named helper would take the length from the opcode group,
  // which is 0 for 0xD0.
  t[0xD0] = {scsi_invalid_command, "VOXTER_PASSTHRU_16", 16, 0x00};
  return t;
}

// Serves the compile-time check below, which catches a row added or lost without its count being
// updated.
constexpr u32 count_named(const std::array<scsi_cmd_row, 256>& t) {
  u32 n = 0;
  for (const scsi_cmd_row& r : t) n += r.name ? 1 : 0;
  return n;
}

constexpr std::array<u8, 25> data_out_opcode_list_atapi = {
    0x04, 0x0A, 0x2A, 0x2E, 0x2F, 0xAA, 0xAE, 0xAF, 0x8A, 0x8E, 0x8F, 0x15, 0x55,
    0x4C, 0x3B, 0x3F, 0x5B, 0x53, 0x5D, 0x54, 0xA3, 0xB6, 0xBF, 0x1D, 0xE3};

// Spreads the list over all 256 opcodes, so that a lookup is one array read and the order of the
// list does not matter.
constexpr std::array<u8, 256> make_atapi_flags() {
  std::array<u8, 256> a{};
  for (u8 op : data_out_opcode_list_atapi) a[op] = 1;
  return a;
}

// Built at compile time: the expansion the start-up would otherwise do.
constexpr std::array<u8, 256> data_out_opcode_atapi = make_atapi_flags();

// Sense data of a volume whose state keeps host I/O away.
struct vol_state_sense {
  u8 state;
  // Replaces the general failed status of the request when this row matches.
  u8 request_status;
  u8 key;
  u8 asc;
  u8 ascq;
};
// Each state appears once. A state without a row leaves the request failed with no sense data
// built.
constexpr std::array<vol_state_sense, 10> vol_state_to_sense_data = {{
    {1, 0x04, SK_HARDWARE_ERROR, ASC_LUN_FAILURE, 0x01},          // FAILED
    {2, 0x10, SK_ILLEGAL_REQUEST, ASC_NO_CONFIGURATION, 0x00},    // UNUSED
    {6, 0x04, SK_HARDWARE_ERROR, ASC_RAID_LEVEL_CHANGED, 0x06},   // WRONG_REPLACE
    {7, 0x04, SK_HARDWARE_ERROR, ASC_RAID_LEVEL_CHANGED, 0x06},   // LOOSE_CABLE
    {11, 0x04, SK_NOT_READY, ASC_NOT_READY, 0x04},                // NOT_AVAILABLE
    {15, 0x10, SK_NOT_READY, ASC_NOT_READY, 0x04},                // ERASING
    {14, 0x10, SK_ILLEGAL_REQUEST, ASC_NO_CONFIGURATION, 0x00},   // EJECTED
    {18, 0x10, SK_NOT_READY, ASC_NOT_READY, 0x04},                // RPI_ONGOING
    {19, 0x10, SK_NOT_READY, ASC_NOT_READY, 0x04},                // RPI_PENDING
    {27, 0x10, SK_ILLEGAL_REQUEST, ASC_LUN_NOT_SUPPORTED, 0x00},  // configuration not supported
}};

// Unit attentions: the first bit set in this order chooses the sense.
struct ua_sense {
  // One or more attention bits; any of them being set selects the row.
  u32 bits;
  u8 asc;
  u8 ascq;
};
constexpr std::array<ua_sense, 4> ua_sense_table = {{
    {UA_POWER_ON, ASC_POWER_ON_RESET, 0x04},
    {UA_RESET, ASC_POWER_ON_RESET, 0x03},
    {UA_CONFIG_CHANGED | UA_UNIT_USABLE, ASC_MEDIUM_CHANGED, 0x00},
    {UA_INQUIRY_CHANGED, ASC_INQUIRY_CHANGED, 0x03},
}};

// Cuts a linear buffer along the host's scatter-gather list and calls move(address, offset, bytes)
// for each piece. With elements of 512 and 4,096 bytes, a length of 600 gives pieces of 512 and
// 88. The result is the number of bytes moved.
template <typename F>
u32 walk_host_sg(logical_request* L, u32 length, F move) {
  u32 done = 0;
  for (u32 i = 0; i < L->sg_count && done < length; ++i) {
    const sg_descriptor& e = L->sg[i];
    const u32 n = std::min<u32>(e.length, length - done);
    // Empty elements are passed over without a call. A failed piece ends the walk and is not
    // counted, so a result below the requested length means a short list or a failed transfer.
    if (n && !move(e.address, done, n)) break;
    done += n;
  }
  return done;
}

}  // namespace

// Initialised at compile time, so the table can be used before any start-up code has run.
constinit const std::array<scsi_cmd_row, 256> scsi_cmd_table = make_scsi_cmd_table();
static_assert(count_named(make_scsi_cmd_table()) == 79, "79 opcodes have names");
static_assert(make_scsi_cmd_table()[0x12].handler == scsi_Inquiry);
// The group rule alone gives 0 for this opcode, so this checks that its explicit row won.
static_assert(make_scsi_cmd_table()[0xC3].cdb_length == 16);
// An opcode without a row must still reach the refusing handler.
static_assert(make_scsi_cmd_table()[0x60].handler == scsi_invalid_command);

// ---- lookups ---------------------------------------------------------------------------------

u8 scsi_target_opcode_supported(u32 op) {
  // Judged by the handler and not the name, so FORMAT UNIT has a name but counts as unsupported.
  // DROP_DEAD counts as supported even while it is switched off.
  return op < 256 && scsi_cmd_table[op].handler != scsi_invalid_command ? 1 : 0;
}

// Gives an empty string, not null, for an unknown opcode, so the result can be printed directly.
const char* scsi_opcode_to_ascii(u32 op) {
  if (op > 255 || !scsi_cmd_table[op].name) return "";
  return scsi_cmd_table[op].name;
}

// Returns 256, one past the last opcode, when nothing matches. The comparison ignores case but
// needs the whole name: read_10 finds READ_10, while READ_1 finds nothing.
u32 scsi_ascii_to_opcode(const char* text) {
  if (!text) return 256;
  for (u32 op = 0; op < 256; ++op) {
    const char* n = scsi_cmd_table[op].name;
    if (!n) continue;
    u32 i = 0;
    // The characters are cast to unsigned because tolower is undefined for negative values other
    // than EOF.
    while (n[i] && text[i] &&
           std::tolower(static_cast<unsigned char>(n[i])) ==
               std::tolower(static_cast<unsigned char>(text[i])))
      ++i;
    // Both texts must end together; otherwise one is only the beginning of the other.
    if (!n[i] && !text[i]) return op;
  }
  return 256;
}

// An opcode past the table gives 0, the same as one whose direction is not fixed.
u8 scsi_opcode_to_data_direction(u32 op) {
  return op < 256 ? scsi_cmd_table[op].flags & SCSI_DIR_MASK : 0;
}

u8 scsi_opcode_to_CDB_length(u32 op) { return op < 256 ? scsi_cmd_table[op].cdb_length : 0; }

// True for the 6, 10, 12 and 16-byte reads and writes. The VERIFY rows have another handler and
// are left out.
u8 scsi_opcode_is_read_or_write(u32 op) {
  return op < 256 && scsi_cmd_table[op].handler == scsi_cmd_table[SCSI_READ_10].handler ? 1 : 0;
}

u8 scsi_opcode_is_atapi_data_out(u32 op) { return op < 256 ? data_out_opcode_atapi[op] : 0; }

// Errs towards disabling: 1 comes back for an opcode out of range, without a direction, or writing
// to the medium.
u8 scsi_short_circuit_disable_opcode(u32 op) {
  if (op > 255) return 1;
  const u8 f = scsi_cmd_table[op].flags;
  if ((f & SCSI_DIR_MASK) == 0) return 1;
  return (f & SCSI_MEDIA_WRITE) ? 1 : 0;
}

// Recodes the direction into another bit layout, 2 for in and 1 for out. A command that moves data
// both ways, such as XD_WR_RD_10, gives 3.
u8 scsi_opcode_to_smgr_flags(u32 op) {
  const u8 d = scsi_opcode_to_data_direction(op);
  u8 f = 0;
  if (d & SCSI_DIR_IN) f |= 2;
  if (d & SCSI_DIR_OUT) f |= 1;
  return f;
}

// Returns 1 when the opcode has a block address that is decoded here, otherwise 0. Either output
// pointer may be null.
u8 scsi_cdb_to_lba(const u8* cdb, u64* lba, u32* count) {
  u64 l = 0;
  u32 c = 0;
  u8 ok = 1;
  // A null CDB is turned into opcode 0xFF, which no case handles, so it ends as not decoded.
  switch (cdb ? cdb[0] : 0xFF) {
    case SCSI_VERIFY_6: {  // the 6-byte layout, but a count of 0 is no blocks, not 256
      const std::span<const u8> six(cdb, 6);
      l = hw::scsi_cdb_lba_field(six);
      c = hw::scsi_cdb_count_field(six);
      break;
    }
    case SCSI_READ_6:
    case SCSI_WRITE_6:
    case SCSI_READ_10:
    case SCSI_WRITE_10:
    case SCSI_VERIFY_10:
    case SCSI_READ_12:
    case SCSI_WRITE_12:
    case SCSI_VERIFY_12:
    case SCSI_READ_16:
    case SCSI_WRITE_16:
    case SCSI_WRITE_VERIFY_16:
    case SCSI_VERIFY_16:
    case SCSI_SYNCHRONIZE_CACHE_16: {
      // The span has the size of a request's whole CDB field, even for a 6-byte command, so the
      // caller's buffer must be at least that long.
      const hw::scsi_rw_cdb d =
          hw::scsi_rw_decode(std::span<const u8>(cdb, sizeof(logical_request::cdb)));
      l = d.lba;
      c = d.count;
      break;
    }
    default:
      ok = 0;
  }
  // The outputs are written on failure too, as zeros, so the caller must test the result and not
  // the values.
  if (lba) *lba = l;
  if (count) *count = c;
  return ok;
}

// Only the console command needs registering; the command table is already built by the compiler.
void scsi_init() {
  cli_runtime.cli_register("show", nullptr, "report_physical_luns", cli_show_report_physical_luns,
                           "Show the results of report physical luns");
}

// ---- helpers ---------------------------------------------------------------------------------

bool scsi_is_controller_lun(const logical_request* L) {
  return (L->request_type & LREQ_RT_CONTROLLER) != 0;
}

void scsi_set_cmd_status(logical_request* L, u16 status, u32 residual) {
  host_transport_set_cmd_status(&L->host, status, residual);
}

// Does not touch the request's own status, which the callers set where they need it. With no
// transport operations active, only the command status is recorded and no sense is built.
void scsi_check_condition(logical_request* L, u8 key, u8 asc, u8 ascq) {
  scsi_set_cmd_status(L, CISS_CMD_TARGET_STATUS, 0);
  if (host_transport_ops_active())
    build_internal_scsi_response_data(
        host_transport_set_scsi_resp_data(&L->host, SCSI_STATUS_CHECK_CONDITION,
                                          SENSE_FIXED_LENGTH),
        key, asc, ascq);
}

// The flag chooses whether the request itself is marked invalid as well; the host gets the same
// sense either way. Returning 1 lets a handler refuse and finish in one statement.
u32 scsi_refuse_field(logical_request* L, bool invalid) {
  if (invalid) L->status = LREQ_STATUS_INVALID;
  scsi_check_condition(L, SK_ILLEGAL_REQUEST, ASC_INVALID_FIELD_IN_CDB, 0);
  return 1;
}

u64 scsi_host_buffer_size(const logical_request* L) {
  // Summed in 64 bits, as several 32-bit lengths together can exceed 32 bits.
  u64 sum = 0;
  for (u32 i = 0; i < L->sg_count; ++i) sum += L->sg[i].length;
  return sum;
}

// Returns the bytes moved, which can be fewer than asked when the list is short or a transfer
// fails.
u32 scsi_copy_to_host(logical_request* L, const u8* data, u32 length) {
  // A console request carries addresses in the firmware's own memory, so its data is moved
  // directly and not over the host bridge.
  const bool local = bmic_console_request(L);
  return walk_host_sg(L, length, [data, local](u64 address, u32 at, u32 n) {
    if (local) return std::memmove(reinterpret_cast<void*>(address), data + at, n), true;
    return HAL_API_Bridge_HostXfer(HAL_HOST_XFER_TO_HOST, address, reinterpret_cast<u64>(data + at),
                                   n) == 0;
  });
}

u32 scsi_copy_from_host(logical_request* L, u8* data, u32 length) {
  const bool local = bmic_console_request(L);
  return walk_host_sg(L, length, [data, local](u64 address, u32 at, u32 n) {
    if (local) return std::memmove(data + at, reinterpret_cast<const void*>(address), n), true;
    // The destination comes first in both directions, so the local buffer and the host address
    // change places compared with scsi_copy_to_host.
    return HAL_API_Bridge_HostXfer(HAL_HOST_XFER_FROM_HOST, reinterpret_cast<u64>(data + at),
                                   address, n) == 0;
  });
}

void scsi_send_reply(logical_request* L, const u8* reply, u32 reply_length, u32 allocation) {
  (void)scsi_copy_to_host(L, reply, std::min(reply_length, allocation));
  // A host that allows 255 bytes for a 56-byte reply is told a residual of 199. An allocation
  // shorter than the reply just truncates it, with no special status.
  if (allocation > reply_length)
    scsi_set_cmd_status(L, CISS_CMD_DATA_UNDERRUN, allocation - reply_length);
}

// Unlike the C function, it pads with spaces and writes no terminator, so exactly length bytes are
// filled and longer text is cut. A null pointer gives -1 and leaves the destination alone.
int scsi_strncpy(u8* destination, const char* text, u32 length) {
  if (!destination || !text) return -1;
  u32 i = 0;
  for (; i < length && text[i]; ++i) destination[i] = static_cast<u8>(text[i]);
  for (; i < length; ++i) destination[i] = ' ';
  return 0;
}

// ---- sense data ------------------------------------------------------------------------------

void build_internal_scsi_response_data(u8* sense, u8 key, u8 asc, u8 ascq) {
  // Every byte of the 18 is written: bytes left from an earlier command of the same list buffer
  // would read as this command's.
  (void)sense_build(sense, SENSE_FIXED_LENGTH, sense_format::fixed, {key, asc, ascq});
}

void build_volume_state_specific_sense_data(logical_request* L, u8 state) {
  // Set before the table is searched, so requests from inside the firmware and states without a
  // row still end as failed.
  L->status = LREQ_STATUS_FAILED;
  // Only a request that came from the host has somewhere to deliver sense data.
  if (!(L->request_type & LREQ_RT_HOST)) return;
  for (const vol_state_sense& r : vol_state_to_sense_data) {
    if (r.state != state) continue;
    // State 15, for example, changes the status to 0x10 and reports not ready, while state 1 keeps
    // 0x04 and reports a hardware error.
    L->status = r.request_status;
    scsi_check_condition(L, r.key, r.asc, r.ascq);
  }
}

// ---- common answers --------------------------------------------------------------------------

u32 scsi_invalid_command(logical_request* L) {
  // Reached as the default entry of the command table and called directly by handlers that do not
  // serve the controller LUN.
  L->status = LREQ_STATUS_INVALID;
  sob_alert("Invalid command, req_type=0x%08X, cmd=0x%02X, opcode=0x%02X\n", L->request_type,
            L->command, L->cdb[0]);
  scsi_check_condition(L, SK_ILLEGAL_REQUEST, ASC_INVALID_OPCODE, 0);
  return 1;
}

// Leaves the status and sense as they are, so the command completes without having done anything.
u32 scsi_no_op(logical_request*) { return 1; }

// A null result means that the status and sense are already set and the caller only has to return.
// Otherwise the pointer gives access to the volume's logical data.
u8* sanity_check_logical_unit(logical_request* L) {
  u8* ld = get_logical_data(L->unit);
  if (!ld || ld_byte(ld, LD_VOLUME_STATE) == VOLUME_STATE_UNUSED) {
    L->status = LREQ_STATUS_INVALID;
    scsi_check_condition(L, SK_ILLEGAL_REQUEST, ASC_LUN_NOT_SUPPORTED, 0);
    return nullptr;
  }
  return ld;
}

// The opcode is one byte and the table has 256 filled slots, so neither a range check nor a null
// check is needed.
u32 execute_scsi_request(logical_request* L) { return scsi_cmd_table[L->cdb[0]].handler(L); }

u32 scsi_drop_dead(logical_request* L) {
  if (!scsi_drop_dead_enabled) return scsi_invalid_command(L);
  UART_Print(0, "DROP_DEAD received\n");
  // Halts the controller on purpose; the return below matters only if this call comes back.
  HAL_LockUp(LU_DROP_DEAD, 0, nullptr, __func__, __FILE__, __LINE__);
  return 1;
}

// ---- unit attentions -------------------------------------------------------------------------

u32 SetPendingUAcondition(u32 unit, u32 bits) {
  if (unit >= IO_MAX_UNITS) return LREQ_STATUS_FAILED;
  // Counted when its bits go from none to some, whoever races to set or take them.
  if (ldd[unit].pending_ua.fetch_or(bits) == 0 && bits != 0)
    IoPathVars.pending_ua_units.fetch_add(1);
  return 0;
}

// The exchange takes all bits in one step. Only the caller that found some lowers the count, which
// matches the single increment made when the bits first appeared.
u32 ClearPendingUAconditions(u32 unit) {
  if (unit >= IO_MAX_UNITS) return LREQ_STATUS_FAILED;
  if (ldd[unit].pending_ua.exchange(0) != 0) IoPathVars.pending_ua_units.fetch_sub(1);
  return 0;
}

u32 ProcessPendingUAcondition(logical_request* L) {
  // These two commands pass without consuming the attention, which stays pending for the next
  // command. A result of 0 lets the request go on; 2 means that it has been answered here.
  if (L->cdb[0] == SCSI_INQUIRY ||
      (L->cdb[0] == CISS_OP_DATA_IN && L->cdb[1] == BMIC_RAID_LAYOUT_MAP))
    return 0;
  if (L->unit >= IO_MAX_UNITS) {
    scsi_check_condition(L, SK_NOT_READY, ASC_NOT_READY, 0);
    return 2;
  }
  // Fetched and cleared in one atomic step, so of several requests racing for the same unit only
  // one reports the attention.
  const u32 mask = ldd[L->unit].pending_ua.exchange(0);
  if (mask == 0) return 0;
  IoPathVars.pending_ua_units.fetch_sub(1);
  // Stay zero if no row matches, so unlisted bits are still reported as a unit attention, without
  // a specific code.
  u8 asc = 0, ascq = 0;
  // Only the first matching row is reported, although all the bits were taken above. With power-on
  // and inquiry-changed both pending, the host sees the power-on code and the other gets no sense
  // of its own.
  for (const ua_sense& r : ua_sense_table) {
    if (mask & r.bits) {
      asc = r.asc;
      ascq = r.ascq;
      break;
    }
  }
  scsi_set_cmd_status(L, CISS_CMD_TARGET_STATUS, 0);
  if (host_transport_ops_active()) {
    u8* sense = host_transport_set_scsi_resp_data(&L->host, SCSI_STATUS_CHECK_CONDITION,
                                                  SENSE_FIXED_LENGTH);
    build_internal_scsi_response_data(sense, SK_UNIT_ATTENTION, asc, ascq);
    // Puts the whole mask into bytes 3 to 6 of the sense, low byte first, so the bits the code
    // does not show still reach the host: 0x105 gives 05 01 00 00. It must follow the build, which
    // writes all 18 bytes.
    if (sense)
      for (u32 i = 0; i < 4; ++i) sense[3 + i] = static_cast<u8>(mask >> (8 * i));
  }
  if (host_transport_id() == HOST_TRANSPORT_CISS && L->host.parent) {
    // The host command may be absent; the tag is then printed as zeros.
    const u8* c = static_cast<ciss_list_buffer*>(L->host.parent)->host_command;
    UART_Print(0, "Returning Unit Attention, U%02u uabm=0x%02X tag=0x%X%08X cmds=%u\n", L->unit,
               mask, c ? zbytes::le32(c + CL_TAG + 4) : 0, c ? zbytes::le32(c + CL_TAG) : 0,
               ParseVars.cmds.load());
  }
  return 2;
}

// ---- small commands --------------------------------------------------------------------------

u32 scsi_TestUnitReady(logical_request* L) {
  // The controller LUN has no volume state and is ready at any time.
  if (scsi_is_controller_lun(L)) return 1;
  const u8* ld = sanity_check_logical_unit(L);
  if (!ld) return 1;
  // Two groups are refused: states 1, 6, 7 and 11 as a failed unit, and 15, 18 and 19 as not ready
  // for now. Any other state counts as ready.
  switch (ld_byte(ld, LD_VOLUME_STATE)) {
    case 1:
    case 6:
    case 7:
    case 11:
      L->status = LREQ_STATUS_INVALID;
      scsi_check_condition(L, SK_NOT_READY, ASC_LUN_FAILURE, 0x01);
      break;
    case 15:
    case 18:
    case 19:
      L->status = LREQ_STATUS_INVALID;
      scsi_check_condition(L, SK_NOT_READY, ASC_NOT_READY, 0x04);
      break;
    default:
      break;
  }
  return 1;
}

u32 scsi_StartUnit(logical_request* L) {
  // For a volume the command only checks that the unit exists; nothing is started or stopped.
  if (!scsi_is_controller_lun(L)) {
    (void)sanity_check_logical_unit(L);
    return 1;
  }
  // The start bit only leaves a message, as the controller is already running; with the bit clear
  // the flush below is done.
  if (L->cdb[4] & 0x01) {
    UART_Print(0, "Start-Unit cmd rcvd for controller LUN\n");
    return 1;
  }
  UART_Print(0, "Shut-Down cmd rcvd for controller LUN\n");
  // A stop of the controller flushes the write cache; the flush reads no parameters here.
  const u32 sg_count = L->sg_count;
  L->sg_count = 0;
  const u32 r = bmic_flush_dirty_cache_buffers(L);
  // Put back so that whoever completes the request finds the host's list as it arrived.
  L->sg_count = sg_count;
  return r;
}

// No reservation is recorded: the command succeeds for any existing volume and excludes no other
// host.
u32 scsi_ReserveUnit(logical_request* L) {
  if (scsi_is_controller_lun(L)) return scsi_invalid_command(L);
  (void)sanity_check_logical_unit(L);
  return 1;
}

// With nothing held there is nothing to give up, so the same volume check is enough.
u32 scsi_ReleaseUnit(logical_request* L) { return scsi_ReserveUnit(L); }

u32 scsi_RequestSense(logical_request* L) {
  // The reply reports no sense, whatever went before, because errors here are delivered with the
  // failing command and not kept for a later request. The unit is not checked, so volumes and the
  // controller get the same answer.
  u8 reply[REQUEST_SENSE_SIZE] = {};
  (void)sense_build(reply, sizeof reply, sense_format::fixed,
                    {SK_NO_SENSE, ASC_NO_ADDITIONAL_SENSE, 0});
  (void)scsi_copy_to_host(L, reply, sizeof reply);
  return 1;
}
