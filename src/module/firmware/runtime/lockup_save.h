// What the lockup path calls on the floors above the base, declared here so that the base names
// none of them. Each is defined by the floor named beside it, whose own header includes this one.
#pragma once

#include "kernel/types.h"

// nvram (lockup_log.cpp): appends the lockup to the log in the local NVRAM image and writes the
// image; nothing before the NVRAM start-up has run.
void log_in_local_nvram(u32 code, u32 led_state, u32 detail);
// nvram (cache_nvram.cpp): marks the cache NVRAM image for writing.
void cache_nvram_update();
// hal (hal_i2c.cpp): writes the marked local and cache NVRAM images; only when the caller does
// not hold mrv_lock.
void process_deferred_i2c_writes();
// board (board.cpp): shows the lockup code on the LEDs.
void led_lockup(u32 code);
