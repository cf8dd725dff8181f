// What drive management and the I/O engine ask of background operations, through `bkgnd_drive`:
// the work they run on drives (the rebuild target, erases, expansions and queued expansions,
// sanitizes), the drive checks they make when a drive is found or comes back, and the running
// rebuild's and surface scan's book-keeping that the I/O engine's mirror and copy operations
// feed.
//
// Default rows: nothing is checked, and a parity initialisation a drive joins is only counted.
// Bring-up always fills the rebuild's, the erase's, the expansion's and the sanitize's rows.
//
// Locking: see runtime/ops_table.h.
#pragma once

#include <atomic>

#include "firmware/pal/bkgnd_services.h"  // rebuild_progress
#include "firmware/runtime/ops_table.h"
#include "kernel/types.h"

struct physical_request;
struct logical_request;

inline constexpr u32 EXPAND_ANY_UNIT = 0x40;

struct bkgnd_drive_ops {
  bool (*drive_being_rebuilt)(u32 drive);
  bool (*drive_being_erased)(u32 drive);
  bool (*drive_being_expanded)(u32 drive);
  // Unit 0..63, or EXPAND_ANY_UNIT.
  bool (*expand_pending)(u32 unit);
  // Sanitize, capability and log-page checks of a drive that is found.
  u8 (*is_drive_sanitizing)(u32 index);
  void (*check_drive_sanitizing)(u32 index);
  void (*RPI_check_drive_capability)(u32 index);
  void (*check_initial_drive_power_on_hours)(u32 index);
  void (*update_sanitize_support)(u32 index);
  void (*check_drive_workload_page)(u32 index);
  // Hot plug: a drive that comes back leaves its sanitize; a drive joins a unit's parity
  // initialisation.
  void (*erase_clear_sanitize_params)(u32 drive);
  // 1 when the unit's parity initialisation takes the drive (no rebuild needed for it).
  u32 (*RPI_add_drive)(u32 drive, u32 unit);
  // Nonzero when a read of a rebuilding member reaches past the part already rebuilt.
  u32 (*reading_from_rebuilt_blocks)(physical_request* r);
  // A request that must wait for a stripe lock while a rebuild runs: the rebuild gives up its
  // quiet period so that what holds the lock can finish.
  void (*rebuild_quiesce_cancel_on_blocking_io)(physical_request* r);
  // A read error met while copying from the drive during a rebuild.
  void (*rebuild_set_read_error)(u32 drive);
  // Nonzero when the drive's rebuild was given up and must not be restarted by itself.
  u32 (*drive_rebuild_aborted)(u32 drive);
  // One non-blocking surface operation of the unit has completed.
  void (*handle_completing_non_blocking_surface_io)(u32 unit);
  // 1 when the drive is in rebuild state in the unit being rebuilt (rp_logical) and its rebuild
  // was not given up.
  u32 (*rebuildable_replacement)(u32 drive, const rebuild_progress* r);
  // The layout a volume request of a unit with a queued expansion is mapped with (old or new,
  // by where it lies against the moving window; it may wait while it overlaps the window). Null:
  // the unit's own layout choice stands. Bring-up fills it with the expansion's.
  const u8* (*logical_request_to_logical_data)(logical_request* request);
  // A request mapped with the old layout has completed (request-type bit LREQ_RT_OLD_LAYOUT).
  void (*expand_dequeue_req_for_old_cfg)(logical_request* request);
};
// request_type bit of a request mapped with a unit's pre-expansion layout and still in flight.
inline constexpr u32 LREQ_RT_OLD_LAYOUT = 0x20000;
extern bkgnd_drive_ops bkgnd_drive;

// The default rows' state of the running operations.
struct bkgnd_drive_ops_state {
  u32 erase_map;      // bit d: drive d is being erased
};
extern bkgnd_drive_ops_state bkgnd_drive_state;
