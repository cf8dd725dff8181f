#include "firmware/runtime/malloc_log.h"

#include "firmware/cli/request_log.h"
#include "firmware/runtime/rtos.h"

u32 malloc_log_count = 0;
malloc_log_record malloc_log[MALLOC_LOG_RING] = {};

void log_malloc(u32 kind, u32 pool, u32 size, u32, const void* address) {
  if ((malloc_log_enabled & MALLOC_LOG_ON) == 0) return;
  {
    // Allocations come from every context: one short critical section per record.
    mrv_guard g;
    malloc_log[malloc_log_count % MALLOC_LOG_RING] = {kind, pool, size, address};
    ++malloc_log_count;
  }
  // The sized log "log malloc" allocated, when there is one.
  cli_log_malloc_record(kind, pool, size, address);
}
