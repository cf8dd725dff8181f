// Validation of a configuration record just read from a drive, before anything uses it, and the
// configuration-load status bits it reports through (the identify-controller reply shows them).
//
// Locking: works on the caller's buffer only; the status bytes are set with plain writes from
// the task that reads the records.
#pragma once

#include "firmware/ris/record/ris_layout.h"
#include "kernel/types.h"

// `swapped_cables` is discovery's (drive/core/discovery.h); these bits are the record's.
inline constexpr u8 SC_UNSUPPORTED_RIS = 0x80;          // unsupported record
inline constexpr u8 SC_UNSUPPORTED_DRIVE_INDEX = 0x44;  // a member or spare index above 31
extern u8 more_swapped_cables;
extern u16 yet_more_swapped_cables;
inline constexpr u16 YMSC_TOO_MANY_UNITS = 0x0008;
inline constexpr u16 YMSC_TOO_MANY_DRIVES = 0x0040;

inline constexpr u8 RIS_MAX_UNIT_COUNT = 10;   // logical_unit_count of a valid record
inline constexpr u8 RIS_MAX_DRIVE_COUNT = 32;  // configured_drive_count of a valid record
inline constexpr u32 RIS_COUNTED_UNITS = 10;   // units 0..9 make up logical_unit_count

enum class ris_validity : u8 {
  valid = 0,        // converted to memory order and normalised
  invalid = 1,      // not a record, damaged, or inconsistent counts
  unsupported = 2,  // a record, but not one this controller can use
};

// Validates `record` as read (big-endian) from device index `drive`. On valid the record is in
// memory order and normalised (bytes past the covered range zeroed, units past the last one in
// use UNUSED, the drive-state exchange undone unless the drive is a hot-added SATA drive).
// Otherwise the record is left as read.
[[nodiscard]] ris_validity ris_valid(ris_record* record, u32 drive);
