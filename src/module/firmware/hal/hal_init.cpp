// HAL start, PCI identity, memory regions, the cache-memory start and the flash-backed-cache
// hooks.
#include "firmware/hal/hal_init.h"
#include "firmware/hal/reset_state.h"
#include "firmware/runtime/fresh_value.h"

#include <atomic>
#include <cstring>

#include "firmware/hal/cache_module.h"
#include "firmware/hal/green_backup.h"
#include "firmware/hal/hal_debug.h"
#include "firmware/hal/hal_dma.h"
#include "firmware/hal/hal_ktz.h"
#include "firmware/hal/hal_upcalls.h"
#include "firmware/runtime/lockup.h"
#include "firmware/runtime/mem_alloc.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/xrram.h"
#include "interface/resource_info.h"
#include "kernel/dma.h"

u16 sw_raid_feature_flags = 0;
hal_pal_params g_PAL_params[HAL_CHIPS_MAX] = {};
raid_resource_info raid_resource_inf = {};
u32 cached_subsys_id = HAL_ID_NOT_READ;
u32 cached_device_id = HAL_ID_NOT_READ;
u32 init_pci_link_speed = 0;
u32 init_pci_de_emphasis = 0;

u64 wcxc_ram_start = 0;
u32 wcxc_ram_size = 0;
u64 cache_meta_start = 0;
u32 cache_meta_size = 0;
u64 rc_ram_start = 0;
u64 rc_ram_phys_start = 0;
u32 rc_ram_size = 0;
u32 memory_module = 0;
u8 batt_status_broke = 0;
u8 batteries_enabled = 0;
u8 batteries_were_left_on = 0;
u16 min_good_battery_count = 0;
char* cache_name = nullptr;
u8 xor_multiplier_shift = 0;
u32 xor_multiplier_shift_mask = 0;
u32 io_path_dma_counter = 0;

namespace {

constexpr u32 LU_TOO_MANY_CHIPS = 0x13;

// Configuration space.
constexpr u32 CFG_VENDOR_ID = 0x00;
constexpr u32 CFG_DEVICE_ID = 0x02;
constexpr u32 CFG_COMMAND = 0x04;
constexpr u32 CFG_STATUS = 0x06;
constexpr u32 CFG_REVISION = 0x08;
constexpr u32 CFG_PROG_IF = 0x09;
constexpr u32 CFG_SUBCLASS = 0x0A;
constexpr u32 CFG_CLASS = 0x0B;
constexpr u32 CFG_SUBSYSTEM_VENDOR_ID = 0x2C;
constexpr u32 CFG_SUBSYSTEM_ID = 0x2E;
constexpr u32 CFG_CAPABILITY_LIST = 0x34;
constexpr u16 CFG_STATUS_CAP_LIST = 0x0010;
constexpr u8 CFG_CAP_ID_PM = 0x01;
constexpr u8 CFG_CAP_ID_EXP = 0x10;
constexpr u32 CFG_CAP_HOPS_MAX = 48;  // a list longer than the space can hold is a loop

constexpr u32 HAL_CACHE_REGION_SIZE = 0x20000000;  // the only cache size the hand-off may give
constexpr u16 HAL_HOST_BUS_WIDTH = 64;
constexpr u16 HAL_CACHE_BUS_WIDTH = 32;
constexpr u16 HAL_CACHE_SPEED = 800;
constexpr u32 HAL_RAM_NOT_FOUND = 2;
constexpr u8 XOR_MULTIPLIER_SHIFT_BIAS = 32;
constexpr u32 XOR_MULTIPLIER_MASK_BASE = 0xFF;
constexpr u32 MEMORY_MODULE_NONE = 2;
constexpr const char CACHE_SIGNATURE[] = "This is the signature for a cache board!";
static_assert(sizeof(CACHE_SIGNATURE) - 1 == CACHE_NAME_SIZE);

bool resources_collected = false;

// Bounded little-endian reads of a configuration image: bytes outside it read as 0.
struct config_image {
  const u8* bytes;
  size_t size;
  u8 u8_at(u32 off) const { return bytes && off < size ? bytes[off] : 0; }
  u16 u16_at(u32 off) const { return static_cast<u16>(u8_at(off) | u8_at(off + 1) << 8); }
  u32 u32_at(u32 off) const { return u16_at(off) | static_cast<u32>(u16_at(off + 2)) << 16; }
  bool has_capabilities() const { return (u16_at(CFG_STATUS) & CFG_STATUS_CAP_LIST) != 0; }

