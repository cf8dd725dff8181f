// Where parity and data sit in a parity unit's rows: the position of a row's first parity strip
// (rotating by the unit's parity layout flags), the positions of the further parity strips and of
// the data strips, the reverse lookups, and the readable-member tests the parity operations make
// before they choose a way. Positions are within a parity group (0 .. drives_per_parity_group-1);
// `group_map` is the group's slice of drive_map.
//
// Locking: none; plain reads of a unit configuration that the caller keeps stable.
#pragma once

#include "kernel/types.h"

// The answer of the position lookups when nothing matches.
inline constexpr u32 PARITY_NO_POSITION = 32;
// map_drive_to_parity_group: the drive serves no group of the unit.
inline constexpr u8 PARITY_NO_GROUP = 255;
// parity_distribution_mode bits.
inline constexpr u8 PARITY_ROTATE_UP = 0x1;   // parity moves towards the last position
inline constexpr u8 PARITY_DATA_AFTER = 0x2;  // data continues after the parity strips
// A row's parity position asked of a level without parity.
inline constexpr u32 LU_PARITY_LAYOUT = 252;

// Position of the row's first parity strip.
u32 get_parity_drive_index(const u8* cfg, u64 row);
// The k-th parity strip of a row whose first one is at parity_position.
u32 next_parity_drive_index(const u8* cfg, u32 parity_position, u32 k);
// Position of data strip d (0 .. primary_drive_count-1) of a row.
u32 data_drive_index(const u8* cfg, u32 d, u32 parity_position);
// The data index at a position, or PARITY_NO_POSITION (a parity strip, or no data strips).
u32 drive_index_to_data_position(const u8* cfg, u32 parity_position, u32 position);
// k when the position holds the row's k-th parity strip, else PARITY_NO_POSITION.
u32 drive_index_to_parity_position(const u8* cfg, u32 parity_position, u32 position);
// 1 when every parity strip's member of the row is readable (itself or its active spare OK).
u8 are_all_parity_drives_ok(const u8* cfg, const u8* group_map, u32 parity_position);
// The position of the row's only unreadable data strip; PARITY_NO_POSITION when none or several.
u32 one_unreadable_data_drive(const u8* cfg, const u8* group_map, u32 parity_position);
// The parity group of a member or of a member's active spare (first match); 0 on a unit of one
// group; PARITY_NO_GROUP when the drive is neither.
u8 map_drive_to_parity_group(u8 drive, const u8* cfg);

// A member drive is readable when its own state or its active spare's is OK (0).
bool parity_member_readable(const u8* cfg, u32 drive);
// A member's active spare (the member itself when none, or when the record names no device).
u32 parity_active_spare(const u8* cfg, u32 drive);
