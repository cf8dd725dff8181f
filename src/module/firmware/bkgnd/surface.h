// Surface analysis and volume initialisation: the background scan that reads every block of the
// redundant units, lets the unit's RAID operations check and repair their parity or copies (and
// the error path remap what cannot be read), and makes the first pass of a unit that was never
// initialised its initialisation. It runs as the background scheduler's last choice, only while
// the host has been idle for the delay the host sets, over at most the scan limit of units at a
// time (one, while a unit initialises), never two on a shared drive.
//
// Each unit keeps its scan in the `surface` sub-record of its layout (stored with the
// configuration, so a restart resumes where the pass was); the run-time slots live here, beside
// the counters the RAID operations keep in the I/O engine's scan slots (io/copy_compare.h).
//
// Locking: the scan runs in BKGND, which alone starts and ends a unit's scan (`active`, an
// atomic that the host's status and identify commands read without a lock); non-blocking reads complete in the completion path, which
// touches only its slot's position, the atomic outstanding counters and, under mrv_lock, the
// wake-up of BKGND; pass completion and the RIS saves they call for are left to BKGND. The read
// size changes only through the pending value, applied by BKGND at a strip boundary under
// mrv_lock. The host write notice and the configuration's rewinds only ask BKGND to rewind.
#pragma once

#include <atomic>

#include "firmware/ris/record/ris_layout.h"
#include "kernel/types.h"

struct logical_request;

// flags A
inline constexpr u8 SRF_A_NO_INIT = 0x01;
inline constexpr u8 SRF_A_NEEDS_SCAN_OFF = 0x02;
inline constexpr u8 SRF_A_NEVER_SCAN = 0x04;
inline constexpr u8 SRF_A_REINIT = 0x40;
inline constexpr u8 SRF_A_IGNORE_WRITES = 0x80;
// flags B
inline constexpr u8 SRF_B_INIT_COMPLETE = 0x01;
inline constexpr u8 SRF_B_ERRORS_FOUND = 0x02;
inline constexpr u8 SRF_B_SCAN_REQUEST = 0x08;  // with SRF_B_ERRORS_FOUND: a scan is asked for
inline constexpr u8 SRF_B_REPAIRED = 0x10;
inline constexpr u8 SRF_B_PASS_STARTED = 0x20;  // cleared when a pass starts
inline constexpr u8 SRF_B_INIT_PENDING = 0x40;  // cleared when initialisation completes

inline constexpr u32 SURFACE_UNITS = 64;
inline constexpr u32 SURFACE_DRIVES = 32;
inline constexpr u8 SURFACE_SCAN_LIMIT_DEFAULT = 4;
inline constexpr u8 SURFACE_SCAN_LIMIT_MAX = 16;

// One unit's run-time scan (the I/O engine's SurfaceScan slot holds the rest: the range read,
// the clean-run and inconsistency counters, the first inconsistent block and the retry flag).
struct surface_scan_slot_state {
  std::atomic<u8> active;  // set and cleared by BKGND; the host's commands read it
  u8 direction;  // 1 ascending (every scan starts so)
  u8 chosen;     // chosen in this pass
  u8 flags_b_at_selection;
  u64 save_interval;  // blocks between checkpoints
  std::atomic<u64> blocks_to_save;
  u32 blocks_per_read;
  u32 pass_start;
  u32 time_chosen;
  u32 last_completion;
  u32 drive_errors_at_selection;
  std::atomic<u8> read_in_flight;
  std::atomic<u8> complete_pending;    // a non-blocking read ended the pass; BKGND completes it
  std::atomic<u8> checkpoint_pending;  // a non-blocking read reached a checkpoint
  std::atomic<u8> rewind_requested;    // a host write or the configuration restarts the scan
  u8 size_change_pending;
  u32 pending_blocks_per_read;
  std::atomic<u32> outstanding;
};

struct surface_analysis_state {
  u8 cursor;
  u8 pass;
  u8 first_pass;
  u32 drive_repaired[SURFACE_DRIVES];
  u32 start_or_completion_time;
  u32 demand;     // sectors
  u32 shortfall;  // sectors
  surface_scan_slot_state slot[SURFACE_UNITS];
};
extern surface_analysis_state SurfaceState;

extern std::atomic<u8> scan_safe_to_run;
extern std::atomic<u32> surface_analysis_countdown_timer;  // tenths of a second
extern std::atomic<u32> outstanding_non_blocking_ops;

// ---- the background task's calls ---------------------------------------------------------------
// Background start and every event that renumbers or rejoins units: every scan starts over from
// its stored position.
void surface_restart();
// The daily pass report, each background pass.
void check_surface_analysis_pass_counts(u32 now);
// The scheduler's last rule: decides from the delay and the host's idle time whether to run one
// scan step, and runs it.
void check_surface_analysis(u32 now, u32 idle_ticks);
void surface_analysis(u32 now);
// Sleeps until no non-blocking scan read is in flight (background pause paths).
void wait_for_surface_stop();

// ---- per-unit operations -------------------------------------------------------------------------
u8 does_unit_need_scan(u32 unit);
void balance_mem_usage_for_surface();
void complete_scan_operation(u32 unit);
void handle_completing_non_blocking_surface_io(u32 unit);
void notify_new_dirt_cleared(u32 unit, u64 block, u32 count);
void surface_refresh_unit(u32 unit);
void surface_reinitialize(u8* logical_data);
void surface_scan_force_complete_for_logical(u32 unit);
void surface_force_scan_complete();

bool is_volume_being_scanned(u32 unit);
u32 count_volumes_being_scanned();
bool any_volumes_being_scanned();
u32 count_volumes_being_initialized();

// Console "bkgnd" "show": the lines of every unit being scanned.
void surface_show_scanned_units();

// ---- host commands -------------------------------------------------------------------------------
inline constexpr u32 SET_SURFACE_DELAY_SIZE = 3;
inline constexpr u32 SENSE_SURFACE_SIZE = 3688;
u32 bmic_set_surface_delay(logical_request* request);
u32 bmic_sense_surface_status(logical_request* request);
// The reply of SENSE_SURFACE, built into `out` (SENSE_SURFACE_SIZE bytes).
void build_sense_surface_reply(u8* out);

// Everything back to a fresh load (see bringup/fresh_state.h).
void surface_reset_state();
