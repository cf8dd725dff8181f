// The rebuild's host-I/O hold window, as the request pools and XRRAM reach it (through
// `bkgnd_runtime`, runtime/mem_block.h).
//
// Placeholder until the rebuild is built: no rebuild runs, so there is no window to end; the
// call is only counted.
#pragma once

#include <atomic>

#include "kernel/types.h"

extern std::atomic<u32> rebuild_quiesce_cancel_count;

// Ends the rebuild's hold window so that queued host I/O can finish (takes mrv_lock itself).
void rebuild_quiesce_cancel();
// The pools' and XRRAM's check before they wait (bkgnd_runtime's row).
void mem_stall_rebuild_check(u32 task_id);
