#include "firmware/cache/pending_c53flush.h"

#include "firmware/runtime/standin.h"

// Backup power is never switched on yet, so there is nothing to switch off.
ZORVA_PLACEHOLDER void turn_batteries_off_if_cache_empty() {}
