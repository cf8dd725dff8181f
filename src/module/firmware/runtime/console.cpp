#include "firmware/runtime/console.h"

#include "firmware/runtime/malloc_log.h"

u8 malloc_log_enabled = 0;

// Every row is always filled by bring-up.
ZORVA_OPS_TABLE cli_runtime_ops cli_runtime = {};
