#include "firmware/hal/io_complete.h"

// Both rows are always filled by bring-up.
ZORVA_OPS_TABLE io_hal_ops io_hal = {};
