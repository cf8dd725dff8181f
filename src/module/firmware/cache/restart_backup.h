// What the cache's restart asks of the backup-power back end beyond the posted-write control:
// whether its status can be read, whether it reports a backup error, and the persisted backup
// reason handed back to it. No back end is installed, so their least behaviour stands: the
// status is readable, there is no error, and nothing is handed back.
#pragma once

#include "kernel/types.h"

u8 cache_backup_status_readable();
u8 cache_backup_error();
void cache_backup_set_persisted(u16 reason);
