// Start-up entry points of the I/O engine (RAID operations table, elevator and stripe locks,
// bit bucket, error recovery).
//
// Least behaviour until the I/O engine lands: nothing to set up.
#pragma once

void init_raid();
void init_core();
void sg_init();
void error_handling_init();
