// Media-error remapping: a bad block of a member drive is reassigned or rewritten once its good
// data is saved; the remap record inside the configuration record lets a restart finish a remap
// that was cut short. Marking a block bad makes it read as a medium error from then on.
//
// The remap record (record fields ris_arr::remap_*): a per-drive count of remapped blocks; while
// a remap runs, its unit, drive, the pre-expansion flag, the list of bad blocks (ascending), the
// block each saved sector is written back to, and how many list entries have their data saved
// in the drive's remap scratch sectors (reserved_place::remap_scratch). The record is saved to
// the drives after the first data save and at the end of a remap.
//
// Context: the ERROR task, or the configuration load at start-up (finish_remap); both use the
// error task's recovery buffers, so they never run twice at once. The record's fields change
// under mrv_lock; the configuration saves run outside it.
#pragma once

#include "kernel/types.h"

struct logical_request;

// Results of remap_listed_sectors.
inline constexpr u8 REMAP_DONE = 0;       // remapped and the data restored
inline constexpr u8 REMAP_DATA_LOST = 1;  // the data could not be rebuilt: the blocks stay bad
inline constexpr u8 REMAP_FAILED = 2;     // remapping failed: the caller fails the drive
// Results of mark_bad_permanently and mark_ure.
inline constexpr u8 MARK_BAD_DONE = 0;    // marked, or already known bad
inline constexpr u8 MARK_BAD_FAILED = 4;  // failed, or a drive that cannot be marked

// At most this many blocks are handled in one remap.
inline constexpr u32 REMAP_LIST_MAX = 8;
// A saved-data list entry with nothing to write back.
inline constexpr u64 REMAP_NO_WRITE_BACK = ~0ull;
// Drive failure reason of a remap that finish_remap could not complete.
inline constexpr u8 FAIL_REASON_FINISH_REMAP = 6;

// Fills the remap record for a remap of one bad block of `drive` (mrv_lock taken here):
// active, unit, the pre-expansion flag, the first list entry and its saved-data entry, saved
// count 0. False when no record is loaded or the drive or unit is out of range.
bool remap_record_begin(u32 unit, bool pre_expansion, u32 drive, u64 bad_block);

// Repairs the blocks the remap record lists on its drive (see the results above). `opcode` is
// the failed command's (READ(10)/(16) save the block's data first); [first_block, last_block] is
// the range of drive blocks further reported bad blocks must lie in; `parity_group` is the
// drive's group in `cfg`, for regeneration. Clears the record's active flag when it ends.
u8 remap_listed_sectors(u8 opcode, u32 unit, u8* cfg, u64 first_block, u64 last_block,
                        u8 parity_group);

// Finishes the remap the loaded configuration's remap record holds (the load calls it when the
// record's drive is one that the load found); otherwise clears the record's active flag.
void finish_remap();

// Makes block `block` of `drive` read as a medium error from then on: `span` bytes from `start`
// of the long sector are inverted where the drive cannot be told the block is uncorrectable;
// span 0 is a remap's call (255 bytes from 64, and the block is logged as known bad). `start` is
// a byte of the long sector (up to 1,023; bytes past the sector's true length are left alone).
// `buffer` holds 1,024 bytes (MARK_BUFFER_SECTORS sectors). The commands run on `request` and its
// physical request.
inline constexpr u32 MARK_BUFFER_SECTORS = 2;
u8 mark_bad_permanently(u32 drive, u64 block, u8 span, u16 start, logical_request* request,
                        u8* buffer);

// The console's fault injection: marks the block bad with its own request and buffer, background
// work paused meanwhile (unless called from the background task).
u8 mark_ure(u32 drive, u64 block);

// Registers the console command "test mark_ure (drive) (block)" (start-up).
void media_remap_cli_init();
