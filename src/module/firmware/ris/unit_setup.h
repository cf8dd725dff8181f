// What a unit being created needs from the configuration: the overlap check against the other
// units, its default label and its world-wide identifier.
//
// Locking: the caller holds the global lock while it changes the record (the label and the
// identifier are written into it).
#pragma once

#include "kernel/types.h"

inline constexpr u32 OVERLAP_REFUSED = 0xFFFFFFFF;
// 0, or OVERLAP_REFUSED (after the console line) when [first, first + count) on the new unit's
// drives meets another used unit's data on a drive both use. drive_map and spare_map: drives
// 0..31 in two 16-bit words.
u32 check_overlapping_volumes(u32 unit, const u16 drive_map[2], const u16 spare_map[2], u64 first,
                              u64 count);

// The unit's default volume_label: the record's signature in hex, the board serial number and a
// timer stamp.
void generate_default_volume_label(u32 unit);
// A new 16-byte world-wide identifier (NAA 6) into destination, mixed from the drives, the
// boards' identities, the timer and the signature.
void generate_page83_data(u8* destination, u32 signature);
