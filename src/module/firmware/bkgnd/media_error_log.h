// The media-error log (per drive): its entry points, which bring-up puts in `bkgnd_pal`
// (pal/bkgnd_services.h, where they are described), and its start.
#pragma once

#include "firmware/pal/bkgnd_services.h"

void log_media_error(physical_request* r);
u32 short_circuit_ure(physical_request* r);
void log_bad_block(u32 drive, u64 block, u64 info_block, u32 count, u8 flags);
u32 known_bad_block(u32 drive, u64 block);
void mark_media_error_unfixable(u32 drive, u64 block);
void delete_media_errors(u32 drive, u64 block, u32 count);
void delete_all_media_errors(u32 drive);
// Empties the log (start-up).
void chkblk_restart();
