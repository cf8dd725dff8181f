// The lockup log and the last-lockup record in the local NVRAM image (the lockup path saves
// into them through runtime/lockup_save.h).
#pragma once

#include "firmware/runtime/lockup_save.h"
#include "kernel/types.h"

// The last lockup's code: the NVRAM record's, or the one cleared from it since.
u8 get_last_lockup();
void print_last_lockup();
// Clears the record and writes the image (the I2C write's result).
u32 clear_last_lockup();
