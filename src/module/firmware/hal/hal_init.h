// HAL start-up: the controller resources the driver collected, the physical layer's per-chip
// parameters, the controller function's PCI identity (with the cached subsystem and device ids
// that tell board variants apart), the host memory regions set aside for the controller, the
// cache-memory start, and the flash-backed-cache hooks this platform answers with fixed values.
//
// Locking: none. Everything here runs during start-up in one thread; the cached ids and memory
// globals are written once and then only read.
#pragma once

#include <cstddef>

#include "interface/resource_info.h"
#include "kernel/types.h"

// ---- sw_raid_feature_flags: the HAL's bits
// ---------------------------------------------------------
inline constexpr u16 SW_RAID_BACKUP_FEATURE_PRESENT = 0x0010;
inline constexpr u16 SW_RAID_CACHE_MODULE_UP = 0x0020;
inline constexpr u16 SW_RAID_I2C_WORKING = 0x0040;            // fVosselI2CWorking
inline constexpr u16 SW_RAID_WRITE_CACHE_SUPPORTED = 0x0200;  // fWriteCacheSupported
inline constexpr u16 SW_RAID_CACHE_MEMORY_PRESENT = 0x0400;
extern u16 sw_raid_feature_flags;

// ---- per-chip parameters
// ----------------------------------------------------------------------------
inline constexpr u32 HAL_BARS_MAX = 6;
struct hal_pal_params {
  u64 vaddr;
  u64 second_base;
  u64 bar_virt[HAL_BARS_MAX];
  u64 bar_phys[HAL_BARS_MAX];
  u32 bar_count;
  u32 board_id;
  u8 msix_vectors;
};
inline constexpr u32 HAL_CHIPS_MAX = 1;
// Bit 0 of the resource record's flags: the platform supports a write cache (the driver never
// sets it on these platforms).
inline constexpr u32 HAL_RESOURCE_FLAG_WRITE_CACHE = 0x01;
extern hal_pal_params g_PAL_params[HAL_CHIPS_MAX];
extern raid_resource_info raid_resource_inf;  // the HAL's copy

struct hal_dev_params;  // not filled on this platform

// ---- PCI identity
// ------------------------------------------------------------------------------------
struct hal_bridge_info {
  u16 vendor_id;
  u16 device_id;
  u16 command;
  u16 status;
  u8 revision;
  u8 prog_if;
  u8 subclass;
  u8 class_code;
  u16 subsystem_vendor_id;
  u16 subsystem_id;
  u8 pm_cap_id;
  u8 reserved0;
  u16 pm_capabilities;
  u16 pm_control_status;
  u8 pm_data;
  u8 pcie_cap_id;
  u16 pcie_capabilities;
  u16 reserved1;
  u32 device_capabilities;
  u16 device_control;
  u16 device_status;
  u32 link_capabilities;
  u16 link_control;
  u16 link_status;
  u32 second_device_capabilities;
  u16 second_device_control;
  u16 second_device_status;
  u32 second_link_capabilities;
  u16 second_link_control;
  u16 second_link_status;
};
static_assert(offsetof(hal_bridge_info, revision) == 8);
static_assert(sizeof(hal_bridge_info) == 60);

inline constexpr u32 HAL_ID_NOT_READ = 0xFFFF;
extern u32 cached_subsys_id;
extern u32 cached_device_id;
extern u32 init_pci_link_speed;
extern u32 init_pci_de_emphasis;

// ---- memory regions
// ----------------------------------------------------------------------------------
inline constexpr u32 HAL_MEM_CACHE_MODULE = 0x01;
inline constexpr u32 HAL_MEM_CACHE = 0x02;
inline constexpr u32 HAL_MEM_MGMT_WINDOW = 0x10;
inline constexpr u32 HAL_MEM_SENSOR_RECORD = 0x20;

struct hal_mem_region {
  u64 virt;
  u32 size_kib;
  u32 flags;
  u16 bus_width;
  u16 speed;
  u64 phys;
  u32 meta_size;
  u32 cache_adapter_word;
  u32 segment;
};

