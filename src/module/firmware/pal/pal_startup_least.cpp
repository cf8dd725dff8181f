#include "firmware/pal/pal_startup_least.h"

#define PAL_WEAK __attribute__((weak))

PAL_WEAK void ctrlr_mode_set_to_raid() {}
PAL_WEAK void phy_test_init() {}
PAL_WEAK void hot_plug_init() {}
PAL_WEAK void encl_init() {}
