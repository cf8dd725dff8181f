// The write cache's counts in the performance statistics and what the console and the
// statistics read of its queues (cache_queues.cpp).
#pragma once

#include "firmware/io/cache_entry.h"
#include "firmware/io/periodic_sampling.h"
#include "firmware/runtime/run_flags.h"
#include "kernel/types.h"

// Counts `amount` of `item` (a pms_cache_item) for the unit while the statistics are collected.
inline void cache_pms_count(u32 unit, u32 item, u32 amount = 1) {
  if (load_relaxed(RunFlags.pms_running)) diag_io.pms_count_cache(unit, item, amount);
}

// A flush request as it is issued: a write counts itself and the blocks it writes, a read of a
// line's holes counts as a flush read.
inline void cache_pms_count_flush(u32 unit, bool read, u32 blocks) {
  if (read) {
    cache_pms_count(unit, PMS_CACHE_FLUSH_READ_FILL);
  } else {
    cache_pms_count(unit, PMS_CACHE_FLUSH_REQUEST);
    cache_pms_count(unit, PMS_CACHE_SECTORS_FLUSHED, blocks);
  }
}

// The wait lists as they stand (mrv_lock held by the caller for as long as it walks them).
void cache_read_queue_view(cache_queue_view* out);
// The blocks the lines in use hold, the dirty queue's length and each unit's requests waiting on
// the retry lists.
void cache_pms_levels(u32* cached_sectors, u32* dirty_queue_length,
                      u32 waiting[CACHE_QUEUE_UNITS]);
