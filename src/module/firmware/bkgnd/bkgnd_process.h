// Deferred background callbacks: work another part hands to BKGND, run once per pass until it
// answers that it is done, and the console's listing of what is scheduled ("bkgnd" "process").
//
// Locking: the list changes only under mrv_lock; a callback runs without it.
#pragma once

#include "kernel/types.h"

// A callback answers how much is left (above 0: run it again at the next pass), or 0 or less when
// it is done.
using bkgnd_process_fn = s32 (*)(void* private_data);

// Registers the console command.
void bkgnd_process_init();
// 0 scheduled; -1 when no memory is left for it.
s32 bkgnd_process_schedule(bkgnd_process_fn callback, void* private_data);
// Runs the newest entry, and the ones below it as long as each is done.
void bknd_process_run();
// Removes the first entry of that callback and private pointer: 0, or -1 when none matches.
s32 bknd_process_cancel(bkgnd_process_fn callback, void* private_data);
int cli_bkgnd_process(int argc, char** argv);

// Start of a run: the list is empty (a stop frees the byte pool with every entry in it).
void bkgnd_process_reset();
