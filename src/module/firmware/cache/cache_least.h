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
// A host flush and the stop write out what the cache holds: a flush hold still set is lifted and
// the flush task woken, so that their drain can end. The restart's own hold has ended by then
// (it runs in PARSE before PARSE serves host commands).
void cache_lift_flush_hold();
// The data check at start found an expansion's window in the lent memory: the memory stays lent
// until the expansion's restart takes it again with allocate_cache_ram (cache_lines.cpp).
void cache_keep_lent_memory_over_restart();
// Flush requests in flight (flush.cpp).
u16 cache_flush_requests_pending();
