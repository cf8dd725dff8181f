#include "firmware/drive/drive_neighbours.h"
#include "firmware/drive/neighbour_flags.h"

u8 cache_startup_hold = 0;

// The cache's restart is always filled by bring-up.
ZORVA_OPS_TABLE cache_drive_ops cache_drive = {
    .cache_init = nullptr,
};
