// The cache module description as start-up uses it.
//
// Least behaviour until the cache module description lands: no module (size 0), nothing to start.
#pragma once

#include "kernel/types.h"

u16 cache_module_size_MiB();
void cache_module_init();
