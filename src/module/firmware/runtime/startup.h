// Start-up and stop state shared by the firmware's tasks: the flags other contexts poll and the
// per-wake stop check of every task loop.
#pragma once

#include <atomic>

#include "kernel/types.h"

extern std::atomic<u8> startup_complete;
extern std::atomic<u8> nvram_init_complete;
extern std::atomic<u32> threads_should_stop;

// Called by every task loop after each wake-up: 1 when the loop must end (the stop was asked).
u8 thread_exit();
