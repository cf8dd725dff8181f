// Start-up entry points of the I/O engine (RAID operations table, elevator and stripe locks,
// bit bucket, error recovery).
//
// init_core prepares the elevator, the stripe locks and adapter reset recovery, in that order.
// Least behaviour until the rest of the I/O engine lands: the others set nothing up.
#pragma once

void init_raid();
void init_core();
void sg_init();
void error_handling_init();
