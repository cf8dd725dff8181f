// The start-up test of the backed cache memory, and the reason it leaves caching off with.
//
// Locking: runs at start before the cache is used; the flags change under mrv_lock.
#pragma once

#include "kernel/types.h"

// Tests the backed memory of the cache (cache_mem.backed_start, backed_bytes; the printed start
// is the HAL's wcxc_ram_start): 0 passed, 1 failed (mem_write_error is set).
u32 initialize_cache_LFSR();

// The disable reason while the cache is not configured: 18 after a failed memory test or
// metadata write, 17 after a fatal memory error or failed metadata read, else 0.
u16 cache_status_reason_unconfigured();
