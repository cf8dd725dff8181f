// Device kinds of the I2C models: set-up and recognition. Internal to src/emu/i2c and its tests.
#pragma once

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

}  // namespace emu
