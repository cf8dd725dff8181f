// Mirrored units (RAID 1, RAID 1+0 and N-way mirrors): one row of operations serves all three.
// Positions 0 .. N-1 hold the data (striped over the primaries for RAID 1+0); copy k of primary
// position q is position q + k N, so a unit of C copies has P = N C positions.
//
// mirror_layout.cpp: the copy walks, the active drive of a position, the read balancing and the
// row's layout operations. mirror_map.cpp: the mapper, which steers every read piece to one copy
// and fans every write piece out to all copies. mirror_state.cpp: the unit state; mirror_regen.cpp:
// regeneration from another copy.
//
// Locking: the layout and state operations read the unit's configuration without a lock (the
// configuration code changes states under the global lock and calls unit_state_raid1 under it).
// The balancing records are per drive and shared by every unit: the ring of recent read blocks
// changes under the global lock, the two hint words are relaxed atomics whose races only cost
// balancing quality. The mapper runs in the task executing the request, with no spinlock held.
#pragma once

#include <atomic>

#include "kernel/types.h"

struct logical_request;
struct physical_request;
struct mapped_request;

inline constexpr u32 MIRROR_MAX_DRIVES = 32;
inline constexpr u32 MIRROR_RING = 32;
// drive_type_mix_allowance values that ask for round-robin reads.
inline constexpr u8 MIRROR_MIX_ROUND_ROBIN_A = 5;
inline constexpr u8 MIRROR_MIX_ROUND_ROBIN_B = 6;
// diags_options bits of the read balancing.
inline constexpr u32 DIAGS_MIRROR_PIN_PRIMARY = 1u << 23;
inline constexpr u32 DIAGS_MIRROR_PIN_SECOND = 1u << 24;
inline constexpr u32 DIAGS_MIRROR_ANY_COPY_READABLE = 1u << 29;
// A sequential stream keeps its copy unless that copy's load is this much above the least.
inline constexpr u32 MIRROR_SEQUENTIAL_LOAD_SLACK = 4;
// misc_cfg_flags bit that stages host write data of mirrored units in controller memory.
inline constexpr u8 MISC_CFG_STAGE_MIRROR_WRITES = 0x40;
// request_type bit of a request whose data lies in host memory.
inline constexpr u32 LREQ_RT_HOST_DATA = 0x2;

// Per-drive balancing records, indexed by drive.
struct mirror_balance_state {
  std::atomic<u64> last_r1_read_block[MIRROR_MAX_DRIVES];
  std::atomic<u32> r1_last_accessed[MIRROR_MAX_DRIVES];
  // Global lock.
  u32 lba_list[MIRROR_MAX_DRIVES][MIRROR_RING];
  u32 cur_idx[MIRROR_MAX_DRIVES];
  u32 r1_average_lba[MIRROR_MAX_DRIVES];
};
extern mirror_balance_state MirrorBalance;
// Back to the state at load (all zero).
void mirror_balance_reset();

// ---- layout ------------------------------------------------------------------------------
// The copy count C, N and P of a unit; false when they do not describe a mirror (C of 0, P other
// than N C, more than 32 positions): such a unit is refused before any mapper runs.
struct mirror_shape {
  u32 primary;    // N
  u32 copies;     // C
  u32 positions;  // P
};
bool mirror_shape_read(const u8* cfg, mirror_shape* out);

// Adds N to *position; 0 when the new position is below P, -1 otherwise (it stays advanced).
int raid1_next_drive_in_mirror(u32* position, const u8* cfg);
u32 raid1_primary_drive(u32 position, const u8* cfg);
// drive_map[q + n N] (no spare consulted); 255 when the position is outside the unit.
u8 primary_drive_idx_to_nth_mirror_without_spare(u32 primary_position, u32 n, const u8* cfg);
// The drive of copy n of the primary position whose drive is `drive`; 255 when `drive` is no
// primary drive.
u8 primary_drive_to_nth_mirror_without_spare(u8 drive, u32 n, const u8* cfg);
// The drive that serves a position now: the member, or the spare standing in for it.
u32 mirror_active_drive(const u8* cfg, u32 position);
bool mirror_position_readable(const u8* cfg, u32 position);