  // Offset of the first capability with this id; 0 when the list has none, leaves the image or
  // runs longer than CFG_CAP_HOPS_MAX entries.
  u32 find_capability(u8 id) const {
    if (!has_capabilities()) return 0;
    u32 at = u8_at(CFG_CAPABILITY_LIST);
    for (u32 hop = 0; at != 0 && hop < CFG_CAP_HOPS_MAX; ++hop) {
      if (at + 1 >= size) return 0;
      if (u8_at(at) == id) return at;
      at = u8_at(at + 1);
    }
    return 0;
  }
};

// The device and link registers of a PCI Express capability at offset e.
void read_device_and_link(const config_image& img, u32 e, u32& dev_cap, u16& dev_ctl, u16& dev_sta,
                          u32& link_cap, u16& link_ctl, u16& link_sta) {
  dev_cap = img.u32_at(e + 4);
  dev_ctl = img.u16_at(e + 8);
  dev_sta = img.u16_at(e + 0x0A);
  link_cap = img.u32_at(e + 0x0C);
  link_ctl = img.u16_at(e + 0x10);
  link_sta = img.u16_at(e + 0x12);
}

const u8* orom_block() { return above_hal.hal_orom_block(); }

u32 orom_cache_mem_size() {
  const u8* b = orom_block();
  if (!b) return 0;
  return b[OROM_CACHE_MEM_SIZE_OFFSET] | b[OROM_CACHE_MEM_SIZE_OFFSET + 1] << 8 |
         b[OROM_CACHE_MEM_SIZE_OFFSET + 2] << 16 |
         static_cast<u32>(b[OROM_CACHE_MEM_SIZE_OFFSET + 3]) << 24;
}

u32 kib(u32 bytes) { return bytes >> 10; }

// Fills the cached id (subsystem or device word) on first use; before the resource record has
// been collected the images are still empty, so nothing is cached and the answer is 0.
u32 cached_id(u32* cache, bool subsystem) {
  if (*cache != HAL_ID_NOT_READ) return *cache;
  if (!resources_collected) {
    hal_debug_check(false, "raid resource record collected before the PCI ids are read", __FILE__,
                    __func__, __LINE__);
    return 0;
  }
  hal_bridge_info b;
  HAL_API_Bridge_GetInfo(&b);
  *cache = subsystem ? (static_cast<u32>(b.subsystem_id) << 16 | b.subsystem_vendor_id)
                     : (static_cast<u32>(b.device_id) << 16 | b.vendor_id);
  return *cache;
}

}  // namespace

u32 HAL_API_Init(hal_dev_params*, u32* chip_count, hal_pal_params** chip_params) {
  glue_entry.drvr_get_raid_resource_info(&raid_resource_inf);
  glue_entry.print_raid_resource_info();
  return hal_start_from_resources(chip_count, chip_params);
}

u32 hal_start_from_resources(u32* chip_count, hal_pal_params** chip_params) {
  if (chip_params) *chip_params = g_PAL_params;
  resources_collected = true;
  init_hal();
  const u32 chips = raid_resource_inf.controller_count;
  if (chip_count) *chip_count = chips;
  for (u32 c = 0; c < chips && c < HAL_CHIPS_MAX; ++c) {
    const raid_resource_adapter& a = raid_resource_inf.primary_adapter[c];
    hal_pal_params& p = g_PAL_params[c];
    p = {};
    p.vaddr = a.register_base;
    p.second_base = a.register_base_next;
    // The record carries one register window per adapter: BAR 0.
    if (a.bar_count > 0) {
      p.bar_virt[0] = a.register_base;
      p.bar_phys[0] = a.register_phys;
    }
    p.bar_count = static_cast<u32>(a.bar_count);
    p.board_id = static_cast<u32>(a.board_id);
    p.msix_vectors = a.msix_vectors;
  }
  if (chips > HAL_CHIPS_MAX) {
    HAL_LockUp(LU_TOO_MANY_CHIPS, chips, "chip_count <= 1", __func__, __FILE__, __LINE__);
    return 0;
  }
  if (raid_resource_inf.flags & HAL_RESOURCE_FLAG_WRITE_CACHE)
    sw_raid_feature_flags |= SW_RAID_WRITE_CACHE_SUPPORTED;
  return 0;
}

