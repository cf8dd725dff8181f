// The host transport: its operations row and activation, the list-buffer pool, the intake into
// PARSE's inbound list, and the completion back to the driver with the CISS command status and
// error information.
#include <algorithm>
#include <cstring>

#include "firmware/host/ciss_host.h"
#include "firmware/host/bmic.h"
#include "firmware/host/diag_commands.h"
#include "firmware/host/scsi_targets.h"
#include "firmware/io/host_transport.h"
#include "firmware/io/io_path.h"
#include "firmware/io/io_tasks.h"
#include "firmware/io/periodic_sampling.h"
#include "firmware/runtime/dumper.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/mem_alloc.h"
#include "firmware/runtime/mem_block.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtos.h"
#include "firmware/runtime/run_flags.h"
#include "interface/lock_ranks.h"

ciss_list_buffer* listbuff_pool = nullptr;
ciss_list_buffer* free_listbuff_pool[CISS_LIST_BUFFERS] = {};
u32 listbuff_pool_index = 0;
u8 PendingUAconditionProcessed = 0;

namespace {

// One table per transport: host_transport_initialize finds it by id and publishes a pointer to
// it; nothing copies a slot out of it.
constexpr host_transport_ops ciss_transport_ops = {
    .id = HOST_TRANSPORT_CISS,
    .transport_parse = parse_ciss_request,
    .transport_reads_state_only = ciss_request_reads_state_only,
    .transport_notify_completion = notify_ciss_completion,
    .transport_set_cmd_status = ciss_set_cmd_status,
    .transport_set_scsi_resp_data = ciss_set_scsi_resp_data,
    .transport_init = HAL_API_CISS_Init,
    .transport_shutdown = ciss_shutdown,
    .transport_heartbeat = HAL_API_CISS_Heartbeat,
    .transport_lockup = HAL_API_CISS_LockUp,
    .transport_host_rescan = host_xport_notify_host_rescan_noop,
};

constexpr const host_transport_ops* pcie_transport_api_tbl[] = {&ciss_transport_ops};

// The pool's one block, as the byte pool returned it (the buffers start at a 32-byte boundary).
void* listbuff_block = nullptr;

const host_transport_ops* find_transport(u32 n) {
  for (const host_transport_ops* t : pcie_transport_api_tbl)
    if (t->id == n) return t;
  return nullptr;
}

u64 command_tag(const u8* command) { return zbytes::le64(command + CL_TAG); }

// Writes a command status straight into the host's error information of a command that never got
// a list buffer, and marks the tag so that the driver reads it.
void complete_without_buffer(ciss_command_list* command, u16 status) {
  auto* c = reinterpret_cast<u8*>(command);
  auto* ei = static_cast<u8*>(glue_entry.OS_GetCissBufferVirtAddr(command_tag(c), 2, 0));
  if (ei) {
    zbytes::put_le16(ei + EI_CMD_STATUS, status);
    zbytes::put_le32(c + CL_TAG, zbytes::le32(c + CL_TAG) | CISS_TAG_ERROR);
  }
  glue_entry.ciss_cmd_completion(command);
}

ciss_list_buffer* header_buffer(const lreq_host_command* header) {
  return header ? static_cast<ciss_list_buffer*>(header->parent) : nullptr;
}

}  // namespace

// ---- activation ------------------------------------------------------------------------------

int host_transport_initialize(u32 n) {
  const u32 active = host_transport_id();
  if (active != HOST_TRANSPORT_NONE) {
    sob_error("Cannot initialize new transport %u because current transport %u is still active\n",
              n, active);
    return 1;
  }
  const host_transport_ops* ops = find_transport(n);
  if (!ops) {
    UART_Print(0, "Specified transport %u not implemented in this FW version\n", n);
    return 1;
  }
  HostTransport.transport.store(ops, std::memory_order_release);
  HostTransport.host_transport.store(n, std::memory_order_release);
  return ops->transport_init();
}

u32 host_transport_shutdown() {
  const host_transport_ops* ops = host_transport_ops_active();
  if (!ops) return 0;
  const u32 submitted = ParseVars.logical_io_submitted.load();
  if (ParseVars.cmds.load() != 0 || ParseVars.logical_io_completed.load() != submitted) {
    UART_Print(0, "cannot shutdown host transport %u while there is outstanding host I/O\n",
               ops->id);
    return 1;
  }
  const int r = ops->transport_shutdown();
  HostTransport.host_transport.store(HOST_TRANSPORT_NONE, std::memory_order_release);
  HostTransport.transport.store(nullptr, std::memory_order_release);
  return static_cast<u32>(r);
}

