// The zones of a volume: up to 16 equal power-of-two slices of its blocks, one bit each in the
// unit's no_access_yet_zones and no_write_yet_zones masks. Host I/O, rebuild and expansion clear
// the bits of the zones they touch.
//
// Pure over the unit's configuration record (logical_data) except init_nwy_zone.
#pragma once

#include "kernel/types.h"

// Log2 of a zone's blocks: the highest set bit of blocks_on_volume, less 3 (0 for tiny units).
u32 nwy_zone_shift(const u8* logical_data);
// Sets both masks to every zone of the unit.
void init_nwy_zone(u8* logical_data);
u64 map_nwy_zone_to_starting_lba(const u8* logical_data, u8 zone);
// The zones of blocks [first, first + count); 0 for an empty range.
u16 map_lba_range_to_nwy_zones(const u8* logical_data, u64 first, u32 count);
