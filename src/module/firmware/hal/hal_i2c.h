// The HAL I2C layer's deferred NVRAM writes (least behaviour until the I2C layer lands: a write
// made under the global lock only sets its mark; the flush writes every marked image).
#pragma once

#include "kernel/types.h"

struct i2c_writes_pending_record {
  u8 total_count;
  u8 cache_pending;
  u8 local_pending;
  u8 spare;
};
extern i2c_writes_pending_record i2c_writes_pending;

void process_deferred_i2c_writes();
