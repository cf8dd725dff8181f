// Least behaviour of the expander, phy-monitoring and LED entry points hot plug calls (weak: the
// owners' definitions in drive/ replace them): expanders are not read, the LEDs are not deferred.
#include "firmware/drive/drive_leds.h"
#include "firmware/drive/hot_plug_neighbours.h"

#define DRIVE_WEAK __attribute__((weak))

DRIVE_WEAK u32 last_phy_error_check_time = 0;
DRIVE_WEAK void PAL_CO_GetExpanderParams(u32) {}
DRIVE_WEAK void update_drive_leds_in_background() { update_drive_leds(DRIVE_LEDS_ALL); }
