// The box-on-port number of a device, and what an upstream switch expander changes in the
// naming of boxes (see box_numbers.cpp).
#pragma once

#include "kernel/types.h"

// The number of the device's box on the connector of `path` (above 3: the active path); 0 when
// it cannot be told.
u8 get_box_number_for_device(u32 index, u8 path);

// True when the device, or an expander above it on its active path, is an upstream switch
// expander; false (with a console line) for an invalid or absent device or a broken chain.
bool is_switch_exp_upstream(u32 index);

struct board_connector;
// The connector record of the switch-expander connector through which the device is reached:
// the board's own record for `connector` when no switch is above it or the switch names none;
// null when the way to the switch cannot be followed. The record stays valid.
const board_connector* get_switch_connector_name(u32 index, u8 connector);
