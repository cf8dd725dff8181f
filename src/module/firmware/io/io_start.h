// Start-up entry points of the I/O engine (RAID operations table, elevator and stripe locks,
// bit bucket, error recovery). init_raid fills the RAID operations table (io/raid/raid_api.h),
// sg_init takes the bit bucket (io/sg_list.h).
//
// init_core prepares the elevator, the stripe locks and adapter reset recovery, in that order.
// Least behaviour until the I/O engine lands: error_handling_init sets up nothing.
#pragma once

void init_raid();
void init_core();
void sg_init();
void error_handling_init();
