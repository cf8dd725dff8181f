// Start-up entry points of drive-cage backplanes (the sensors' are in encl/sensors.h).
//
// Placeholders until the enclosure layer is built: no backplane is set up.
#pragma once

#include "kernel/types.h"

#include "firmware/encl/sensors.h"

void i2c_backplane_init();
void discover_sas_backplanes(u8* found_a, u8* found_b, u8* found_c);
