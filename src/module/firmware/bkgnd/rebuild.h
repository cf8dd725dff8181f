// Rebuild: regenerates the data of a replaced member, or of a spare standing in for a failed
// member, of a redundant unit from the unit's redundancy, one bounded range per call, in the
// background task. The RAID level's rebuild_init picks the target and its source; its
// rebuild_iteration rebuilds the range that `rp` describes. Here: the choice of the unit, the size
// of the ranges, the progress and its checkpoint in the configuration record (resumed after a
// restart), the skipping of zones never written, unreadable source blocks (marked bad on the
// target), and the end of a rebuild with its state changes.
//
// Context: rebuild, rebuild_restart and the checkpoint run in BKGND; `rp` changes only there.
// The queries (drive_being_rebuilt, reading_from_rebuilt_blocks, rebuildable_replacement) are
// read from the I/O path without a lock: each reads fields that change whole. The unit's
// spare_status and the checkpoint copy change under mrv_lock.
#pragma once

#include "firmware/pal/bkgnd_services.h"  // rebuild_progress, rp, rp_logical
#include "kernel/types.h"

struct logical_request;
struct physical_request;

// End statuses of a rebuild.
inline constexpr u32 REBUILD_DONE = 0;
inline constexpr u32 REBUILD_UNREADABLE = 1;
inline constexpr u32 REBUILD_TARGET_FAILED = 8;
inline constexpr u32 REBUILD_CONDITIONS_CHANGED = 16;
// An iteration status the rebuild cannot end with: a broken invariant.
inline constexpr u32 LU_REBUILD_BAD_STATUS = 197;

// A step works at most this long (longer while a host hold window is open).
inline constexpr u32 REBUILD_STEP_TICKS = 200;
// A checkpoint costs a save of the record: at most one in this many ticks.
inline constexpr u32 REBUILD_CHECKPOINT_TICKS = 60000;
// The largest range one iteration rebuilds.
inline constexpr u32 REBUILD_MAX_RANGE_BLOCKS = 2048;

// The rebuild's state beyond `rp` (which the RAID levels read).
struct rebuild_vars {
  u8 read_error;      // a read error was met (rebuild_set_read_error)
  u16 hot_plugs;      // the target's hot-plug count when its rebuild started
  u32 current_block;  // 32-bit views of the progress (0xFFFFFFFF: beyond 32 bits)
  u32 blocks_left;
  u32 mode0_iterations;  // since the last compare iteration
  u32 mode1_clean;       // compare iterations that found the range already rebuilt
  u32 start_tick;
  u8 manual;             // manual rebuild mode: a rebuild starts only when the host asks
  u8 forced;             // manual mode: the host asked (START_REBUILD)
  u32 units_remaining;   // units still to examine
  u16 aborted_map[16];   // drive d: bit d & 15 of word d >> 4, a rebuild given up on it
  s32 background_unit;   // the unit of the running background operation, -1 none
  u32 largest_alloc;     // the largest sector buffer, noted when a unit is chosen
  u32 rebuilds_started;  // counted for the console and tests
  u32 rebuilds_ended;
  u32 last_status;  // status of the last rebuild that ended
};
extern rebuild_vars RebuildVars;

// One step of the rebuild (the scheduler's call, and once at background start).
void rebuild();
// At background start, before the first rebuild: units left rebuilding go back to needing a
// rebuild, and a valid checkpoint in the record is resumed.
void rebuild_restart();
// Whether the scheduler should call rebuild now.
u8 rebuild_iteration_needed(u32 idle_ticks);
// BMIC START_REBUILD (0x13).
u32 bmic_start_rebuild(logical_request* request);

// The rows other floors reach through bkgnd_drive.
bool drive_being_rebuilt(u32 drive);
u32 reading_from_rebuilt_blocks(physical_request* r);
u32 rebuildable_replacement(u32 drive, const rebuild_progress* r);
void rebuild_set_read_error(u32 value);
u32 drive_rebuild_aborted(u32 drive);

// The checkpoint in the configuration record (rebuild_checkpoint.cpp). The caller holds mrv_lock
// for the store and clear.
void rebuild_checkpoint_store();
// The running progress in its 64-byte stored form (the checkpoint's, and the console's dump).
void rebuild_progress_encode(u8* bytes);
void rebuild_checkpoint_clear();
// Copies a checkpoint that passes the checks into rp and RebuildVars: its unit below 64, its
// target below 32, its source below 32 or none, its range inside the unit's data area on the
// target, its range size usable. False (nothing changed) otherwise.
bool rebuild_checkpoint_load();

// Back to the state of a fresh load (tests run many starts in one process).
void rebuild_reset();
