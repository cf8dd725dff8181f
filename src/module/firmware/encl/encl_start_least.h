// Start-up entry points of sensors and drive-cage backplanes.
//
// Placeholders until the enclosure layer is built: no sensor and no backplane is set up.
#pragma once

#include "kernel/types.h"

void sensor_init();
void sensor_start();
void i2c_backplane_init();
void discover_sas_backplanes(u8* found_a, u8* found_b, u8* found_c);
