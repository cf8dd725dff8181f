// Least behaviour of the write-cache entry points that drive management calls
// (drive/drive_neighbours.h; weak: the owner's real definitions replace them).
#include "firmware/drive/drive_neighbours.h"

#define CACHE_WEAK __attribute__((weak))

CACHE_WEAK void cache_init(u32) {}
