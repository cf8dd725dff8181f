// What the I/O engine asks of the write cache, through `cache_io`.
//
// Default row: nothing is cached, so no cached line can explain a difference between the copies
// of a mirror.
//
// Locking: see runtime/ops_table.h.
#pragma once

#include "firmware/runtime/ops_table.h"
#include "kernel/types.h"

struct cache_io_ops {
  // 1 when a cached line of the unit's logical range [block, block + count) is dirty, being
  // flushed or holds new dirt, so that the drives may differ there until the flush; else 0. Any
  // task, without spinlocks held.
  u8 (*check_inconsistency_expected_due_to_new_dirt)(u32 unit, u64 block, u32 count);
};
extern cache_io_ops cache_io;
