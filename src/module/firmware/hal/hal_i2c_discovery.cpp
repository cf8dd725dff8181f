// HAL I2C discovery at start-up and for the console, the bus scan and the per-device print.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "firmware/hal/hal_i2c_device.h"
#include "firmware/hal/i2c_backplane.h"
#include "firmware/hal/hal_debug.h"
#include "firmware/hal/hal_i2c.h"
#include "firmware/hal/hal_ktz.h"
#include "firmware/hal/hal_selka.h"
#include "firmware/runtime/print.h"
#include "hw/i2c_addresses.h"

using namespace hw;

namespace {

constexpr u32 INFO_BYTES_MAX = 48;
constexpr u32 INFO_BYTES_PRINTED = 8;
constexpr u32 SENSOR_INFO_REGISTERS = 10;
constexpr u32 SPD_VERSION_BYTE = 96;
constexpr u32 PIC_VERSION_MAJOR = 14;
constexpr u32 PIC_VERSION_MINOR = 36;
constexpr u32 CARRIER_VERSION_MAJOR = 2;
constexpr u32 CARRIER_VERSION_MINOR = 12;
constexpr u8 CARRIER_LAST_ADDRESS = 0xDF;
constexpr u8 SCAN_LAST_ADDRESS = 252;
constexpr u32 SCAN_SIZE = 256;
constexpr u32 SCAN_PAGE = 8;

constexpr const char* TABLE_LABELS[I2C_DEVICE_COUNT] = {
    "Other:", "Boot: ", "Other:", "MFG:  ", "SPD:  ", "Other:", "Other:",
    "Local:", "SCPIC:", "DDRP: ", "DDRP: ", "DDRT: ", "MUX:  "};

void select_bus(u8 bus) {
  if (gen_hal_reg.select_bus) gen_hal_reg.select_bus(bus);
}

const char* label_of(const hal_i2c_device* d) {
  if (d->bus == I2C_BUS_ENGINE)
    return d->device_handle < I2C_DEVICE_COUNT ? TABLE_LABELS[d->device_handle] : "Other:";
  return i2c_bus_is_downstream(d->bus) ? "Orv:  " : "Other:";
}

// The drive-cage row's bus: its own, or the one its bus index names; 0 when the row is skipped.
u8 cage_bus(const nv_device_params& row) {
  u8 bus = row.access.bus;
  if (bus == I2C_BUS_NONE) {
    switch (row.bus_index) {
      case 0:
        bus = 5;
        break;
      case 1:
        bus = 6;
        break;
      case 2:
        bus = 7;
        break;
      default:
        return 0;
    }
  }
  return i2c_bus_is_downstream(bus) ? bus : 0;
}

bool bus_up() {
  if (gen_hal_reg.i2c_engine_regs) return true;
  UART_Print(0, "HAL I2C bus not detected. \n");
  return false;
}

struct transfer_lock {
  transfer_lock() : taken(OS_mutex_get(mutex(), OS_WAIT_FOREVER) == OS_SUCCESS) {}
  ~transfer_lock() {
    if (taken) OS_mutex_put(mutex());
  }
  transfer_lock(const transfer_lock&) = delete;
  transfer_lock& operator=(const transfer_lock&) = delete;
  static os_mutex* mutex() { return &i2c_initiator_mutex[I2C_TRANSFER_MUTEX]; }
  bool taken;
};

}  // namespace

