// Start-up and stop entry points of the write cache.
//
// Least behaviour until the write cache lands: no cache memory, nothing cached, so a cease
// always reports the flush as done and the dirty queue is empty.
#pragma once

#include "firmware/drive/neighbour_flags.h"
#include "firmware/host/host_neighbours.h"  // DirtyQLength
#include "kernel/types.h"

void cmm_init();
u32 Cache_PreInit();
u8 cache_board_present();
// Non-zero when the flush succeeded.
u32 cease_cache_activity(u32 mode);
u16 cache_flush_requests_pending();
