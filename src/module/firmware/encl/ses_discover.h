// The expanders' DISCOVER data the enclosure code uses: each phy's connector type, connector
// element index and bay, the vacant phys, and for an upstream switch expander its connector names
// and switch group number, read over SMP into the expander blocks.
//
// Locking: runs in the task that owns the work (PARSE at discovery, PAL_EVENT on hot plug)
// without mrv_lock; the PAL_EVENT task uses the hot-plug request and buffer.
#pragma once

#include "kernel/types.h"

// index <= 28: that position; above 28: every position from MgmtDevEndIndex to 26. Positions
// that are not present expanders are skipped.
void GetExpanderDiscoverParams(u32 index);
