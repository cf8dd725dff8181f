// Entry points of the configuration layer that the drive-access layer calls.
//
// Drive access calls configuration only through `ris_pal`, which bring-up always fills; the plain
// declarations are configuration's definitions (ris/), for the floors above drive access.
//
// Locking of the table: see runtime/ops_table.h.
#pragma once

#include "firmware/runtime/ops_table.h"
#include "kernel/types.h"

struct physical_request;

// Failure reasons passed by the drive-access layer.
inline constexpr u8 FAIL_REASON_REMOVED = 20;
inline constexpr u8 FAIL_REASON_ADAPTER_FAILED = 39;
inline constexpr u8 FAIL_REASON_RESET_FAILED = 56;

void fail_drive(u32 drive, physical_request* r, u8 reason);
void update_vol_accel_io_path_handle_changed(u32 drive);
void set_accel_host_event_notification(u32 bits);
u32 is_device_in_io_accel_enabled_unit(u32 drive);
// Sets the drive's do-not-remove LED flag when losing it would leave a unit without redundancy.
void update_do_not_remove_status(u32 drive);

struct ris_pal_ops {
  void (*fail_drive)(u32 drive, physical_request* r, u8 reason);
  void (*update_vol_accel_io_path_handle_changed)(u32 drive);
  void (*set_accel_host_event_notification)(u32 bits);
  u32 (*is_device_in_io_accel_enabled_unit)(u32 drive);
};
extern ris_pal_ops ris_pal;