// ---- read balancing (each answers a copy position of the given primary position) ----------
u32 hdd_load_balance(u32 primary_position, u64 member_block, u32 count, const u8* cfg);
u32 rr_load_balance(u32 primary_position, const u8* cfg);
u32 ssd_load_balance(u32 primary_position, u64 member_block, u32 count, const u8* cfg);
// The load figure of a drive: queued plus outstanding requests (eight times that plus 8 for a
// drive that does not rotate).
u32 mirror_drive_load(u32 drive);

// ---- row operations ------------------------------------------------------------------------
u8 raid1_drive_redundancy(u8 drive, const u8* cfg);
int raid1_pba_to_lba(const u8* cfg, u32 position, u64 drive_block, u64* logical_block);
void raid1_ddr_transfers(const u8* cfg, s32* a, s32* b, s32* c, s32* d);
void raid1_drive_transfers(const u8* cfg, s32* a, s32* b);
u32 raid1_num_surface_operations(const u8* cfg);
u32 raid1_supports_non_blocking_background();

// ---- mapper (mirror_map.cpp) ---------------------------------------------------------------
u32 multiblock_mapper_raid1(logical_request* request, const u8* cfg);
// The blocks of the first piece a request of `count` blocks is cut into, and of the next piece
// after `previous` when `remaining` blocks are left; `stage`: the write is staged.
u32 raid1_first_piece_blocks(u32 primary, u32 copies, u32 blocks_per_row, u32 count, bool read,
                             bool stage);
u32 raid1_next_piece_blocks(u32 primary, u32 previous, u32 remaining);
void sched_one_stripe_raid1(const mapped_request* m, u64 logical_block, const u8* cfg,
                            logical_request* request, u8 stripe_operation, u8 use_lock, u8 stage);
void sched_multi_stripe_raid1(const mapped_request* m, u64 logical_block, const u8* cfg,
                              logical_request* request, u8 stripe_operation, u32 piece_count,
                              u8 use_lock, u32 piece_offset, u8 stage);
// Adds one copy of a write request per further copy of `position`, each behind the request
// (newest first); answers the copy that ends the chain, or the request itself when it had a
// successor or the unit has one copy.
physical_request* chain_mirrored_write(physical_request* request, u8 stripe_operation,
                                       const u8* cfg, u32 position);

// ---- unit state (mirror_state.cpp) and regeneration (mirror_regen.cpp) --------------------
u8 unit_state_raid1(u8* cfg, u8* changed);
// Both run in the error task, on its reserved requests: a failed read is served from another
// copy in state 0 (each tried twice while it stays good); a failed write is dropped when its
// member has left the unit, else left failed with *complete_ok set.
u8 regen_request_raid1(physical_request* failed, u8 unit, u8* cfg, u8* complete_ok);
// The sector from another copy into the recovery buffer; a read status (<= 3) or 4.
u8 regen_sector_raid1(u8 drive, u64 drive_block, u8 parity_group, u8* cfg,
                      physical_request* write_chain);

// ---- rebuild and surface scan (mirror_rebuild.cpp) -----------------------------------------
// Both run in the background thread and block in the copy engine.
struct rebuild_progress;
// Fills the running rebuild's target and source for the unit (drive_rebuilding 255: nothing).
void rebuild_init_raid1(u8* cfg);
// 1 with the target in *r when a copy of primary position q (or, with `substitutes`, a spare of
// one) is a member to rebuild; 0 otherwise.
u32 rebuild_raid1_find_rebuilding_drive(u32 q, u32 substitutes, rebuild_progress* r);
// One slice of the running rebuild; the copy engine's status (1: every source failed to read).
u32 rebuild_iteration_raid1();
struct mirror_scan_extent {
  u8 unit;
  u64 drive_block;
  u32 count;
  const u8* cfg;
};
// 0: the copies of q agree (or were made to); 4: no majority to repair from; else the engine's.
// Non-blocking: the comparisons are started (a refusal stops the rest, each of which is reported
// to the surface task as completed).
u32 scan_and_fix_way(u32 q, const mirror_scan_extent& extent, u32 mode, u8 blocking);
// One surface step over the member blocks [drive_block, + count) of every primary position: 0, or
// 4 when a problem was met. A new scan makes the copies equal; after a clean run it compares and
// repairs; in consistency-check mode (surface byte 1 bit 0) it compares and reports differences.
u32 surface_iteration_raid1(u8 unit, u64 drive_block, u32 count, u8 blocking);
