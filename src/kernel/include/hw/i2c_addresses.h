// The controller's I2C buses and the 8-bit (write-form) addresses of the devices on them.
//
// Shared by the HAL's I2C device table and board model in the module and by the I2C models.
#pragma once

#include "kernel/types.h"

namespace hw {

// Buses: 0 is the engine's own bus; 5, 6 and 7 sit behind the multiplexer (or, for 5 only,
// behind the FET switch).
inline constexpr u8 I2C_BUS_ENGINE = 0;
inline constexpr u8 I2C_BUS_DOWNSTREAM_FIRST = 5;
inline constexpr u8 I2C_BUS_DOWNSTREAM_LAST = 7;
// A test board's managed cables: connector n's cable memory on bus 5 + n (bus 8 sits behind the
// multiplexer only).
inline constexpr u8 I2C_BUS_CABLE_FIRST = 5;
inline constexpr u8 I2C_BUS_CABLE_LAST = 8;
inline constexpr u8 I2C_ADDR_CABLE_MEMORY = 0xA0;  // 256 B window, one offset byte
inline constexpr u8 I2C_BUS_NONE = 255;
inline constexpr u8 I2C_ADDR_NONE = 255;

inline constexpr u8 i2c_read_address(u8 addr8) { return static_cast<u8>(addr8 | 1); }

// Bus 0.
inline constexpr u8 I2C_ADDR_BOOTSTRAP_NVRAM = 0xAC;  // 8 KiB, two offset bytes, 32-byte pages
inline constexpr u8 I2C_ADDR_LOCAL_NVRAM = 0xA4;      // 8 KiB, two offset bytes, 32-byte pages
inline constexpr u8 I2C_ADDR_CACHE_NVRAM = 0xA8;      // 256 B, one offset byte, 8-byte pages
inline constexpr u8 I2C_ADDR_CACHE_SPD = 0xAA;        // 256 B, one offset byte, 8-byte pages
inline constexpr u8 I2C_ADDR_CACHE_PIC = 0xA6;        // 64 registers
inline constexpr u8 I2C_ADDR_DDR_POWER_A = 0x5C;      // 256 registers
inline constexpr u8 I2C_ADDR_DDR_POWER_B = 0x7C;      // 256 registers
inline constexpr u8 I2C_ADDR_CACHE_SENSOR = 0x9A;     // temperature sensor, block-transfer unit
inline constexpr u8 I2C_ADDR_MUX = 0xE0;              // one control byte, no offset

inline constexpr u32 BOOTSTRAP_NVRAM_SIZE = 8192;
inline constexpr u32 BOOTSTRAP_NVRAM_PAGE = 32;
inline constexpr u32 LOCAL_NVRAM_SIZE = 8192;
inline constexpr u32 LOCAL_NVRAM_PAGE = 32;
inline constexpr u32 CACHE_NVRAM_SIZE = 256;
inline constexpr u32 CACHE_NVRAM_PAGE = 8;
inline constexpr u32 CACHE_NVRAM_WRITABLE = 128;  // the upper half is write-protected
inline constexpr u32 CACHE_SPD_SIZE = 256;
inline constexpr u32 CACHE_SPD_PAGE = 8;
inline constexpr u32 CACHE_PIC_SIZE = 64;
inline constexpr u32 DDR_POWER_SIZE = 256;
inline constexpr u32 CACHE_SENSOR_SIZE = 256;

// Downstream buses (drive cages).
inline constexpr u8 I2C_ADDR_BACKPLANE_NVRAM = 0xA0;      // 256 B, one offset byte, 8-byte pages
inline constexpr u8 I2C_ADDR_BACKPLANE_NVRAM_ALT = 0xA2;  // the alternate position
inline constexpr u8 I2C_ADDR_BACKPLANE_PIC = 0xC0;        // backplane controller registers
inline constexpr u8 I2C_ADDR_CARRIER_FIRST = 0xD0;        // carrier slot s at 0xD0 + 2 s
inline constexpr unsigned I2C_CARRIER_SLOTS = 8;
inline constexpr u32 BACKPLANE_NVRAM_SIZE = 256;
inline constexpr u32 BACKPLANE_NVRAM_PAGE = 8;
// Registers 0..58 are in use; a programming record of up to 32 bytes written to the flash port
// (58) runs on through the registers above it.
inline constexpr u32 BACKPLANE_PIC_SIZE = 96;
inline constexpr u32 CARRIER_REG_SIZE = 256;   // registers 0..63 and the tray window 128..255

inline constexpr u8 i2c_carrier_address(unsigned slot) {
  return static_cast<u8>(I2C_ADDR_CARRIER_FIRST + 2 * slot);
}

// Bootstrap NVRAM layout words of this platform (bootloader, maker WWID, platform image chain,
// board configuration block).
inline constexpr u32 BOOTSTRAP_BOOTLOADER_SIZE = 256;
inline constexpr u32 BOOTSTRAP_WWID_OFFSET = BOOTSTRAP_BOOTLOADER_SIZE;  // 8 bytes
inline constexpr u32 BOOTSTRAP_PLATFORM_IMAGE_OFFSET = BOOTSTRAP_BOOTLOADER_SIZE + 8;
inline constexpr u32 BOOTSTRAP_PLATFORM_IMAGE_SIZE = 760;
inline constexpr u32 BOOTSTRAP_BOARD_CONFIG_OFFSET =
    BOOTSTRAP_BOOTLOADER_SIZE + BOOTSTRAP_PLATFORM_IMAGE_SIZE + 8;  // 1,024
static_assert(BOOTSTRAP_BOARD_CONFIG_OFFSET == 1024);

}  // namespace hw
