#include "firmware/ris/ris_cache_neighbours.h"

u8 cache_stale_configuration = 0;

// Bring-up installs the write cache's rows (bringup/install_cache.cpp).
ZORVA_OPS_TABLE cache_ris_ops cache_ris = {};
