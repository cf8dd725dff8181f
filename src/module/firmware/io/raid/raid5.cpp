// RAID 5: the operations table row, the redundancy query, the unit state and the geometry check
// that keeps the parity operations inside the unit's members.
#include "firmware/io/raid/raid5.h"

#include <algorithm>
#include <bit>

#include "firmware/io/map_request.h"
#include "firmware/io/raid/parity_layout.h"
#include "firmware/io/raid/raid_api.h"
#include "firmware/ris/record/ris.h"
#include "firmware/ris/record/ris_layout.h"
#include "interface/byteorder.h"

namespace {

constexpr u32 SURFACE_REINIT_BYTE = ris_ld::surface::offset + 2;
constexpr u32 MAX_PARITY_STRIP_BLOCKS = 1024;

void raid5_ddr_transfers(const u8*, s32* a, s32* b, s32* c, s32* d) {
  *a = 11;
  *b = 11;
  *c = 6;
  *d = 6;
}
void raid5_drive_transfers(const u8*, s32* a, s32* b) {
  *a = 4;
  *b = 2;
}
u32 raid5_num_surface_operations(const u8* cfg) { return cfg[LD_NUM_PARITY_GROUPS]; }
u32 raid5_supports_non_blocking_background() { return 1; }

member_state state_of(const u8* cfg, u32 drive) { return ld_member_state(cfg, drive); }

// One group's member counts, by the unit-state counting rules: a failed member with an active
// spare counts with its spare's state; a member counts as rebuilding when it or its spare is.
struct group_counts {
  u32 failed, rebuild, spare_rebuilding, spare_ok, predictive;
};

group_counts count_group(const u8* cfg, u32 group, u32 dpg) {
  group_counts n{};
  for (u32 x = 0; x < dpg; ++x) {
    const u32 d = cfg[LD_DRIVE_MAP + group * dpg + x];
    if (d >= MAP_MAX_MEMBERS) {
      ++n.failed;  // a record that names no device: nothing serves the position
      continue;
    }
    const u32 s = parity_active_spare(cfg, d);
    const bool spare = s != d;
    const member_state own = state_of(cfg, d);
    const member_state theirs = state_of(cfg, s);
    const member_state effective =
        own == member_state::failed ? (spare ? theirs : member_state::failed) : own;
    if (effective == member_state::failed) ++n.failed;
    if (own == member_state::rebuild || (spare && theirs == member_state::rebuild)) ++n.rebuild;
    if (spare && own == member_state::failed && theirs == member_state::rebuild)
      ++n.spare_rebuilding;
    if (spare && own == member_state::rebuild && theirs == member_state::good) ++n.spare_ok;
    if (spare && own == member_state::good && theirs == member_state::rebuild) ++n.predictive;
  }
  return n;
}

bool is(u8 r, std::initializer_list<u8> states) {
  return std::find(states.begin(), states.end(), r) != states.end();
}

// The group's members cannot be rebuilt from parity: they are taken back as they are and the
// parity is initialised again.
void restore_group(u8* cfg, u32 group, u32 dpg) {
  for (u32 x = 0; x < dpg; ++x) {
    const u32 d = cfg[LD_DRIVE_MAP + group * dpg + x];
    if (d >= MAP_MAX_MEMBERS) continue;
    const u32 s = parity_active_spare(cfg, d);
    if (state_of(cfg, s) != member_state::rebuild) continue;
    ld_set_member_state(cfg, s, member_state::good);
    u8* word = cfg + LD_REPLACED_MARKED_OK_MAP + (s / 16) * 2;
    zbytes::put_le16(word, static_cast<u16>(zbytes::le16(word) | (1u << (s % 16))));
  }
  ld_set_byte(cfg, ris_ld::surface_flags::offset, 0);
  ld_set_byte(cfg, SURFACE_REINIT_BYTE, 1);
  ld_set_surface_position(cfg, zbytes::le64(cfg + LD_OFFSET_TO_DATA));
}

}  // namespace

bool parity_geometry_usable(const u8* cfg) {
  unit_geometry g;
  if (!unit_geometry_read(cfg, &g)) return false;
  const u32 groups = cfg[LD_NUM_PARITY_GROUPS];
  const u32 dpg = cfg[LD_DRIVES_PER_PARITY_GROUP];
  const u32 q = cfg[LD_PARITY_DRIVE_COUNT];
  return groups >= 1 && q == 1 && g.primary >= 2 && dpg == g.primary + q &&
         groups * dpg == g.physical && g.strip <= MAX_PARITY_STRIP_BLOCKS &&
         g.blocks_per_row == g.primary * g.strip;
}

