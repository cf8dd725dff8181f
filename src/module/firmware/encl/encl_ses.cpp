// SES pages of an enclosure processor, read through internal commands.
#include "firmware/encl/encl_ses.h"

#include <algorithm>
#include <cstring>

#include "firmware/drive/core/internal_command.h"
#include "firmware/pal/encl_services.h"
#include "firmware/runtime/logical_pool.h"
#include "firmware/runtime/xrram.h"
#include "hw/scsi.h"
#include "interface/byteorder.h"
#include "interface/ciss_codes.h"

namespace {

constexpr u32 SES_HEADER_SIZE = 4;

// The transfer goes through a transfer buffer, which the controller can reach whatever memory
// the caller's buffer lies in.
// Reads run on the calling task's own request; a send may come from a task whose own request
// is in use (an LED change in the middle of a command) and takes one of its own.
// A vendor command goes with the caller's 10-byte CDB (`vendor`); its direction follows the CDB's
// opcode and it may carry no data.
u8 diagnostic(u8 opcode, u8 parameter, u32 sep_index, void* buffer, u32 length,
              const u8* vendor = nullptr) {
  const bool out = vendor ? vendor[0] == CISS_OP_BMIC_WRITE : opcode == hw::SCSI_SEND_DIAGNOSTIC;
  if (vendor ? (length && !buffer) : (!buffer || length == 0)) return 0xFF;
  logical_request* l = out ? get_logical_request() : get_thread_logical();
  if (!l) return 0xFF;
  physical_request* p = out ? get_physical_from_logical(l) : l->physical;
  if (!p) {
    if (out) release_logical_request(l);
    return 0xFF;
  }
  mem_block_desc* desc = nullptr;
  auto* bounce = static_cast<u8*>(XRRAM_Alloc(length ? (length + 511) / 512 : 1, &desc, 1));
  if (!bounce || !desc) {
    if (out) release_logical_request(l);
    return 0xFF;
  }
  if (out && length)
    std::memcpy(bounce, buffer, length);
  else
    std::memset(bounce, 0, length);
  internal_command_block b{};
  b.opcode = opcode;
  b.device = static_cast<u16>(sep_index);
  b.parameter = parameter;
  b.wait = 1;
  b.buffer = bounce;
  b.length = length;
  b.logical = l;
  b.physical = p;
  p->request_type = PREQ_TYPE_SCSI;
  if (vendor) {
    std::memset(p->cdb, 0, sizeof p->cdb);
    std::memcpy(p->cdb, vendor, SES_VENDOR_CDB);
  }
  l->physical_count = 1;
  const u8 status = internal_command(&b);
  if (out)
    release_logical_request(l);
  else
    finished_with_physical(l);
  if (!out && length) std::memcpy(buffer, bounce, length);
  XRRAM_Free(desc);
  return status;
}

u8 receive_diagnostic(u8 page, u32 sep_index, void* buffer, u32 length) {
  return diagnostic(hw::SCSI_RECEIVE_DIAGNOSTIC_RESULTS, page, sep_index, buffer, length);
}

}  // namespace

u8 ses_vendor_command(u32 sep_index, const u8 (&cdb)[SES_VENDOR_CDB], void* buffer, u32 length) {
  return diagnostic(IC_OP_VENDOR_E2, 0, sep_index, buffer, length, cdb);
}

u8 ses_page_length(u8 page, u32 sep_index, u32* out_length) {
  u8 header[SES_HEADER_SIZE] = {};
  const u8 status = receive_diagnostic(page, sep_index, header, sizeof header);
  if (status < 4 && out_length) *out_length = zbytes::be16(header + 2);
  return status;
}

u8 ses_received_diags_page(u8 page, u32 sep_index, void* buffer, u32 length) {
  return receive_diagnostic(page, sep_index, buffer, length);
}

u8 ses_send_diags_page(u8 byte1, u32 sep_index, const void* buffer, u32 length) {
  // The command only reads the buffer it is handed.
  return diagnostic(hw::SCSI_SEND_DIAGNOSTIC, byte1, sep_index, const_cast<void*>(buffer), length);
}
