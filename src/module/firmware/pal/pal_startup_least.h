// Start-up entry points of drive access that start-up calls by this header: the drive table's
// start, hot plug's resources and the enclosure (LED locate) record.
#pragma once

#include "firmware/pal/pal_startup.h"
#include "kernel/types.h"

void drive_init();     // drive management's (drive/drive_params.cpp)
void hot_plug_init();  // hot plug's (drive/hot_plug.cpp)
void encl_init();      // the drive LED layer's (drive/drive_leds.cpp)
