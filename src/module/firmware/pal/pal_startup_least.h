// Start-up entry points of drive access still without their owners (hot plug, phy tests,
// enclosures, the controller mode) and the drive table's start.
//
// Least behaviour until their owners land: hot plug, phy tests and enclosures have nothing to
// set up; the controller mode stays RAID. Each is weak: its owner's definition
// replaces it.
#pragma once

#include "firmware/pal/pal_startup.h"
#include "kernel/types.h"

void drive_init();  // drive management's (drive/drive_params.cpp)
void ctrlr_mode_set_to_raid();
void phy_test_init();
void hot_plug_init();
void encl_init();
