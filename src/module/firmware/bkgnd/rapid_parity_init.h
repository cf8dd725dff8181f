// Rapid parity initialisation as the configuration layer reaches it (bring-up puts these in
// `bkgnd_ris`, ris/ris_bkgnd_neighbours.h). The controller does not offer it: drives and units
// that leave have nothing to tell it.
#pragma once

#include "kernel/types.h"

void RPI_remove_drive(u32 drive, u32 unit);
void RPI_delete_unit(u32 unit);
u64 RPI_find_least_drive_progress(u32 unit);
