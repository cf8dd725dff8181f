/*
 * Parks requests that cannot get their cache lines or write space and runs them again once a
 * completion frees what they need. queue_cache_retry files a request by reason: reasons 0 to 2
 * share one list each, while write-space waiters sit on their own volume's list. A completion
 * first collects the released lines with cache_signal_list_add, then calls
 * signal_waiting_requests, which moves matching requests to the ready list and posts events.
 * dispatch_cache_retries then empties the ready list and offers freed write space to the volumes
 * in turn. Tasks that block instead of queueing go through cache_inline_wait and are woken by the
 * same signal.
 */
#include "firmware/cache/cache_retry.h"

#include "firmware/cache/cache_state.h"
#include "firmware/cache/dirtyq.h"
#include "firmware/io/io_exec.h"
#include "firmware/io/io_tasks.h"
#include "firmware/io/stripe_lock.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/rtos.h"

namespace {

void default_set_event(u32 value) { (void)OS_event_flags_set(ParseVars.parse_event, value, 0); }
void default_wait_event(u32 value) {
  u32 actual = 0;
  (void)OS_event_flags_get(ParseVars.parse_event, value, 0, &actual, OS_WAIT_FOREVER);
}
void default_execute(logical_request* r) { execute_logical_request(r); }

constexpr cache_retry_hooks DEFAULT_HOOKS = {
    .execute = default_execute,
    .prioritize_physicals = prioritize_cache_physicals,
    .set_event = default_set_event,
    .wait_event = default_wait_event,
};

u32 signal_count;

cache_volume* volume_of(logical_request* r) {
  return r->unit < CACHE_VOLUMES ? &wcache.volumes[r->unit] : nullptr;
}

// The lists here all link through the request's single cache.next field, so a request may be on
// only one of them at a time.
void list_append(cache_reason_list& l, logical_request* r) {
  r->cache.next = nullptr;
  if (l.tail)
    l.tail->cache.next = r;
  else
    l.head = r;
  l.tail = r;
}

void list_push_head(cache_reason_list& l, logical_request* r) {
  r->cache.next = l.head;
  l.head = r;
  if (!l.tail) l.tail = r;
}

logical_request* list_pop(cache_reason_list& l) {
  logical_request* r = l.head;
  if (!r) return nullptr;
  l.head = r->cache.next;
  // An emptied list must lose its tail too, or the next append would link behind the removed
  // request and leave head null.
  if (!l.head) l.tail = nullptr;
  r->cache.next = nullptr;
  return r;
}

bool in_signal_list(u32 line) {
  for (u32 k = 0; k < signal_count; ++k)
    if (wcache.signal_list[k] == line) return true;
  return false;
}

// Re-executes a request with mrv_lock dropped when the caller did not hold it on entry.
void re_execute(logical_request* r, bool caller_held) {
  // The dispatchers hold mrv_lock through their own guard, so it is dropped around the execution
  // unless the dispatcher's caller already held it.
  if (caller_held) {
    cache_retry_io.execute(r);
  } else {
    mrv_drop_scope d;
    cache_retry_io.execute(r);
  }
}

}  // namespace

cache_retry_hooks cache_retry_io = DEFAULT_HOOKS;

void cache_retry_reset() {
  cache_retry_io = DEFAULT_HOOKS;
  signal_count = 0;
}

void cache_signal_list_add(u32 line) {
  mrv_guard g;
  // One slot stays free for the CACHE_NO_LINE terminator, so at most CACHE_SIGNAL_LIST - 1 lines
  // fit. Duplicates are dropped.
  if (signal_count + 1 >= CACHE_SIGNAL_LIST || in_signal_list(line)) return;
  wcache.signal_list[signal_count++] = line;
  wcache.signal_list[signal_count] = CACHE_NO_LINE;
}

void cache_signal_list_clear() {
  mrv_guard g;
  signal_count = 0;
  wcache.signal_list[0] = CACHE_NO_LINE;
}

