// The host command set's side of the management processor's command channel: which fetched
// commands may run, their intake, their error information and the configuration table's words.
//
// The window's command names host addresses the driver never mapped, so only commands whose data
// moves through the bridge's checked transfers run: commands to the controller itself (BMIC or
// SCSI), with at most the one scatter-gather element the fetch brought in and no chain. Volume
// and drive commands, BMIC volume reads and writes and direct drive access move data by other
// paths and are refused.
#include "firmware/host/ovk_window.h"

#include <algorithm>

#include "firmware/host/bmic.h"
#include "firmware/host/ciss_host.h"
#include "firmware/host/diag_commands.h"
#include "firmware/io/host_transport.h"
#include "firmware/io/host_window.h"
#include "firmware/io/io_tasks.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/mem_block.h"
#include "firmware/runtime/rtos.h"
#include "interface/ciss.h"
#include "interface/ciss_codes.h"

namespace {

constexpr u32 WINDOW_COMMAND_BYTES = 68;
constexpr u8 BMIC_UNIT_DIRECT = 0x80;

}  // namespace

bool ovk_command_acceptable(const u8* c) {
  if (!c) return false;
  if ((c[CL_TYPE_ATTR_DIR] & 0x07) != CISS_TYPE_CMD) return false;
  // The controller itself: no volume, no drive.
  if (std::any_of(c + CL_LUN, c + CL_LUN + 8, [](u8 b) { return b != 0; })) return false;
  const u8 length = c[CL_CDB_LENGTH];
  if (length < 1 || length > 16) return false;
  const u8* cdb = c + CL_CDB;
  if (cdb[0] == CISS_OP_BMIC_READ || cdb[0] == CISS_OP_BMIC_WRITE) {
    if (length < 10 || (cdb[1] & BMIC_UNIT_DIRECT) || bmic_command_is_read_or_write(cdb[6]))
      return false;
  }
  const u32 in_command = c[CL_SG_IN_CMD];
  const u32 total = zbytes::le16(c + CL_SG_TOTAL);
  static_assert(CL_SG + CL_SG_ELEMENT_SIZE == WINDOW_COMMAND_BYTES);
  return in_command <= 1 && total == in_command;
}

bool ovk_queue_command(ciss_list_buffer* b) {
  os_spin_guard g(&ParseVars.ciss_lock);
  if (host_transport_id() != HOST_TRANSPORT_CISS || firmware_locked_up() ||
      reset_command_pending.load())
    return false;
  HAL_CO_CISS_NewCommand(b);
  return true;
}

void ovk_complete_error_info(lreq_host_command* header) {
  auto* b = header ? static_cast<ciss_list_buffer*>(header->parent) : nullptr;
  if (b && b->internal_error_flags != 0) update_ciss_req_error_data(header);
}

void ovk_set_announcement(u32 value) {
  if (HAL_cfg_table) zbytes::put_le32(HAL_cfg_table + CFG_VENDOR_WORD, value);
}
void ovk_set_control(u32 value) {
  if (HAL_cfg_table) zbytes::put_le32(HAL_cfg_table + CFG_PERIODIC_SAMPLING, value);
}
bool ovk_reset_pending() { return reset_command_pending.load() != 0; }

