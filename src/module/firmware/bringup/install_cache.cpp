// What the floors below ask of the write cache: the layout that a host configuration change
// renews, the drop of a leaving unit's lines, the length of the dirty queue, the release of
// lines held after failed flushes once their unit may take writes again, and the end of a
// transfer between the host and the lines.
#include "firmware/bringup/install_tables.h"
#include "firmware/cache/cache_host.h"
#include "firmware/cache/cache_retry.h"
#include "firmware/cache/cache_xfer.h"
#include "firmware/cache/cache_state.h"
#include "firmware/cache/cache_test_lend.h"
#include "firmware/cache/dirtyq.h"
#include "firmware/cache/flush.h"
#include "firmware/bkgnd/surface.h"
#include "firmware/host/host_neighbours.h"
#include "firmware/io/cache_entry.h"
#include "firmware/ris/ris_cache_neighbours.h"

namespace {

// The host's row has no answer: a layout that does not fit leaves the cache without lines.
void relay_initialize_cache(u16 read_MiB, u16 write_MiB, u32 off_low, u32 off_high) {
  (void)initialize_cache(read_MiB, write_MiB, off_low, off_high);
}

}  // namespace

void install_cache() {
  cache_host.initialize_cache = relay_initialize_cache;
  cache_ris.invalidate_cache_for_volume = invalidate_cache_for_volume;
  cache_ris.DirtyQLength = DirtyQLength;
  cache_ris.reset_flush_errors = reset_flush_errors;
  cache_io.cache_dma_complete = cache_dma_complete;
  cache_io.queue_flush_retry = cache_queue_flush_retry;
  cache_bkgnd.notify_new_dirt_cleared = notify_new_dirt_cleared;
  cache_io.cache_process_host_request = cache_process_host_request;
  cache_io.read_fill_complete = read_fill_complete;
  cache_io.cache_write_through_complete = cache_write_through_complete;
  cache_io.adjust_vol_max_write_cache_lines = adjust_vol_max_write_cache_lines;
  cache_io.dispatch_flush_retries = dispatch_flush_retries;
  cache_io.dispatch_cache_retries = dispatch_cache_retries;
  cache_io.cache_retries_ready = cache_retries_ready;
  cache_io.cache_lend_memory_for_test = cache_lend_memory_for_test;
  cache_io.cache_return_memory_from_test = cache_return_memory_from_test;
}
