#include "firmware/pal/pal_startup_least.h"

#define PAL_WEAK __attribute__((weak))

PAL_WEAK void pal_manager_start(u32, u32) {}
PAL_WEAK void pal_start_roots(u32) {}
PAL_WEAK void pal_enable_phys(u8) {}
PAL_WEAK u32 pal_disable_adapter(u32) { return 0; }
PAL_WEAK void drive_init() {}
PAL_WEAK void hot_plug_init() {}
PAL_WEAK void encl_init() {}
