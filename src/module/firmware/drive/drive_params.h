// The drive records, one per device index.
//
// Least behaviour until the drive records land: the fields the PAL reads and writes.
#pragma once

#include "kernel/types.h"

inline constexpr u32 DRIVE_PARAMS_COUNT = 32;
inline constexpr u32 DRIVE_SERIAL_LENGTH = 40;

struct drive_parms {
  u8 drive_present;
  u8 non_disk_device_present;
  u8 init_failure_reason;
  u8 i2c_multipath_bp;  // the bay sits on a multipath backplane
  u8 accel_io_path_enabled;
  u8 box_index;  // 255: no box
  u8 phys_bay_in_box;  // 0: no bay
  u32 rpm;  // 1: solid-state drive
  char serial_number[DRIVE_SERIAL_LENGTH];
  u16 support_flags;  // 0x100: the drive takes deferred microcode downloads (mode 14)
};
extern drive_parms drive_params[DRIVE_PARAMS_COUNT];

inline constexpr u8 DRIVE_BOX_NONE = 255;

// Mode 1 resets the identity and probe fields only.
void sanitize_drive_params_entry(u32 index, u32 mode);