void hal_bridge_info_from_config(hal_bridge_info* out, const u8* first, size_t first_size,
                                 const u8* second, size_t second_size) {
  if (!out) return;
  *out = {};
  const config_image a{first, first ? first_size : 0};
  out->vendor_id = a.u16_at(CFG_VENDOR_ID);
  out->device_id = a.u16_at(CFG_DEVICE_ID);
  out->command = a.u16_at(CFG_COMMAND);
  out->status = a.u16_at(CFG_STATUS);
  out->revision = a.u8_at(CFG_REVISION);
  out->prog_if = a.u8_at(CFG_PROG_IF);
  out->subclass = a.u8_at(CFG_SUBCLASS);
  out->class_code = a.u8_at(CFG_CLASS);
  out->subsystem_vendor_id = a.u16_at(CFG_SUBSYSTEM_VENDOR_ID);
  out->subsystem_id = a.u16_at(CFG_SUBSYSTEM_ID);
  if (const u32 pm = a.find_capability(CFG_CAP_ID_PM)) {
    out->pm_cap_id = a.u8_at(pm);
    out->pm_capabilities = a.u16_at(pm + 2);
    out->pm_control_status = a.u16_at(pm + 4);
    out->pm_data = a.u8_at(pm + 7);
  }
  if (const u32 e = a.find_capability(CFG_CAP_ID_EXP)) {
    out->pcie_cap_id = a.u8_at(e);
    out->pcie_capabilities = a.u16_at(e + 2);
    read_device_and_link(a, e, out->device_capabilities, out->device_control, out->device_status,
                         out->link_capabilities, out->link_control, out->link_status);
  }
  const config_image b{second, second ? second_size : 0};
  if (const u32 e = b.find_capability(CFG_CAP_ID_EXP))
    read_device_and_link(b, e, out->second_device_capabilities, out->second_device_control,
                         out->second_device_status, out->second_link_capabilities,
                         out->second_link_control, out->second_link_status);
}

void HAL_API_Bridge_GetInfo(hal_bridge_info* out) {
  hal_bridge_info_from_config(out, raid_resource_inf.primary_adapter[0].pci_config,
                              RAID_RESOURCE_PCI_CONFIG_SIZE, raid_resource_inf.hal.pci_config,
                              RAID_RESOURCE_PCI_CONFIG_SIZE);
}

u8 HAL_API_Bridge_GetDeEmphasis() {
  constexpr u32 LINK_STATUS_2 = 0x32;
  constexpr u16 CURRENT_DE_EMPHASIS = 0x0001;
  const config_image a{raid_resource_inf.primary_adapter[0].pci_config,
                       RAID_RESOURCE_PCI_CONFIG_SIZE};
  const u32 e = a.find_capability(CFG_CAP_ID_EXP);
  return e && (a.u16_at(e + LINK_STATUS_2) & CURRENT_DE_EMPHASIS) ? 1 : 0;
}

u32 GetPCISubsystemID() {
  const bool first = cached_subsys_id == HAL_ID_NOT_READ;
  const u32 id = cached_id(&cached_subsys_id, true);
  if (first && cached_subsys_id != HAL_ID_NOT_READ)
    hal_debug_check(cached_subsys_id == raid_resource_inf.primary_adapter[0].board_id,
                    "cached_subsys_id == raid_resource_inf.primary_adapter[0].board_id", __FILE__,
                    __func__, __LINE__);
  return id;
}

u32 GetPCIDeviceID() { return cached_id(&cached_device_id, false); }

void SetInitPCIParams(u32 link_speed, u32 de_emphasis) {
  init_pci_link_speed = link_speed;
  init_pci_de_emphasis = de_emphasis;
}

u32 HAL_API_Bridge_HostXfer(u32 flags, u64 dst, u64 src, u32 count) {
  if (count == 0) return 0;
  const bool from_host = flags == HAL_HOST_XFER_FROM_HOST;
  // The controller reads host memory the host mapped towards the device, and writes only what
  // it mapped from it; any other address would be a bus error on the bridge.
  void* host =
      dma_bus_to_host(from_host ? src : dst, count, from_host ? DMA_TO_DEVICE : DMA_FROM_DEVICE);
  const u64 controller = from_host ? dst : src;
  if (!host || controller == 0) return HAL_HOST_XFER_FAILED;
  if (from_host)
    std::memmove(reinterpret_cast<void*>(dst), host, count);
  else
    std::memmove(host, reinterpret_cast<const void*>(src), count);
  return 0;
}

bool hal_backed_cache_board() {
  return wcxc_ram_size != 0 && memory_module_now() == MEMORY_MODULE_OWN;
}

