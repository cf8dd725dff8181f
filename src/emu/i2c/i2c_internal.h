// Device kinds of the I2C models: set-up and recognition. Internal to src/emu/i2c and its tests.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "emu/i2c/i2c.h"

namespace emu {

void i2c_eeprom_init(i2c_eeprom& e, u8 address, const i2c_eeprom_config& cfg,
                     std::span<const u8> image, std::string name);
void i2c_regdev_init(i2c_regdev& r, u8 address, u32 size, std::string name);
void i2c_mux_init(i2c_mux& m);

// The record behind a device, or null when the device is of another kind.
i2c_eeprom* i2c_as_eeprom(i2c_device* d);
i2c_regdev* i2c_as_regdev(i2c_device* d);

// The cache PIC's bootloader (cache_pic_flash.cpp): its state, owned by the device's hooks, and
// its part of a register write (false for a register it does not serve).
std::shared_ptr<void> cache_pic_flash_attach(i2c_regdev& r);
bool cache_pic_flash_written(void* ctx, i2c_regdev& r, u32 reg, u8 value);

}  // namespace emu
