// internal_command: block -> CDB and scatter-gather list, submission, wait and the header fetch of
// variable-length replies.
#include "firmware/drive/core/internal_command.h"

#include <atomic>
#include <cstring>

#include "firmware/drive/core/discovery.h"
#include "firmware/pal/drive_params.h"
#include "firmware/hal/hal_init.h"
#include "firmware/host/scsi_targets.h"
#include "firmware/pal/io_engine.h"
#include "firmware/pal/io_sense.h"
#include "firmware/pal/pal.h"
#include "firmware/runtime/lockup.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/physical_request.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtos.h"
#include "firmware/runtime/tasks.h"
#include "interface/byteorder.h"

u32 xor_sg_flags_template = 0;

namespace {

constexpr u32 LU_BAD_SCSI_OPCODE = 0xCC;
constexpr u32 LU_REQ_INVALID_INTERNAL = 0xBC;
constexpr u32 IC_BLOCK = 512;
constexpr u32 IC_REISSUE_MAX = 2;  // a header that still changes after this ends the fetch
constexpr u8 LOG_PAGE_IE_CURRENT = 0x6F;  // LOG SENSE page 0x2F, current cumulative values
constexpr u16 NO_UNIT = 64;

using zbytes::put_be16;
using zbytes::put_be32;
using zbytes::put_be64;

u8 pal_type_of(u32 device) {
  const pal_device_info* e = pal_entry(device);
  return e ? e->DeviceType : 0;
}

bool keeps_caller_fields(const internal_command_block* b, const physical_request* p) {
  switch (b->opcode) {
    case 0x28:
    case 0x2A:
    case 0x88:
    case 0x8A:
    case 0x1D:
      return true;
    default:
      return p->request_type == IC_REQ_SMP && b->opcode == SMP_FRAME_OPCODE;
  }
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
  const u8 d = scsi_opcode_to_data_direction(opcode);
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
  const u32 mult = (static_cast<u32>(b->xor_multiplier) << xor_multiplier_shift) &
                   xor_multiplier_shift_mask;
  set_element(p, 1, p->parity_buffer_address, p->physical_transfer.sg_array[0].length,
              (xor_sg_flags_template & ~xor_multiplier_shift_mask) | mult);
  p->physical_transfer.datum_staging_buffer_index = nullptr;
  p->physical_transfer.flags = IC_DIR_IN_XOR;
}

// Applies the opcode table to the CDB and the transfer for a request of len bytes. Returns
// false for an opcode outside the table.
bool apply_opcode(internal_command_block* b, physical_request* p, u32 len, u8 type) {
  u8* c = p->cdb;
  physical_transfer& t = p->physical_transfer;
  const u8 param = b->parameter;
  switch (b->opcode) {
    case 0x00:
    case 0x01:
    case 0xA3:
      return true;
    case 0x03: {
      const u32 n = len < 18 ? len : 18;
      c[4] = static_cast<u8>(n);
      if (t.sg_count) t.sg_array[0].length = n;
      return true;
    }
    case 0x07:
      c[1] = param;
      return true;
    case 0x12:
      if (param) {
        c[1] = 1;
        c[2] = param;
      }
      put_be16(c + 3, len);
      return true;
    case 0x15: {
      u8* m = static_cast<u8*>(b->buffer);
      if (!m || len < 14) {
        // Too short to hold a mode page: send the list as it is.
        c[4] = static_cast<u8>(len);
        c[1] = param | 0x10;
        return true;
      }
      std::memset(m, 0, 9);
      m[3] = 8;
      m[12] &= 0x7F;
      const u32 page = static_cast<u32>(m[13]) + 14;
      const u32 n = len < page ? len : page;
      c[4] = static_cast<u8>(n);
      if (t.sg_count) t.sg_array[0].length = n;
      c[1] = param | 0x10;
      return true;
    }
    case 0x1A:
      c[2] = param;
      if ((param & 0x3F) == 0x19 && b->sub_parameter != 0 && b->sub_parameter != 0xFF) {
        c[3] = b->sub_parameter;
      }
      c[4] = static_cast<u8>(len);
      return true;
    case 0x1B:
      c[4] = param & 1;
      if (param & 2) c[1] = 1;
      return true;
    case 0x1C:
      c[1] = 1;
      c[2] = param;
      put_be16(c + 3, len);
      return true;
    case 0x1D:
      c[1] = param & static_cast<u8>(~ICB_KEEP_REQUEST_TYPE);
      c[2] = 0;
      put_be16(c + 3, len);
      return true;
    case 0x25:
      if (param == 0) c[8] = 1;
      return true;
    case 0x26:
    case 0x27:
      c[1] = param;
      c[6] = b->cdb_byte6;
      put_be16(c + 7, len);
      return true;
    case 0x28:
      if (param & ICB_XOR_READ) xor_read(b, p);
      put_be32(c + 2, static_cast<u32>(b->lba));
      put_be16(c + 7, len / IC_BLOCK);
      return true;
    case 0x2A: {
      const u32 blocks = repeated_write(b, p, len);
      put_be32(c + 2, static_cast<u32>(b->lba));
      put_be16(c + 7, blocks);
      return true;
    }
    case 0x2F:
      t.flags = IC_DIR_NONE;
      t.sg_count = 0;
      put_be32(c + 2, static_cast<u32>(b->lba));
      put_be16(c + 7, len / IC_BLOCK);
      return true;
    case 0x35:
      c[1] = param;
      put_be32(c + 2, static_cast<u32>(b->lba));
      put_be16(c + 7, len / IC_BLOCK);
      return true;
    case 0x37:
      c[2] = 0x1D;
      put_be16(c + 7, len);
      return true;
    case 0x3B:
    case 0x3C:
      c[1] = param;
      put_be16(c + 7, len);
      if (type == PAL_DEV_SEP) put_be32(c + 2, static_cast<u32>(b->lba));
      return true;
    case 0x3E:
      put_be32(c + 2, static_cast<u32>(b->lba));
      put_be16(c + 7, len);
      return true;
    case 0x3F:
      put_be16(c + 7, len);
      if (len == 0) c[1] |= param;
      if (type == PAL_DEV_SATA) {
        c[1] |= 0xC0;
        put_be16(c + 7, 0);
      }
      put_be32(c + 2, static_cast<u32>(b->lba));
      return true;
    case 0x48:
      c[1] = param;
      if ((param & 0x1F) == 1) {
        t.flags = IC_DIR_OUT;
        put_be16(c + 7, len);
      }
      return true;
    case 0x4C:
      c[1] = 1;
      c[2] = param;
      put_be16(c + 7, len);
      if (t.sg_count) t.sg_array[0].length = len;
      return true;
    case 0x4D:
      c[2] = param;
      put_be16(c + 7, len);
      return true;
    case 0x85:
    case 0xA1:
      if (len == 0)
        t.flags = IC_DIR_NONE;
      else
        t.flags = (c[2] & 0x08) ? IC_DIR_IN : IC_DIR_OUT;
      return true;
    case 0x88:
      if (param & ICB_XOR_READ) xor_read(b, p);
      put_be64(c + 2, b->lba);
      put_be32(c + 10, len / IC_BLOCK);
      return true;
    case 0x8A: {
      const u32 blocks = repeated_write(b, p, len);
      put_be64(c + 2, b->lba);
      put_be32(c + 10, blocks);
      return true;
    }
    case 0x8F:
      t.flags = IC_DIR_NONE;
      t.sg_count = 0;
      put_be64(c + 2, b->lba);
      put_be32(c + 10, len / IC_BLOCK);
      return true;
    case 0x91:
      c[1] = param;
      put_be64(c + 2, b->lba);
      put_be32(c + 10, len / IC_BLOCK);
      return true;
    case 0x9E:
      if (param == 0x10) {
        c[1] = 0x10;
        put_be32(c + 10, len);
      } else if (param == 0x11) {
        c[1] = 0x11;
        put_be16(c + 12, len);
        put_be64(c + 2, b->lba);
      }
      return true;
    case 0x9F:
      c[1] = param;
      put_be16(c + 12, len);
      if ((param & 0x11) == 0x11 && type == PAL_DEV_SATA) {
        put_be16(c + 12, 0);
        c[1] |= 0xC0;
      }
      put_be64(c + 2, b->lba);
      return true;
    case 0xA0:
      put_be32(c + 6, len);
      return true;
    case 0xA4:
      c[1] = param;
      put_be32(c + 6, len);
      return true;
    case 0xC2:
      t.flags = IC_DIR_NONE;
      p->cdb_length = 6;
      c[1] = param;
      return true;
    case 0xE1:
      p->cdb_length = 16;
      return true;
    case 0xE2:
      p->cdb_length = 10;
      t.flags = c[0] == 0x27 ? IC_DIR_OUT : IC_DIR_IN;
      return true;
    default:
      return false;
  }
}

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

