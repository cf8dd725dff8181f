#include "firmware/board/cache_module_least.h"

#define BOARD_WEAK __attribute__((weak))

BOARD_WEAK u16 cache_module_size_MiB() { return 0; }
BOARD_WEAK void cache_module_init() {}
