// The controller resource record: the host memory the platform reserved for the controller and
// the description of the controller the firmware runs on. The driver builds it once at the first
// resource query; the runtime's address translation reads its region table.
#pragma once

#include "kernel/types.h"

inline constexpr u32 RAID_RESOURCE_MAX_REGIONS = 4;
inline constexpr u32 RAID_RESOURCE_PCI_CONFIG = 256;
inline constexpr u32 RAID_RESOURCE_SECONDARY_IDS = 2;

// Region types.
inline constexpr u32 RAID_REGION_MEMORY = 0;  // transfer buffer, cache area
inline constexpr u32 RAID_REGION_MGMT_WINDOW = 2;
inline constexpr u32 RAID_REGION_SENSOR_DATA = 3;

// Record flags.
inline constexpr u32 RAID_RESOURCE_NO_CACHE_REGION = 0x02;
inline constexpr u32 RAID_RESOURCE_DELAYED_SG_MAPPING = 0x10;

struct raid_resource_region {
  u64 virt;
  u32 size;
  u64 phys;
  u32 type;  // 0 transfer buffer / cache area, 2 management-processor window, 3 sensor data
};

struct raid_resource_adapter {
  u64 vaddr;       // the controller's register window, stored twice
  u64 vaddr_copy;
  u64 paddr;
  u64 bar_count;
  u64 board_id;
  u8 msix_vectors;  // 0 when fewer than 2
  u8 pci_config[RAID_RESOURCE_PCI_CONFIG];
};

struct raid_resource_cache_adapter {
  u32 mem_size;
  u64 phys;
  u32 meta_size;
  u32 extra;
  u64 virt;
};

struct raid_resource_hal_window {
  u64 vaddr;
  u64 paddr;
  u64 board_id;
  u8 pci_config[RAID_RESOURCE_PCI_CONFIG];
};

struct raid_resource_info {
  u8 controller_count;
  u8 region_count;
  u8 host_type;
  raid_resource_adapter primary_adapter[1];
  raid_resource_region regions[RAID_RESOURCE_MAX_REGIONS];
  raid_resource_cache_adapter cache_adapter;
  u32 flags;
  raid_resource_hal_window hal;
  u8 secondary_adapter_count;
  u64 secondary_adapter_ids[RAID_RESOURCE_SECONDARY_IDS];
};

// The driver's own copy, kept after the first build.
extern raid_resource_info drvr_raid_resource_inf;
