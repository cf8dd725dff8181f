// Start-up and stop entry points of the write cache.
//
// The pre-initialisation sizes the cache from the memory the HAL found and checks the backed
// memory for dirty data (the restart is cache_restart.h). The drain (cease_cache_activity) is
// the cache's own (cache_lines.cpp).
#pragma once

#include "firmware/cache/cache_restart.h"
#include "firmware/ris/ris_cache_neighbours.h"  // DirtyQLength, through cache_ris
#include "firmware/cache/pwrites.h"  // Cache_PreInit, cache_board_present
#include "kernel/types.h"

void cmm_init();
// Non-zero when the flush succeeded.
u32 cease_cache_activity(u32 mode);
// Flush requests in flight (flush.cpp).
u16 cache_flush_requests_pending();
