// The drive layer's LED refresh that the HAL's I2C service calls, through `above_hal`
// (hal/hal_upcalls.h); the drive layer (drive/drive_leds.cpp) defines it.
#pragma once

#include "kernel/types.h"

inline constexpr u32 DRIVE_LEDS_ALL = 0xFFFF;
// Drive index 0..31, or DRIVE_LEDS_ALL for every drive that holds something.
void update_drive_leds(u32 drive_index);
