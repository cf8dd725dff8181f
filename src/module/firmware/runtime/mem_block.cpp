// What the heaps and pools share: descriptor lists, first fit, and waiting for memory.
#include <exception>

#include "firmware/runtime/lockup.h"
#include "firmware/runtime/mem_block.h"
#include "firmware/runtime/rtos_internal.h"
#include "firmware/runtime/run_state.h"
#include "firmware/runtime/tasks.h"

// Provides a scope that puts down mrv_lock while its holder waits, first-fit allocation over
// linked block descriptors, and the parking of a caller that found no memory. Free blocks and
// unused descriptors are both chained through next_free, so a descriptor is on one list at a time.
mem_mrv_drop::mem_mrv_drop(bool always)
    : held_((always || OS_started.load() != 0) && OS_interrupt_status_get() == 0),
      exceptions_(std::uncaught_exceptions()) {
  if (held_) OS_int_global_enable();
}

// The lock is not retaken when an exception thrown inside the scope is unwinding the stack.
mem_mrv_drop::~mem_mrv_drop() {
  if (held_ && std::uncaught_exceptions() == exceptions_) OS_int_global_disable();
}

mem_block_desc* mem_desc_chain(mem_block_desc* table, u32 count) {
  // The last entry's next_free is left untouched, so the table must arrive with it null.
  for (u32 i = 0; i + 1 < count; ++i) table[i].next_free = &table[i + 1];
  return count ? table : nullptr;
}

mem_block_desc* mem_desc_take(mem_block_desc** spares) {
  mem_block_desc* d = *spares;
  if (d) *spares = d->next_free;
  return d;
}

void mem_desc_give(mem_block_desc** spares, mem_block_desc* d) {
  d->free_count = 0;
  d->next_free = *spares;
  *spares = d;
}

mem_block_desc* mem_first_fit(mem_block_desc** free_list, mem_block_desc** spares, u32 bytes) {
  for (mem_block_desc** link = free_list; *link; link = &(*link)->next_free) {
    mem_block_desc* d = *link;
    if (d->size < bytes) continue;
    // A larger block is split only if a spare descriptor is left; otherwise the caller gets the
    // whole block, and its size exceeds the request.
    mem_block_desc* used = d->size == bytes ? nullptr : mem_desc_take(spares);
    if (!used) {
      *link = d->next_free;
      used = d;
    } else {
      // The tail is handed out, so the remainder keeps its start and its place in the list: 200
      // bytes from 0–1000 yield 800–1000 and leave 0–800.
      used->start_addr = d->end_addr - bytes;
      used->end_addr = d->end_addr;
      used->size = bytes;
      d->end_addr -= bytes;
      d->size -= bytes;
    }
    used->next_free = nullptr;
    return used;
  }
  return nullptr;
}

u32 mem_largest_free(const mem_block_desc* d) {
  u32 largest = 0;
  for (; d; d = d->next_free) largest = d->size > largest ? d->size : largest;
  return largest;
}

u64 mem_total_free(const mem_block_desc* d) {
  u64 total = 0;
  for (; d; d = d->next_free) total += d->size;
  return total;
}

bool mem_stall_suspend() {
  if (current_task_id() == TASK_ID_NONE) {
    // Stops the firmware (lockup 175); comes back only when the module is removed.
    suspend_until_complete();
    return false;
  }
  suspend_until_complete();
  return true;
}

// alloc_logical_request calls this entry without a test, so it must be filled before a caller can
// find the pool empty.
ZORVA_OPS_TABLE bkgnd_runtime_ops bkgnd_runtime = {
    .mem_stall_rebuild_check = nullptr,
};
