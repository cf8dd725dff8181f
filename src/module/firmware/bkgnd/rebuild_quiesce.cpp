#include "firmware/bkgnd/rebuild_quiesce.h"

#include "firmware/ris/record/ris.h"
#include "firmware/runtime/mem_block.h"
#include "firmware/runtime/run_flags.h"
#include "firmware/runtime/standin.h"
#include "firmware/runtime/tasks.h"

namespace {
constexpr u8 REBUILD_PRIORITY_QUIESCE_MIN = 65;  // above 64: quiesce-based rebuild pacing
}  // namespace

std::atomic<u32> rebuild_quiesce_cancel_count{0};

ZORVA_PLACEHOLDER void rebuild_quiesce_cancel() { rebuild_quiesce_cancel_count.fetch_add(1); }

void mem_stall_rebuild_check(u32 task_id) {
  if (task_id == TASK_BKGND && load_relaxed(RunFlags.rebuild_in_progress) != 0 &&
      ris_rebuild_priority() >= REBUILD_PRIORITY_QUIESCE_MIN) {
    rebuild_quiesce_cancel();
  }
}