  if (p->request_type == IC_REQ_SMP && b->opcode == SMP_FRAME_OPCODE) {
    smp_frame(b, p, len);
    return;
  }
  if (p->request_type != IC_REQ_PREBUILT) {
    if (p->cdb[0] != 0x26 && p->cdb[0] != 0x27) p->cdb[0] = b->opcode;
    one_element(p, b->buffer, len);
    const u8 cdb_length = scsi_opcode_to_CDB_length(b->opcode);
    if (cdb_length) p->cdb_length = cdb_length;
    if (scsi_opcode_to_data_direction(b->opcode)) p->physical_transfer.flags = table_direction(b->opcode);
  }
  if (b->opcode == SMP_FRAME_OPCODE || !apply_opcode(b, p, len, type)) {
    UART_Print(0, "D%03u internal_command: bad opcode 0x%02X\n", b->device, b->opcode);
    HAL_LockUp(LU_BAD_SCSI_OPCODE, b->opcode, nullptr, __func__, __FILE__, __LINE__);
  }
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
  p->driver_status = 0;
  p->iop_error = 0;
  p->iop_scsi_status = SCSI_STATUS_GOOD;
  if (recovery) {
    if (queue_drive_request(p) != QDR_SENT) {
      std::atomic_ref<u32>(l->physical_count).fetch_sub(1);
      reset_recovery_request_complete(p);
    }
  } else {
    queue_elevator_request(p, 0);
    // Until the elevator dispatches by itself, an idle drive is started here; a busy one takes
    // the request when its running command completes.
    restart_device(b->device);
  }
  if (!wait) return 0;
  suspend_until_complete();  // drops mrv_lock around the wait when the caller holds it
  return p->driver_status;
}

}  // namespace

