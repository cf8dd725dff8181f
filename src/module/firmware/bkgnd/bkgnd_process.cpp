/*
 * Keeps a stack of callbacks that BKGND works off in its passes. An entry is allocated and pushed
 * when scheduled, popped for its run, pushed back while its callback answers above 0, and freed
 * once it is done. The lock is held for the list alone, so allocation, callbacks and printing
 * happen outside it.
 */
#include "firmware/bkgnd/bkgnd_process.h"

#include "firmware/runtime/console.h"
#include "firmware/runtime/mem_alloc.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtc.h"
#include "firmware/runtime/rtos.h"

namespace {

constexpr u32 SYSTEM_POOL = 0;

struct bkgnd_process {
  bkgnd_process_fn callback;
  void* private_data;
  u32 start_time;  // low-precision timer at scheduling
  u32 run_count;   // 0 at scheduling
  s32 remaining;   // the last positive answer
  bkgnd_process* next;
};

bkgnd_process* process_list = nullptr;  // a stack, newest first (mrv_lock)

bkgnd_process* pop() {
  mrv_guard g;
  bkgnd_process* p = process_list;
  if (p) process_list = p->next;
  return p;
}

void push(bkgnd_process* p) {
  mrv_guard g;
  p->next = process_list;
  process_list = p;
}

}  // namespace

void bkgnd_process_init() {
  cli_runtime.cli_register("bkgnd", nullptr, "process", cli_bkgnd_process,
                           "Show all active background processes");
}

s32 bkgnd_process_schedule(bkgnd_process_fn callback, void* private_data) {
  auto* p = static_cast<bkgnd_process*>(__mem_alloc(SYSTEM_POOL, 0, sizeof(bkgnd_process)));
  if (!p) {
    sob_error("Unable to create background process\n");
    return -1;
  }
  *p = {callback, private_data, HAL_API_Timer_ReadLPTimer(), 0, 0, nullptr};
  push(p);
  return 0;
}

void bknd_process_run() {
  // An unfinished entry goes back on top and ends the pass, so older ones wait for it. With A
  // scheduled before B, and B answering 30 and then 0, the first pass runs B alone; the second
  // finishes B and goes on to A. While its callback runs, an entry is off the list and a cancel
  // cannot find it.
  while (bkgnd_process* p = pop()) {
    const s32 left = p->callback ? p->callback(p->private_data) : 0;
    if (left > 0) {
      p->remaining = left;
      push(p);
      return;
    }
    __mem_free(SYSTEM_POOL, p);
  }
}

s32 bknd_process_cancel(bkgnd_process_fn callback, void* private_data) {
  bkgnd_process* found = nullptr;
  {
    mrv_guard g;
    // at points to the link that leads to an entry, so removing the head needs no case of its own.
    for (bkgnd_process** at = &process_list; *at; at = &(*at)->next) {
      if ((*at)->callback != callback || (*at)->private_data != private_data) continue;
      found = *at;
      *at = found->next;
      break;
    }
  }
  if (!found) return -1;
  __mem_free(SYSTEM_POOL, found);
  return 0;
}

int cli_bkgnd_process(int, char**) {
  // The entries are copied under the lock and printed after it, a few lines at a time.
  constexpr u32 BATCH = 16;
  // Counting restarts from the head for each batch, because an entry pointer kept while unlocked
  // might be freed. Twenty entries print as 16 and 4; exactly 16 take a second, empty batch to
  // end.
  for (u32 skip = 0;; skip += BATCH) {
    bkgnd_process copy[BATCH];
    u32 n = 0;
    {
      mrv_guard g;
      u32 i = 0;
      for (const bkgnd_process* p = process_list; p && n < BATCH; p = p->next, ++i)
        if (i >= skip) copy[n++] = *p;
    }
    for (u32 i = 0; i < n; ++i)
      UART_Print(0, "Fn: %p Private: %p Start: %u Run Count: %u Remaining: %d%%\n",
                 reinterpret_cast<void*>(copy[i].callback), copy[i].private_data,
                 copy[i].start_time, copy[i].run_count, copy[i].remaining);
    if (n < BATCH) return 0;
  }
}

void bkgnd_process_reset() { process_list = nullptr; }
