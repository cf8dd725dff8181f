// REPORT PHYSICAL LUNS: the physical devices behind the controller as the host may address
// them, in device-index order (basic and extended lists) or in the order of the device tree
// (topology list).
//
// The device data comes from a provider: by default the firmware's own (the physical layer's
// device table, the drive records; no enclosure records are kept yet); tests install their own
// with rpl_set_provider.
//
// Locking: the lists read the provider without a lock; the topology walk runs with the global
// lock taken (interrupts off), so the device tree cannot change under it.
#pragma once

#include "kernel/types.h"

inline constexpr u32 RPL_BUFFER_SIZE = 157112;
inline constexpr u32 RPL_BASIC_ZERO = 52376;  // 6,546 entries of 8 bytes after the header
inline constexpr u32 RPL_PATHS = 4;
inline constexpr u32 RPL_DEVICE_INDEXES = 32;
inline constexpr u32 RPL_MAX_PHYS = 128;
inline constexpr u32 RPL_TOPOLOGY_ROOT = 27;  // the device listed first in the topology
inline constexpr u8 RPL_NO_BOX = 255;

// PAL device types.
inline constexpr u8 PAL_DEVICE_SATA = 1;
inline constexpr u8 PAL_DEVICE_SAS = 2;
inline constexpr u8 PAL_DEVICE_EXPANDER = 5;
inline constexpr u8 PAL_DEVICE_SEP = 6;
inline constexpr u8 PAL_DEVICE_SGPIO = 8;

struct rpl_path {
  u64 wwn;
  u64 handle;
  u8 num_hops;
  u8 parent_dev_index;
};

struct rpl_device {
  u8 pal_present;  // DevPresStatus
  u8 dev_state;    // DevState
  u8 device_type;  // PAL DeviceType
  u8 drive_present;
  u8 non_disk_device_present;
  u8 sanitizing;
  u8 inquiry_byte0;
  u8 lun_cnt;
  u8 path_present_map;
  u8 active_path;
  u8 raid_mode;        // is_device_raid_mode
  u8 exposed_to_host;  // drive_is_exposed_to_host
  u8 accel_io_path_enabled;
  u8 phys_bay_in_box;
  u8 box_index;  // RPL_NO_BOX: none
  u8 i2c_device_id;
  u32 pal_flags;
  u32 num_phys;
  u16 phy_to_index[RPL_MAX_PHYS];
  char product[16];
  rpl_path path[RPL_PATHS];
};

// The report's limits and flags, read afresh wherever the report needs them (they change while
// the firmware runs: hot-plug suppression, the NVRAM flags).
struct rpl_settings {
  u32 max_direct_attach_devices;
  u32 mgmt_dev_end_index;
  u32 max_drives_on_ctlr;
  u8 disable_hot_plug_events;  // bit 0: every index is reported as present
  u8 more_nvram_flags;         // bit 6: HBA-mode reporting
};

struct rpl_provider {
  // Fills `out` for device index `index` (0..31); false when the index has no entry.
  bool (*device)(u32 index, rpl_device* out);
  // sep_mode of an enclosure record (box index below 255).
  u8 (*enclosure_sep_mode)(u8 box);
  rpl_settings (*settings)();
};

// The firmware's own provider (report_phys_luns_devices.cpp): the PAL device table, the drive
// records, the controller modes and the local NVRAM.
extern const rpl_provider rpl_firmware_provider;
// Null restores the firmware's provider.
void rpl_set_provider(const rpl_provider* provider);

u32 fillout_report_physical_luns(u8* buffer, u32 size, u8 flags);
u8 get_device_addressing_mode(u32 index);
int cli_show_report_physical_luns(int argc, char** argv);
extern u32 report_physical_luns_debug_output_verbosity;
