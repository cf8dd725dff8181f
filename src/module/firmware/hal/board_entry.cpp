#include "firmware/hal/board_entry.h"

// Every row is always filled by bring-up.
ZORVA_OPS_TABLE board_hal_ops board_hal = {};
