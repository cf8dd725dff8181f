#include "firmware/io/raid/raid_api.h"

#include <algorithm>

#include "firmware/io/host_entry.h"
#include "firmware/io/io_exec.h"
#include "firmware/io/map_request.h"
#include "firmware/io/raid/mirror.h"
#include "firmware/io/raid/raid5.h"
#include "firmware/io/sg_list.h"
#include "firmware/ris/record/ris.h"
#include "firmware/runtime/logical_request.h"
#include "hw/scsi.h"
#include "interface/byteorder.h"

raid_level_api raid_api[RAID_API_ROWS];
u32 max_safe_parity_stripe_blocks = 0;

namespace {

constexpr u8 DISTRIBUTION_DIRECT = 1;
constexpr u8 DISTRIBUTION_STRIPED = 2;
constexpr u8 DISTRIBUTION_MULTI_GROUP = 7;
constexpr u64 MAP_MAX_TRANSFER_BYTES = 0xFFFFFFFFull & ~u64{LREQ_BLOCK_BYTES - 1};

// The level templates: zero at load, each filled by its initialiser. RAID 6 has none.
raid_level_api raid_0_api;
raid_level_api raid_1_api;
raid_level_api raid_5_api;
const raid_level_api raid_6_api{};

// RAID 0's constant operations: no redundancy, so nothing to regenerate or check.
u8 regen_request_raid0(physical_request* failed, u8, u8*, u8*) {
  failed->driver_status = DRIVER_STATUS_FAILED;
  return DRIVER_STATUS_FAILED;
}
u8 regen_sector_raid0(u8, u64, u8, u8*, physical_request*) { return DRIVER_STATUS_FAILED; }
constexpr u32 SURFACE_NOTHING_CHECKED = 4;
u32 surface_iteration_raid0(u8, u64, u32, u8) { return SURFACE_NOTHING_CHECKED; }
u8 drive_redundancy_raid0(u8, const u8*) { return 0; }
void raid0_ddr_transfers(const u8*, s32* a, s32* b, s32* c, s32* d) {
  *a = 2;
  *b = 0;
  *c = 2;
  *d = 0;
}
void raid0_drive_transfers(const u8*, s32* a, s32* b) {
  *a = 1;
  *b = 1;
}
u32 raid0_num_surface_operations(const u8*) { return 1; }
u32 raid0_supports_non_blocking_background() { return 0; }

raid_level_api* store(raid_level_api* tmpl, const raid_level_api& ops, raid_level_api* dst) {
  *tmpl = ops;
  *dst = *tmpl;
  return dst;
}

u32 refuse(logical_request* L, u8 asc) {
  L->status = LREQ_STATUS_INVALID;
  if (L->request_type & LREQ_RT_HOST)
    host_io.scsi_check_condition(L, hw::SK_ILLEGAL_REQUEST, asc, 0);
  return 1;
}

// The request's drive range stays inside every member's data area of the unit: a record that
// says otherwise would send data into the blocks behind it (the reserved area or another unit).
bool range_inside_members(const logical_request* L, const u8* cfg, const unit_geometry& g,
                          u8 distribution) {
  const u64 end = L->block + L->block_count;
  if (distribution == DISTRIBUTION_DIRECT) return end <= g.blocks_per_drive * g.primary;
  if (g.blocks_per_row != g.primary * g.strip) return false;
  if (g.fault_tolerance == FT_RAID5)
    return parity_unit_rows(cfg, end) * g.strip <= g.blocks_per_drive;
  const u64 rows = (end - 1) / g.blocks_per_row + 1;
  return rows * g.strip <= g.blocks_per_drive;
}

}  // namespace

raid_level_api* init_raid_0(raid_level_api* dst) {
  return store(&raid_0_api,
               raid_level_api{
                   .no_req_mapper = no_req_multiblock_mapper,
                   .multiblock_mapper = multiblock_mapper_raid0,
                   .unit_state = unit_state_raid0,
                   .regenerate_request = regen_request_raid0,
                   .regenerate_sector = regen_sector_raid0,
                   .rebuild_init = rebuild_init_raid0,
                   .rebuild_iteration = rebuild_iteration_raid0,
                   .surface_iteration = surface_iteration_raid0,
                   .drive_redundancy = drive_redundancy_raid0,
                   .pba_to_lba = pba_to_lba_raid0,
                   .ddr_transfers = raid0_ddr_transfers,
                   .drive_transfers = raid0_drive_transfers,
                   .num_surface_operations = raid0_num_surface_operations,
                   .supports_non_blocking_background = raid0_supports_non_blocking_background,
               },
               dst);
}

