// The drive-cage I2C device list.
#include "firmware/hal/i2c_backplane.h"
#include "hw/i2c_addresses.h"

namespace {

// Builds the fixed drive-cage device list at compile time, looping over the signal groups and
// placing each group's NVRAMs, carrier controllers and PIC at computed rows.
constexpr u32 CAGE_TIMEOUT_MS = 1600;
constexpr u32 NVRAM_SIZE = 256;
constexpr u32 NVRAM_PAGE = 8;
constexpr u32 CONTROLLER_SIZE = 32;
constexpr u32 CONTROLLER_PAGE = 32;

// The group goes into bus_index, since the access bus is the same "none" value in every row.
constexpr nv_device_params row(u32 type, u8 address, u32 size, u32 page, u32 group) {
  nv_device_params p{};
  p.device_type = type;
  p.access = {hw::I2C_BUS_NONE, address, 1, 1, CAGE_TIMEOUT_MS, size};
  p.page_size = page;
  p.bus_index = group;
  p.cli_access_permitted = 1;
  p.enabled = 1;
  return p;
}

// Each group writes 2 + 8 + 1 = 11 rows, so four groups fill all 44 with no gap or overlap.
constexpr i2c_backplane_device_list build() {
  i2c_backplane_device_list t{};
  for (u32 g = 0; g < I2C_BACKPLANE_SIGNAL_GROUPS; ++g) {
    t[I2C_BACKPLANE_NVRAM_ROWS + I2C_BACKPLANE_NVRAMS_PER_GROUP * g] = row(
        I2C_BACKPLANE_DEVICE_TYPE_NVRAM, hw::I2C_ADDR_BACKPLANE_NVRAM, NVRAM_SIZE, NVRAM_PAGE, g);
    t[I2C_BACKPLANE_NVRAM_ROWS + I2C_BACKPLANE_NVRAMS_PER_GROUP * g + 1] =
        row(I2C_BACKPLANE_DEVICE_TYPE_NVRAM, hw::I2C_ADDR_BACKPLANE_NVRAM_ALT, NVRAM_SIZE,
            NVRAM_PAGE, g);
    // Group 3, carrier 7 lands on 8 + 24 + 7 = 39, just below the first PIC row.
    for (u32 s = 0; s < I2C_BACKPLANE_CARRIERS_PER_GROUP; ++s)
      t[I2C_BACKPLANE_CARRIER_ROWS + I2C_BACKPLANE_CARRIERS_PER_GROUP * g + s] =
          row(I2C_BACKPLANE_DEVICE_TYPE_CONTROLLER, hw::i2c_carrier_address(s), CONTROLLER_SIZE,
              CONTROLLER_PAGE, g);
    t[I2C_BACKPLANE_PIC_ROWS + g] =
        row(I2C_BACKPLANE_DEVICE_TYPE_CONTROLLER, hw::I2C_ADDR_BACKPLANE_PIC, CONTROLLER_SIZE,
            CONTROLLER_PAGE, g);
  }
  return t;
}

static_assert(build()[I2C_BACKPLANE_PIC_ROWS + 3].access.address == hw::I2C_ADDR_BACKPLANE_PIC);
// Row 15 is the last carrier of group 0.
static_assert(build()[I2C_BACKPLANE_CARRIER_ROWS + 7].access.address == 0xDE);

}  // namespace

extern const i2c_backplane_device_list i2c_backplane_devices = build();
