// The member order of a unit being created: members spread over their boxes, so that the
// smallest box's drives come first.
//
// Locking: rewrites the unit configuration given (the caller holds the global lock).
#pragma once

#include "kernel/types.h"

// Reorders the drive_map of the unit configuration by box; keeps it (after an error line) when
// a box would hold none or all of 32 members.
void reorder_drive_map(u8* logical_data);
