// The cache's restart at start, after the configuration load: whether the dirty data found in
// backed memory belongs to this controller and configuration, the persisted disable reasons of
// the configuration carried forward, the sizes, and the reload of the dirty lines from the
// backed line-status area into the line table and the dirty trees (the power-up flush writes
// them). The flush task is held while it runs.
//
// Locking: runs in PARSE during start-up, before host commands are served.
#pragma once

#include "kernel/types.h"

// Lock-up code of malformed or duplicate line-status entries at start.
inline constexpr u32 HAL_BOGUS_DATA_AT_RESET = 23;

// Mode 1 (from discovery) runs the memory test on backed memory that holds no dirty data.
void cache_init(u32 run_memory_test);
// 1 while the dirty lines the restart reloaded are being flushed (background work waits for it);
// any task.
u32 cache_powerup_flush_needed();
