// Volume geometry: the rules every RAID level shares for placing unit logical blocks on member
// drives, over one unit configuration record (`logical_data`, called cfg here).
//
// Terms: a strip is distribution_factor (df) consecutive blocks of one member; row r covers
// drive blocks offset_to_data + r * df .. + df - 1 on every member of a group. A parity group
// holds drives_per_parity_group (dpg) positions; a group row holds parity_drive_count parity
// strips and primary_drive_count data strips; blocks_per_row counts the data blocks of one
// group row. A stripe is one row across all groups. A position is an index into drive_map; a
// member's active spare is its spare_map entry.
//
// Logical block L: m = L / blocks_per_row; with two or more groups, group m mod
// num_parity_groups and row r = m / num_parity_groups, else group 0 and r = m; data index
// (L - m * blocks_per_row) / df, offset in the strip L mod df; drive block
// offset_to_data + r * df + offset.
//
// The strip-size rule is in geometry_limits.h, the zone masks in volume_zones.h.
//
// Locking: none; pure over the record given (callers read the loaded configuration from a
// firmware task, as its other readers do).
#pragma once

#include "kernel/types.h"

struct logical_request;
struct physical_request;

inline constexpr u32 GEOMETRY_NO_MEMBER = 0xFFFFFFFF;
inline constexpr u64 GEOMETRY_NO_BLOCK = ~0ull;  // below the data area; a block in motion

// ---- block mapping ------------------------------------------------------------------------
// The first logical block of the stripe that holds the drive block; GEOMETRY_NO_BLOCK below
// offset_to_data.
u64 map_physical_block_to_stripe_logical_block(u64 drive_block, const u8* cfg);
// The drive block of the row that holds the stripe's logical block.
u64 map_stripe_logical_block_to_physical_block(u64 logical_block, const u8* cfg);
// The copy-or-compare engine's start in a stripe (stripe_base) for offset and *count blocks of
// a member; *count may be widened to whole rows.
u64 drive_to_lba_in_stripe(u8 drive, const u8* cfg, u64 stripe_base, u64 offset, u32* count);
// The configuration of the unit owning the drive block (*unit_out its number), or null. During
// an expansion a block of the window being moved answers the in-motion marker:
// GEOMETRY_IN_MOTION with *unit_out set.
const u8* map_physical_block_to_logical_unit(u8 drive, u64 drive_block, u8* unit_out);
inline const u8* const GEOMETRY_IN_MOTION = reinterpret_cast<const u8*>(~0ull);
// The transfer length of the request's cdb (6, 10, 12 or 16 bytes); 0 for another length.
u32 get_block_count(const physical_request* preq);

// ---- member positions ------------------------------------------------------------------------
// The parity positions and data strip order of a row are the parity layout's
// (io/raid/parity_layout.h).
// The member position of a member or active spare; GEOMETRY_NO_MEMBER for neither.
u32 drive_from_physical_drive(u8 drive, const u8* cfg);

// ---- limits -------------------------------------------------------------------------------
void set_max_safe_parity_stripe_blocks();
// The data and parity blocks of one group row for the parity codes (1, 3, 4, 5); 0 for codes
// 0, 2, 6, 7; all ones above 7.
u32 parity_stripe_blocks(u8 code, u32 blocks_per_row, u8 dpg, u8 primary, u16 df);
// 1 when a configuration is loaded and the unit (below 64, not UNUSED) has parity strips.
u8 unit_has_parity_drives(u32 unit);

// ---- texts ----------------------------------------------------------------------------------
const char* raid_level_ascii(u8 fault_tolerance_mode, u8 data_distribution_mode);
const char* volume_state_ascii(u32 volume_state);

// ---- other ----------------------------------------------------------------------------------
// Orders a new unit's members by box so that one box's members spread over positions (and
// groups); keeps the order given, with an error line, when a box list cannot be used.
void reorder_drive_map(u8* cfg);
// Console reverse lookup of a drive block.
void print_pba_to_lba(u8 drive, u64 drive_block);
