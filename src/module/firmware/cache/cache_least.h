// Start-up and stop entry points of the write cache.
//
// Placeholders until the write cache is built: no cache memory, nothing cached, so a cease always
// reports the flush as done and no flush request is pending. The restart at start has no cache
// memory to lay out or replay; it only drops what it holds of units the load re-merged from
// another configuration (check_invalidate_cache_for_remerged_units, through cache_ris).
#pragma once

#include "firmware/ris/ris_cache_neighbours.h"  // DirtyQLength, through cache_ris
#include "kernel/types.h"

void cmm_init();
u32 Cache_PreInit();
// The cache's restart at start, after the configuration load (mode 1 from discovery).
void cache_init(u32 mode);
u8 cache_board_present();
// Non-zero when the flush succeeded.
u32 cease_cache_activity(u32 mode);
u16 cache_flush_requests_pending();
