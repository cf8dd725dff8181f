// Least behaviour of the entry points declared in hal_pending.h (weak: replaced by their owners).
#include "firmware/hal/hal_pending.h"

#include <cstring>

#define HAL_WEAK __attribute__((weak))

HAL_WEAK u32 cache_module_start(void*) { return 0; }
HAL_WEAK u32 cache_module_fbwc_solution() { return 0; }
HAL_WEAK u32 getPlatformId() { return 255; }
HAL_WEAK u32 PAL_API_ShutdownAdapter(u32) { return 0; }
HAL_WEAK u32 host_transport_shutdown() { return 0; }

HAL_WEAK const u8* hal_orom_block() { return nullptr; }
