// The performance monitor's and the request log's entries for drive access; bring-up installs
// them in `diag_pal` (pal/diag_services.h). Nothing is measured or logged yet.
#pragma once

#include "kernel/types.h"

struct physical_request;

void pms_calculate_physical_latency(physical_request* r);
