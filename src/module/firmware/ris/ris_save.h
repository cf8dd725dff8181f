// The one writer of the configuration: save_ris (declared in firmware/ris/record/ris.h) and its
// state.
//
// save_ris blocks on drive I/O, so it runs only in firmware tasks that may block; from the
// completion and DMA tasks, the PAL event task and outside the firmware's tasks it only sets
// save_ris_needed, which the background disk task honours. A call while a save runs makes the
// running one repeat with the newest record.
//
// Locking: save_ris may be called with mrv_lock held (every wait releases it). save_ris_busy and
// save_ris_again change under mrv_lock; the record is copied for writing under it.
#pragma once

#include <atomic>

#include "firmware/ris/record/ris.h"
#include "kernel/types.h"

extern std::atomic<u8> save_ris_needed;
extern u8 save_ris_busy;
extern u32 save_ris_again;
extern std::atomic<u32> last_save_ris_time;
// One bit per device index: the drive carries a record written by a save.
extern u32 drive_was_configured;

// A save from this task is left to the background disk task.
bool save_ris_deferred_for_task(u32 task_id);

// The background disk task's share: runs a deferred save.
void save_ris_if_needed();

// Failure reasons the saver gives fail_drive.
inline constexpr u8 RIS_FAIL_CLEAR = 2;       // the record of a leaving drive could not be cleared
inline constexpr u8 RIS_FAIL_WRITE = 3;       // the record could not be written
inline constexpr u8 RIS_FAIL_NOT_READY = 32;  // the drive did not become ready for the save

// Rounds of a save's drive commands: at most this many, with a pause after a round in which a
// drive answered BUSY; a BUSY drive is given every round, any other failing drive three.
inline constexpr u32 SAVE_ROUNDS_MAX = 9;
inline constexpr u32 SAVE_FAILED_ROUNDS_MAX = 3;
inline constexpr u32 SAVE_BUSY_SLEEP_TICKS = 50;
