// The I/O path's deferred free list of LPRAM buffers: buffers released where LPRAM must not be
// entered (interrupt context, a foreign thread) wait here until the completion task frees them.
//
// Locking: the list (LpramDeferVars, runtime/mem_manager.h) is guarded by mrv_lock;
// queue_free_lpram is called with it held (checked in debug builds).
#pragma once

#include "firmware/runtime/mem_manager.h"  // queue_free_lpram
#include "kernel/types.h"

// Frees every buffer on the list (the completion task, after each wake). Answers how many.
u32 process_deferred_lpram_frees();
