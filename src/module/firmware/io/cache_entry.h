// What the I/O engine asks of the write cache, through `cache_io`.
//
// Default row: nothing is cached, so no cached line can explain a difference between the copies
// of a mirror. Bring-up always fills the end of a transfer between the host and cache lines.
//
// Locking: see runtime/ops_table.h.
#pragma once

#include "firmware/runtime/ops_table.h"
#include "kernel/types.h"

struct logical_request;

struct cache_io_ops {
  // 1 when a cached line of the unit's logical range [block, block + count) is dirty, being
  // flushed or holds new dirt, so that the drives may differ there until the flush; else 0. Any
  // task, without spinlocks held.
  u8 (*check_inconsistency_expected_due_to_new_dirt)(u32 unit, u64 block, u32 count);
  // A failed flush request to be executed again: it goes to the cache's flush retry list, true
  // when the list was empty. Any task, without spinlocks held.
  bool (*queue_flush_retry)(logical_request* request);
  // The end of a transfer between a request's host list and its cache lines, before the cache
  // completion answers the host: the lines' transfer counts come down. Under mrv_lock.
  void (*cache_dma_complete)(logical_request* request);
};
extern cache_io_ops cache_io;
