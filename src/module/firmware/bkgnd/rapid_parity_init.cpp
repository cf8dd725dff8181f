// Rapid parity initialisation is not offered by this controller: drives and units that leave
// have nothing to tell it.
#include "firmware/bkgnd/rapid_parity_init.h"

void RPI_remove_drive(u32, u32) {}
void RPI_delete_unit(u32) {}
// No drive has made progress on an initialisation that never runs.
u64 RPI_find_least_drive_progress(u32) { return 0; }
