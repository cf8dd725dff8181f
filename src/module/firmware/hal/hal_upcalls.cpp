#include "firmware/hal/hal_upcalls.h"

// Every row is always filled by bring-up.
ZORVA_OPS_TABLE above_hal_ops above_hal = {};
