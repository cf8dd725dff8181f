// The CISS configuration table: built once at transport start, copied by the driver, and the
// source of the run-time options the host selects.
#include <cstring>

#include "firmware/host/ciss_host.h"
#include "firmware/io/io_path.h"
#include "firmware/io/periodic_sampling.h"
#include "firmware/nvram/local_nvram_layout.h"
#include "firmware/nvram/nvram.h"

u8 ciss_cfg_tbl[CISS_CFG_TABLE_SIZE] = {};
u8* HAL_cfg_table = nullptr;
u8 unmask_on_chip_sep = 0;
u8 PerformantMode = 0;
u8 TimeoutScaleMode = 0;

namespace {

constexpr u32 TRANSPORT_BASE = 0x80000002;
constexpr u32 TRANSPORT_MORE = 0x06000040;
constexpr u32 TRANSPORT_NVRAM_EXTRA = 0x20;
constexpr u32 MAX_OUTSTANDING = 1024;
constexpr u32 BUS_TYPES = 0x00200000;
constexpr u32 MAX_SG = CISS_SG_IN_BLOCK;  // what one command block holds
constexpr u32 MAX_LOGICAL_UNITS = 10;
constexpr u32 MAX_PHYSICAL = 32;
constexpr u32 TASK_MGMT_SUPPORT = 0x000383DF;
constexpr u32 MISC_FW_SUPPORT = 0x1BF;
constexpr u32 POWER_SUPPORT_BASE = 8;
constexpr u32 POWER_SUPPORT_MORE = 1;
constexpr u32 VENDOR_WORD = 0x017F0000;
constexpr u32 MAX_CACHED_WRITE = 2048;

u32 word(const u8* t, u32 offset) { return zbytes::le32(t + offset); }
void put(u8* t, u32 offset, u32 v) { zbytes::put_le32(t + offset, v); }
void set_bits(u8* t, u32 offset, u32 bits) { put(t, offset, word(t, offset) | bits); }

u8 bit(u32 w, u32 mask) { return (w & mask) ? 1 : 0; }

void derive_options(const u8* t) {
  const u32 driver = word(t, CFG_DRIVER_SUPPORT);
  const u32 active = word(t, CFG_TRANSPORT_ACTIVE);
  const u32 request = word(t, CFG_TRANSPORT_REQUEST);
  IoPathVars.ua_reporting.store(bit(driver, CFG_DRIVER_UA_REPORTING), std::memory_order_relaxed);
  IoPathVars.fixed_drive_timeout.store(bit(driver, CFG_DRIVER_FIXED_TIMEOUT),
                                       std::memory_order_relaxed);
  unmask_on_chip_sep = bit(driver, CFG_DRIVER_UNMASK_SEP);
  PerformantMode = bit(active, CFG_ACTIVE_PERFORMANT);
  TimeoutScaleMode = bit(request, CFG_REQUEST_TIMEOUT_SCALE);
  LMEER_enabled = bit(request, CFG_REQUEST_LMEER);
  diag_io.periodic_sampling_cfgtable_updated(word(t, CFG_PERIODIC_SAMPLING));
}

}  // namespace

// The fields the transport start writes before the table is handed to its own init.
void ciss_cfgtable_reset(u8* t) {
  std::memset(t, 0, CISS_CFG_TABLE_SIZE);
  std::memcpy(t + CFG_SIGNATURE, "CISS", 4);
  put(t, CFG_SPEC_VERSION, 3);
  put(t, CFG_TRANSPORT_SUPPORT, TRANSPORT_BASE);
  put(t, CFG_MAX_OUTSTANDING, MAX_OUTSTANDING);
  put(t, CFG_BUS_TYPES, BUS_TYPES);
  put(t, CFG_MAX_SG, MAX_SG);
}

void HAL_CO_CISS_ConfigTableInit(u8* t) {
  HAL_cfg_table = t;
  put(t, CFG_COALESCE_DELAY, 0);
  put(t, CFG_COALESCE_COUNT, 0);
  put(t, CFG_MAX_LOGICAL_UNITS, MAX_LOGICAL_UNITS);
  put(t, CFG_MAX_PHYSICAL_DEVICES, MAX_PHYSICAL);
  put(t, CFG_MAX_DRIVES_PER_UNIT, MAX_PHYSICAL);
  put(t, CFG_MAX_ERROR_INFO, CISS_ERR_INFO_SIZE);
  set_bits(t, CFG_TRANSPORT_SUPPORT, TRANSPORT_MORE);
  if (lnv_cfg_transport_method()) set_bits(t, CFG_TRANSPORT_SUPPORT, TRANSPORT_NVRAM_EXTRA);
  set_bits(t, CFG_DRIVER_SUPPORT, CFG_DRIVER_FW_BIT);
  put(t, CFG_TASK_MGMT_SUPPORT, TASK_MGMT_SUPPORT);
  put(t, CFG_MISC_FW_SUPPORT, MISC_FW_SUPPORT);
  put(t, CFG_POWER_SUPPORT, POWER_SUPPORT_BASE);
  set_bits(t, CFG_POWER_SUPPORT, POWER_SUPPORT_MORE);
  put(t, CFG_VENDOR_WORD, VENDOR_WORD);
  put(t, CFG_PERIODIC_SAMPLING, 0);
  put(t, CFG_MAX_CACHED_WRITE, MAX_CACHED_WRITE);
  derive_options(t);
}

void HAL_CO_CISS_ConfigTableUpdate() {
  if (HAL_cfg_table) derive_options(HAL_cfg_table);
}

void ciss_cfgtable_drives_spun_down() {
  if (HAL_cfg_table) set_bits(HAL_cfg_table, CFG_POWER_SUPPORT, CFG_POWER_SPUN_DOWN);
}
