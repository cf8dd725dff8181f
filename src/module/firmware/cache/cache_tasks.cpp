#include "firmware/hal/cache_tasks.h"

#include "firmware/runtime/rtos.h"
#include "firmware/runtime/run_state.h"

cache_state cache = {};

namespace {
constexpr u32 FLUSH_IDLE_TICKS = 10;
}  // namespace

void Flush_Task() {
  for (;;) {
    if (thread_exit()) return;
    OS_sleep(FLUSH_IDLE_TICKS);
  }
}

void DirtyQ_Thread() {}
