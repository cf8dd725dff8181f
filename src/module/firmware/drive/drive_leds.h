// Drive LEDs: the entry points other layers call.
//
// Least behaviour until the drive LED layer lands (drive_leds_least.cpp, weak): no LED changes.
#pragma once

#include "kernel/types.h"

inline constexpr u32 DRIVE_LEDS_ALL = 0xFFFF;

// Drive index 0..31, or DRIVE_LEDS_ALL.
void update_drive_leds(u32 drive_index);
