// The controller resource record: the host memory regions set aside for the controller and the
// controller it runs on, as the driver fills it at probe time. The runtime's address translation
// reads its region table; the HAL keeps a copy (raid_resource_inf) from its start.
//
// Part of the glue-firmware interface: the glue builds the record (resources.cpp) and hands out
// copies (drvr_get_raid_resource_info, interface/glue_entry.h); the record's storage,
// drvr_raid_resource_inf, is read by the firmware's runtime (its address translation) and written
// by the glue; it is defined with the interface's tables (interface/entry_tables.cpp).
#pragma once

#include "hw/orom_handoff.h"
#include "kernel/types.h"

// The option-ROM hand-off block at the start of host memory region 0 (little-endian): the glue
// maps the regions its header names, the firmware reads its settings.
using hw::OROM_BLOCK_SIZE;
using hw::OROM_CACHE_MEM_SIZE_OFFSET;
using hw::OROM_FEATURE_BACKUP;
using hw::OROM_FEATURES_OFFSET;
using hw::OROM_MGMT_ADDR;
using hw::OROM_MGMT_CONTROL;
using hw::OROM_MGMT_LEN;
using hw::OROM_SIGNATURE;
using hw::OROM_SIGNATURE_OFFSET;
inline constexpr u32 OROM_VRKD_CONTROL_OFFSET = 64;   // 16 bytes, the sensor-data control block:
inline constexpr u32 OROM_SENSOR_ADDR = 64;           //   u64, the sensor-data record
inline constexpr u32 OROM_SENSOR_LEN = 72;            //   u32
inline constexpr u32 OROM_VRKD_INTERVAL_OFFSET = 76;  //   u32, the sampling interval

inline constexpr u32 RAID_RESOURCE_MAX_REGIONS = 4;
inline constexpr u32 RAID_RESOURCE_PCI_CONFIG_SIZE = 256;
inline constexpr u32 RAID_RESOURCE_SECONDARY_MAX = 2;

// Region types.
inline constexpr u32 RAID_REGION_TYPE_HOST = 0;    // transfer buffer / cache area
inline constexpr u32 RAID_REGION_TYPE_MGMT = 2;    // management-processor window
inline constexpr u32 RAID_REGION_TYPE_SENSOR = 3;  // sensor-data record

// Flags.
inline constexpr u32 RAID_RESOURCE_FLAG_WRITE_CACHE = 0x01;
inline constexpr u32 RAID_RESOURCE_FLAG_NO_CACHE_REGION = 0x02;
inline constexpr u32 RAID_RESOURCE_FLAG_DELAYED_SG = 0x10;

struct raid_resource_region {
  u64 virt;
  u32 size;  // bytes
  u64 phys;
  u32 type;
  u32 segment;  // the region's segment word
};

// The controller function the firmware runs on.
struct raid_resource_adapter {
  u64 register_base;       // virtual address of the memory BAR
  u64 register_base_next;  // the following word (0 in this system)
  u64 register_phys;
  u64 bar_count;
  u64 board_id;
  u8 msix_vectors;
  u8 pci_config[RAID_RESOURCE_PCI_CONFIG_SIZE];
};

// The separate cache adapter's memory.
struct raid_resource_cache_adapter {
  u32 mem_size;  // bytes; 0 = no cache adapter
  u64 phys;
  u32 meta_size;
  u32 word;  // the further cache-adapter word
  u64 virt;
};

// The same controller seen by the HAL.
struct raid_resource_hal_window {
  u64 virt;
  u64 phys;
  u64 board_id;
  u8 pci_config[RAID_RESOURCE_PCI_CONFIG_SIZE];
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
  u64 secondary_adapter_ids[RAID_RESOURCE_SECONDARY_MAX];
};

// The driver's own copy, kept after the first build.
extern raid_resource_info drvr_raid_resource_inf;