u32 HAL_API_RAM_GetMemInfo(u8 index, u8* count, hal_mem_region* region) {
  const raid_resource_info& r = raid_resource_inf;
  const u32 regions =
      r.region_count < RAID_RESOURCE_MAX_REGIONS ? r.region_count : RAID_RESOURCE_MAX_REGIONS;
  const bool cache_adapter = r.cache_adapter.mem_size != 0;
  const u32 total = regions + (cache_adapter ? 1 : 0);
  if (count) *count = static_cast<u8>(total);
  hal_mem_region scratch;
  hal_mem_region& m = region ? *region : scratch;
  m = {};
  if (index >= total) return 1;
  if (index < regions) {
    const raid_resource_region& g = r.regions[index];
    if (index == 0) {
      m.virt = g.virt;
      m.size_kib = kib(g.size);
      m.bus_width = HAL_HOST_BUS_WIDTH;
    } else if (index == 1 && g.type < RAID_REGION_TYPE_MGMT) {
      m.virt = g.virt;
      m.size_kib = kib(g.size);
      m.phys = g.phys;
      m.bus_width = HAL_HOST_BUS_WIDTH;
    } else if (g.type == RAID_REGION_TYPE_MGMT || g.type == RAID_REGION_TYPE_SENSOR) {
      m.flags = g.type == RAID_REGION_TYPE_MGMT ? HAL_MEM_MGMT_WINDOW : HAL_MEM_SENSOR_RECORD;
      m.virt = g.virt;
      m.size_kib = kib(g.size);
      m.bus_width = HAL_HOST_BUS_WIDTH;
    }
    return 0;
  }
  // The cache region, after the resource regions.
  const u32 handed_off = orom_cache_mem_size();
  hal_debug_check(handed_off == r.cache_adapter.mem_size,
                  "optrom_passed_info->orom_data.cache_mem_size == "
                  "raid_resource_inf.cache_adapter.mem_size",
                  __FILE__, __func__, __LINE__);
  if (handed_off != HAL_CACHE_REGION_SIZE) return 0;
  m.flags = HAL_MEM_CACHE_MODULE | HAL_MEM_CACHE;
  m.size_kib = kib(handed_off);
  m.virt = r.cache_adapter.virt;
  m.phys = r.cache_adapter.phys;
  m.meta_size = r.cache_adapter.meta_size;
  m.cache_adapter_word = r.cache_adapter.word;
  m.bus_width = HAL_CACHE_BUS_WIDTH;
  m.speed = HAL_CACHE_SPEED;
  return 0;
}

// Controller RAM of its own is the cache module's backed memory, which only the board with
// backed cache memory hands over (the cache-memory start found its region); the product board
// has none.
u32 HAL_API_RAM_Init() { return hal_backed_cache_board() ? 0 : HAL_RAM_NOT_FOUND; }

u32 XOR_Init_Tolvan(u8 restart) {
  UART_Print(0, restart == 0 ? "Initializing XRRAM, DMA/XOR Engine, FBWC...\n"
                             : "Re-initializing XRRAM, DMA/XOR Engine, FBWC...\n");
  batt_status_broke = 0;
  set_memory_module(MEMORY_MODULE_NONE);

  u8 count = 0;
  hal_mem_region m;
  HAL_API_RAM_GetMemInfo(0, &count, &m);
  for (int i = static_cast<int>(count) - 1; i >= 0; --i) {
    if (HAL_API_RAM_GetMemInfo(static_cast<u8>(i), nullptr, &m) != 0) continue;
    if (m.flags & HAL_MEM_CACHE) {
      cache_meta_start = m.virt;
      cache_meta_size = m.meta_size;
      wcxc_ram_start = m.phys;
      wcxc_ram_size = m.size_kib * 1024;
      if (m.flags & HAL_MEM_CACHE_MODULE) set_memory_module(MEMORY_MODULE_OWN);
      sw_raid_feature_flags |= SW_RAID_CACHE_MEMORY_PRESENT;
      hal_debug_check((sw_raid_feature_flags & SW_RAID_WRITE_CACHE_SUPPORTED) != 0,
                      "sw_raid_feature_flags.flag.fWriteCacheSupported == TRUE", __FILE__, __func__,
                      __LINE__);
      sw_raid_feature_flags |= SW_RAID_WRITE_CACHE_SUPPORTED;
    } else if (restart == 0 && i == 1 && m.size_kib != 0 &&
               (m.flags & (HAL_MEM_MGMT_WINDOW | HAL_MEM_SENSOR_RECORD)) == 0) {
      rc_ram_size = m.size_kib * 1024;
      rc_ram_start = m.virt;
      rc_ram_phys_start = m.phys;
      if (wcxc_ram_size == 0) {
        cache_meta_start = rc_ram_start;
        cache_meta_size = rc_ram_size;
      }
    }
  }
  if (wcxc_ram_size != 0) {
    UART_Print(0, "Found %d MiB of cache memory\n", static_cast<int>(wcxc_ram_size >> 20));
    if (wcxc_ram_start == 0) {
      UART_Print(0, "!!Bad cache values.  zeroing out WC size\n");
      wcxc_ram_size = 0;
    }
  }
  if (wcxc_ram_start != 0 || wcxc_ram_size != 0) {
    UART_Print(0, "wcxc_ram_start = 0x%0llx\n", static_cast<unsigned long long>(wcxc_ram_start));
    UART_Print(0, "wcxc_ram_size  = 0x%08x\n", wcxc_ram_size);
  }

  const u32 status = HAL_API_DMA_Init(0, &io_path_dma_counter, &xor_multiplier_shift, nullptr);
  if (HAL_API_RAM_Init() == HAL_RAM_NOT_FOUND) {
    wcxc_ram_size = 0;
    UART_Print(0, "HAL RAM Not Found\n");
    encl_backup.init_green_backup_layer();
  } else {
    // The module's description (its type, size and flash-backed solution) comes first: the
    // backup-power back end judges the module by it.
    cache_module_init();
    u32 kind = 0, was_on = 0, min_units = 0;
    batt_status_broke = static_cast<u8>(encl_backup.backup_power_start(&kind, &was_on, &min_units));
    batteries_were_left_on = static_cast<u8>(was_on);
    min_good_battery_count = static_cast<u16>(min_units);
    sw_raid_feature_flags |= SW_RAID_CACHE_MODULE_UP;
  }
  xor_multiplier_shift = static_cast<u8>(xor_multiplier_shift - XOR_MULTIPLIER_SHIFT_BIAS);
  xor_multiplier_shift_mask = XOR_MULTIPLIER_MASK_BASE << (xor_multiplier_shift % 32);
  HAL_XOR_Init();
  batteries_enabled = 0;
  if (restart == 0) XRRAM_Init();
  if (!cache_name) {
    cache_name = static_cast<char*>(__mem_alloc(MEM_POOL_SHRAM, 1, CACHE_NAME_SIZE));
    if (cache_name) std::memcpy(cache_name, CACHE_SIGNATURE, CACHE_NAME_SIZE);
  }
  return status;
}