u64 parity_unit_rows(const u8* cfg, u64 blocks) {
  const u64 stripe =
      u64{zbytes::le32(cfg + LD_BLOCKS_PER_ROW)} * std::max<u32>(1, cfg[LD_NUM_PARITY_GROUPS]);
  return blocks == 0 ? 0 : (blocks - 1) / stripe + 1;
}

u8 drive_redundancy_parity(u8 drive, const u8* cfg) {
  const u8 group = map_drive_to_parity_group(drive, cfg);
  if (group == PARITY_NO_GROUP) return 1;
  const u32 dpg = cfg[LD_DRIVES_PER_PARITY_GROUP];
  const u32 q = cfg[LD_PARITY_DRIVE_COUNT];
  u32 gone = 0;
  for (u32 x = 0; x < dpg; ++x) {
    const u32 d = cfg[LD_DRIVE_MAP + group * dpg + x];
    if (d < MAP_MAX_MEMBERS && parity_member_readable(cfg, d)) continue;
    if (++gone >= q) return 0;
  }
  return 1;
}

u8 unit_state_parity(u8* cfg, u8* restored) {
  *restored = 0;
  u8 result = VOLUME_STATE_OK;
  const u32 groups = cfg[LD_NUM_PARITY_GROUPS];
  const u32 dpg = cfg[LD_DRIVES_PER_PARITY_GROUP];
  if (groups == 0 || dpg == 0 || groups * dpg > MAP_MAX_MEMBERS) return VOLUME_STATE_FAILED;
  for (u32 group = 0; group < groups; ++group) {
    const group_counts n = count_group(cfg, group, dpg);
    const u32 F = n.failed, R = n.rebuild, S = n.spare_rebuilding, K = n.spare_ok, Q = n.predictive;
    if (F + R == 0) continue;
    if (groups == 1 && R + F > Q) {
      const u32 flags = ris_ld::surface_flags::offset;
      ld_set_byte(cfg, flags, static_cast<u8>(ld_byte(cfg, flags) | SURFACE_FLAG_CONSISTENT));
      ld_set_byte(cfg, SURFACE_REINIT_BYTE, 0);
    }
    if (F + R <= 1) {
      if (R == 0) {
        if (!is(result,
                {VOLUME_STATE_FAILED, VOLUME_STATE_NEEDS_REBUILD, VOLUME_STATE_NEEDS_PS_REBUILD}))
          result = VOLUME_STATE_DEGRADED;
      } else if (Q == 0) {
        if (result != VOLUME_STATE_FAILED) result = VOLUME_STATE_NEEDS_REBUILD;
      } else if (!is(result, {VOLUME_STATE_FAILED, VOLUME_STATE_NEEDS_REBUILD})) {
        result = VOLUME_STATE_NEEDS_PS_REBUILD;
      }
    } else if (K > 0) {
      if (F + R >= K + Q + 2)
        result = VOLUME_STATE_FAILED;
      else if (result != VOLUME_STATE_FAILED)
        result = VOLUME_STATE_NEEDS_REBUILD;
    } else if (F > 0) {
      if (F + R >= Q + 2)
        result = VOLUME_STATE_FAILED;
      else if (!is(result, {VOLUME_STATE_FAILED, VOLUME_STATE_NEEDS_REBUILD}))
        result = VOLUME_STATE_NEEDS_PS_REBUILD;
    } else if (R <= Q + 1) {
      if (R == Q) {
        if (!is(result, {VOLUME_STATE_FAILED, VOLUME_STATE_NEEDS_REBUILD}))
          result = VOLUME_STATE_NEEDS_PS_REBUILD;
      } else if (result != VOLUME_STATE_FAILED) {
        result = VOLUME_STATE_NEEDS_REBUILD;
      }
    } else if (S > 0) {
      result = VOLUME_STATE_FAILED;
    } else {
      *restored = 1;
      restore_group(cfg, group, dpg);
    }
  }
  return result;
}

raid_level_api raid5_row() {
  return raid_level_api{
      .no_req_mapper = no_req_parity_mapper,
      .multiblock_mapper = parity_mapper,
      .unit_state = unit_state_parity,
      .regenerate_request = regen_request_parity,
      .regenerate_sector = regen_sector_parity,
      .rebuild_init = rebuild_init_parity,
      .rebuild_iteration = rebuild_iteration_parity,
      .surface_iteration = surface_iteration_parity,
      .drive_redundancy = drive_redundancy_parity,
      .pba_to_lba = nullptr,  // no reverse lookup on parity units
      .ddr_transfers = raid5_ddr_transfers,
      .drive_transfers = raid5_drive_transfers,
      .num_surface_operations = raid5_num_surface_operations,
      .supports_non_blocking_background = raid5_supports_non_blocking_background,
  };
}
