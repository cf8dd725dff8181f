#include "firmware/pal/pal_startup_least.h"

#include "firmware/io/io_path.h"

#define PAL_WEAK __attribute__((weak))

// Every connector is in RAID mode until the controller modes land.
PAL_WEAK void ctrlr_mode_set_to_raid() { IoPathVars.all_connectors_raid = 1; }
PAL_WEAK void phy_test_init() {}
PAL_WEAK void hot_plug_init() {}
PAL_WEAK void encl_init() {}
