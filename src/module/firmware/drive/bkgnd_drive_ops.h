// What background operations tell the drive-access layer about the work they run on drives:
// the rebuild target, erases, expansions and queued expansions.
//
// Least behaviour until background operations land (bkgnd_drive_ops_least.cpp, weak): the
// running operations are what `bkgnd_drive_ops` says (nothing runs at start); a unit's expansion
// is pending when the loaded configuration queues it.
//
// The drive layer owns this header so that it names no floor above; background operations
// (bkgnd/) defines what it declares.
#pragma once

#include "kernel/types.h"

inline constexpr u32 BKGND_NO_DRIVE = 0xFFFF;
inline constexpr u32 EXPAND_ANY_UNIT = 0x40;

bool drive_being_rebuilt(u32 drive);
bool drive_being_erased(u32 drive);
bool drive_being_expanded(u32 drive);
// Unit 0..63, or EXPAND_ANY_UNIT.
bool expand_pending(u32 unit);

// The least behaviour's state of the running operations.
struct bkgnd_drive_ops_state {
  u32 rebuild_drive;  // BKGND_NO_DRIVE: no rebuild runs
  u32 erase_map;      // bit d: drive d is being erased
  u32 expand_map;     // bit d: drive d belongs to the unit being expanded
};
extern bkgnd_drive_ops_state bkgnd_drive_ops;
