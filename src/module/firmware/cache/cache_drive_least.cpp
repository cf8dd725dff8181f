// Least behaviour of the write-cache entry points that drive management calls
// (drive/drive_neighbours.h; weak: the owner's real definitions replace them).
#include "firmware/drive/drive_neighbours.h"
#include "firmware/runtime/standin.h"

ZORVA_STANDIN void cache_init(u32) {}
