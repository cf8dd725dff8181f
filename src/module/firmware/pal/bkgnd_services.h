// What drive access and the floors above it ask of background operations, through `bkgnd_pal`:
// the rebuild's quiet period, the media-error log, the pause of background work, and the
// generator of fault injection's random choices; and the state of the running rebuild and of
// hot-plug events, which drive access holds for them.
//
// Default rows: none. Bring-up always fills the rebuild's quiet-period rows, the media-error log's
// rows, the pauses of background work, the generator of random choices and the surface scan's write
// notice.
//
// Locking: see runtime/ops_table.h.
#pragma once

#include <atomic>

#include "firmware/runtime/ops_table.h"
#include "kernel/types.h"

struct physical_request;

// Bit 0: the host suspended background work with hot-plug events off; bit 7: events were dropped
// meanwhile. Any nonzero value suppresses hot-plug events.
extern std::atomic<u8> disable_hot_plug_events;
inline constexpr u8 HOTPLUG_SUSPENDED = 1u << 0;
inline constexpr u8 HOTPLUG_EVENTS_DROPPED = 1u << 7;

// ---- the media-error log (per drive) -----------------------------------------------------------
// Media-error flags of a log entry.
inline constexpr u8 MEDIA_ERROR_INFO_VALID = 0x04;  // the entry's information block is valid
inline constexpr u8 MEDIA_ERROR_UNFIXABLE = 0x08;   // the error could not be fixed
inline constexpr u8 MEDIA_ERROR_KNOWN_BAD = 0x10;   // the block was made unreadable on purpose
inline constexpr u8 MEDIA_ERROR_MARKED = 0x20;      // entered by the marking of a bad block

struct bkgnd_pal_ops {
  // The rebuild's quiet period: a completion on the drive may extend it; while it lasts the drive
  // takes no new host request; the heartbeat opens it by the rebuild priority.
  void (*update_rebuild_quiescing_end)(u32 drive, u32 request_type);
  u32 (*is_disk_io_quiesced_for_rebuild)(u32 drive);
  void (*quiesce_for_rebuild)();
  // Logs the medium error (or recovered-error report) of a failed drive READ or WRITE.
  void (*log_media_error)(physical_request* r);
  // Before a request is sent (mrv_lock held): a write marks the logged blocks it covers for a
  // re-test; a command that makes what the log knows stale clears the drive's entries; a READ or
  // VERIFY covering a block the log holds as known bad is answered at once (nonzero: MEDIUM
  // ERROR, 11/EE, in the request, which is not sent).
  u32 (*short_circuit_ure)(physical_request* r);
  // Adds or updates an entry of the drive's log.
  void (*log_bad_block)(u32 drive, u64 block, u64 info_block, u32 count, u8 flags);
  // 1 when the log holds the block as known bad (information valid and known bad).
  u32 (*known_bad_block)(u32 drive, u64 block);
  // Flags the drive's entries for that information block as could-not-fix.
  void (*mark_media_error_unfixable)(u32 drive, u64 block);
  // The logged errors in [block, block + count) are fixed: they lose the could-not-fix,
  // known-bad and marked flags and wait for a re-test.
  void (*delete_media_errors)(u32 drive, u64 block, u32 count);
  // Frees every entry of the drive.
  void (*delete_all_media_errors)(u32 drive);
  // Pauses background work and returns once the background task has acknowledged the pause.
  void (*background_suspend)();
  // Ends the pause.
  void (*background_resume)();
  // Nonzero while a pause is in force.
  u32 (*is_background_paused)();
  // Pseudo-random numbers mixed with the low-precision timer (fault injection's random choices).
  u32 (*rand32)();
  u64 (*rand64)();
  // A volume write went through (the I/O engine's write path, mrv_lock held): every unit whose
  // scan hold is set, that is not FAILED and does not ignore write notices loses the hold, and its
  // scan starts over.
  void (*surface_notify_write_occurred)();
};
extern bkgnd_pal_ops bkgnd_pal;

// ---- the running rebuild (the I/O engine's mirror and copy operations) -------------------------
inline constexpr u8 REBUILD_NO_DRIVE = 255;
// The running rebuild: its unit, target and source, and the step the next iteration copies.
struct rebuild_progress {
  u8 unit;
  u8 drive_rebuilding;  // REBUILD_NO_DRIVE: none
  u8 source_drive;
  u8 member_examined;  // the member (or primary position) being examined
  u8 member_spare;     // its active spare
  u8 spare_rebuild;    // 1: the target is a spare standing in for replaced_member
  u8 replaced_member;
  u32 iteration_block_count;       // blocks per slice
  u64 large_current_block;         // drive block of the slice
  u32 compare_mode;                // nonzero: a slice compares and writes nothing
  u64 big_blocks_left_to_rebuild;  // of the drive being rebuilt, in blocks of its unit's drives
};
extern rebuild_progress rp;
extern u8* rp_logical;

// ---- the running expansion (the owner of a drive block while its window moves) -----------------
// The expansion's unit, the direction its windows move and the window now being moved, in logical
// blocks of the unit. Written by the expansion under the global interrupt lock while the I/O
// path's expand_running is set; read by the drive-block lookup.
inline constexpr u8 EXPAND_DOWNWARD = 0;  // windows move down from the end of the unit
inline constexpr u8 EXPAND_UPWARD = 1;    // windows move up from block 0
inline constexpr u64 EXPAND_NO_BUFFER = 0xFFFFFFFFull;  // no cache memory is lent
struct expand_progress {
  u8 unit = 0;
  u8 direction = EXPAND_DOWNWARD;
  u8 running = 0;
  u8 window_step = 0;    // 0 nothing done, 1 window read into the buffer, 2 written
  u64 window_start = 0;  // first logical block of the window
  u64 window_end = 0;    // last logical block of the window (inclusive)
  u32 window_size = 0;
  u64 blocks_left_to_expand = 0;
  u32 iteration_block_count = 0;
  u64 total_blocks = 0;
  u64 first_window_start = 0;
  u64 buffer = EXPAND_NO_BUFFER;  // offset of the lent memory in cache memory
  u32 buffer_size_in_blocks = 0;
  u32 buffer_absolute = 0;
  u32 configuration_signature = 0;
  u32 save_counter = 0;
};
extern expand_progress xp;
