// The cache's console views ("show cache", "show cache_check", "show cache_table").
//
// Locking: each view runs under mrv_lock for its whole run.
#pragma once

#include "kernel/types.h"

// 1 when an inconsistency was found (printed as it is found); a key press stops an
// interruptible check between lines and sets.
u32 cli_check_cache(u32 interruptible);
// "show cache": the cache record, then, with a configuration loaded, the dirty queue, the
// volumes' trend and queue tables, the per-volume line counts and the hash-set statistics.
int cli_show_cache(int argc, char** argv);
// The console poll's periodic check: once the low-precision timer has moved on more than
// cli_cache_watch_interval since the last one, the integrity check (not interruptible); a failed
// check stops the firmware when cli_cache_watch_lockup_enabled is set.
void cli_cache_watch();
// Forgets when the watch last checked (per-part reset).
void cli_cache_watch_reset();
// Registers the views with the console.
void cli_cache_init();
