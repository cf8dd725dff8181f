// Least behaviour of the drive LED entry points (weak: the drive LED layer replaces them).
#include "firmware/drive/drive_leds.h"

__attribute__((weak)) void update_drive_leds(u32) {}
