// What the cache's restart asks of the backup-power layer beyond the posted-write control:
// whether its status can be read (the back end's start did not fail), whether it reports a
// hardware, backup or restore error, and a persisted backup reason handed back to it as the
// layer's error flag.
#pragma once

#include "kernel/types.h"

u8 cache_backup_status_readable();
u8 cache_backup_error();
void cache_backup_set_persisted(u16 reason);
