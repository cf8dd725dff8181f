// The board's manufacturing record as the drive-access layer reads it.
//
// Least behaviour until the manufacturing data lands: the preset record.
#pragma once

#include "kernel/types.h"

// The board record; its first 8 bytes are the WWID.
const u8* get_board_wwid();
