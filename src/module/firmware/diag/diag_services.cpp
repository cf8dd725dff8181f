/*
 * Gives drive completions a latency entry that keeps no figures.
 */
#include "firmware/diag/diag_services.h"

void pms_calculate_physical_latency(physical_request*) {}
