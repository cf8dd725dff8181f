// RAID 5: the operations of raid_api row 3. The parity mapper plans each piece of a request
// (which way, which drive ranges are read and written, in which order) before it builds a single
// request, so the plan can be examined on its own; the builder turns a plan into chains.
//
// Locking: the mapper runs in the task executing the logical request, without spinlocks held
// (pools and XRRAM may wait); unit_state_parity runs under the configuration code's state-change
// discipline; the regeneration operations run in the error task.
#pragma once

#include "kernel/types.h"

struct logical_request;
struct physical_request;

u32 parity_mapper(logical_request* request, const u8* cfg);
u8 unit_state_parity(u8* cfg, u8* restored);
u8 drive_redundancy_parity(u8 drive, const u8* cfg);
u8 regen_request_parity(physical_request* failed, u8 unit, u8* cfg, u8* complete_ok);
// One sector of the drive rebuilt into the recovery buffer (error task only): a status of 3 or
// less when it holds the sector's content, 4 when it could not be rebuilt. With a write chain,
// the chain's new data stands in for its drives' sectors.
u8 regen_sector_parity(u8 drive, u64 drive_block, u8 parity_group, u8* cfg,
                       physical_request* write_chain);
// The failed parity write of a recover operation rewritten sector by sector (error task only):
// each block the write's chain writes gets the parity of the chain's new data and the other
// members' data. Any other request keeps driver_status 4. Sets and returns driver_status (2, or
// 4 when the unit is FAILED).
u8 regen_parity_strip(physical_request* failed, u8* cfg);
// One parity sector of drive `parity_drive` as old parity XOR old data XOR new data of the
// chain's writes of that block, into the recovery buffer; a status as for regen_sector_parity.
u8 regenerate_parity_sector_using_bow(u8 parity_drive, u64 drive_block, u8 parity_group, u8* cfg,
                                      physical_request* write_chain);

// Background operations (raid5_background.cpp), run by the background task. rebuild_init_parity
// chooses the drive to rebuild in `rp` (a member in rebuild state, its spare standing in for a
// failed member, or a spare taking over from a member still in service) and its copy source
// (255: from parity); rebuild_iteration_parity rebuilds the slice at rp.large_current_block,
// copying when a source exists and falling back to parity when it cannot be read.
// surface_iteration_parity initialises (writes) each group row's parity until the unit has seen
// a clean run, then checks it and repairs a difference unless the unit only reports them: 0, or
// 4 when a problem was met. no_req_parity_mapper gives the member ranges of a logical range (the
// data strips and their row's parity strips) without building requests.
struct mapped_block_layout;
void rebuild_init_parity(u8* cfg);
u32 rebuild_iteration_parity();
u32 surface_iteration_parity(u8 unit, u64 drive_block, u32 count, u8 blocking);
mapped_block_layout* no_req_parity_mapper(const u8* cfg, u64 block, u32 count);

// Counters shown by the console.
extern u32 parity_mapper_requests;
extern u32 parity_degraded_read_optimization_hits;

// ---- the plan of one piece --------------------------------------------------------------------
enum class parity_way : u8 {
  degraded_read_row,  // one READ of every strip of the row, the missing strip rebuilt
  read,               // a READ straight into host memory
  regenerated_read,   // the missing range rebuilt from every other member
  write_without_parity,
  backed_out_write,  // read-modify-write
  reconstruct_write,
};

enum class parity_op_kind : u8 { read, write };
enum class parity_op_role : u8 { data, parity };

// One drive command of a plan: `position` within the group, the range [first, first + count) of
// the strip (blocks from the strip's start), and for data the host offset of its first block
// (blocks from the request's first block; only for the parts the request itself moves).
struct parity_op {
  parity_op_kind kind;
  parity_op_role role;
  u32 position;
  u32 first;
  u32 count;
  // The part of the range that is the request's own data ([first + host_first, + host_count),
  // at host_offset blocks into the request): new data for a WRITE, data the host asked for in a
  // READ. host_count 0: none.
  u32 host_first;
  u32 host_count;
  u32 host_offset;
};

inline constexpr u32 PARITY_PLAN_OPS = 2 * 32 + 2;

struct parity_plan {
  parity_way way;
  u32 group;
  u64 row;
  u32 parity_position;
  u32 parity_first, parity_count;  // the parity range, within the strip
  u32 blocks;                      // request blocks the piece covers
  bool row_done;                   // the piece ended the row
  bool single_strip;
  // The rebuilt range of a degraded read and where it goes: position, range in the strip, host
  // offset.
  u32 missing_position;
  u32 missing_first, missing_count, missing_host_offset;
  u32 ops;
  parity_op op[PARITY_PLAN_OPS];  // in the order they are built
};

// The state a call carries from piece to piece.
struct parity_cursor {
  u64 block;        // next logical block
  u32 remaining;    // blocks left
  u32 host_offset;  // blocks moved so far
};

// The call-wide decisions (read once per call).
struct parity_call {
  bool write;
  bool lock;  // the chains take stripe locks
  bool backed_out_allowed;
  u32 threshold;                    // T, in blocks
  bool degraded_read_optimization;  // mscf bit 3
  bool all_readable;                // diags_options bit 29
};

// The backed-out-write test of a piece: allowed for the call, the target and every parity strip
// readable on a unit that is not OK, and a small piece (or the rest of the group row small).
struct parity_piece_state {
  bool allowed;
  u32 threshold;
  bool unit_not_ok;
  const u8* group_map;
  u32 parity_position;
  u32 remaining;
  u32 blocks_per_row;
  u32 offset_in_row;
};
u8 should_we_do_backed_out_writes(const u8* cfg, const parity_piece_state& piece,
                                  bool target_unreadable);

// Plans the next piece at `cursor` (and advances the cursor past it). Pure: reads only cfg.
void parity_plan_piece(const u8* cfg, const parity_call& call, parity_cursor* cursor,
                       parity_plan* plan);
// The call-wide decisions of a request on cfg (reads ldd, the cache's flush flag and the mode
// bytes).
parity_call parity_call_of(const logical_request* request, const u8* cfg);

// The row's operations in slot order (init_raid_5 stores them).
struct raid_level_api;
raid_level_api raid5_row();
// A parity unit's fields agree with each other (one parity strip a group row, groups of
// data + parity members covering the members, a row of data strips, strips the parity buffers
// can hold) so that no operation indexes past its group or divides by zero.
bool parity_geometry_usable(const u8* cfg);
// The stripes (rows across every group) that `blocks` logical blocks occupy.
u64 parity_unit_rows(const u8* cfg, u64 blocks);
