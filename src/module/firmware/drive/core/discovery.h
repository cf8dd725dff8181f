// Device discovery at start-up, the re-scan, the spin-up and spin-down services and the expander
// check for drives stuck in NOTIFY (ENABLE SPINUP).
//
// Context: the PARSE task at start-up (do_device_discovery), later the task that serves a host
// re-scan. Presence flags and POSTCompletedDevIndices change under mrv_lock; every wait is
// OS_sleep or an internal command's wait.
#pragma once

#include "kernel/types.h"

struct logical_request;
struct physical_request;

extern u8 discovering_topology;
extern u8 device_discovery_complete;
extern u8 invalid_dual_domain_detected;
// disable_hot_plug_events lives with background operations (bkgnd_services.h).
extern u8 swapped_cables;

void do_device_discovery();
// Forgets what the last discovery found (drive_reset_state).
void discovery_reset();
[[nodiscard]] u8 scan_devices();
void abort_device_discovery();
void check_for_disabled_discovery();
u8 is_device_discovery_complete();
u8 invalid_dual_domain_was_detected();
u8 is_device_scan_in_progress();

// spin_up nonzero starts the drive, 0 stops it. Without a physical request or a buffer the
// routine takes its own. Returns the status of the last command (below 4: success).
u8 RequestDriveSpinUpOrDown(u32 device, u8 spin_up, physical_request* physical, void* buffer);
u8 ChkExpndrNotifyEnableSpinupFailure(u32 device, physical_request* physical,
                                      logical_request* logical, void* buffer, u8* flag);
void SpinDownInternalDrives();
void spin_down_drives();

// Spin-up pacing and readiness polling, in ticks.
inline constexpr u32 SPINUP_PAIR_GAP_TICKS = 200;
inline constexpr u32 READY_POLL_TICKS = 50;
inline constexpr u32 READY_WAIT_MAX_TICKS = 4499;
