// Flags of the floors above that drive management sets or reads: the pause of host-driven
// background work, PARSE's first-command mark and the write cache's start-up hold. Drive
// management owns this header so that it names no floor above; the owner named beside each
// defines it.
#pragma once

#include <atomic>

#include "kernel/types.h"

// Background operations' (drive/bkgnd_drive_ops.cpp; BKGND reads it).
extern std::atomic<u8> host_background_pause;
// Set by the console's BMIC command while BKGND itself waits inside it, so that a pause it asks
// for does not wait for BKGND's acknowledgement.
extern std::atomic<u8> background_waiting_for_cli_bmic;

// The I/O engine's (drive/io_drive_ops.cpp; PARSE clears it in io/io_tasks.cpp).
extern u8 FirstCmdFlag;  // 1 until PARSE ran its first-command initialisation

// The write cache's (drive/cache_drive_ops.cpp). While non-zero the FLUSH task does not flush;
// start-up stage one sets it.
extern u8 cache_startup_hold;