void print_i2c_info(hal_i2c_device* d) {
  u8 data[INFO_BYTES_MAX] = {};
  u32 requestLength = 0;
  u32 returnLength = 0;
  if (d->bus == I2C_BUS_ENGINE && d->address == I2C_ADDR_CACHE_SENSOR) {
    requestLength = SENSOR_INFO_REGISTERS;
    for (u32 i = 0; i < SENSOR_INFO_REGISTERS; ++i)
      returnLength += hal_i2c_masterWriteRead(d, i, 0, nullptr, 1, &data[i]);
  } else {
    requestLength = std::min(d->size, INFO_BYTES_MAX);
    if (requestLength)
      returnLength = hal_i2c_masterWriteRead(d, 0, 0, nullptr, requestLength, data);
  }
  HAL_DEBUG_CHECK(returnLength == requestLength);

  char version[I2C_VERSION_SIZE] = "N/A";
  const u8 a = d->address;
  if (d->bus == I2C_BUS_ENGINE && a == I2C_ADDR_CACHE_PIC) {
    if (data[PIC_VERSION_MINOR] != 0)
      snprintf(version, sizeof version, "%02d.%02d", data[PIC_VERSION_MAJOR],
               data[PIC_VERSION_MINOR]);
    else
      snprintf(version, sizeof version, "%03d  ", data[PIC_VERSION_MAJOR]);
  } else if (a == I2C_ADDR_BACKPLANE_NVRAM || a == I2C_ADDR_BACKPLANE_NVRAM_ALT ||
             a == I2C_ADDR_BACKPLANE_PIC) {
    snprintf(version, sizeof version, "%02d-%02d", data[0], data[1]);
  } else if (a >= I2C_ADDR_CARRIER_FIRST && a <= CARRIER_LAST_ADDRESS) {
    snprintf(version, sizeof version, "%02d-%02d", data[CARRIER_VERSION_MAJOR],
             data[CARRIER_VERSION_MINOR]);
  } else if (d->bus == I2C_BUS_ENGINE && a == I2C_ADDR_CACHE_SPD) {
    // The version byte lies past the bytes shown: fetch it on its own.
    u8 b = 0;
    if (hal_i2c_masterWriteRead(d, SPD_VERSION_BYTE, 0, nullptr, 1, &b) == 1)
      snprintf(version, sizeof version, "%03d  ", b);
  }
  std::memcpy(d->version, version, sizeof version);
  UART_Print(0, "%s Bus=%d Addr=%2x V=%s Data=%02x %02x %02x %02x %02x %02x %02x %02x\n",
             label_of(d), d->bus, d->address, d->version, data[0], data[1], data[2], data[3],
             data[4], data[5], data[6], data[7]);
  static_assert(INFO_BYTES_PRINTED <= INFO_BYTES_MAX);
}

void discover_hal_i2c_devices() {
  UART_Print(0, "\nBegin discovering i2c devices...\n");
  select_bus(I2C_BUS_ENGINE);
  u32 found = 0;
  for (hal_i2c_device& e : i2c_params2) {
    if (e.bus != I2C_BUS_ENGINE) continue;
    if (!detect_selka_i2c_device_api(e.address)) continue;
    e.present = 1;
    ++found;
    print_i2c_info(&e);
  }
  UART_Print(0, "Including Orv downstream device discovery:\n");
  for (const nv_device_params& row : i2c_backplane_devices) {
    if (!i2c_bus_is_downstream(row.access.bus) && row.access.bus != I2C_BUS_NONE) continue;
    const u8 bus = cage_bus(row);
    if (bus == 0) continue;
    hal_i2c_device d;
    hal_i2c_device_from_params(&row, &d);
    d.bus = bus;
    select_bus(bus);
    if (!detect_selka_i2c_device_api(d.address)) continue;
    d.present = 1;
    ++found;
    print_i2c_info(&d);
  }
  select_bus(I2C_BUS_ENGINE);
  UART_Print(0, "%d total i2c devices were discovered on i2c bus\n", static_cast<int>(found));
}

void scan_hal_i2c_devices() {
  UART_Print(0, "\nBegin SCANNING for i2c devices...\n");
  u32 found = 0;
  for (u32 a = 0; a <= SCAN_LAST_ADDRESS; a += 2) {
    const u8 address = static_cast<u8>(a);
    hal_i2c_device d{};
    d.device_handle = I2C_HANDLE_TEMPORARY;
    d.device_kind = I2C_KIND_REGISTER;
    d.bus = I2C_BUS_NONE;
    d.address = address;
    d.size = SCAN_SIZE;
    d.page_boundary = SCAN_PAGE;
    d.offset_width = (address == I2C_ADDR_LOCAL_NVRAM || address == I2C_ADDR_BOOTSTRAP_NVRAM)
                         ? I2C_OFFSET_TWO_BYTES
                         : I2C_OFFSET_ONE_BYTE;
    if (address == I2C_ADDR_MUX) {
      d.device_kind = I2C_KIND_MUX;
      d.offset_width = I2C_OFFSET_NONE;
    }
    std::strncpy(d.version, "Unknown", sizeof d.version);
    if (!detect_selka_i2c_device_api(address)) continue;
    ++found;
    print_i2c_info(&d);
  }
  UART_Print(0, "%d total i2c devices were discovered on this i2c bus\n\n",
             static_cast<int>(found));
}

u32 HAL_API_I2C_ReDiscover() {
  if (!bus_up()) return 0;
  transfer_lock lock;
  discover_hal_i2c_devices();
  return 0;
}

u32 HAL_API_I2C_Scan() {
  if (!bus_up()) return 0;
  transfer_lock lock;
  scan_hal_i2c_devices();
  return 0;
}
