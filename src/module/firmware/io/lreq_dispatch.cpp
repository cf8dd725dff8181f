// Work handed back to PARSE: the retry list and the dispatch list, and the one pass that runs
// them.
//
// Locking: both lists and parse_work_pending (ParseVars) change under the global lock;
// ciss_parse_posted under ciss_lock, taken after the global lock was released. Requests run with no
// lock held.
#include "firmware/io/cache_entry.h"
#include "firmware/io/io_exec.h"
#include "firmware/io/io_path.h"
#include "firmware/io/io_tasks.h"
#include "firmware/io/lreq_exec.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtos.h"

u32 total_logical_retries = 0;
u32 total_flush_logical_retries = 0;

namespace {

constexpr u32 RT_CLEARED_ON_RETRY = 0x20 | 0x20000;
constexpr u32 RT_FLUSH_MASK = 0x84;
constexpr u32 RT_FLUSH = 0x4;
constexpr u8 STATUS_BEING_RETRIED = 2;
constexpr u16 DMA_NO_WAIT_PENDING_MASK = 0x6;
constexpr u16 DMA_NO_WAIT_PENDING = 0x2;

// A request is on one of the two lists at a time; the engine's link field chains it.
logical_request*& next_of(logical_request* L) {
  return reinterpret_cast<logical_request*&>(L->callback_link);
}

void append(logical_request*& head, logical_request*& tail, logical_request* L) {
  os_assert_mrv_held();
  next_of(L) = nullptr;
  if (tail)
    next_of(tail) = L;
  else
    head = L;
  tail = L;
}

logical_request* take_first(logical_request*& head, logical_request*& tail) {
  mrv_guard g;
  logical_request* L = head;
  if (L) {
    head = next_of(L);
    if (!head) tail = nullptr;
    next_of(L) = nullptr;
  }
  return L;
}

void post_parse() {
  OS_AcquireSpinLock(&ParseVars.ciss_lock);
  const bool post = ParseVars.ciss_parse_posted == 0;
  ParseVars.ciss_parse_posted = 1;
  OS_ReleaseSpinLock(&ParseVars.ciss_lock);
  if (post) (void)OS_event_flags_set(ParseVars.parse_event, EVENT_PARSE, 0);
}

}  // namespace

void Retry_SubmitRequest(logical_request* L) {
  if (L->retry_count) --L->retry_count;
  // The re-execution counts the request as active again: undo this execution's counts first.
  if (L->callback == host_read_complete_cb || L->callback == write_thru_complete_cb) {
    (void)L->callback(L, L->private_data, L->status);
    L->callback = nullptr;
  }
  bool was_empty;
  const bool flush = (L->request_type & RT_FLUSH_MASK) == RT_FLUSH;
  if (flush && cache_io.queue_flush_retry) {
    // The cache's own flush requests wait on its flush retry list.
    {
      mrv_guard g;
      L->status = STATUS_BEING_RETRIED;
      ++total_flush_logical_retries;
    }
    if (!cache_io.queue_flush_retry(L)) return;
    {
      mrv_guard g;
      ParseVars.parse_work_pending.store(1, std::memory_order_relaxed);
    }
    post_parse();
    return;
  }
  {
    mrv_guard g;
    L->status = STATUS_BEING_RETRIED;
    if (flush)
      ++total_flush_logical_retries;
    else
      ++total_logical_retries;
    was_empty = ParseVars.Retry_QHead == nullptr;
    append(ParseVars.Retry_QHead, ParseVars.Retry_QTail, L);
    if (was_empty) ParseVars.parse_work_pending.store(1, std::memory_order_relaxed);
  }
  if (was_empty) post_parse();
}

void dispatch_retries() {
  while (logical_request* L = take_first(ParseVars.Retry_QHead, ParseVars.Retry_QTail)) {
    while ((L->wcxc_transfer_status.flags & DMA_NO_WAIT_PENDING_MASK) == DMA_NO_WAIT_PENDING) {
      UART_Print(0,
                 "WARNING: RT: NO_WAIT DMA xfer still pending can't retry yet! cmd=0x%X "
                 "lba=0x%llX\n",
                 L->command, static_cast<unsigned long long>(L->block));
      OS_sleep(1);
    }
    L->request_type = (L->request_type & ~RT_CLEARED_ON_RETRY) | LREQ_RT_RETRIED;
    execute_logical_request(L);
  }
}

void queue_logical_for_dispatch(logical_request* L) {
  if (!L) return;
  mrv_guard g;
  append(ParseVars.queued_for_dispatch_head, ParseVars.queued_for_dispatch_tail, L);
  ParseVars.parse_work_pending.store(1, std::memory_order_relaxed);
}

void dispatch_queued_logicals() {
  while (logical_request* L =
             take_first(ParseVars.queued_for_dispatch_head, ParseVars.queued_for_dispatch_tail))
    execute_logical_request(L);
}

void dispatch_ready_logicals() {
  if (load_relaxed(ParseVars.parse_work_pending) != 1) return;
  dispatch_retries();
  cache_io.dispatch_flush_retries();
  cache_io.dispatch_cache_retries();
  dispatch_queued_logicals();
  mrv_guard g;
  if (!ParseVars.Retry_QHead && !ParseVars.queued_for_dispatch_head &&
      !cache_io.cache_retries_ready())
    ParseVars.parse_work_pending.store(0, std::memory_order_relaxed);
}
