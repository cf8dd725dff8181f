// Board variants a machine can be: which of the maker's PCI functions it carries (the
// software-RAID adapter, the chipset AHCI functions with their subsystem ids and port counts, the
// cache adapter) and what its bootstrap NVRAM describes. The default server is the virtual board:
// the adapter with a 6-port and a 4-port AHCI function.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "emu/i2c/i2c.h"
#include "emu/i2c/images.h"
#include "kernel/types.h"

namespace emu {

struct ahci_function_desc {
  u16 vendor, device, subvendor, subdevice;
  unsigned ports;
};

struct board_variant {
  std::string_view name;
  bool adapter;                          // the software-RAID adapter (and its I2C) is fitted
  std::vector<ahci_function_desc> ahci;  // in PCI function order
  u32 board_id;                          // board id the bootstrap block describes
  phy_map_kind map;                      // phy map the bootstrap block carries
  std::string_view summary;
};

inline constexpr std::string_view DEFAULT_BOARD_VARIANT = "virtual-6-4";

const std::vector<board_variant>& board_variants();
const board_variant* find_board_variant(std::string_view name);

// What the I2C buses carry (only with the adapter, whose chip has the engine).
struct i2c_cage_desc {  // one downstream bus (5, 6 or 7): one drive cage
  bool backplane_nvram = false;
  bool nvram_alternate = false;  // at 0xA2 instead of 0xA0
  unsigned carriers = 0;         // carrier controllers in slots 0 .. n-1
  bool backplane_pic = false;    // a backplane controller at 0xC0 instead of carriers
  unsigned pic_bays = 4;         // bays whose install bit the backplane controller reports
};

struct i2c_population {
  bool fet = false;          // FET switch (bus 5 only) instead of the in-band multiplexer
  bool cache_module = true;  // SPD, cache NVRAM, cache-module PIC, sensor, DDR power devices
  bool ddr4 = false;         // the cache module's SPD is DDR4 (else DDR3)
  bool local_nvram_formatted = false;  // factory image in the local NVRAM (else erased)
  bool board_block = true;             // the bootstrap NVRAM carries a board configuration block
  bool persist = false;                // bootstrap, local and cache NVRAM kept in var/nvram/
  i2c_cage_desc cages[3];              // buses 5, 6, 7
  // A test board's managed-cable connectors 0-3 (cable memory on bus 5 + n, the CPLD on GPIO);
  // the board block lists the external ones as connectors "1E", "2E" and on.
  i2c_cable_desc cables[4];
  // A test board's temperature chip (not on any product board): a three-channel temperature
  // monitor on bus 7 that the board configuration block lists as three sensors.
  bool sensor_chip = false;
  u8 sensor_celsius[3] = {40, 41, 42};  // internal, external 1, external 2
};

// The test board's temperature chip: where it sits, its registers and the thresholds the board
// block gives its sensors (dead, caution, failure message, warning message, maximum continuous,
// throttle, un-throttle).
inline constexpr u8 SENSOR_CHIP_BUS = 7;
inline constexpr u8 SENSOR_CHIP_ADDRESS = 0x98;
inline constexpr u32 SENSOR_CHIP_REG_INTERNAL = 0;
inline constexpr u32 SENSOR_CHIP_REG_EXTERNAL_1 = 1;
inline constexpr u32 SENSOR_CHIP_REG_EXTERNAL_2 = 248;
inline constexpr u16 SENSOR_CHIP_THRESHOLDS[7] = {105, 95, 90, 80, 85, 100, 95};
inline constexpr u16 SENSOR_CHIP_FLAGS[3] = {0x21, 0x21, 0x01};  // monitored; the first two also
                                                                 // on the sensor-data channel
inline constexpr u8 SENSOR_CHIP_LOCATIONS[3] = {1, 0, 2};

struct i2c_fabric;

// Places the devices of the population on the fabric (bus 0 devices, the switch topology, the
// drive cages), with the bootstrap NVRAM describing `board`.
void i2c_populate(i2c_fabric& f, const i2c_population& p, const board_variant& board);

// Parses one "i2c.*" or cage value of a machine description; answers false with the reason.
bool parse_i2c_key(const std::string& key, const std::string& value, i2c_population* p,
                   std::string* error);

}  // namespace emu
