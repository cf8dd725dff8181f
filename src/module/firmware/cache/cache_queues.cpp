// The cache's wait lists for the console's queue display, and its levels for the statistics'
// sample.
//
// Locking: every list and count is read under mrv_lock.
#include "firmware/cache/cache_state.h"
#include "firmware/cache/cache_stats.h"
#include "firmware/cache/dirtyq.h"
#include "firmware/runtime/rtos.h"

static_assert(CACHE_RETRY_QUEUES == CACHE_WAIT_REASONS);
static_assert(CACHE_QUEUE_UNITS == CACHE_VOLUMES);

void cache_read_queue_view(cache_queue_view* out) {
  mrv_guard g;
  *out = {};
  out->ready_head = wcache.ready_list.head;
  out->flush_retry_head = wcache.flush_retry_head;
  for (u32 r = 0; r < WAIT_SPACE; ++r) out->retry_head[r] = wcache.reason_lists[r].head;
  for (u32 r = 0; r < CACHE_WAIT_REASONS; ++r) out->retries_queued[r] = wcache.wait_counts[r];
  for (u32 u = 0; u < CACHE_VOLUMES; ++u) {
    const cache_volume& v = wcache.volumes[u];
    out->units[u] = {v.retry_q_len, v.flush_reqs, v.write_wait_head};
  }
}

// A line in use holds data of a volume: a real line outside the metadata with valid blocks.
void cache_pms_levels(u32* cached_sectors, u32* dirty_queue_length,
                      u32 waiting[CACHE_QUEUE_UNITS]) {
  mrv_guard g;
  for (u32 u = 0; u < CACHE_QUEUE_UNITS; ++u) waiting[u] = wcache.volumes[u].retry_q_len;
  u32 in_use = 0;
  const bool laid_out = wcache.tables_allocated && wcache.table;
  if (laid_out)
    for (u32 i = 0; i < wcache.num_real_cache_lines; ++i)
      if (!reserved_region(i) && wcache.table[i].valid_mask != 0) ++in_use;
  *cached_sectors = in_use * CACHE_LINE_BLOCKS;
  *dirty_queue_length = laid_out ? DirtyQLength() : 0;
}
