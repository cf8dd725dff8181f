// What the lockup path calls on the floors above the base, through `lockup_runtime`, which
// bring-up always fills. Each is defined by the floor named beside it, whose own header includes
// this one; the plain declarations are those definitions.
//
// Locking of the table: see runtime/ops_table.h.
#pragma once

#include "firmware/runtime/ops_table.h"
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

struct lockup_runtime_ops {
  void (*log_in_local_nvram)(u32 code, u32 led_state, u32 detail);
  void (*cache_nvram_update)();
  void (*process_deferred_i2c_writes)();
  void (*led_lockup)(u32 code);
};
extern lockup_runtime_ops lockup_runtime;
