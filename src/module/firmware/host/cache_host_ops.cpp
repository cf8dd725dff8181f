// The rows of `cache_host`: the write cache's commands, its host flush, its configuration-area
// signature, its board check and the PIC-update mark are always filled by bring-up.
#include "firmware/host/host_neighbours.h"

ZORVA_OPS_TABLE cache_host_ops cache_host = {};
