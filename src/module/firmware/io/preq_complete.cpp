// The physical half of completion: a finished drive command is sorted into recovery, the
// completion list or inline completion, and CMPLT's pass over the list hands each result to its
// logical request.
#include "firmware/io/map_request.h"
#include "firmware/io/completion.h"

#include <atomic>

#include "firmware/drive/core/internal_command.h"
#include "firmware/hal/io_complete.h"
#include "firmware/io/cache_entry.h"
#include "firmware/io/completion_sequence.h"
#include "firmware/io/host_entry.h"
#include "firmware/io/host_transport.h"
#include "firmware/io/io_path.h"
#include "firmware/io/io_tasks.h"
#include "firmware/io/lpram_defer.h"
#include "firmware/io/periodic_sampling.h"
#include "firmware/io/lreq_exec.h"
#include "firmware/pal/io_engine.h"
#include "firmware/pal/io_sense.h"
#include "firmware/ris/record/ris.h"
#include "firmware/runtime/logical_pool.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/lockup.h"
#include "firmware/runtime/physical_pool.h"
#include "firmware/runtime/physical_request.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtos.h"
#include "firmware/runtime/run_flags.h"
#include "firmware/runtime/scsi_sense.h"
#include "firmware/runtime/scsi_status.h"
#include "firmware/runtime/tasks.h"
#include "firmware/runtime/xrram.h"
#include "hw/scsi.h"
#include "interface/ciss_codes.h"

std::atomic<u32> io_requests_completed{0};

