#include "firmware/cache/restart_backup.h"

#include "firmware/runtime/standin.h"

ZORVA_PLACEHOLDER u8 cache_backup_status_readable() { return 1; }
ZORVA_PLACEHOLDER u8 cache_backup_error() { return 0; }
ZORVA_PLACEHOLDER void cache_backup_set_persisted(u16) {}