raid_level_api* init_raid_1(raid_level_api* dst) {
  return store(&raid_1_api,
               raid_level_api{
                   .no_req_mapper = no_req_multiblock_mapper,
                   .multiblock_mapper = multiblock_mapper_raid1,
                   .unit_state = unit_state_raid1,
                   .regenerate_request = regen_request_raid1,
                   .regenerate_sector = regen_sector_raid1,
                   .rebuild_init = rebuild_init_raid1,
                   .rebuild_iteration = rebuild_iteration_raid1,
                   .surface_iteration = surface_iteration_raid1,
                   .drive_redundancy = raid1_drive_redundancy,
                   .pba_to_lba = raid1_pba_to_lba,
                   .ddr_transfers = raid1_ddr_transfers,
                   .drive_transfers = raid1_drive_transfers,
                   .num_surface_operations = raid1_num_surface_operations,
                   .supports_non_blocking_background = raid1_supports_non_blocking_background,
               },
               dst);
}

raid_level_api* init_raid_5(raid_level_api* dst) { return store(&raid_5_api, raid5_row(), dst); }

raid_level_api* init_raid_6(raid_level_api* dst) {
  *dst = raid_6_api;
  return dst;
}

void init_raid() {
  max_safe_parity_stripe_blocks = MAX_SAFE_PARITY_STRIPE_BLOCKS;
  for (u8 code = 0; code < RAID_API_ROWS; ++code) {
    raid_level_api scratch{};
    switch (code) {
      case FT_RAID0:
        raid_api[code] = *init_raid_0(&scratch);
        break;
      case FT_RAID1:
      case FT_RAID1_NWAY:
        raid_api[code] = *init_raid_1(&scratch);
        break;
      case FT_RAID5:
        raid_api[code] = *init_raid_5(&scratch);
        break;
      default:
        raid_api[code] = {};  // no operations
        break;
    }
  }
}

u32 get_max_safe_parity_stripe_blocks() { return max_safe_parity_stripe_blocks; }

u32 map_volume_request(logical_request* L, const u8* cfg) {
  const u8 distribution = cfg[LD_DATA_DISTRIBUTION_MODE];
  const u8 code = cfg[LD_FAULT_TOLERANCE_MODE];
  u32 (*mapper)(logical_request*, const u8*) = nullptr;
  if (distribution == DISTRIBUTION_DIRECT) {
    mapper = direct_mapper;
  } else if ((distribution == DISTRIBUTION_STRIPED || distribution == DISTRIBUTION_MULTI_GROUP) &&
             code < RAID_API_ROWS) {
    mapper = raid_api[code].multiblock_mapper;
  }
  if (!mapper) return refuse(L, hw::ASC_NO_CONFIGURATION);
  unit_geometry g;
  if (!unit_geometry_read(cfg, &g) || (code == FT_RAID5 && !parity_geometry_usable(cfg)) ||
      !range_inside_members(L, cfg, g, distribution))
    return refuse(L, hw::ASC_NO_CONFIGURATION);
  // A striped mirror whose copy count does not give its members would chain copies onto
  // positions that are not there.
  mirror_shape shape;
  if (distribution != DISTRIBUTION_DIRECT && (code == FT_RAID1 || code == FT_RAID1_NWAY) &&
      !mirror_shape_read(cfg, &shape))
    return refuse(L, hw::ASC_NO_CONFIGURATION);
  // The host list must hold the whole transfer: a shorter one is never walked past its end.
  // Byte offsets into the host data are 32-bit, so a transfer must stay below 4 GiB. An element
  // the drives cannot move in words would fail at the drive as if the drive had failed, and take
  // good members out of service: refused here, before any drive hears of it.
  const u64 bytes = static_cast<u64>(L->block_count) * LREQ_BLOCK_BYTES;
  if (bytes > MAP_MAX_TRANSFER_BYTES || !host_sg_covers(L, bytes, true))
    return refuse(L, hw::ASC_INVALID_FIELD_IN_CDB);
  (void)mapper(L, cfg);
  return 0;
}
