// Start-up entry points of the sensors (the drive-cage backplanes: i2c_cages.h).
//
// Placeholders until the sensor layer is built: no sensor is set up.
#pragma once

#include "kernel/types.h"

void sensor_init();
void sensor_start();
