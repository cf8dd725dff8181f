// What the I/O engine asks of the write cache, through `cache_io`.
//
// Default row: nothing is cached, so no cached line can explain a difference between the copies
// of a mirror. Bring-up always fills the other rows: the end of a transfer between the host and
// cache lines, the host path, the end of a fill and of a write-through, the once-a-second share
// of the write lines, the retry dispatch, the queue view and the statistics' sample.
//
// Locking: see runtime/ops_table.h.
#pragma once

#include "firmware/runtime/ops_table.h"
#include "kernel/types.h"

struct logical_request;

// The write cache's wait lists as the console's queue display shows them. Every list is linked
// through the requests' cache.next and changes only under mrv_lock, which the reader holds for as
// long as it walks them.
inline constexpr u32 CACHE_RETRY_QUEUES = 4;
inline constexpr u32 CACHE_QUEUE_UNITS = 64;
struct cache_queue_view {
  const logical_request* ready_head;        // readied requests waiting for PARSE's dispatch
  const logical_request* flush_retry_head;  // failed flush requests to be executed again
  // The retry lists by reason (a line being flushed, a line being filled, a transfer on a line,
  // write space) with the requests each reason holds. Requests that wait for write space wait on
  // their unit's list, so that reason's head stays null.
  const logical_request* retry_head[CACHE_RETRY_QUEUES];
  u32 retries_queued[CACHE_RETRY_QUEUES];
  struct unit_queues {
    u32 retries;                             // the unit's requests on any retry list
    u32 flush_requests;                      // its flush requests in flight
    const logical_request* write_wait_head;  // its requests waiting for write space
  } units[CACHE_QUEUE_UNITS];
};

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
  // The console's queue display: the wait lists as they stand. Under mrv_lock.
  void (*queue_view)(cache_queue_view* out);
  // The statistics' once-a-second sample: the blocks the lines in use hold, the length of the
  // dirty queue and, per unit, the requests waiting on the cache's lists. Any task, without
  // spinlocks held.
  void (*pms_levels)(u32* cached_sectors, u32* dirty_queue_length,
                     u32 waiting[CACHE_QUEUE_UNITS]);
  // A diagnostic test takes the whole backed memory: true when lent (write caching is stopped
  // and no line, dirty mark or line-status entry holds data), and gives it back. BKGND, without
  // mrv_lock.
  bool (*cache_lend_memory_for_test)();
  void (*cache_return_memory_from_test)();
  // The backup-power units the posted-write control counted at its last check (the black box's
  // controller record). Any task, without spinlocks held.
  u16 (*backup_unit_count)();
};
extern cache_io_ops cache_io;
