// Rapid parity initialisation is not offered by this controller: a unit leaving has nothing to
// tell it.
#include "firmware/ris/ris_unit_neighbours.h"

void RPI_delete_unit(u32) {}
