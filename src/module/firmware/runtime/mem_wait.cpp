// Waiting for memory or a request: the part every pool shares.
#include <exception>

#include "firmware/bkgnd/rebuild_quiesce.h"
#include "firmware/io/io_path.h"
#include "firmware/ris/ris.h"
#include "firmware/runtime/lockup.h"
#include "firmware/runtime/mem_block.h"
#include "firmware/runtime/rtos_internal.h"
#include "firmware/runtime/startup.h"
#include "firmware/runtime/tasks.h"

namespace {
constexpr u8 REBUILD_PRIORITY_QUIESCE_MIN = 65;  // above 64: quiesce-based rebuild pacing
}  // namespace

mem_mrv_drop::mem_mrv_drop(bool always)
    : held_((always || OS_started.load() != 0) && OS_interrupt_status_get() == 0),
      exceptions_(std::uncaught_exceptions()) {
  if (held_) OS_int_global_enable();
}

mem_mrv_drop::~mem_mrv_drop() {
  if (held_ && std::uncaught_exceptions() == exceptions_) OS_int_global_disable();
}

void mem_stall_rebuild_check(u32 task_id) {
  if (task_id == TASK_BKGND && IoPathVars.rebuild_in_progress != 0 &&
      ris_rebuild_priority() >= REBUILD_PRIORITY_QUIESCE_MIN) {
    rebuild_quiesce_cancel();
  }
}

bool mem_stall_suspend() {
  if (current_task_id() == TASK_ID_NONE) {
    // Stops the firmware (lockup 175); comes back only when the module is removed.
    suspend_until_complete();
    return false;
  }
  suspend_until_complete();
  if (threads_should_stop.load() != 0 && std::uncaught_exceptions() == 0) {
    // The stop woke this task: it will never get what it waits for, so it leaves its thread as
    // its loop would, without the global lock.
    if (OS_interrupt_status_get() == 0) OS_int_global_enable();
    throw rtos::thread_terminate{};
  }
  return true;
}