namespace {

// Logical request_type bits completion looks at.
constexpr u32 RT_NO_RECOVERY = 0x10000000;          // the request handles its own errors
constexpr u32 RT_PASS_THROUGH_RESULT = 0x50000000;  // physical-LUN or unsupported-LUN requests
constexpr u32 RT_INTERNAL_NO_RECOVERY = 0x100010;   // bus-reset recovery and no-media-log probes
// Read fill, cache flush, expansion and suspended-task requests: completed by CMPLT.
constexpr u32 RT_COMPLETE_IN_TASK = 0x30404;
constexpr u32 RT_FREE_BOTH = 0x80000000;  // an internal command nobody waits for
constexpr u16 WAKE_ID_RECOVERABLE_MIN = 2;

// Codes of other physical layers (this controller's AHCI layer never writes them), named by
// what the host is told.

// The command status a pass-through host command gets for each physical-layer code; codes not
// listed end as a time-out. 34 and 4 carry the residual (and sense, below).
struct iop_error_row {
  u8 iop_error;
  u16 command_status;
};
constexpr iop_error_row iop_error_status[] = {
    {IOP_ERR_HOT_REMOVED, CISS_CMD_ABORTED},
    {IOP_ERR_COMRESET, CISS_CMD_ABORTED},
    {IOP_ERR_TARGET_RESET, CISS_CMD_ABORTED},
    {IOP_ERR_ABORTED, CISS_CMD_ABORTED},
    {IOP_ERR_NO_PATH, CISS_CMD_ABORTED},
    {IOP_ERR_SELECTION_TIMEOUT, CISS_CMD_HARDWARE_ERROR},
    {IOP_ERR_HARDWARE, CISS_CMD_HARDWARE_ERROR},
    {IOP_ERR_DATA_CUT, CISS_CMD_DATA_OVERRUN},
    {IOP_ERR_PROTOCOL, CISS_CMD_PROTOCOL_ERROR},
    {IOP_ERR_UNSOLICITED_ABORT, CISS_CMD_UNSOLICITED_ABORT},
    {IOP_ERR_DATA_SHORT, CISS_CMD_DATA_UNDERRUN},
    {IOP_ERR_CHECK, CISS_CMD_TARGET_STATUS},
};

u16 command_status_of(u8 iop_error) {
  for (const iop_error_row& r : iop_error_status)
    if (r.iop_error == iop_error) return r.command_status;
  return CISS_CMD_TIMEOUT;
}

// The ATA pass-through opcodes answer with descriptor sense of a fixed 22 bytes.
constexpr u8 ATA_PASS_THROUGH_SENSE_LENGTH = 22;
constexpr u8 FIXED_SENSE_HEADER = 8;  // the bytes before the additional sense

u32 fetch_sub_count(logical_request* L) {
  return std::atomic_ref<u32>(L->physical_count).fetch_sub(1, std::memory_order_acq_rel);
}

// Counts a physical request off its logical request; answers what remains. Going below zero is
// a broken request: a fatal stop, and the request is not completed (again) whatever the stop
// leaves running.
constexpr u32 COUNT_BROKEN = 0xFFFFFFFF;
u32 count_off(logical_request* L, physical_request* p) {
  const u32 before = fetch_sub_count(L);
  if (before == 0) {
    UART_Print(0, "physical_count underflow: lreq=%p preq=%p\n", static_cast<void*>(L),
               static_cast<void*>(p));
    HAL_LockUp(LU_PHYSICAL_COUNT_UNDERFLOW, 0, nullptr, __func__, __FILE__, __LINE__);
    return COUNT_BROKEN;
  }
  return before - 1;
}

bool goes_to_task(const physical_request* p) {
  const logical_request* L = p->logical;
  return p->driver_status != DRIVER_STATUS_GOOD || p->originator_code == ORIG_INTERNAL_COMMAND ||
         p->physical_transfer.sg_count > PREQ_SG_INLINE || !L || L->sg_count > LREQ_SG_INLINE ||
         (L->request_type & RT_COMPLETE_IN_TASK);
}

// Sets CMPLT's event with mrv_lock released (it is taken again when the caller held it).
void post_cmplt() {
  mrv_drop_scope unlocked;
  (void)OS_event_flags_set(CompletionVars.cmplt_event, EVENT_CMPLT, 0);
}

// A host write that a spare served goes on to its member once the member is back in the unit.
bool resend_to_member(physical_request* p) {
  if (p->originator_code != ORIG_HOST_IO || p->operation_type != DISK_OPERATION) return false;
  if (!driver_status_ok(p->driver_status) || p->actual_drive == p->drive) return false;
  const logical_request* L = p->logical;
  if (!L || p->drive >= RIS_DRIVES || !ris_loaded()) return false;
  const u8* ld = request_layout(L);
  if (!ld || ld_member_state(ld, p->drive) == member_state::failed) return false;
  p->actual_drive = p->drive;
  p->retry_count = 2;
  queue_elevator_request(p, 0);
  return true;
}

// Internal commands: the bus-reset recovery command goes to its own completion; the others end
// through their callback, or free themselves, or wake the task that waits for them.
void complete_internal(physical_request* p, logical_request* L, u32 remaining) {
  if (L->request_type & LREQ_TYPE_BUS_RESET_RECOVERY) {
    reset_recovery_request_complete(p);
    return;
  }
  if (remaining != 0) return;
  if (run_completion_callback(L) != CALLBACK_RESULT_CONTINUE) return;
  if (L->request_type & RT_FREE_BOTH) {
    free_physical_request(p);
    free_logical_request(L);
    return;
  }
  if (L->wake_id != LREQ_WAKE_NONE) wake_suspended_task(L->wake_id);
}

void complete_listed(physical_request* p) {
  logical_request* L = p->logical;
  // The error goes into the logical request before the count does: a sibling request completing
  // inline ends the logical request the moment the count reaches zero.
  if (L && p->driver_status != DRIVER_STATUS_GOOD) (void)complete_task_process_error(p);
  if (!L || p->originator_code != ORIG_INTERNAL_COMMAND) {
    Complete_Inline(p);
    return;
  }
  complete_internal(p, L, count_off(L, p));
}

// Copies the drive's sense into the host command: at most HOST_SENSE_MAX bytes and never more
// than the drive returned.
void pass_sense(physical_request* p, logical_request* L) {
  lreq_host_command* h = &L->host;
  if (!scsi_status_is_check_condition(p->iop_scsi_status)) {
    (void)host_transport_set_scsi_resp_data(h, p->iop_scsi_status, 0);
    return;
  }
  u32 length = p->iop_sense_addl_length + FIXED_SENSE_HEADER;
  if (p->cdb[0] == hw::SCSI_ATA_PASS_THROUGH_16 || p->cdb[0] == hw::SCSI_ATA_PASS_THROUGH_12)
    length = ATA_PASS_THROUGH_SENSE_LENGTH;
  if (length > HOST_SENSE_MAX) length = HOST_SENSE_MAX;
  u8* sense = host_transport_set_scsi_resp_data(h, p->iop_scsi_status, static_cast<u8>(length));
  if (!sense) return;
  const u8* from = &p->iop_sense_byte_0;
  for (u32 i = 0; i < length; ++i) sense[i] = from[i];
}

}  // namespace

void physical_request_complete(physical_request* p) {
  if (!p) return;
  io_requests_completed.fetch_add(1, std::memory_order_release);  // waiters then see the data
  logical_request* L = p->logical;
  if (!driver_status_ok(p->driver_status) && p->operation_type == DISK_OPERATION && L &&
      !(L->request_type & RT_NO_RECOVERY)) {
    const u8 o = p->originator_code;
    const bool recoverable =
        o == ORIG_HOST_IO || o == ORIG_ICL_COMPLETION ||
        (o == ORIG_INTERNAL_COMMAND && L->wake_id >= WAKE_ID_RECOVERABLE_MIN &&
         L->wake_id != LREQ_WAKE_NONE && !(L->request_type & RT_INTERNAL_NO_RECOVERY));
    if (recoverable) {
      mrv_guard g;
      queue_recovery(p);
      return;
    }
  }
  to_completion_task(p);
}

void to_completion_task(physical_request* p) {
  if (resend_to_member(p)) return;
  // XOR follow-ups that are still running bring the request back here when they end.
  if (p->xor_multiply_count != 0 && send_dma_xor_sequence(p) != 0) return;
  if (p->xor_read != 0 && send_dma_rxor_sequence(p) != 0) return;
  physical_transfer& t = p->physical_transfer;
  if (t.buffer_index) {
    XRRAM_Free(static_cast<mem_block_desc*>(t.buffer_index));
    t.buffer_index = nullptr;
  }
  if (p->sequence && check_for_sequence(p) != 1) return;
  queue_completion(p);
}

