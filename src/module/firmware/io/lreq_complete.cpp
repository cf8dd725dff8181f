// Completion of logical requests: the status passed to the host command, the completion
// callback protocol, the report to the host transport and the release of the request.
#include "firmware/drive/bkgnd_drive_ops.h"
#include "firmware/io/cache_entry.h"
#include "firmware/io/host_entry.h"
#include "firmware/io/host_transport.h"
#include "firmware/io/io_exec.h"
#include "firmware/io/io_path.h"
#include "firmware/io/io_tasks.h"
#include "firmware/io/lreq_exec.h"
#include "firmware/io/periodic_sampling.h"
#include "firmware/pal/host_services.h"
#include "firmware/runtime/logical_pool.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/lockup.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtos.h"
#include "firmware/runtime/run_flags.h"
#include "firmware/runtime/tasks.h"

namespace {

// The status bits become the list buffer's error flags as they are.
static_assert(LREQ_STATUS_FAILED == CISS_ERR_MEDIUM &&
              LREQ_STATUS_INVALID == CISS_ERR_INVALID_PRINT &&
              LREQ_STATUS_INVALID_QUIET == CISS_ERR_INVALID);

constexpr u32 LREQ_RT_SUSPENDED = 0x10000;  // a task waits for this request
constexpr u32 LREQ_RT_SUSPENDED_EXCEPT = 0x80;
constexpr u32 LREQ_RT_CHAINED = 0x10000000 | 0x10;  // completes its chain_next after itself
constexpr u8 LREQ_NO_FATAL_DRIVE = 0xFF;
constexpr u16 EVENT_SUBCLASS_LOGICAL_IO_FAILED = 1;

void release(logical_request* L) {
  if (L->sg_count > LREQ_SG_INLINE) free_logical_sg(L);
  free_logical_request(L);
}

// A failed request asks for a retry through status 0x80 (or is a cache flush); with 0x08 it may
// be retried only once, counted on the request itself.
bool retry_wanted(logical_request* L) {
  if (L->retry_count == 0) return false;
  if (!(L->status & LREQ_STATUS_RETRY) && (L->request_type & LREQ_RT_FLUSH_MASK) != LREQ_RT_FLUSH)
    return false;
  if (!(L->status & LREQ_STATUS_RETRY_ONCE)) return true;
  if (L->retry_once_count != 0) return false;
  L->retry_once_count = 1;
  return true;
}

void call_notify(logical_request* L) {
  if (auto notify = L->notify) {
    L->notify = nullptr;
    notify(L, L->notify_argument);
  }
}

// A suspended task's own request: its task finishes it. Once notified, the waiter may free the
// request at once, so nothing of it is read after the notification.
void complete_suspended(logical_request* L) {
  const auto wake_id = L->wake_id;
  if (L->request_type & LREQ_RT_INTERNAL) {
    call_notify(L);
  } else if ((L->status & LREQ_STATUS_RETRY) && L->retry_count) {
    Retry_SubmitRequest(L);
    return;
  }
  wake_suspended_task(wake_id);
}

// The host is told which drive failed a host request.
void log_fatal_drive(const logical_request* L) {
  if (!(L->request_type & LREQ_RT_HOST) || !(L->status & LREQ_STATUS_FAILED) ||
      L->fatal_phys_drive == LREQ_NO_FATAL_DRIVE)
    return;
  host_pal.log_event(EVENT_CLASS_UNIT, EVENT_SUBCLASS_LOGICAL_IO_FAILED, 0, L->unit,
                     L->fatal_phys_drive, static_cast<u32>(L->block >> 32),
                     static_cast<u32>(L->block),
                     (static_cast<u32>(L->command) << 24) | L->block_count);
}

// One request of a chain: true when the request was freed after the report (the chain goes on),
// false when it is kept, retried or freed by its callback.
bool complete_one(logical_request* L) {
  if ((L->request_type & LREQ_RT_OLD_LAYOUT) && bkgnd_drive.expand_dequeue_req_for_old_cfg)
    bkgnd_drive.expand_dequeue_req_for_old_cfg(L);
  if (L->request_type & LREQ_RT_CACHE_FILL) {
    // A fill of cache lines: the cache takes its data and answers the host from the lines; a
    // read-ahead of the cache's own is freed.
    cache_io.read_fill_complete(L);
    if (L->cache.child == L) {
      release(L);
      return false;
    }
    L->request_type &= ~LREQ_RT_CACHE_FILL;
  }
  const u32 rt = L->request_type;
  if ((rt & LREQ_RT_SUSPENDED) && !(rt & LREQ_RT_SUSPENDED_EXCEPT)) {
    complete_suspended(L);
    return false;
  }
  if (!lreq_status_ok(L->status)) {
    if (retry_wanted(L)) {
      Retry_SubmitRequest(L);
      return false;
    }
    const u8 bits = L->status & LREQ_STATUS_HOST_BITS;
    L->status = bits;
    if (L->host.parent && static_cast<u8>(L->host.transport_id) == HOST_TRANSPORT_CISS)
      static_cast<ciss_list_buffer*>(L->host.parent)->internal_error_flags |= bits;
    log_fatal_drive(L);
  }
  if (L->lreq_log_enabled && load_relaxed(IoPathVars.lreq_logging) && diag_io.log_lreq)
    diag_io.log_lreq(L);
  call_notify(L);
  if (run_completion_callback(L) != CALLBACK_RESULT_CONTINUE) return false;
  if (L->host.parent) host_io.host_transport_notify_completion(&L->host);
  return true;
}

std::atomic<u32>& unit_active(const logical_request* L) {
  return CompletionVars.unit_active_requests[L->unit % IO_MAX_UNITS];
}

}  // namespace

