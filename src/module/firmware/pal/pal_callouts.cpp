#include "firmware/pal/pal_callouts.h"

// Every row is always filled by bring-up.
ZORVA_OPS_TABLE bringup_pal_ops bringup_pal = {};
