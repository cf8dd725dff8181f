// The performance statistics' entry for drive completions (diag/perf_stats.cpp); bring-up
// installs it in `diag_pal` (pal/diag_services.h).
#pragma once

#include "kernel/types.h"

struct physical_request;

void pms_calculate_physical_latency(physical_request* r);
