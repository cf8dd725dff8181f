/*
 * Supplies a registration record with no hooks set and a weak I2C start that yields to a strong
 * definition at link time.
 */
#include "firmware/hal/hal_chip_least.h"

gen_hal_reg_record gen_hal_reg = {};

__attribute__((weak)) u32 HAL_API_I2C_Init() { return 0; }
