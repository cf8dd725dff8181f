// The accelerated I/O path and RAID offload: neither is offered by this controller, so the hooks
// the firmware calls at fixed points give fixed answers, and only the request flags (a unit's
// more_unit_flags bit 3, the controller's hba_ioaccel_allowed) are kept. The queue-depth monitor
// watches drives that take accelerated-path I/O and moves the firmware's own queue depth of each.
//
// Locking: some hooks run under the global lock (the unit recomputation calls
// update_volume_raid_offload): none of them waits. The monitor runs on the background task.
// is_device_in_io_accel_enabled_unit, set_accel_host_event_notification and
// update_vol_accel_io_path_handle_changed are declared with the PAL's neighbours
// (pal/ris_services.h).
#pragma once

#include <atomic>

#include "kernel/types.h"

inline constexpr u8 MORE_UNIT_FLAG_RAID_OFFLOAD = 0x08;  // more_unit_flags bit 3
inline constexpr u32 ACCEL_ALL_UNITS = 64;

// Set by the console's `test raid_offload hba`; read by nothing else here.
extern std::atomic<bool> hba_ioaccel_allowed;

u32 is_vol_accel_io_path_enabled(u32 unit);  // 0
void set_volume_accelerated_io_path_enabled(u32 unit, u32 enable);
void set_volume_raid_offload_allowed(u32 unit, u32 allowed);  // unit or ACCEL_ALL_UNITS
void update_volume_raid_offload(u32 unit);                    // unit or ACCEL_ALL_UNITS
void quiesce_unit_accel_path_io(u32 unit);
void disable_hba_raid_offload();
bool is_raid_offload_configured(u32 unit);
void update_hba_raid_offload();

// Adjusts the drive's qdepth_limit to the room its accelerated-path I/O leaves; true when it
// changed. The background task calls it for every drive while the monitor is on.
bool check_hiwatt_qdepth_settings(u32 row);

// Registers `test raid_offload`.
void accel_offload_init();