void queue_cache_retry(logical_request* r, u32 reason) {
  if (reason >= CACHE_WAIT_REASONS) return;
  bool nudge = false;
  {
    mrv_guard g;
    cache_volume* cv = volume_of(r);
    ++wcache.wait_counts[reason];
    ++wcache.retry_wait_total[reason];
    wcache.task_wait_status |= WAIT_QUEUED_BASE << reason;
    if (cv) ++cv->retry_q_len;
    r->cache.wait_reasons |= static_cast<u8>(1u << reason);
    if (reason == WAIT_SPACE) {
      if (!cv) return;
      // The volume keeps head and tail as two separate fields, so they are copied into a list
      // record and written back afterwards. A request that was already retried goes to the front,
      // keeping its turn ahead of newer writers.
      cache_reason_list l{cv->write_wait_head, cv->write_wait_tail};
      if (r->request_type & LREQ_TYPE_CACHE_RETRIED)
        list_push_head(l, r);
      else
        list_append(l, r);
      cv->write_wait_head = l.head;
      cv->write_wait_tail = l.tail;
      return;
    }
    const u32 line = r->cache.wait_line;
    if (line < wcache.total_cache_lines) {
      cache_line& l = wcache.table[line];
      // The count stops at 0xFF so that the byte cannot wrap to 0 while requests still wait.
      if (l.waiter_counts[reason] < 0xFF) ++l.waiter_counts[reason];
      if (reason == WAIT_FLUSH) {
        // A line already locked for flushing only needs its drive requests raised. Otherwise it is
        // moved up in the dirty queue and the flush task is given a chance to run below.
        if (wcache.usage[line] & USAGE_F_LOCK) {
          l.flags |= LINE_PRIORITY;
          cache_retry_io.prioritize_physicals(r);
        } else {
          DirtyQPrioritize(line);
          nudge = true;
        }
      } else if (reason == WAIT_FILL && cv && cv->flush_reqs) {
        cache_retry_io.prioritize_physicals(r);
      }
    }
    list_append(wcache.reason_lists[reason], r);
  }
  // The wait comes after the guard's scope has ended. letting_flush_run is set first because
  // signal_waiting_requests posts the progress event only while it is set.
  if (nudge) {
    wcache.letting_flush_run = 1;
    if (wcache.flush_task_sleeping) cache_retry_io.set_event(CACHE_EVENT_FLUSH_WAKE);
    cache_retry_io.wait_event(CACHE_EVENT_FLUSH_PROGRESS);
    wcache.letting_flush_run = 0;
  }
}

void signal_waiting_requests(u32 bits) {
  bool wake_inline = false;
  bool readied = false;
  bool flush_progress = false;
  {
    mrv_guard g;
    if ((bits & 0x8) != 0) {
      // Space waiters are not tied to a line, so neither the inline nor the queued case looks at
      // the signal list.
      if (wcache.task_wait_status & (WAIT_INLINE_BASE << WAIT_SPACE)) wake_inline = true;
      if (wcache.task_wait_status & (WAIT_QUEUED_BASE << WAIT_SPACE)) {
        wcache.retries_ready |= 0x08;
        ParseVars.parse_work_pending.store(1, std::memory_order_relaxed);
        readied = true;
      }
    }
    u32 reason = CACHE_NO_LINE;
    // Picks the highest of bits 0x1 to 0x4, and only that reason's list is walked in this call.
    // With bits 0x6, for example, reason becomes 2 and the list of reason 1 is left alone.
    for (u32 r = 3; r-- > 0;)
      if (bits & (1u << r)) {
        reason = r;
        break;
      }
    if (reason != CACHE_NO_LINE) {
      if (wcache.task_wait_status & (WAIT_QUEUED_BASE << reason)) {
        cache_reason_list& list = wcache.reason_lists[reason];
        for (u32 k = 0; k < signal_count; ++k) {
          const u32 line = wcache.signal_list[k];
          logical_request* prev = nullptr;
          for (logical_request* q = list.head; q;) {
            // The link is saved first because list_append clears q's next when it moves q to the
            // ready list.
            logical_request* next = q->cache.next;
            if (q->cache.wait_line == line) {
              if (prev)
                prev->cache.next = next;
              else
                list.head = next;
              if (list.tail == q) list.tail = prev;
              if (line < wcache.total_cache_lines && wcache.table[line].waiter_counts[reason])
                --wcache.table[line].waiter_counts[reason];
              if (wcache.wait_counts[reason]) --wcache.wait_counts[reason];
              if (cache_volume* cv = volume_of(q); cv && cv->retry_q_len) --cv->retry_q_len;
              ++wcache.readied_total;
              ++wcache.ready_queue_depth;
              list_append(wcache.ready_list, q);
              wcache.retries_ready |= static_cast<u8>(bits & 0x7);
              ParseVars.parse_work_pending.store(1, std::memory_order_relaxed);
              readied = true;
            } else {
              prev = q;
            }
            q = next;
          }
        }
        // The queued bit stays set while any request remains, since later signals skip the list
        // when it is clear.
        if (!list.head) wcache.task_wait_status &= ~(WAIT_QUEUED_BASE << reason);
      }
      if ((wcache.task_wait_status & (WAIT_INLINE_BASE << reason)) &&
          in_signal_list(wcache.inline_wait_line))
        wake_inline = true;
    }
    // Flush progress is reported only once no priority line is waiting or taken, so the task in
    // queue_cache_retry sleeps until the lines it raised have been picked up and finished with.
    if ((bits & 0x1) && wcache.letting_flush_run && !DirtyQPriorityLinesWaiting() &&
        !wcache.priority_taken)
      flush_progress = true;
  }
  // Every wake that finds readied requests also posts the dispatch, so that requests readied
  // together with a released inline wait are not left on the ready list.
  if (wake_inline) cache_retry_io.set_event(CACHE_EVENT_LINE_RELEASED);
  if (readied) cache_retry_io.set_event(CACHE_EVENT_DISPATCH);
  if (flush_progress) cache_retry_io.set_event(CACHE_EVENT_FLUSH_PROGRESS);
}

