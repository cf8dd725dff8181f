// Entry points of the performance monitor and request log that the drive-access layer calls.
//
// Least behaviour until the console and telemetry layer lands: nothing is measured or logged.
//
// Drive access owns this header so that it names no floor above; diagnostics (diag/) defines
// what it declares.
#pragma once

#include "kernel/types.h"

struct physical_request;

void pms_calculate_physical_latency(physical_request* r);
void log_preq(physical_request* r, u32 time);
