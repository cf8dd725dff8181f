// The console dump of the box records (the "box_info" section of "show most").
#pragma once

#include "kernel/types.h"

// Dumps box record `box` (0..16), or names the range for any other number.
void show_box_info(u32 box);
// Dumps every present box record, 0 to 16 in order.
void show_box_info_all();
// Registers "show box_info <box|all>"; start-up does not call it, so the dump is reached through
// "show most".
void encl_cli_init();
