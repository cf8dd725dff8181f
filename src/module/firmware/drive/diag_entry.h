// Entry points of diagnostics that the host command set and the I/O engine ask: a drive's
// monitor-and-performance item (drive management asks through diag_drive, drive/diag_drive_ops.h).
//
// The monitor data is diagnostics' store (diag/monitor_params.cpp). The I/O engine and the host
// command set ask through `diag_io` (io/periodic_sampling.h).
//
// The drive layer owns this header so that it names no floor above; diagnostics (diag/) defines
// what it declares.
#pragma once

#include "kernel/types.h"

// Item `item` of the drive's monitor data (a 2- or 4-byte number; all ones when not kept), from
// the working copy (`copy` not 0) or the saved copy (0).
u32 mp_get(u32 drive, u32 item, u32 copy);
inline constexpr u32 MP_ITEM_SERVICE_MINUTES = 3;  // the drive's minutes of service
inline constexpr u32 MP_ITEM_SECTORS_READ = 4;  // 8-byte totals the heartbeat adds to once a minute
inline constexpr u32 MP_ITEM_SECTORS_WRITTEN = 5;
// Adds to an 8-byte monitor counter in both copies (the heartbeat's sector totals).
void mp_add64(u32 drive, u32 item, u64 amount);