callback_result run_completion_callback(logical_request* L) {
  logical_callback cb = L->callback;
  if (!cb) return CALLBACK_RESULT_CONTINUE;
  const u32 r = cb(L, L->private_data, L->status);
  if (r == CALLBACK_RESULT_FREE) {
    release(L);
    return CALLBACK_RESULT_FREE;
  }
  if (r == CALLBACK_RESULT_KEPT || r == CALLBACK_RESULT_CONTINUE)
    return static_cast<callback_result>(r);
  sob_alert("Callback function %p returned invalid value 0x%X\n", reinterpret_cast<void*>(cb), r);
  HAL_LockUp(LU_INVALID_CALLBACK_RESULT, r, nullptr, __func__, __FILE__, __LINE__);
  return CALLBACK_RESULT_KEPT;
}

void logical_request_complete(logical_request* L) {
  while (L) {
    const bool chained = (L->request_type & LREQ_RT_CHAINED) == LREQ_RT_CHAINED;
    logical_request* next = L->chain_next;
    if (!complete_one(L)) return;
    release(L);
    if (!chained) return;
    L = next;
  }
}

u32 host_read_complete_cb(logical_request* L, void*, u32) {
  if (L->host.latency_sample && load_relaxed(RunFlags.pms_running))
    diag_io.pms_calculate_logical_latency(L);
  unit_active(L).fetch_sub(1, std::memory_order_relaxed);
  if (CompletionVars.active_host_read_count.fetch_sub(1, std::memory_order_relaxed) == 1)
    CompletionVars.last_read_idle_time.store(OS_LP_Timer(), std::memory_order_relaxed);
  return CALLBACK_RESULT_CONTINUE;
}

u32 write_thru_complete_cb(logical_request* L, void*, u32) {
  if (L->host.latency_sample && load_relaxed(RunFlags.pms_running))
    diag_io.pms_calculate_logical_latency(L);
  cache_io.cache_write_through_complete(L);
  CompletionVars.active_write_thru_count.fetch_sub(1, std::memory_order_relaxed);
  unit_active(L).fetch_sub(1, std::memory_order_relaxed);
  return CALLBACK_RESULT_CONTINUE;
}
