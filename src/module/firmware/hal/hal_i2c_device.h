// Where an I2C/NV device is and what it is, as the board layer tells the HAL I2C layer.
#pragma once

#include "kernel/types.h"

// Where an I2C/NV device is, as the HAL I2C layer is told.
struct hal_i2c_access_info {
  u8 bus;            // 255 = not fitted
  u8 address;        // 8-bit form; 255 = not fitted
  u8 address_width;  // bytes of the offset sent before the data
  u8 data_width;
  u32 timeout_ms;
  u32 addressable_size;
};
inline constexpr u32 NV_DEVICE_TYPE_SRAM = 1;
inline constexpr u32 NV_DEVICE_TYPE_EEPROM = 2;
inline constexpr u8 I2C_NOT_FITTED = 255;
struct nv_device_params {
  u32 device_type;  // "Device Type"
  hal_i2c_access_info access;
  u32 page_size;    // "Extended_info.eeprom.page_size"
  u32 data_offset;  // "Data Offset"
  u32 bus_index;    // "Bus Index"
  u8 cli_access_permitted;
  u8 enabled;
  u32 handle;  // "Handle_nv_dev"
};
