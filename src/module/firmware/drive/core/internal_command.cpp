// internal_command: block -> CDB and scatter-gather list, submission, wait and the header fetch of
// variable-length replies.
#include "firmware/drive/core/internal_command.h"

#include <array>
#include <atomic>
#include <cstring>

#include "firmware/drive/core/discovery.h"
#include "firmware/drive/host_drive_ops.h"
#include "firmware/drive/io_drive_ops.h"
#include "firmware/pal/drive_params.h"
#include "firmware/hal/hal_init.h"
#include "firmware/drive/scsi_opcodes_entry.h"
#include "firmware/pal/io_engine.h"
#include "firmware/pal/io_sense.h"
#include "firmware/pal/pal.h"
#include "firmware/ris/record/ris.h"
#include "firmware/runtime/lockup.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/physical_request.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtos.h"
#include "firmware/runtime/tasks.h"
#include "hw/scsi.h"
#include "interface/byteorder.h"
#include "interface/ciss_codes.h"

u32 xor_sg_flags_template = 0;

namespace {

constexpr u32 LU_BAD_SCSI_OPCODE = 0xCC;
constexpr u32 IC_BLOCK = 512;
constexpr u32 IC_REISSUE_MAX = 2;         // a header that still changes after this ends the fetch
constexpr u8 LOG_PAGE_IE_CURRENT = 0x6F;  // LOG SENSE page 0x2F, current cumulative values

using zbytes::put_be16;
using zbytes::put_be32;
using zbytes::put_be64;

u8 pal_type_of(u32 device) {
  const pal_device_info* e = pal_entry(device);
  return e ? e->DeviceType : 0;
}

void set_element(physical_request* p, u32 i, const void* address, u32 length, u32 flags = 0) {
  sg_descriptor& e = p->physical_transfer.sg_array[i];
  e.address = reinterpret_cast<u64>(address);
  e.length = length;
  e.flags = flags;
}

void one_element(physical_request* p, void* buffer, u32 length) {
  set_element(p, 0, buffer, length);
  p->physical_transfer.sg_count = length ? 1 : 0;
}

u32 table_direction(u8 opcode) {
  const u8 d = host_drive.scsi_opcode_to_data_direction(opcode);
  if ((d & (SCSI_DIR_IN | SCSI_DIR_OUT)) == (SCSI_DIR_IN | SCSI_DIR_OUT)) return IC_DIR_BOTH;
  if (d & SCSI_DIR_IN) return IC_DIR_IN;
  if (d & SCSI_DIR_OUT) return IC_DIR_OUT;
  return IC_DIR_NONE;
}

// Repeated writes: n copies of the buffer, or n pairs {second buffer, buffer}.
u32 repeated_write(const internal_command_block* b, physical_request* p, u32 len) {
  const u32 n = b->parameter & 7;
  const u32 blocks = len / IC_BLOCK;
  if (n == 0) {
    one_element(p, b->buffer, len);
    return blocks;
  }
  u32 count = 0;
  const bool interleaved = (b->parameter & 0x08) != 0;
  for (u32 i = 0; i < n && count + (interleaved ? 2 : 1) <= PREQ_SG_INLINE; ++i) {
    if (interleaved) set_element(p, count++, b->second_buffer, b->second_length);
    set_element(p, count++, b->buffer, len);
  }
  p->physical_transfer.sg_count = count;
  return interleaved ? n * ((len + b->second_length) / IC_BLOCK) : n * blocks;
}

void xor_read(const internal_command_block* b, physical_request* p) {
  p->xor_multiply_count = 1;
  // The shift is taken within the word as its mask is (hal_init.cpp): the engine's reported
  // shift less its bias may wrap past 31.
  const u32 mult = (static_cast<u32>(b->xor_multiplier) << (xor_multiplier_shift % 32)) &
                   xor_multiplier_shift_mask;
  set_element(p, 1, p->parity_buffer_address, p->physical_transfer.sg_array[0].length,
              (xor_sg_flags_template & ~xor_multiplier_shift_mask) | mult);
  p->physical_transfer.datum_staging_buffer_index = nullptr;
  p->physical_transfer.flags = IC_DIR_IN_XOR;
}

// ---- CDB builders --------------------------------------------------------------------------
// One typed builder per kind of CDB the firmware sends itself. build_pass has already put the
// opcode in byte 0, one SG element of len bytes, the table's CDB length and its data direction;
// a builder fills the fields of its CDB and adjusts the transfer where the command needs it.

struct ic_build {
  const internal_command_block* b;
  physical_request* p;
  u32 len;  // bytes this pass moves
  u8 type;  // the device's PAL type
  u8* cdb() const { return p->cdb; }
  physical_transfer& t() const { return p->physical_transfer; }
};
using ic_cdb_builder = void (*)(const ic_build& c);

// The address field of the 10- and 16-byte commands outside the block-range family (READ/WRITE
// LONG, buffer offsets).
void lba10(u8* c, u64 lba) { put_be32(c + 2, static_cast<u32>(lba)); }
void lba16(u8* c, u64 lba) { put_be64(c + 2, lba); }
void no_data(const ic_build& c) {
  c.t().flags = IC_DIR_NONE;
  c.t().sg_count = 0;
}

void cdb_plain(const ic_build&) {}
void cdb_param_in_byte1(const ic_build& c) { c.cdb()[1] = c.b->parameter; }
void cdb_request_sense(const ic_build& c) {
  const u32 n = c.len < hw::SENSE_FIXED_LENGTH ? c.len : hw::SENSE_FIXED_LENGTH;
  c.cdb()[4] = static_cast<u8>(n);
  if (c.t().sg_count) c.t().sg_array[0].length = n;
}
void cdb_inquiry(const ic_build& c) {
  if (c.b->parameter) {
    c.cdb()[1] = hw::SCSI_INQUIRY_EVPD;
    c.cdb()[2] = c.b->parameter;
  }
  put_be16(c.cdb() + 3, c.len);
}
void cdb_mode_select6(const ic_build& c) {
  u8* m = static_cast<u8*>(c.b->buffer);
  c.cdb()[1] = c.b->parameter | hw::SCSI_MODE_SELECT_PF;
  if (!m || c.len < 14) {
    // Too short to hold a mode page: send the list as it is.
    c.cdb()[4] = static_cast<u8>(c.len);
    return;
  }
  // The mode data as MODE SENSE returned it: header and block descriptor cleared, the page's PS
  // bit dropped, and only the page itself sent.
  std::memset(m, 0, 9);
  m[3] = 8;
  m[12] &= 0x7F;
  const u32 page = static_cast<u32>(m[13]) + 14;
  const u32 n = c.len < page ? c.len : page;
  c.cdb()[4] = static_cast<u8>(n);
  if (c.t().sg_count) c.t().sg_array[0].length = n;
}
void cdb_mode_sense6(const ic_build& c) {
  const u8 param = c.b->parameter;
  c.cdb()[2] = param;
  if ((param & 0x3F) == 0x19 && c.b->sub_parameter != 0 && c.b->sub_parameter != 0xFF)
    c.cdb()[3] = c.b->sub_parameter;
  c.cdb()[4] = static_cast<u8>(c.len);
}
void cdb_start_stop(const ic_build& c) {
  c.cdb()[4] = (c.b->parameter & IC_SSU_START) ? hw::SCSI_SSU_START : 0;
  if (c.b->parameter & IC_SSU_IMMED) c.cdb()[1] = hw::SCSI_SSU_IMMED;
}
void cdb_receive_diagnostic(const ic_build& c) {
  c.cdb()[1] = 1;  // PCV
  c.cdb()[2] = c.b->parameter;
  put_be16(c.cdb() + 3, c.len);
}
void cdb_send_diagnostic(const ic_build& c) {
  c.cdb()[1] = c.b->parameter & static_cast<u8>(~ICB_KEEP_REQUEST_TYPE);
  c.cdb()[2] = 0;
  put_be16(c.cdb() + 3, c.len);
}
void cdb_read_capacity10(const ic_build& c) {
  if (c.b->parameter == 0) c.cdb()[8] = 1;  // PMI
}
void cdb_bmic(const ic_build& c) {
  c.cdb()[1] = c.b->parameter;
  c.cdb()[6] = c.b->cdb_byte6;
  put_be16(c.cdb() + 7, c.len);
}
// The block-range family (READ, WRITE, VERIFY, SYNCHRONIZE CACHE in their 10- and 16-byte forms):
// the CDB, its block and its block count are put in the request together; byte 1 keeps what the
// builder put there. A range the 10-byte form cannot address goes out in the 16-byte form of the
// same command rather than cut to 32 bits, which would reach another block.
constexpr u8 sixteen_byte_form(u8 opcode) {
  switch (opcode) {
    case hw::SCSI_READ_10:
      return hw::SCSI_READ_16;
    case hw::SCSI_WRITE_10:
      return hw::SCSI_WRITE_16;
    case hw::SCSI_VERIFY_10:
      return hw::SCSI_VERIFY_16;
    case hw::SCSI_SYNCHRONIZE_CACHE_10:
      return hw::SCSI_SYNCHRONIZE_CACHE_16;
    default:
      return opcode;
  }
}
void rw_fields(const ic_build& c, u32 blocks) {
  const u8 flags = c.cdb()[1];
  if (!preq_set_rw_cdb(c.p, c.b->opcode, c.b->lba, blocks, flags))
    (void)preq_set_rw_cdb(c.p, sixteen_byte_form(c.b->opcode), c.b->lba, blocks, flags);
}
void cdb_read(const ic_build& c) {
  if (c.b->parameter & ICB_XOR_READ) xor_read(c.b, c.p);
  rw_fields(c, c.len / IC_BLOCK);
}
void cdb_write(const ic_build& c) { rw_fields(c, repeated_write(c.b, c.p, c.len)); }
void cdb_verify(const ic_build& c) {
  no_data(c);
  rw_fields(c, c.len / IC_BLOCK);
}
void cdb_sync(const ic_build& c) {
  c.cdb()[1] = c.b->parameter;
  rw_fields(c, c.len / IC_BLOCK);
}
void cdb_read_defects10(const ic_build& c) {
  c.cdb()[2] = 0x1D;  // primary and grown lists, physical sector format
  put_be16(c.cdb() + 7, c.len);
}
void cdb_buffer(const ic_build& c) {
  c.cdb()[1] = c.b->parameter;  // mode
  put_be16(c.cdb() + 7, c.len);
  if (c.type == PAL_DEV_SEP) lba10(c.cdb(), c.b->lba);  // buffer id and offset
}
void cdb_read_long10(const ic_build& c) {
  lba10(c.cdb(), c.b->lba);
  put_be16(c.cdb() + 7, c.len);
}
void cdb_write_long10(const ic_build& c) {
  put_be16(c.cdb() + 7, c.len);
  if (c.len == 0) c.cdb()[1] |= c.b->parameter;
  if (c.type == PAL_DEV_SATA) {
    c.cdb()[1] |= 0xC0;  // COR_DIS and WR_UNCOR: the translation's uncorrectable write
    put_be16(c.cdb() + 7, 0);
  }
  lba10(c.cdb(), c.b->lba);
}
void cdb_sanitize(const ic_build& c) {
  c.cdb()[1] = c.b->parameter;
  if ((c.b->parameter & 0x1F) == 1) {  // OVERWRITE carries a parameter list
    c.t().flags = IC_DIR_OUT;
    put_be16(c.cdb() + 7, c.len);
  }
}
void cdb_log_select(const ic_build& c) {
  c.cdb()[1] = 1;  // PCR
  c.cdb()[2] = c.b->parameter;
  put_be16(c.cdb() + 7, c.len);
  if (c.t().sg_count) c.t().sg_array[0].length = c.len;
}
void cdb_log_sense(const ic_build& c) {
  c.cdb()[2] = c.b->parameter;
  put_be16(c.cdb() + 7, c.len);
}
void cdb_ata_pass_through(const ic_build& c) {
  // The caller built the CDB; its T_DIR bit says which way the data goes.
  if (c.len == 0)
    c.t().flags = IC_DIR_NONE;
  else
    c.t().flags = (c.cdb()[2] & 0x08) ? IC_DIR_IN : IC_DIR_OUT;
}
void cdb_service_action_in16(const ic_build& c) {
  if (c.b->parameter == hw::SCSI_SAI_READ_CAPACITY_16) {
    c.cdb()[1] = hw::SCSI_SAI_READ_CAPACITY_16;
    put_be32(c.cdb() + 10, c.len);
  } else if (c.b->parameter == hw::SCSI_SAI_READ_LONG_16) {
    c.cdb()[1] = hw::SCSI_SAI_READ_LONG_16;
    put_be16(c.cdb() + 12, c.len);
    lba16(c.cdb(), c.b->lba);
  }
}
void cdb_service_action_out16(const ic_build& c) {
  c.cdb()[1] = c.b->parameter;
  put_be16(c.cdb() + 12, c.len);
  if ((c.b->parameter & 0x11) == 0x11 && c.type == PAL_DEV_SATA) {
    put_be16(c.cdb() + 12, 0);
    c.cdb()[1] |= 0xC0;  // COR_DIS and WR_UNCOR
  }
  lba16(c.cdb(), c.b->lba);
}
void cdb_allocation_at6(const ic_build& c) { put_be32(c.cdb() + 6, c.len); }
void cdb_maintenance_out(const ic_build& c) {
  c.cdb()[1] = c.b->parameter;  // service action
  put_be32(c.cdb() + 6, c.len);
}
void cdb_vendor_c2(const ic_build& c) {
  c.t().flags = IC_DIR_NONE;
  c.p->cdb_length = 6;
  c.cdb()[1] = c.b->parameter;
}
void cdb_vendor_e1(const ic_build& c) { c.p->cdb_length = 16; }
void cdb_vendor_e2(const ic_build& c) {
  c.p->cdb_length = 10;
  c.t().flags = c.cdb()[0] == CISS_OP_BMIC_WRITE ? IC_DIR_OUT : IC_DIR_IN;
}

// Reply headers of the variable-length answers (ic_header_for).
ic_header_desc header_none(const internal_command_block*, u8) { return {0, 0, 1, 0}; }
ic_header_desc header_u16_at2(const internal_command_block*, u8) { return {4, 2, 2, 0}; }
ic_header_desc header_inquiry(const internal_command_block* b, u8) {
  if (b->parameter == 0) return {5, 4, 1, 0};     // standard data: additional length at 4
  if (b->parameter == 0x80) return {4, 3, 1, 0};  // unit serial number page
  return {4, 2, 2, 0};
}
ic_header_desc header_mode_sense6(const internal_command_block* b, u8) {
  if ((b->parameter & 0x3F) == 0x19 && b->sub_parameter != 0 && b->sub_parameter != 0xFF)
    return {16, 14, 2, 0};  // a subpage: its 16-bit page length
  return {14, 13, 1, 0};
}
ic_header_desc header_receive_diagnostic(const internal_command_block*, u8 pal_type) {
  if (pal_type == PAL_DEV_SEP) return {0, 0, 1, 0};
  return {4, 2, 2, 0};
}
ic_header_desc header_report_luns(const internal_command_block*, u8) { return {16, 0, 4, 4}; }

using ic_header_fn = ic_header_desc (*)(const internal_command_block* b, u8 pal_type);

// The opcodes an internal command may carry. An empty row is not an internal command: the
// firmware stops (LU_BAD_SCSI_OPCODE), as a programming error.
struct ic_opcode_row {
  ic_cdb_builder build;
  ic_header_fn header;       // null: a fixed-length reply
  bool keeps_caller_fields;  // ICB_KEEP_UNIT / ICB_KEEP_REQUEST_TYPE apply
};

constexpr std::array<ic_opcode_row, 256> make_ic_opcode_table() {
  using namespace hw;
  std::array<ic_opcode_row, 256> t{};
  t[SCSI_TEST_UNIT_READY] = {cdb_plain, nullptr, false};
  t[SCSI_REZERO_UNIT] = {cdb_plain, nullptr, false};
  t[SCSI_REQUEST_SENSE] = {cdb_request_sense, nullptr, false};
  t[SCSI_REASSIGN_BLOCKS] = {cdb_param_in_byte1, nullptr, false};
  t[SCSI_INQUIRY] = {cdb_inquiry, header_inquiry, false};
  t[SCSI_MODE_SELECT_6] = {cdb_mode_select6, nullptr, false};
  t[SCSI_MODE_SENSE_6] = {cdb_mode_sense6, header_mode_sense6, false};
  t[SCSI_START_STOP_UNIT] = {cdb_start_stop, nullptr, false};
  t[SCSI_RECEIVE_DIAGNOSTIC_RESULTS] = {cdb_receive_diagnostic, header_receive_diagnostic, false};
  t[SCSI_SEND_DIAGNOSTIC] = {cdb_send_diagnostic, nullptr, true};
  t[SCSI_READ_CAPACITY_10] = {cdb_read_capacity10, nullptr, false};
  t[CISS_OP_BMIC_READ] = {cdb_bmic, nullptr, false};
  t[CISS_OP_BMIC_WRITE] = {cdb_bmic, nullptr, false};
  t[SCSI_READ_10] = {cdb_read, nullptr, true};
  t[SCSI_WRITE_10] = {cdb_write, nullptr, true};
  t[SCSI_VERIFY_10] = {cdb_verify, nullptr, false};
  t[SCSI_SYNCHRONIZE_CACHE_10] = {cdb_sync, nullptr, false};
  t[SCSI_READ_DEFECT_DATA_10] = {cdb_read_defects10, header_u16_at2, false};
  t[SCSI_WRITE_BUFFER] = {cdb_buffer, nullptr, false};
  t[SCSI_READ_BUFFER] = {cdb_buffer, nullptr, false};
  t[SCSI_READ_LONG_10] = {cdb_read_long10, nullptr, false};
  t[SCSI_WRITE_LONG_10] = {cdb_write_long10, nullptr, false};
  t[SCSI_SANITIZE] = {cdb_sanitize, nullptr, false};
  t[SCSI_LOG_SELECT] = {cdb_log_select, nullptr, false};
  t[SCSI_LOG_SENSE] = {cdb_log_sense, header_u16_at2, false};
  t[SCSI_ATA_PASS_THROUGH_16] = {cdb_ata_pass_through, nullptr, false};
  t[SCSI_READ_16] = {cdb_read, nullptr, true};
  t[SCSI_WRITE_16] = {cdb_write, nullptr, true};
  t[SCSI_VERIFY_16] = {cdb_verify, nullptr, false};
  t[SCSI_SYNCHRONIZE_CACHE_16] = {cdb_sync, nullptr, false};
  t[SCSI_SERVICE_ACTION_IN_16] = {cdb_service_action_in16, nullptr, false};
  t[SCSI_SERVICE_ACTION_OUT_16] = {cdb_service_action_out16, nullptr, false};
  t[SCSI_REPORT_LUNS] = {cdb_allocation_at6, header_report_luns, false};
  t[SCSI_ATA_PASS_THROUGH_12] = {cdb_ata_pass_through, nullptr, false};
  t[SCSI_MAINTENANCE_IN] = {cdb_plain, nullptr, false};
  t[SCSI_MAINTENANCE_OUT] = {cdb_maintenance_out, nullptr, false};
  t[IC_OP_VENDOR_TLR] = {cdb_vendor_c2, nullptr, false};
  t[IC_OP_VENDOR_E1] = {cdb_vendor_e1, nullptr, false};
  t[IC_OP_VENDOR_E2] = {cdb_vendor_e2, nullptr, false};
  return t;
}

constexpr std::array<ic_opcode_row, 256> ic_opcode_table = make_ic_opcode_table();
static_assert(ic_opcode_table[hw::SCSI_READ_16].build == cdb_read &&
              ic_opcode_table[hw::SCSI_INQUIRY].header == header_inquiry);
static_assert(!ic_opcode_table[SMP_FRAME_OPCODE].build, "SMP frames are built by smp_frame");

void smp_frame(internal_command_block* b, physical_request* p, u32 len) {
  p->cdb[0] = SMP_FRAME_OPCODE;
  p->physical_transfer.flags = IC_DIR_IN;
  u8* buffer = static_cast<u8*>(b->buffer);
  if (b->parameter & ICB_SMP_FRAME_IN_BUFFER) {
    set_element(p, 0, buffer, p->cdb_length);
    set_element(p, 1, buffer ? buffer + SMP_RESPONSE_OFFSET : nullptr, len);
    p->physical_transfer.sg_count = 2;
  } else {
    one_element(p, buffer, len);
  }
  if (p->cdb[1] == 0x02) p->cdb_length = 8;
  if (p->cdb[1] == 0x82) p->cdb_length = 16;
}

// Steps 3 to 5 for one pass of len bytes.
void build_pass(internal_command_block* b, physical_request* p, u32 len, u8 type) {
  p->stripe_reject &= static_cast<u8>(~PREQ_STRIPE_OPERATION_MASK);
  p->originator_code = ORIG_INTERNAL_COMMAND;
  p->operation_type = DISK_OPERATION;
  p->next_request = nullptr;
  p->sequence = nullptr;
  p->xor_multiply_count = 0;
  p->physical_transfer.sg_offset = 0;
  p->physical_transfer.buffer_index = nullptr;
  p->physical_transfer.host_sg_flags = 0;

  if (p->request_type == PREQ_TYPE_SMP && b->opcode == SMP_FRAME_OPCODE) {
    smp_frame(b, p, len);
    return;
  }
  if (p->request_type != PREQ_TYPE_ADAPTER) {
    if (p->cdb[0] != CISS_OP_BMIC_READ && p->cdb[0] != CISS_OP_BMIC_WRITE) p->cdb[0] = b->opcode;
    one_element(p, b->buffer, len);
    const u8 cdb_length = host_drive.scsi_opcode_to_CDB_length(b->opcode);
    if (cdb_length) p->cdb_length = cdb_length;
    if (host_drive.scsi_opcode_to_data_direction(b->opcode))
      p->physical_transfer.flags = table_direction(b->opcode);
  }
  const ic_opcode_row& row = ic_opcode_table[b->opcode];
  if (!row.build) {
    UART_Print(0, "D%03u internal_command: bad opcode 0x%02X\n", b->device, b->opcode);
    HAL_LockUp(LU_BAD_SCSI_OPCODE, b->opcode, nullptr, __func__, __FILE__, __LINE__);
    return;
  }
  row.build(ic_build{b, p, len, type});
}

u32 header_length(const u8* buffer, const ic_header_desc& h) {
  if (h.size > 20 || (h.width != 1 && h.width != 2 && h.width != 4)) {
    HAL_LockUp(LU_REQ_INVALID_INTERNAL, h.size, nullptr, __func__, __FILE__, __LINE__);
    return 0;
  }
  u32 v = 0;
  for (u32 i = 0; i < h.width; ++i) v = (v << 8) | buffer[h.offset + i];
  return h.offset + h.width + h.addend + v;
}

u8 submit_and_wait(internal_command_block* b, physical_request* p, bool wait, bool recovery) {
  logical_request* l = b->logical;
  physical_transfer& t = p->physical_transfer;
  u32 total = 0;
  for (u32 i = 0; i < t.sg_count && i < PREQ_SG_INLINE; ++i) total += t.sg_array[i].length;
  t.bytes_to_transfer = total;
  p->retry_count = pal_type_of(b->device) == PAL_DEV_SEP ? 4 : 2;
  p->reset_count = 0;
  p->recover_retry_count = 0;  // the ladder counts its retries from 0 for each command
  p->driver_status = DRIVER_STATUS_GOOD;
  p->iop_error = IOP_ERR_DONE;
  p->iop_scsi_status = SCSI_STATUS_GOOD;
  if (recovery) {
    if (io_drive.queue_drive_request(p) != QDR_SENT) {
      std::atomic_ref<u32>(l->physical_count).fetch_sub(1);
      io_drive.reset_recovery_request_complete(p);
    }
  } else {
    io_drive.queue_elevator_request(p, 0);
  }
  if (!wait) return 0;
  suspend_until_complete();  // drops mrv_lock around the wait when the caller holds it
  return p->driver_status;
}

}  // namespace

