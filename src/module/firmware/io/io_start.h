// Start-up entry points of the I/O engine (RAID operations table, elevator and stripe locks,
// bit bucket, error recovery). init_raid fills the RAID operations table (io/raid/raid_api.h),
// sg_init takes the bit bucket (io/sg_list.h).
//
// init_core prepares the elevator, the stripe locks and adapter reset recovery, in that order.
// error_handling_init takes the error task's requests (io/recovery/error_task.h), forgets its
// sector buffers of an earlier start (io/recovery_buffers.h) and registers the remap's console
// command.
#pragma once

void init_raid();
void init_core();
void sg_init();
void error_handling_init();