ic_header_desc ic_header_for(const internal_command_block* b, u8 pal_type) {
  switch (b->opcode) {
    case 0x12:
      if (b->parameter == 0) return {5, 4, 1, 0};
      if (b->parameter == 0x80) return {4, 3, 1, 0};
      return {4, 2, 2, 0};
    case 0x1A:
      if ((b->parameter & 0x3F) == 0x19 && b->sub_parameter != 0 && b->sub_parameter != 0xFF) {
        return {16, 14, 2, 0};
      }
      return {14, 13, 1, 0};
    case 0x1C:
      if (pal_type == PAL_DEV_SEP) return {0, 0, 1, 0};
      return {4, 2, 2, 0};
    case 0x37:
    case 0x4D:
      return {4, 2, 2, 0};
    case 0xA0:
      return {16, 0, 4, 4};
    default:
      return {0, 0, 1, 0};
  }
}

u8 internal_command(internal_command_block* b) {
  if (!b || !b->logical || !b->physical) return IC_STATUS_FAILED;
  logical_request* l = b->logical;
  physical_request* p = b->physical;
  const bool recovery = l == bus_reset_recovery_logical && l != nullptr;

  // Step 1: pair the requests and reset the caller-visible fields of the logical request.
  p->logical = l;
  p->actual_drive = b->device;
  const bool keep = keeps_caller_fields(b, p);
  if (!(keep && (b->parameter & ICB_KEEP_UNIT))) {
    l->unit = NO_UNIT;
    l->callback_link = nullptr;
  }
  if (!(keep && (b->parameter & ICB_KEEP_REQUEST_TYPE))) l->request_type = 0;
  if (recovery) {
    l->request_type = LREQ_TYPE_BUS_RESET_RECOVERY;
    l->wake_id = TASK_ERROR;
  } else {
    l->wake_id = static_cast<u16>(current_task_id());
  }

  // Step 2: a spun-down drive is started before anything but TUR and START STOP UNIT.
  const u8 rt = p->request_type;
  if (rt != IC_REQ_SMP && rt != IC_REQ_ATA_PASSTHRU && rt != IC_REQ_PREBUILT && b->opcode != 0xE2 &&
      b->opcode != 0xA3) {
    std::memset(p->cdb, 0, sizeof p->cdb);
    const drive_parms* d = drive_record(b->device);
    const bool recovery_task = l->wake_id == TASK_ERROR || l->request_type == LREQ_TYPE_BUS_RESET_RECOVERY;
    if (d && d->drive_spin_state != DRIVE_SPINNING && !recovery_task && b->opcode != 0x1B &&
        b->opcode != 0x00) {
      (void)RequestDriveSpinUpOrDown(b->device, 1, nullptr, nullptr);
    }
  }

  const u8 type = pal_type_of(b->device);
  const u32 caller_length = b->length;
  const ic_header_desc h = ic_header_for(b, type);
  drive_parms* d = drive_record(b->device);
  const bool remembered = b->opcode == 0x4D && b->parameter == LOG_PAGE_IE_CURRENT && d &&
                          caller_length > 4 && d->remembered_len_inf_excpt > 3;
  u32 request = caller_length;
  bool fetching = false;
  if (remembered) {
    request = caller_length < d->remembered_len_inf_excpt ? caller_length : d->remembered_len_inf_excpt;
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
    if (status > 3 || !h.size) return status;
    const u8* buffer = static_cast<const u8*>(b->buffer);
    if (!buffer || request < h.size) return status;
    const u32 total = header_length(buffer, h);
    if (b->opcode == 0x4D && b->parameter == LOG_PAGE_IE_CURRENT && d && reissues > 0) {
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

void internal_command_complete(physical_request* r) {
  logical_request* l = r ? r->logical : nullptr;
  if (!l) return;
  if (l == bus_reset_recovery_logical) {
    reset_recovery_request_complete(r);
    return;
  }
  const u32 before = std::atomic_ref<u32>(l->physical_count).fetch_sub(1);
  if (before == 1 && l->wake_id != LREQ_WAKE_NONE) wake_suspended_task(l->wake_id);
}