void dispatch_cache_retries() {
  // Sampled before the guard is taken, so that it reflects the caller's state and not this
  // function's own lock.
  const bool caller_held = OS_interrupt_status_get() == 0;
  mrv_guard g;
  if (wcache.retries_ready & 0x7) {
    // Each request is unlinked before it runs, because execution may queue it again through the
    // same link. The head is read afresh each time, so requests readied meanwhile are served too.
    while (logical_request* r = list_pop(wcache.ready_list)) {
      if (wcache.ready_queue_depth) --wcache.ready_queue_depth;
      ++wcache.dispatched_total;
      r->request_type |= LREQ_TYPE_CACHE_RETRIED;
      re_execute(r, caller_held);
    }
    wcache.retries_ready &= static_cast<u8>(~0x7u);
  }
  const u32 units = wcache.last_pwrite_configured_unit + 1;
  while (wcache.retries_ready & 0x08) {
    bool any = false;
    for (u32 step = 0; step < units && step < CACHE_VOLUMES; ++step) {
      // The search starts after the volume served last: with write_waiter_rr at 2 and 4 units,
      // volume 3 is looked at first.
      const u32 v = (wcache.write_waiter_rr + 1 + step) % units;
      cache_volume& cv = wcache.volumes[v];
      logical_request* r = cv.write_wait_head;
      if (!r) continue;
      // A volume hogging the write cache is passed over once. The mark set here lets its head
      // request through on the next pass, or on the next space signal if no volume was served in
      // this one.
      if (!(r->request_type & LREQ_TYPE_CACHE_RETRIED) && unit_hogging_write_cache(cv)) {
        r->request_type |= LREQ_TYPE_CACHE_RETRIED;
        continue;
      }
      cv.write_wait_head = r->cache.next;
      if (!cv.write_wait_head) cv.write_wait_tail = nullptr;
      r->cache.next = nullptr;
      r->request_type |= LREQ_TYPE_CACHE_RETRIED;
      if (cv.retry_q_len) --cv.retry_q_len;
      // When the last space waiter leaves, the queued and ready bits are cleared before it runs,
      // so a renewed wait during execution can set the queued bit again.
      if (wcache.wait_counts[WAIT_SPACE] && --wcache.wait_counts[WAIT_SPACE] == 0) {
        wcache.task_wait_status &= ~(WAIT_QUEUED_BASE << WAIT_SPACE);
        wcache.retries_ready &= static_cast<u8>(~0x08u);
      }
      wcache.write_waiter_rr = static_cast<u8>(v);
      any = true;
      re_execute(r, caller_held);
      // The retried mark makes queue_cache_retry push the request back to the front, so finding it
      // there again means space is still short. Clearing the bit ends the loop until more space is
      // signalled.
      if (cv.write_wait_head == r) {
        wcache.retries_ready &= static_cast<u8>(~0x08u);
        break;
      }
    }
    if (!any) wcache.retries_ready &= static_cast<u8>(~0x08u);
  }
}

u8 cache_retries_ready() {
  mrv_guard g;
  return (wcache.retries_ready != 0 || wcache.flush_retry_head != nullptr) ? 1 : 0;
}

void dispatch_flush_retries() {
  const bool caller_held = OS_interrupt_status_get() == 0;
  mrv_guard g;
  // The request is taken off the list before it runs, so it can be linked again if it has to wait
  // once more.
  while (logical_request* r = wcache.flush_retry_head) {
    wcache.flush_retry_head = r->cache.next;
    if (!wcache.flush_retry_head) wcache.flush_retry_tail = nullptr;
    r->cache.next = nullptr;
    r->request_type |= LREQ_TYPE_FLUSH_RETRY;
    re_execute(r, caller_held);
  }
}

void cache_inline_wait(u32 reason, u32 line) {
  if (reason >= CACHE_WAIT_REASONS) return;
  {
    // The line, its count and the wait bit are recorded under the lock before blocking, because
    // signal_waiting_requests uses the bit and the line to decide whether to post the release
    // event.
    mrv_guard g;
    wcache.inline_wait_line = line;
    if (line < wcache.total_cache_lines && wcache.table[line].waiter_counts[reason] < 0xFF)
      ++wcache.table[line].waiter_counts[reason];
    wcache.task_wait_status |= WAIT_INLINE_BASE << reason;
    ++wcache.inline_wait_total[reason];
  }
  {
    // The guard above has ended, so this releases a hold the caller may still have. Blocking with
    // it held would keep completions from releasing the line.
    mrv_drop_scope d;
    cache_retry_io.wait_event(CACHE_EVENT_LINE_RELEASED);
  }
  mrv_guard g;
  wcache.task_wait_status &= ~(WAIT_INLINE_BASE << reason);
  if (line < wcache.total_cache_lines && wcache.table[line].waiter_counts[reason])
    --wcache.table[line].waiter_counts[reason];
}
