// Start-up entry points of drive access still without their owners (hot plug, enclosures) and
// the drive table's start.
//
// Least behaviour until their owners land: hot plug has nothing to set up. Each
// is weak: its owner's definition replaces it.
#pragma once

#include "firmware/pal/pal_startup.h"
#include "kernel/types.h"

void drive_init();  // drive management's (drive/drive_params.cpp)
void hot_plug_init();
void encl_init();  // the drive LED layer's (drive/drive_leds.cpp)
