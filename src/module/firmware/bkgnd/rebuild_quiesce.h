// The rebuild's host-I/O hold window, as the request pools and XRRAM reach it.
//
// Least behaviour until background operations land: no rebuild runs, so there is no window to
// end; the call is only counted.
#pragma once

#include <atomic>

#include "kernel/types.h"

extern std::atomic<u32> rebuild_quiesce_cancel_count;

// Ends the rebuild's hold window so that queued host I/O can finish (takes mrv_lock itself).
void rebuild_quiesce_cancel();
