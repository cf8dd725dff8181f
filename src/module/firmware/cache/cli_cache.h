// The cache's console views ("show cache_check", "show cache_table").
//
// Locking: each view runs under mrv_lock for its whole run.
#pragma once

#include "kernel/types.h"

// 1 when an inconsistency was found (printed as it is found); a key press stops an
// interruptible check between lines and sets.
u32 cli_check_cache(u32 interruptible);
// Registers the views with the console.
void cli_cache_init();
