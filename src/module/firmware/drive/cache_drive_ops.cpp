#include "firmware/drive/drive_neighbours.h"
#include "firmware/drive/neighbour_flags.h"

u8 cache_startup_hold = 0;

namespace cache_drive_ops_default {
ZORVA_DEFAULT_ROW void cache_init(u32) {}
}  // namespace cache_drive_ops_default

ZORVA_OPS_TABLE cache_drive_ops cache_drive = {
    .cache_init = cache_drive_ops_default::cache_init,
};
