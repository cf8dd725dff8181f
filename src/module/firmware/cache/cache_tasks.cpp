#include "firmware/cache/cache_tasks.h"

#include "firmware/runtime/rtos.h"
#include "firmware/runtime/run_state.h"
#include "firmware/runtime/standin.h"

namespace {
constexpr u32 FLUSH_IDLE_TICKS = 10;
}  // namespace

ZORVA_PLACEHOLDER void Flush_Task() {
  for (;;) {
    if (thread_exit()) return;
    OS_sleep(FLUSH_IDLE_TICKS);
  }
}

ZORVA_PLACEHOLDER void DirtyQ_Thread() {}
