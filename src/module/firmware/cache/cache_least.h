// Start-up and stop entry points of the write cache.
//
// The pre-initialisation sizes the cache from the memory the HAL found; the restart lays it out
// without reloading anything and drops what it holds of units the load re-merged from another
// configuration (check_invalidate_cache_for_remerged_units, through cache_ris); no flush request
// is ever pending, as no flush task runs yet. The drain (cease_cache_activity) is the cache's own
// (cache_lines.cpp).
#pragma once

#include "firmware/ris/ris_cache_neighbours.h"  // DirtyQLength, through cache_ris
#include "firmware/cache/pwrites.h"  // Cache_PreInit, cache_board_present
#include "kernel/types.h"

void cmm_init();
// The cache's restart at start, after the configuration load (mode 1 from discovery).
void cache_init(u32 mode);
// Non-zero when the flush succeeded.
u32 cease_cache_activity(u32 mode);
u16 cache_flush_requests_pending();
