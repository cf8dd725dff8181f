// The box-on-port number of a device (see box_numbers.cpp).
#pragma once

#include "kernel/types.h"

// The number of the device's box on the connector of `path` (above 3: the active path); 0 when
// it cannot be told.
u8 get_box_number_for_device(u32 index, u8 path);
