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

inline constexpr u32 GEOMETRY_NO_POSITION = 32;  // position lookups: none
inline constexpr u32 GEOMETRY_NO_MEMBER = 0xFFFFFFFF;
inline constexpr u8 GEOMETRY_NO_GROUP = 255;
inline constexpr u64 GEOMETRY_NO_BLOCK = ~0ull;  // below the data area; a block in motion
inline constexpr u32 LU_GEOMETRY_NO_PARITY = 252;  // parity position of a level without parity

// parity_distribution_mode bits.
inline constexpr u8 PDM_ROTATE_FORWARD = 0x1;   // parity moves towards the last position
inline constexpr u8 PDM_DATA_AFTER_PARITY = 0x2;  // data continues after the parity strips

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

// ---- parity positions (within the group) --------------------------------------------------
// The position of row r's first parity strip; a level without parity is a fatal stop (252).
u32 get_parity_drive_index(const u8* cfg, u64 row);
// The k-th parity strip of the row whose first parity strip is at parity_position.
u32 next_parity_drive_index(const u8* cfg, u32 parity_position, u32 k);
// The position of data strip d (0 .. primary_drive_count - 1) of a row.
u32 data_drive_index(const u8* cfg, u32 d, u32 parity_position);
// The data index held at a position; GEOMETRY_NO_POSITION when it holds none.
u32 drive_index_to_data_position(const u8* cfg, u32 parity_position, u32 position);
// k when the position holds the row's k-th parity strip; GEOMETRY_NO_POSITION otherwise.
u32 drive_index_to_parity_position(const u8* cfg, u32 parity_position, u32 position);
// group_map: the group's first drive_map entry. 1 when every parity strip's drive of the row is
// readable (its member's drive_state 0, or failing that its active spare's).
u8 are_all_parity_drives_ok(const u8* cfg, const u8* group_map, u32 parity_position);
// The position of the row's only unreadable data strip; GEOMETRY_NO_POSITION for none or more.
u32 one_unreadable_data_drive(const u8* cfg, const u8* group_map, u32 parity_position);
// The parity group of a member or active spare; 0 with fewer than two groups;
// GEOMETRY_NO_GROUP for a drive that is neither.
u8 map_drive_to_parity_group(u8 drive, const u8* cfg);
// The member position of a member or active spare; GEOMETRY_NO_MEMBER for neither.
u32 drive_from_physical_drive(u8 drive, const u8* cfg);
// The blocks of the request's first row on one group position.
u32 calc_lreq_block_count_on_drive(const logical_request* lreq, const u8* cfg, u32 position);

// ---- limits -------------------------------------------------------------------------------
void set_max_safe_parity_stripe_blocks();
// The data and parity blocks of one group row for the parity codes (1, 3, 4, 5); 0 for codes
// 0, 2, 6, 7; all ones above 7.
u32 parity_stripe_blocks(u8 code, u32 blocks_per_row, u8 dpg, u8 primary, u16 df);
// 1 when a configuration is loaded and the unit (below 64, not UNUSED) has parity strips.
u8 unit_has_parity_drives(u32 unit);

// ---- texts ----------------------------------------------------------------------------------
const char* raid_level_ascii(u8 fault_tolerance_mode, u8 data_distribution_mode);
const char* volume_state_ascii(u8 volume_state);

// ---- other ----------------------------------------------------------------------------------
// Orders a new unit's members by box so that one box's members spread over positions (and
// groups); keeps the order given, with an error line, when a box list cannot be used.
void reorder_drive_map(u8* cfg);
// Console reverse lookup of a drive block.
void print_pba_to_lba(u8 drive, u64 drive_block);