void queue_completion(physical_request* p) {
  if (!goes_to_task(p)) {
    Complete_Inline(p);
    return;
  }
  bool post = false;
  {
    mrv_guard g;
    p->next_complete = nullptr;
    completion_vars& c = CompletionVars;
    const bool was_empty = c.Phys_CompleteQHead == nullptr;
    if (c.Phys_CompleteQTail)
      c.Phys_CompleteQTail->next_complete = p;
    else
      c.Phys_CompleteQHead = p;
    c.Phys_CompleteQTail = p;
    if (was_empty && c.cmplt_posted == 0) {
      c.cmplt_posted = 1;
      post = true;
    }
  }
  if (post) post_cmplt();
}

void Complete_Inline(physical_request* p) {
  logical_request* L = p->logical;
  // The request is given back before it is counted off, never after: once its count is off, a
  // sibling completing on another thread may end the logical request, whose next user then maps
  // its bound record (the logical request's own physical request) afresh while this side would
  // still be reading it, or freeing the new user's list.
  free_physical_request(p);
  if (!L) return;
  if (count_off(L, p) == 0) logical_request_complete(L);
}

void process_completions() {
  for (;;) {
    physical_request* p;
    {
      mrv_guard g;
      completion_vars& c = CompletionVars;
      p = c.Phys_CompleteQHead;
      if (!p) {
        c.cmplt_posted = 0;
        break;
      }
      c.Phys_CompleteQHead = p->next_complete;
      if (!c.Phys_CompleteQHead) c.Phys_CompleteQTail = nullptr;
      p->next_complete = nullptr;
    }
    complete_listed(p);
  }
  (void)process_deferred_lpram_frees();
}

u32 complete_task_process_error(physical_request* p) {
  logical_request* L = p->logical;
  if (!L) return 0;
  {
    // Drive-level retries mark the same status from the interrupt thread.
    mrv_guard g;
    u8 status = static_cast<u8>(L->status | p->driver_status);
    if (status & LREQ_STATUS_FAILED) status &= static_cast<u8>(~LREQ_STATUS_RECOVERED);
    L->status = status;
  }
  const u32 rt = L->request_type;
  const bool pass_through = p->originator_code == ORIG_PASS_THROUGH ||
                            ((rt & RT_NO_RECOVERY) && p->originator_code != ORIG_INTERNAL_COMMAND);
  if (!pass_through || !(rt & RT_PASS_THROUGH_RESULT) || !L->host.parent) return 0;
  lreq_host_command* h = &L->host;
  (void)host_transport_set_scsi_resp_data(h, SCSI_STATUS_GOOD, 0);
  if (p->iop_error == IOP_ERR_DONE) return 0;
  const u16 command_status = command_status_of(p->iop_error);
  const bool residual = p->iop_error == IOP_ERR_DATA_SHORT || p->iop_error == IOP_ERR_CHECK;
  host_transport_set_cmd_status(h, command_status, residual ? p->iop_residual : 0);
  if (p->iop_error == IOP_ERR_CHECK ||
      (p->iop_error == IOP_ERR_DATA_SHORT && (rt & RT_NO_RECOVERY)))
    pass_sense(p, L);
  if (LMEER_enabled) host_io.Update_LMEER_ErrorInfo(p, L);
  return 0;
}

void cache_logical_complete(logical_request* L) {
  mrv_guard g;
  const u16 flags = L->wcxc_transfer_status.flags;
  if ((flags & (LREQ_DMA_NO_WAIT_PENDING | LREQ_DMA_REPORTED)) == LREQ_DMA_NO_WAIT_PENDING) {
    L->wcxc_transfer_status.flags = flags | LREQ_DMA_FREE_AT_END;
    return;
  }
  free_logical_request(L);
}

void cache_logical_complete_isr(logical_request* L, u32 dma_failed) {
  if (!dma_failed) cache_io.cache_dma_complete(L);
  // A hit or a posted write is answered here, never through the volume path's completions.
  if (L->host.latency_sample && load_relaxed(RunFlags.pms_running))
    diag_io.pms_calculate_logical_latency(L);
  if (L->lreq_log_enabled && load_relaxed(IoPathVars.lreq_logging) && diag_io.log_lreq)
    diag_io.log_lreq(L);
  if (L->host.parent) host_io.host_transport_notify_completion(&L->host);
  mrv_guard g;
  const u16 flags = L->wcxc_transfer_status.flags;
  if (dma_failed ||
      (flags & (LREQ_DMA_NO_WAIT_PENDING | LREQ_DMA_FREE_AT_END)) != LREQ_DMA_NO_WAIT_PENDING) {
    free_logical_request(L);
    return;
  }
  L->wcxc_transfer_status.flags = flags | LREQ_DMA_REPORTED;
}