int HAL_API_CISS_Init() {
  constexpr u32 align = 32;
  const u32 bytes = CISS_LIST_BUFFERS * static_cast<u32>(sizeof(ciss_list_buffer)) + align;
  void* block = __mem_alloc(MEM_POOL_LPRAM, 0xFFFFFFFF, bytes);
  if (!block) return 1;
  std::memset(block, 0, bytes);
  listbuff_block = block;
  const auto base = (reinterpret_cast<uintptr_t>(block) + align - 1) & ~uintptr_t{align - 1};
  listbuff_pool = reinterpret_cast<ciss_list_buffer*>(base);
  listbuff_pool_index = 0;
  for (u32 i = 0; i < CISS_LIST_BUFFERS; ++i) free_listbuff_pool[i] = &listbuff_pool[i];
  listbuff_pool_index = CISS_LIST_BUFFERS;
  os_spinlock_set_rank(&ParseVars.ciss_lock, &ZORVA_LOCK_CISS);
  OS_InitializeSpinLock(&ParseVars.ciss_lock);
  reset_command_pending.store(0);  // a new start takes commands again
  ciss_cfgtable_reset(ciss_cfg_tbl);
  HAL_CO_CISS_ConfigTableInit(ciss_cfg_tbl);
  return 0;
}

int ciss_shutdown() { return 0; }
void HAL_API_CISS_Heartbeat() {}
void HAL_API_CISS_LockUp() {}
void host_xport_notify_host_rescan_noop(u32) {}

// Frees the pool at module removal (threads have ended; no command is in the firmware).
void ciss_transport_release() {
  if (listbuff_block) __mem_free(MEM_POOL_LPRAM, listbuff_block);
  listbuff_block = nullptr;
  listbuff_pool = nullptr;
  listbuff_pool_index = 0;
}

// ---- intake ----------------------------------------------------------------------------------

void CISS_NewCommand(ciss_command_list* command) {
  if (!command) return;
  if (diags_options() & DIAGS_HOST_CMD_SHORT_CIRCUIT) {
    glue_entry.ciss_cmd_completion(command);
    return;
  }
  auto* c = reinterpret_cast<u8*>(command);
  OS_AcquireSpinLock(&ParseVars.ciss_lock);
  // A transport that is not active (never started, shut down, or without its pool) refuses, and
  // so does a stopped firmware: nothing would ever parse the command.
  const bool accepting = host_transport_id() == HOST_TRANSPORT_CISS && listbuff_pool != nullptr &&
                         !firmware_locked_up() && !reset_command_pending.load();
  if (!accepting || listbuff_pool_index == 0 || listbuff_pool_index > CISS_LIST_BUFFERS) {
    const u32 index = listbuff_pool_index;
    OS_ReleaseSpinLock(&ParseVars.ciss_lock);
    if (index > CISS_LIST_BUFFERS)
      UART_Print(0,
                 "mrv: HAL_CO_CISS_NewCommand: listbuff_pool_index is greater than %d, calling "
                 "BUG_ON!!!\n",
                 CISS_LIST_BUFFERS);
    complete_without_buffer(command, CISS_CMD_UNSOLICITED_ABORT);
    return;
  }
  ciss_list_buffer* b = free_listbuff_pool[--listbuff_pool_index];
  const auto addr = reinterpret_cast<u64>(c);
  b->host_command = c;
  b->host_addr_low = static_cast<u32>(addr);
  b->host_addr_high = static_cast<u32>(addr >> 32);
  HAL_CO_CISS_NewCommand(b);
  OS_ReleaseSpinLock(&ParseVars.ciss_lock);
}

void HAL_CO_CISS_NewCommand(ciss_list_buffer* b) {
  os_assert_held(&ParseVars.ciss_lock);
  b->next = nullptr;
  if (ParseVars.cmd_request_q_head) {
    ParseVars.cmd_request_q_tail->next = b;
    ParseVars.cmd_request_q_tail = b;
    return;
  }
  ParseVars.cmd_request_q_head = b;
  ParseVars.cmd_request_q_tail = b;
  if (ParseVars.ciss_parse_posted == 0) {
    ParseVars.ciss_parse_posted = 1;
    (void)OS_event_flags_set(ParseVars.parse_event, EVENT_PARSE, 0);
  }
}