// ---- flash-backed cache hooks: no flash here
// ----------------------------------------------------------

// The backed board keeps its memory by backup power alone: setting the region to back up always
// succeeds there; elsewhere there is no region to set.
u32 HAL_API_FBWC_Flash_SetCacheRegionForBackup(u32) { return hal_backed_cache_board() ? 0 : 1; }
// Nor has it flash to erase: an erase asked for there is over at once, and from then on the
// status record's erase status byte says so. Elsewhere the record is left as the caller cleared it.
namespace {
constexpr u32 FLASH_STATUS_ERASE_AT = 8;
constexpr u8 FLASH_STATUS_ERASE_COMPLETE = 1;
std::atomic<bool> flash_erase_asked{false};
}  // namespace
u32 HAL_API_FBWC_Flash_GetStatus(void* status) {
  if (status && flash_erase_asked.load())
    static_cast<u8*>(status)[FLASH_STATUS_ERASE_AT] = FLASH_STATUS_ERASE_COMPLETE;
  return 0;
}
void HAL_API_FBWC_Flash_PIC_InterruptControl(u32) {}
u32 HAL_API_FBWC_Flash_StartErase() {
  if (hal_backed_cache_board()) flash_erase_asked.store(true);
  return 0;
}
u32 HAL_API_FBWC_Flash_EnablePreservation() { return 0; }
u32 HAL_API_FBWC_Flash_Format() {
  UART_Print(0, "HAL_API_FBWC_Flash_Format: Unsupported function.\n");
  return 0;
}
void HAL_API_SetConnectorMgmtProtocol(u32, u32) {}

void hal_reset_state() {
  reset_to_initial(sw_raid_feature_flags, g_PAL_params, raid_resource_inf, init_pci_link_speed,
                   init_pci_de_emphasis, wcxc_ram_start, wcxc_ram_size, cache_meta_start,
                   cache_meta_size, rc_ram_start, rc_ram_phys_start, rc_ram_size, memory_module,
                   batt_status_broke, batteries_enabled, batteries_were_left_on,
                   min_good_battery_count, cache_name, xor_multiplier_shift,
                   xor_multiplier_shift_mask, io_path_dma_counter, resources_collected);
  cached_subsys_id = HAL_ID_NOT_READ;
  cached_device_id = HAL_ID_NOT_READ;
  gen_hal_reg = {};
  flash_erase_asked.store(false);
  hal_i2c_reset_state();
  hal_ecc_reset_state();
}
