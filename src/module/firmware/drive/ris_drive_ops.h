// What drive management asks of the configuration, through `ris_drive`: the load at discovery,
// a drive's configuration record and drive-specific record, a unit's RAID offload; at hot plug
// the replacement checks, unit and drive states, spares, the device table and the save; a
// drive's failure, the accelerated path's host events and the do-not-remove LED flag.
//
// Bring-up fills every row with the configuration's function.
//
// Locking: see runtime/ops_table.h.
#pragma once

#include "firmware/runtime/ops_table.h"
#include "kernel/types.h"

struct physical_request;

// The units a drive belongs to, as a carrier's failure record names them: how many, and of the
// largest (most blocks) its number, member count and strip size in bytes; whether the drive
// belongs to the unit the controller boots from; the largest unit's fault-tolerance mode and
// data distribution mode as its configuration holds them.
struct drive_units_summary {
  u8 units;
  u8 largest_members;
  u8 in_boot_unit;
  u16 largest_unit;
  u32 largest_strip_bytes;
  u8 largest_fault_tolerance;
  u8 largest_distribution;
};

struct ris_drive_ops {
  // Discovery and identification. drive_has_lumarc_metadata's callers pass at least 512 bytes of
  // buffer.
  void (*load_config)(u32 mode);
  bool (*drive_has_lumarc_metadata)(u32 drive, void* logical, void* buffer, u32 length);
  void (*drive_specific_restore)(u32 position);
  bool (*is_raid_offload_configured)(u32 unit);
  // Hot plug.
  bool (*configured)(u32 drive);
  bool (*spared)(u32 drive);
  bool (*valid_replacement_type)(u32 drive);
  bool (*valid_replacement_size)(u32 drive, u64* required_blocks);
  void (*update_global_drive_states)();
  void (*update_logical_unit_state)(u32 unit);
  void (*activate_spare)(u32 unit);
  void (*activate_roaming_spare)(u32 unit);
  bool (*ris_unit_roaming_spare)(u32 unit);
  void (*ris_clear_remapped_sector_count)(u32 drive);
  void (*update_dev_tbl_in_ris)(u32 drive);
  u32 (*search_for_missing_drive_replacement)(u32 index, u8 bay);
  void (*update_hba_raid_offload)();
  void (*save_ris)();
  // A drive's failure (reasons in pal/ris_services.h), the accelerated path's host events.
  void (*fail_drive)(u32 drive, physical_request* r, u8 reason);
  // A drive seated in a bay without a link: its device entry and failure reason in a loaded
  // configuration, which is then saved.
  void (*record_drive_without_link)(u32 drive, u8 reason);
  // The drive's units in the loaded configuration (all zero without one).
  void (*tray_unit_summary)(u32 drive, drive_units_summary* out);
  void (*set_accel_host_event_notification)(u32 bits);
  // Sets the drive's do-not-remove LED flag when losing it would leave a unit without redundancy.
  void (*update_do_not_remove_status)(u32 drive);
};
extern ris_drive_ops ris_drive;
