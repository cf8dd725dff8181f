// The media-error log (per drive): its entry points, which bring-up puts in `bkgnd_pal`
// (pal/bkgnd_services.h, where they are described), its background re-test, its queries and
// listing, and its start.
#pragma once

#include "firmware/pal/bkgnd_services.h"

inline constexpr u32 MEDIA_ERROR_LOG_ENTRIES = 100;

void log_media_error(physical_request* r);
u32 short_circuit_ure(physical_request* r);
void log_bad_block(u32 drive, u64 block, u64 info_block, u32 count, u8 flags);
u32 known_bad_block(u32 drive, u64 block);
void mark_media_error_unfixable(u32 drive, u64 block);
void delete_media_errors(u32 drive, u64 block, u32 count);
void delete_all_media_errors(u32 drive);
// BKGND, while no logical request is outstanding: re-tests one logged entry (the first without
// could-not-fix whose blocks lie in a unit's data area on its drive).
void check_media_errors();
// The blocks the log holds in the unit's data area: 0xFFFFFFFF for a unit above 63, a sum that
// would read as that is 0xFFFFFFFE.
u32 count_bad_blocks_in_volume(u32 unit);
// The entries of every drive.
u32 get_media_error_count();
// Frees entry `index` of the table.
void clear_media_error_entry(u32 index);
// The console listing ("show all").
void print_chkblk();
// Empties the log (start-up).
void chkblk_restart();
