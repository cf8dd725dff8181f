// The platform chip's registration record and the HAL I2C start as start-up and stop use them.
//
// Least behaviour until the platform chip layer lands: no chip registers a stop hook, and the
// I2C start has nothing to bring up (answers 0).
#pragma once

#include "kernel/types.h"

struct gen_hal_reg_record {
  void (*stop_adapter)();
};
extern gen_hal_reg_record gen_hal_reg;

u32 HAL_API_I2C_Init();