void ciss_refuse_inbound(u16 status) {
  ciss_list_buffer* list = nullptr;
  {
    os_spin_guard g(&ParseVars.ciss_lock);
    list = ParseVars.cmd_request_q_head;
    ParseVars.cmd_request_q_head = nullptr;
    ParseVars.cmd_request_q_tail = nullptr;
  }
  while (ciss_list_buffer* b = list) {
    list = b->next;
    b->next = nullptr;
    b->internal_error_flags = 0;
    std::memset(b->error_info, 0, EI_SENSE + EI_SENSE_AREA);
    zbytes::put_le16(b->error_info + EI_CMD_STATUS, status);
    // The management processor's own command is not the pool's: its channel answers it in the
    // window and takes it back.
    if (b == ps.ovk_cmd_parent) {
      diag_io.period_sampling_command_complete(nullptr);
      continue;
    }
    (void)HAL_API_CISS_ReturnCompletion(b);
  }
}

// ---- completion ------------------------------------------------------------------------------

void host_transport_notify_completion(lreq_host_command* header) {
  if (!header) return;
  if (header->latency_sample && load_relaxed(RunFlags.pms_running))
    diag_io.pms_calculate_cmdlist_latency(header);
  if (!header->uncounted) ParseVars.logical_io_completed.fetch_add(1);
  if (ps.ovk_cmd_parent && header->parent == ps.ovk_cmd_parent) {
    diag_io.period_sampling_command_complete(header);
  } else if (const host_transport_ops* t = host_transport_ops_active()) {
    t->transport_notify_completion(header);
  }
  if (ParseVars.cmds.fetch_sub(1) == 1 && load_relaxed(RunFlags.pms_running))
    pms_record.percent_active.fetch_add(OS_LP_Timer() - load_relaxed(pms_record.logical_io_start_time),
                                        std::memory_order_relaxed);
}

void notify_ciss_completion(lreq_host_command* header) {
  ciss_list_buffer* b = header_buffer(header);
  if (!b) return;
  if (b->internal_error_flags != 0) update_ciss_req_error_data(header);
  (void)HAL_API_CISS_ReturnCompletion(b);
}

void update_ciss_req_error_data(lreq_host_command* header) {
  ciss_list_buffer* b = header_buffer(header);
  if (!b) return;
  u8* img = b->error_info;
  if (zbytes::le16(img + EI_CMD_STATUS) != CISS_CMD_SUCCESS) return;  // a handler's status wins
  const u8 flags = b->internal_error_flags;
  if (flags & (CISS_ERR_INVALID_PRINT | CISS_ERR_INVALID)) {
    zbytes::put_le16(img + EI_CMD_STATUS, CISS_CMD_INVALID);
    if (flags & CISS_ERR_INVALID_PRINT) {
      const u8* c = b->host_command;
      const u8* cdb = c + CL_CDB;
      UART_Print(0, "BadReq:CDB0-15=0x%08X%08X%08X%08X,LUN=0x%08X%08X\n", zbytes::be32(cdb),
                 zbytes::be32(cdb + 4), zbytes::be32(cdb + 8), zbytes::be32(cdb + 12),
                 zbytes::le32(c + CL_LUN + 4), zbytes::le32(c + CL_LUN));
    }
    return;
  }
  if (flags & CISS_ERR_MEDIUM) {
    zbytes::put_le16(img + EI_CMD_STATUS, CISS_CMD_TARGET_STATUS);
    u8* sense = ciss_set_scsi_resp_data(header, SCSI_STATUS_CHECK_CONDITION, 18);
    if (sense) build_internal_scsi_response_data(sense, 0x03, 0x11, 0x00);
  }
}

int HAL_API_CISS_ReturnCompletion(ciss_list_buffer* b) {
  u8* c = b->host_command;
  const u8* img = b->error_info;
  if (zbytes::le16(img + EI_CMD_STATUS) != CISS_CMD_SUCCESS) {
    auto* ei = static_cast<u8*>(glue_entry.OS_GetCissBufferVirtAddr(command_tag(c), 2, 0));
    if (ei) {
      const u32 copy = std::min(zbytes::le32(c + CL_ERR_LENGTH), EI_HOST_COPY_MAX);
      std::memcpy(ei, img, copy);
      // The host reads as many sense bytes as the length says: never more than reached it.
      if (copy > EI_SENSE_LENGTH) {
        const u32 room = copy > EI_SENSE ? copy - EI_SENSE : 0;
        if (ei[EI_SENSE_LENGTH] > room) ei[EI_SENSE_LENGTH] = static_cast<u8>(room);
      }
      zbytes::put_le32(c + CL_TAG, zbytes::le32(c + CL_TAG) | CISS_TAG_ERROR);
    }
  }
  {
    os_spin_guard g(&ParseVars.ciss_lock);
    if (listbuff_pool_index < CISS_LIST_BUFFERS) free_listbuff_pool[listbuff_pool_index++] = b;
  }
  glue_entry.ciss_cmd_completion(reinterpret_cast<ciss_command_list*>(c));
  return 0;
}

