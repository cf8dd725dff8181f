// SES pages of an enclosure processor, read through internal commands.
#include "firmware/encl/encl_ses.h"

#include <algorithm>
#include <cstring>

#include "firmware/drive/core/internal_command.h"
#include "firmware/pal/encl_services.h"
#include "firmware/runtime/logical_pool.h"
#include "hw/scsi.h"
#include "interface/byteorder.h"

namespace {

constexpr u32 SES_HEADER_SIZE = 4;

u8 receive_diagnostic(u8 page, u32 sep_index, void* buffer, u32 length) {
  logical_request* l = get_thread_logical();
  if (!l || !buffer) return 0xFF;
  internal_command_block b{};
  b.opcode = hw::SCSI_RECEIVE_DIAGNOSTIC_RESULTS;
  b.device = static_cast<u16>(sep_index);
  b.parameter = page;
  b.wait = 1;
  b.buffer = buffer;
  b.length = length;
  b.logical = l;
  b.physical = l->physical;
  l->physical->request_type = PREQ_TYPE_SCSI;
  l->physical_count = 1;
  const u8 status = internal_command(&b);
  finished_with_physical(l);
  return status;
}

}  // namespace

u8 ses_page_length(u8 page, u32 sep_index, u32* out_length) {
  u8 header[SES_HEADER_SIZE] = {};
  const u8 status = receive_diagnostic(page, sep_index, header, sizeof header);
  if (status < 4 && out_length) *out_length = zbytes::be16(header + 2);
  return status;
}

u8 ses_received_diags_page(u8 page, u32 sep_index, void* buffer, u32 length) {
  return receive_diagnostic(page, sep_index, buffer, length);
}
