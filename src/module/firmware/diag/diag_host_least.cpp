// Least behaviour of the diagnostics the host command set asks (drive/diag_entry.h).
#include "firmware/drive/diag_entry.h"
#include "firmware/runtime/standin.h"

ZORVA_STANDIN u32 mp_get(u32, u32, u32) { return 0; }
ZORVA_STANDIN bool diag_data_retention_testing() { return false; }
// No sampling command exists, so there is no fetching to pause.
ZORVA_STANDIN void periodic_sampling_flush_received(u32) {}
ZORVA_STANDIN void periodic_sampling_flush_completed(u32) {}
