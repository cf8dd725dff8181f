// Units of other configurations found on drives at load: imported into a free unit slot once all
// their members are found, or merged back into the unit they branched from.
//
// Context: PARSE, inside configuration load (the moves), before host commands are served.
#pragma once

#include "firmware/ris/record/ris.h"
#include "firmware/ris/ris_read.h"
#include "kernel/types.h"

// Offers the drive's record (one that did not win the load) for merging; true when a unit was
// imported or re-merged during this call.
bool MoveArray(u32 device, drive_ris_data* entry);
// Forgets the foreign configurations seen during this load (the move clean-up calls it).
void free_new_array();

// Units of the installed record re-merged from another configuration (bit per unit): the write
// cache drops what it holds for them when it starts.
extern u32 remerged_units_needing_cache_invalidation[2];
// Called by cache start-up: drops the cached data of every re-merged unit; true when some unit's
// data was dropped and the dirty queue became shorter.
bool check_invalidate_cache_for_remerged_units();