// Set by the cache-memory start.
extern u64 wcxc_ram_start;
extern u32 wcxc_ram_size;
extern u64 cache_meta_start;
extern u32 cache_meta_size;
extern u64 rc_ram_start;
extern u64 rc_ram_phys_start;
extern u32 rc_ram_size;
extern u32 memory_module;
// The cache status sets it under the global lock while the background task's battery checks and
// the diagnostics read it without one: single accesses.
inline u32 memory_module_now() { return __atomic_load_n(&memory_module, __ATOMIC_RELAXED); }
inline void set_memory_module(u32 v) { __atomic_store_n(&memory_module, v, __ATOMIC_RELAXED); }
inline constexpr u32 MEMORY_MODULE_OWN = 1;  // memory_module: the cache module's own backed memory
extern u8 batt_status_broke;
extern u8 batteries_enabled;
extern u8 batteries_were_left_on;  // the backup-power back end found backup power left on
extern u16 min_good_battery_count;
// The board whose cache memory is the cache module's own, backed memory (after the cache-memory
// start found it); the product board has a read cache in host memory only.
bool hal_backed_cache_board();
extern char* cache_name;
extern u8 xor_multiplier_shift;
extern u32 xor_multiplier_shift_mask;
extern u32 io_path_dma_counter;  // the I/O path's DMA counter that the DMA start clears

inline constexpr u32 CACHE_NAME_SIZE = 40;

// ---- operations
// ----------------------------------------------------------------------------------------
u32 HAL_API_Init(hal_dev_params* params, u32* chip_count, hal_pal_params** chip_params);
// The HAL start after the resource record has been collected into raid_resource_inf (the second
// half of HAL_API_Init).
u32 hal_start_from_resources(u32* chip_count, hal_pal_params** chip_params);
void HAL_API_Bridge_GetInfo(hal_bridge_info* out);
// The host link's current de-emphasis (bit 0 of the PCI Express Link Status 2 register: 1 for
// -3.5 dB); 0 without a PCI Express capability.
u8 HAL_API_Bridge_GetDeEmphasis();
// Fills an identity from two configuration-space images (the second supplies the "second"
// PCI Express fields; null leaves them 0).
void hal_bridge_info_from_config(hal_bridge_info* out, const u8* first, size_t first_size,
                                 const u8* second, size_t second_size);
u32 GetPCISubsystemID();
u32 GetPCIDeviceID();
void SetInitPCIParams(u32 link_speed, u32 de_emphasis);
// Bridge transfers between host memory and controller memory. With HAL_HOST_XFER_FROM_HOST
// the source is a host bus address, otherwise the destination is; the host range must be one
// the host mapped for that direction. 0 when moved; HAL_HOST_XFER_FAILED (nothing moved) for an
// unmapped host range or a missing controller buffer.
inline constexpr u32 HAL_HOST_XFER_TO_HOST = 1;
inline constexpr u32 HAL_HOST_XFER_FROM_HOST = 2;
inline constexpr u32 HAL_HOST_XFER_FAILED = 1;
[[nodiscard]] u32 HAL_API_Bridge_HostXfer(u32 flags, u64 dst, u64 src, u32 count);
u32 HAL_API_RAM_GetMemInfo(u8 index, u8* count, hal_mem_region* region);
u32 HAL_API_RAM_Init();
u32 XOR_Init_Tolvan(u8 restart);

u32 HAL_API_FBWC_Flash_SetCacheRegionForBackup(u32 region);
u32 HAL_API_FBWC_Flash_GetStatus(void* status);
void HAL_API_FBWC_Flash_PIC_InterruptControl(u32 on);
u32 HAL_API_FBWC_Flash_StartErase();
u32 HAL_API_FBWC_Flash_EnablePreservation();
u32 HAL_API_FBWC_Flash_Format();
void HAL_API_SetConnectorMgmtProtocol(u32 connector, u32 protocol);
