// Start-up entry points of drive access still without their owners (the drive table, hot plug,
// enclosures).
//
// Least behaviour until their owners land: the drive table, hot plug and enclosures have
// nothing to set up. Each is weak: its owner's definition replaces it.
#pragma once

#include "firmware/pal/pal_startup.h"
#include "kernel/types.h"

void drive_init();
void hot_plug_init();
void encl_init();
