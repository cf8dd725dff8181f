// The console's allocation log, as the memory managers feed it (log_malloc, through
// `cli_runtime`: runtime/console.h). The console-set flags live here, on the floor that tests them.
//
// Least behaviour until the console lands: the log keeps the last records in a small ring; the
// pool-link watch has nothing to check.
#pragma once

#include "kernel/types.h"

inline constexpr u32 MALLOC_LOG_ON = 0x01;
inline constexpr u32 MALLOC_WATCH_ON = 0x02;
inline constexpr u32 MALLOC_LOG_ALLOC = 1;
inline constexpr u32 MALLOC_LOG_FREE = 0;
inline constexpr u32 MALLOC_LOG_RING = 64;

struct malloc_log_record {
  u32 kind;  // MALLOC_LOG_ALLOC or MALLOC_LOG_FREE
  u32 pool;
  u32 size;
  const void* address;
};

// Console-set flags; the allocators test the whole byte.
extern u8 malloc_log_enabled;
extern u32 malloc_log_count;  // records ever appended
extern malloc_log_record malloc_log[MALLOC_LOG_RING];

void log_malloc(u32 kind, u32 pool, u32 size, u32 unused, const void* address);