// ---- status operations -----------------------------------------------------------------------

void ciss_set_cmd_status(lreq_host_command* header, u16 status, u32 residual) {
  ciss_list_buffer* b = header_buffer(header);
  if (!b) return;
  zbytes::put_le16(b->error_info + EI_CMD_STATUS, status);
  zbytes::put_le32(b->error_info + EI_RESIDUAL, residual);
}

u8* ciss_set_scsi_resp_data(lreq_host_command* header, u8 scsi_status, u8 sense_length) {
  ciss_list_buffer* b = header_buffer(header);
  if (!b) return nullptr;
  b->error_info[EI_SCSI_STATUS] = scsi_status;
  u8 length = sense_length;
  if (length == 0) length = scsi_status == SCSI_STATUS_CHECK_CONDITION ? 18 : 0;
  b->error_info[EI_SENSE_LENGTH] = length;
  return b->error_info + EI_SENSE;
}

void BuildInvalidCISSCmdInfo(const char* text, ciss_list_buffer* b, u8 offense_offset,
                             u8 offense_size, u32 offense_value) {
  u8* img = b->error_info;
  img[EI_OFFENSE_SIZE] = offense_size;
  img[EI_OFFENSE_OFFSET] = offense_offset;
  zbytes::put_le32(img + EI_OFFENSE_VALUE, offense_value);
  if (text) {
    const u8* c = b->host_command;
    sob_alert("BAD Command: %s (CL=0x%08llx HA=0x%X%08X Tag=0x%X%08X)\n", text,
              static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(b)), b->host_addr_high,
              b->host_addr_low, zbytes::le32(c + CL_TAG + 4), zbytes::le32(c + CL_TAG));
  }
}

void handle_invalid_ciss_request(lreq_host_command* header) {
  if (PendingUAconditionProcessed) {
    ParseVars.logical_io_submitted.fetch_add(1);
    PendingUAconditionProcessed = 0;
    host_transport_notify_completion(header);
    return;
  }
  ciss_list_buffer* b = header_buffer(header);
  if (!b) return;
  b->internal_error_flags = CISS_ERR_REJECTED;
  ParseVars.logical_io_submitted.fetch_add(1);
  host_transport_notify_completion(header);
}

// ---- extended error information --------------------------------------------------------------

u8 verbose_LMEER_output = 0;

void Update_LMEER_ErrorInfo(physical_request* p, logical_request* L) {
  if (!p || !L) return;
  if (host_transport_id() != HOST_TRANSPORT_CISS) return;
  if (p->originator_code != ORIG_HOST_IO && p->originator_code != ORIG_PASS_THROUGH) return;
  if (p->iop_scsi_status <= LMEER_SCSI_STATUS_MIN) return;
  ciss_list_buffer* b = header_buffer(&L->host);
  if (!b) return;
  u8* more = b->error_info + EI_MORE_INFO;
  // The physical layer's error detail: its first byte when set, else the drive's SCSI status.
  const u8 detail0 = static_cast<u8>(p->PALPhyReq.PLErr);
  const u8 detail1 = static_cast<u8>(p->PALPhyReq.PLErr >> 8);
  more[0] = detail0 ? detail0 : p->iop_scsi_status;
  more[1] = detail0 ? detail1 : 0xFF;
  zbytes::put_le16(more + 2, zbytes::le16(b->error_info + EI_CMD_STATUS));
  more[4] = p->iop_error;
  more[5] = more[6] = more[7] = 0;
  if (verbose_LMEER_output) {
    UART_Print(0, "LMEER: lreq=0x%08X, preq=0x%08X\nErrorInfo:\n",
               static_cast<u32>(reinterpret_cast<uintptr_t>(L)),
               static_cast<u32>(reinterpret_cast<uintptr_t>(p)));
    dump_hex(b->error_info, CISS_ERR_INFO_SIZE, 0);
    UART_Print(0, "MoreErrorInfo:\n");
    dump_hex(more, EI_MORE_INFO_SIZE, 0);
    UART_Print(0, "\n");
  }
}
