// The drive-cage I2C device list of the enclosure layer, as the HAL I2C discovery reads it.
//
// The list is fixed; the HAL holds it (i2c_backplane_devices.cpp).
#pragma once

#include <array>

#include "firmware/hal/hal_i2c_device.h"
#include "kernel/types.h"

inline constexpr u32 I2C_BACKPLANE_SIGNAL_GROUPS = 4;
inline constexpr u32 I2C_BACKPLANE_NVRAMS_PER_GROUP = 2;    // 0xA0 and the alternate 0xA2
inline constexpr u32 I2C_BACKPLANE_CARRIERS_PER_GROUP = 8;  // 0xD0, 0xD2 .. 0xDE
inline constexpr u32 I2C_BACKPLANE_NVRAM_ROWS = 0;
inline constexpr u32 I2C_BACKPLANE_CARRIER_ROWS = 8;
inline constexpr u32 I2C_BACKPLANE_PIC_ROWS = 40;
inline constexpr u32 I2C_BACKPLANE_DEVICE_COUNT = 44;
inline constexpr u32 I2C_BACKPLANE_DEVICE_TYPE_NVRAM = 2;
inline constexpr u32 I2C_BACKPLANE_DEVICE_TYPE_CONTROLLER = 3;

// Rows 0-7 the backplane NVRAMs, 8-39 the carrier controllers, 40-43 the backplane PICs; every
// row has bus 255 and names its cage by the bus index (the signal group).
using i2c_backplane_device_list = std::array<nv_device_params, I2C_BACKPLANE_DEVICE_COUNT>;
extern const i2c_backplane_device_list i2c_backplane_devices;
