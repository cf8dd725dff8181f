// Least behaviour of the diagnostics the host command set asks (drive/diag_entry.h,
// io/periodic_sampling.h).
#include "firmware/drive/diag_entry.h"
#include "firmware/io/periodic_sampling.h"
#include "firmware/runtime/standin.h"

ZORVA_STANDIN bool diag_data_retention_testing() { return false; }
// No sampling command exists, so there is no fetching to pause.
ZORVA_STANDIN void periodic_sampling_flush_received(u32) {}
ZORVA_STANDIN void periodic_sampling_flush_completed(u32) {}
// No periodic samples are taken yet: the command's mask is only recorded, and the black box has
// no records to hand out.
ZORVA_STANDIN void periodic_sampling_configure(u32 mask, logical_request*) { ps.sampling_mask = mask; }
ZORVA_STANDIN void periodic_sampling_reset_timer() {}
ZORVA_STANDIN void bb_com_setup_buffer(u8*, u32) {}
ZORVA_STANDIN u32 fill_bb_data() { return 0; }
ZORVA_STANDIN void bb_com_clear_buffer() {}
