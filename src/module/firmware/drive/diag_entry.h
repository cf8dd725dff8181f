// Entry points of diagnostics that the host command set and the drive layer ask: a drive's
// monitor-and-performance item and whether a data-retention diagnostic runs.
//
// Least behaviour until diagnostics land (diag/diag_host_least.cpp, weak): no monitor data is
// kept (every item reads 0) and no data-retention test runs.
//
// The drive layer owns this header so that it names no floor above; diagnostics (diag/) defines
// what it declares.
#pragma once

#include "kernel/types.h"

// Item `item` of the drive's monitor data, from the working (0) or the saved (1) copy.
u32 mp_get(u32 drive, u32 item, u32 copy);
bool diag_data_retention_testing();

// Bracket a host flush: the management processor's command fetching pauses in between.
void periodic_sampling_flush_received(u32 power_action);
void periodic_sampling_flush_completed(u32 power_action);
