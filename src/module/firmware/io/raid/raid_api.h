// The RAID operations table: one row of fourteen operations per fault-tolerance code, filled
// once at start-up by init_raid from each level's template and constant afterwards. Every caller
// reaches a level's behaviour only through its row; an empty slot is a level that does not
// support the operation, and map_volume_request refuses a request for it (05/68/00) without
// calling anything.
//
// Locking: the table is written only by init_raid during single-threaded start-up and read
// without a lock afterwards.
#pragma once

#include "kernel/types.h"

struct logical_request;
struct physical_request;
struct mapped_block_layout;

inline constexpr u32 RAID_API_ROWS = 8;
inline constexpr u32 RAID_API_SLOTS = 14;
inline constexpr u8 FT_RAID0 = 0;
inline constexpr u8 FT_RAID4 = 1;
inline constexpr u8 FT_RAID1 = 2;
inline constexpr u8 FT_RAID5 = 3;
inline constexpr u8 FT_RAID51 = 4;
inline constexpr u8 FT_RAID6 = 5;
inline constexpr u8 FT_RAID1_NWAY = 6;
inline constexpr u32 MAX_SAFE_PARITY_STRIPE_BLOCKS = 8192;

// Slot contracts. Every slot may be null (the level does not have the operation); callers test
// it first. None of them takes a lock; the mappers and the surface and rebuild operations may
// wait for memory and requests, so they run in a task.
struct raid_level_api {
  // The drive ranges of a block range, from the byte pool (the caller frees it); builds no
  // request. Null when the unit's geometry is unusable.
  mapped_block_layout* (*no_req_mapper)(const u8* cfg, u64 block, u32 count);
  // Splits the request into chains of drive requests, sets physical_count so that the last
  // completion finishes it, and schedules them. The result is not used.
  u32 (*multiblock_mapper)(logical_request* request, const u8* cfg);
  // The proposed volume state; *restored := 1 when a member was returned from rebuild to OK.
  u8 (*unit_state)(u8* cfg, u8* restored);
  // A failed read rebuilt from redundancy (driver_status <= 2 means the data is there); for a
  // failed write 2 (covered) or 4 with *complete_ok := 1 once its drive is failed.
  u8 (*regenerate_request)(physical_request* failed, u8 unit, u8* cfg, u8* complete_ok);
  // <= 3: the sector's content is in the recovery buffer; > 3: it could not be rebuilt.
  u8 (*regenerate_sector)(u8 drive, u64 drive_block, u8 parity_group, u8* cfg,
                          physical_request* write_chain);
  // Chooses the drive to rebuild and its source in the rebuild record (255: nothing).
  void (*rebuild_init)(u8* cfg);
  // One rebuild slice; the copy engine's status (0 done, 1, 2, 4, 8, 16).
  u32 (*rebuild_iteration)();
  // 0 done, 4 a problem in the range (or nothing can be checked).
  u32 (*surface_iteration)(u8 unit, u64 drive_block, u32 count, u8 blocking);
  // 1 when the unit keeps its data without the drive.
  u8 (*drive_redundancy)(u8 drive, const u8* cfg);
  // 0 and the logical block; negative when the drive block maps to none.
  int (*pba_to_lba)(const u8* cfg, u32 position, u64 drive_block, u64* logical_block);
  void (*ddr_transfers)(const u8* cfg, s32* a, s32* b, s32* c, s32* d);
  void (*drive_transfers)(const u8* cfg, s32* a, s32* b);
  // Passes that make one full surface check of the unit.
  u32 (*num_surface_operations)(const u8* cfg);
  // 1 when the surface iteration can run without blocking the background task.
  u32 (*supports_non_blocking_background)();
};
static_assert(sizeof(raid_level_api) == RAID_API_SLOTS * sizeof(void*));

extern raid_level_api raid_api[RAID_API_ROWS];
extern u32 max_safe_parity_stripe_blocks;

void init_raid();
raid_level_api* init_raid_0(raid_level_api* dst);
raid_level_api* init_raid_1(raid_level_api* dst);
raid_level_api* init_raid_5(raid_level_api* dst);
raid_level_api* init_raid_6(raid_level_api* dst);
u32 get_max_safe_parity_stripe_blocks();

// Hands a volume read or write to its unit's mapper (direct or the level's row) after checking
// the unit's geometry and that the host list covers the transfer. 1: refused, status and sense
// set (the caller completes it); 0: handed on.
u32 map_volume_request(logical_request* request, const u8* cfg);

// RAID 0 (raid0.cpp).
u32 multiblock_mapper_raid0(logical_request* request, const u8* cfg);
u8 unit_state_raid0(u8* cfg, u8* restored);
void rebuild_init_raid0(u8* cfg);
u32 rebuild_iteration_raid0();
int pba_to_lba_raid0(const u8* cfg, u32 position, u64 drive_block, u64* logical_block);
// The blocks of the next piece the RAID 0 mapper cuts from `remaining` blocks on `members`
// (`first`: the request's first piece).
u32 raid0_piece_blocks(u32 members, u32 remaining, bool first);
