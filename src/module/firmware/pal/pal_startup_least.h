// Start-up entry points of drive access: enclosures (still without their owner), the drive
// table's start and hot plug's resources.
//
// Least behaviour until its owner lands: enclosures have nothing to set up (weak: the owner's
// definition replaces it).
#pragma once

#include "firmware/pal/pal_startup.h"
#include "kernel/types.h"

void drive_init();  // drive management's (drive/drive_params.cpp)
void hot_plug_init();  // hot plug's (drive/hot_plug.cpp)
void encl_init();
