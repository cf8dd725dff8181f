// What drive management (and the configuration and host command set above it) asks of
// diagnostics, through `diag_drive`: the health log and the black box's host-event ring, the
// drives' monitor-and-performance data (its read at discovery and at hot plug, an item, a counter)
// and a drive's predictive-failure trip for the LEDs.
//
// Bring-up fills every row with diagnostics' functions, and the locked save with the background
// task's, which keeps it apart from the monitor-and-performance pass.
//
// Locking: see runtime/ops_table.h.
#pragma once

#include "firmware/runtime/ops_table.h"
#include "kernel/types.h"

struct logical_request;
struct physical_request;

struct diag_drive_ops {
  // Queues a health-log event with a descriptor, a severity and a formatted detail text.
  void (*log_rvl_event)(u32 descriptor, u32 severity, const char* fmt, ...)
      __attribute__((format(printf, 3, 4)));
  // The black box's host-event ring (drive/health_log.h): started by the event notifier's
  // start-up, fed every host event that passes the notifier's filter.
  void (*init_bb_event_data)();
  void (*log_bb_host_event)(u16 event_class, u16 subclass, u16 detail, u32 a1, u32 a2, u32 a3,
                            u32 a4, u32 a5);
  // Monitor data: read for every drive at discovery and for one drive at hot plug; item `item`
  // of a drive (drive/diag_entry.h); adds to a counter in both copies.
  void (*read_monitor_data_for_all_drives)();
  void (*read_hot_plugged_mp_data)(u32 drive, physical_request* physical, logical_request* logical);
  u32 (*mp_get)(u32 drive, u32 item, u32 copy);
  u64 (*mp_get64)(u32 drive, u32 item, u32 copy);  // an 8-byte item (0 when not kept)
  void (*mp_add)(u32 drive, u32 counter, u32 amount);
  // Sets a counter in both copies; writes the drive's saved copy out onto the drive.
  void (*mp_set_counter)(u32 drive, u32 counter, u32 value);
  void (*save_performance_data_locked)(u32 drive);
  // The drive's saved smart_errors count is not zero and the host has not masked it.
  bool (*mp_predictive_failure_tripped)(u32 drive);
  // Writes the failed-drive record with its failure reason onto the drive, with the caller's
  // request when one is lent (null: one of its own); a command status (3 or less: written).
  u8 (*save_failed_drive_acl_data)(u32 drive, u8 reason, physical_request* request);
};
extern diag_drive_ops diag_drive;
