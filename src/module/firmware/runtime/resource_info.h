// The controller resource record's host memory regions, as the driver fills them at probe time
// and the runtime's address translation reads them.
#pragma once

#include "kernel/types.h"

inline constexpr u32 RAID_RESOURCE_MAX_REGIONS = 4;

struct raid_resource_region {
  u64 virt;
  u32 size;
  u64 phys;
  u32 type;  // 0 transfer buffer / cache area, 2 management-processor window, 3 sensor data
};

struct raid_resource_info {
  u8 controller_count;
  u8 region_count;
  raid_resource_region regions[RAID_RESOURCE_MAX_REGIONS];
};

// The driver's own copy, kept after the first build.
extern raid_resource_info drvr_raid_resource_inf;
