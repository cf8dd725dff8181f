// Completion of logical requests: the status passed to the host command, the completion
// callback protocol, the report to the host transport and the release of the request.
#include "firmware/io/host_transport.h"
#include "firmware/io/io_exec.h"
#include "firmware/io/io_path.h"
#include "firmware/io/io_tasks.h"
#include "firmware/io/lreq_exec.h"
#include "firmware/runtime/logical_pool.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/lockup.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtos.h"

namespace {

// The status bits become the list buffer's error flags as they are.
static_assert(LREQ_STATUS_FAILED == CISS_ERR_MEDIUM && LREQ_STATUS_INVALID == CISS_ERR_INVALID_PRINT &&
              LREQ_STATUS_INVALID_QUIET == CISS_ERR_INVALID);

constexpr u32 CALLBACK_FREE = 1;
constexpr u32 CALLBACK_KEPT = 0;
constexpr u32 CALLBACK_CONTINUE = 2;

void release(logical_request* L) {
  if (L->sg_count > LREQ_SG_INLINE) free_logical_sg(L);
  free_logical_request(L);
}

// A failed request asks for a retry through status 0x80 (or is a cache flush); with 0x08 it may
// be retried once more only, so a request already retried once completes with its error.
bool retry_wanted(const logical_request* L) {
  if (L->retry_count == 0) return false;
  if (!(L->status & LREQ_STATUS_RETRY) &&
      (L->request_type & LREQ_RT_FLUSH_MASK) != LREQ_RT_FLUSH)
    return false;
  return !(L->status & LREQ_STATUS_RETRY_ONCE) || !(L->request_type & LREQ_RT_RETRIED);
}

std::atomic<u32>& unit_active(const logical_request* L) {
  return CompletionVars.unit_active_requests[L->unit % IO_MAX_UNITS];
}

}  // namespace

void logical_request_complete(logical_request* L) {
  if (!lreq_status_ok(L->status) && retry_wanted(L)) {
    Retry_SubmitRequest(L);
    return;
  }
  if (!lreq_status_ok(L->status)) {
    const u8 bits = L->status & LREQ_STATUS_HOST_BITS;
    L->status = bits;
    if (L->host.parent && static_cast<u8>(L->host.transport_id) == HOST_TRANSPORT_CISS)
      static_cast<ciss_list_buffer*>(L->host.parent)->internal_error_flags |= bits;
  }
  if (logical_callback cb = L->callback) {
    const u32 r = cb(L, L->private_data, L->status);
    if (r == CALLBACK_FREE) {
      release(L);
      return;
    }
    if (r == CALLBACK_KEPT) return;
    if (r != CALLBACK_CONTINUE) {
      sob_alert("Callback function %p returned invalid value 0x%X\n",
                reinterpret_cast<void*>(cb), r);
      HAL_LockUp(LU_INVALID_CALLBACK_RESULT, r, nullptr, __func__, __FILE__, __LINE__);
      return;
    }
  }
  if (L->host.parent) host_transport_notify_completion(&L->host);
  release(L);
}

u32 host_read_complete_cb(logical_request* L, void*, u32) {
  unit_active(L).fetch_sub(1, std::memory_order_relaxed);
  if (CompletionVars.active_host_read_count.fetch_sub(1, std::memory_order_relaxed) == 1)
    CompletionVars.last_read_idle_time.store(OS_LP_Timer(), std::memory_order_relaxed);
  return CALLBACK_CONTINUE;
}

u32 write_thru_complete_cb(logical_request* L, void*, u32) {
  CompletionVars.active_write_thru_count.fetch_sub(1, std::memory_order_relaxed);
  unit_active(L).fetch_sub(1, std::memory_order_relaxed);
  return CALLBACK_CONTINUE;
}
