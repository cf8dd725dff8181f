#include "firmware/pal/pal_startup_least.h"

#define PAL_WEAK __attribute__((weak))

PAL_WEAK void encl_init() {}
