// Least behaviour of the entry points declared in hal_pending.h (weak: replaced by their owners).
#include "firmware/hal/hal_pending.h"

#define HAL_WEAK __attribute__((weak))

HAL_WEAK void* OS_GetCissBufferVirtAddr(u64, u32, u32) { return nullptr; }
