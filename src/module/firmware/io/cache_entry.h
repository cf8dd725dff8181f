// What the I/O engine asks of the write cache, through `cache_io`.
//
// Default row: nothing is cached, so no cached line can explain a difference between the copies
// of a mirror. Bring-up always fills the other rows: the end of a transfer between the host and
// cache lines, the host path, the end of a fill and of a write-through, the once-a-second share
// of the write lines and the retry dispatch.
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
  // A host read or write of a volume, before it is mapped: the result byte (bit 1 complete it
  // now, with bit 0 as failed; bit 3 map the request's cache.child instead; 0 map the request
  // itself, which may have become a fill of whole lines; anything else, the cache keeps it). In
  // PARSE, without spinlocks held.
  u8 (*cache_process_host_request)(logical_request* request, u32 unit);
  // The end of a fill of lines (request type 0x400) from the drives, before the request is
  // completed or, for a read-ahead, freed. Any task.
  void (*read_fill_complete)(logical_request* request);
  // The end of a host write that went to the drives. Any task.
  void (*cache_write_through_complete)(logical_request* request);
  // Once a second, from the heartbeat, under mrv_lock.
  void (*adjust_vol_max_write_cache_lines)();
  // PARSE's dispatch: the cache's failed flush requests and its readied host requests are
  // executed again; whether either list still has work (under mrv_lock).
  void (*dispatch_flush_retries)();
  void (*dispatch_cache_retries)();
  u8 (*cache_retries_ready)();
  // A diagnostic test takes the whole backed memory: true when lent (write caching is stopped
  // and no line, dirty mark or line-status entry holds data), and gives it back. BKGND, without
  // mrv_lock.
  bool (*cache_lend_memory_for_test)();
  void (*cache_return_memory_from_test)();
};
extern cache_io_ops cache_io;
