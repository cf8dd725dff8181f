#include "firmware/cache/backup_power_calls.h"

#include "firmware/runtime/standin.h"

// Backup power stays as the board left it: it is never switched on, so never off.
ZORVA_PLACEHOLDER void turn_batteries_on() {}
ZORVA_PLACEHOLDER void turn_batteries_off_if_cache_empty() {}