ic_header_desc ic_header_for(const internal_command_block* b, u8 pal_type) {
  const ic_header_fn h = ic_opcode_table[b->opcode].header;
  return h ? h(b, pal_type) : header_none(b, pal_type);
}

u8 internal_command(internal_command_block* b) {
  if (!b || !b->logical || !b->physical) return DRIVER_STATUS_FAILED;
  logical_request* l = b->logical;
  physical_request* p = b->physical;
  const bool recovery = l == bus_reset_recovery_logical && l != nullptr;

  // Step 1: pair the requests and reset the caller-visible fields of the logical request.
  p->logical = l;
  p->actual_drive = b->device;
  const bool keep = ic_opcode_table[b->opcode].keeps_caller_fields ||
                    (p->request_type == PREQ_TYPE_SMP && b->opcode == SMP_FRAME_OPCODE);
  // A caller that fans one logical request out to several drives (the configuration save)
  // submits while the earlier commands complete, and their completion reads these fields: they
  // are written only when they change, so a submission with the same values writes nothing.
  const auto set = [](auto& field, auto value) {
    if (field != value) field = value;
  };
  if (!(keep && (b->parameter & ICB_KEEP_UNIT))) {
    set(l->unit, static_cast<decltype(l->unit)>(RIS_NO_UNIT));
    set(l->callback_link, static_cast<decltype(l->callback_link)>(nullptr));
  }
  // The type is worked out first and written once: the bus-reset recovery request is sent again
  // while its earlier command completes, and a passing 0 would be read there.
  u32 request_type = l->request_type;
  if (!(keep && (b->parameter & ICB_KEEP_REQUEST_TYPE))) request_type = 0;
  if (recovery) request_type = LREQ_TYPE_BUS_RESET_RECOVERY;
  set(l->request_type, request_type);
  if (recovery) {
    set(l->wake_id, static_cast<u16>(TASK_ERROR));
  } else {
    set(l->wake_id, static_cast<u16>(current_task_id()));
  }

  // Step 2: a spun-down drive is started before anything but TUR and START STOP UNIT.
  const u8 rt = p->request_type;
  if (rt != PREQ_TYPE_SMP && rt != PREQ_TYPE_ATA_PASSTHRU && rt != PREQ_TYPE_ADAPTER &&
      b->opcode != IC_OP_VENDOR_E2 && b->opcode != hw::SCSI_MAINTENANCE_IN) {
    std::memset(p->cdb, 0, sizeof p->cdb);
    const drive_parms* d = drive_record(b->device);
    const bool recovery_task =
        l->wake_id == TASK_ERROR || l->request_type == LREQ_TYPE_BUS_RESET_RECOVERY;
    if (d && spin_state(*d) != DRIVE_SPINNING && !recovery_task &&
        b->opcode != hw::SCSI_START_STOP_UNIT && b->opcode != hw::SCSI_TEST_UNIT_READY) {
      (void)RequestDriveSpinUpOrDown(b->device, 1, nullptr, nullptr);
    }
  }

  const u8 type = pal_type_of(b->device);
  const u32 caller_length = b->length;
  const ic_header_desc h = ic_header_for(b, type);
  drive_parms* d = drive_record(b->device);
  const bool remembered = b->opcode == hw::SCSI_LOG_SENSE && b->parameter == LOG_PAGE_IE_CURRENT &&
                          d && caller_length > 4 && d->remembered_len_inf_excpt > 3;
  u32 request = caller_length;
  bool fetching = false;
  if (remembered) {
    request =
        caller_length < d->remembered_len_inf_excpt ? caller_length : d->remembered_len_inf_excpt;
  } else if (h.size && caller_length > h.size) {
    request = h.size == 5 ? 6 : h.size;  // an odd header is fetched as an even length
    fetching = true;
  }

  u8 status = 0;
  u32 reissues = 0;
  for (;;) {
    build_pass(b, p, request, type);
    const bool wait = b->wait || fetching || remembered || reissues;
    status |= submit_and_wait(b, p, wait, recovery);
    if (!wait) return 0;
    if (!ic_ok(status) || !h.size) return status;
    const u8* buffer = static_cast<const u8*>(b->buffer);
    if (!buffer || request < h.size) return status;
    const u32 total = header_length(buffer, h);
    if (b->opcode == hw::SCSI_LOG_SENSE && b->parameter == LOG_PAGE_IE_CURRENT && d &&
        reissues > 0) {
      d->remembered_len_inf_excpt = static_cast<u16>(total > 0xFFFF ? 0xFFFF : total);
    }
    const u32 n = caller_length < total ? caller_length : total;
    if (n <= request) return status;
    if (reissues > IC_REISSUE_MAX) {
      sob_alert("D%03u internal_command op=0x%02X inconsistent header len (bc=%u,sg=%u)\n",
                b->device, b->opcode, n, request);
      b->length = p->physical_transfer.sg_array[0].length;
      return status;
    }
    ++reissues;
    std::memset(b->buffer, 0, caller_length);
    std::atomic_ref<u32>(l->physical_count).fetch_add(1);
    request = n;
    fetching = false;
  }
}
