#include "firmware/runtime/lockup_save.h"

// Every row is always filled by bring-up.
ZORVA_OPS_TABLE lockup_runtime_ops lockup_runtime = {};
