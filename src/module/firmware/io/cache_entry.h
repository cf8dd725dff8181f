// The write cache's entry points that the I/O engine calls. The I/O engine owns this header so
// that it names no floor above; the write cache (cache/) defines what it declares.
//
// Least behaviour until the write cache lands: nothing is cached, so no cached line can explain
// a difference between the copies of a mirror.
#pragma once

#include "kernel/types.h"

// 1 when a cached line of the unit's logical range [block, block + count) is dirty, being
// flushed or holds new dirt, so that the drives may differ there until the flush; else 0. Any
// task, without spinlocks held.
u8 check_inconsistency_expected_due_to_new_dirt(u32 unit, u64 block, u32 count);
