#include "firmware/io/raid/parity_layout.h"

#include "firmware/io/map_request.h"
#include "firmware/io/raid/raid_api.h"
#include "firmware/ris/record/ris.h"
#include "firmware/ris/record/ris_layout.h"
#include "firmware/runtime/lockup.h"

namespace {

u32 dpg_of(const u8* cfg) { return cfg[LD_DRIVES_PER_PARITY_GROUP]; }
u32 parity_strips(const u8* cfg) {
  const u32 dpg = dpg_of(cfg);
  const u32 primary = cfg[LD_PRIMARY_DRIVE_COUNT];
  return primary < dpg ? dpg - primary : 0;
}
u32 wrap(u32 position, u32 dpg) { return position >= dpg ? position - dpg : position; }

}  // namespace

u32 parity_active_spare(const u8* cfg, u32 drive) {
  const u32 s = ld_spare_entry(cfg, drive);
  return s < MAP_MAX_MEMBERS ? s : drive;
}

bool parity_member_readable(const u8* cfg, u32 drive) {
  if (drive >= MAP_MAX_MEMBERS) return false;
  return ld_member_state(cfg, drive) == member_state::good ||
         ld_member_state(cfg, parity_active_spare(cfg, drive)) == member_state::good;
}

u32 get_parity_drive_index(const u8* cfg, u64 row) {
  const u32 dpg = dpg_of(cfg);
  const u64 t = row >> cfg[ris_ld::parity_shift_factor::offset];
  const bool up = cfg[LD_PARITY_DISTRIBUTION_MODE] & PARITY_ROTATE_UP;
  const u32 primary = cfg[LD_PRIMARY_DRIVE_COUNT];
  switch (cfg[LD_FAULT_TOLERANCE_MODE]) {
    case FT_RAID5: {
      if (dpg == 0) break;
      const u32 x = static_cast<u32>(t % dpg);
      return up ? x : dpg - 1 - x;
    }
    case FT_RAID4:
      if (dpg == 0) break;
      return dpg - 1;
    case FT_RAID6:
      if (dpg == 0) break;
      if (up) return static_cast<u32>(t % dpg);
      return dpg - 1 - static_cast<u32>((dpg - primary - 1 + t) % dpg);
    case FT_RAID51: {
      const u32 half = cfg[LD_PHYSICAL_DRIVE_COUNT] / 2;
      if (half == 0) break;
      const u32 y = static_cast<u32>(t % half);
      return up ? y : primary - y;
    }
    default:
      break;
  }
  HAL_LockUp(LU_PARITY_LAYOUT, cfg[LD_FAULT_TOLERANCE_MODE], "no parity layout", __func__, __FILE__,
             __LINE__);
  return 0;
}

u32 next_parity_drive_index(const u8* cfg, u32 parity_position, u32 k) {
  return wrap(parity_position + k, dpg_of(cfg));
}

u32 data_drive_index(const u8* cfg, u32 d, u32 parity_position) {
  const u32 dpg = dpg_of(cfg);
  const u32 n = parity_strips(cfg);
  if (cfg[LD_PARITY_DISTRIBUTION_MODE] & PARITY_DATA_AFTER)
    return wrap(parity_position + n + d, dpg);
  if (d >= parity_position) return d + n;
  if (parity_position + n <= dpg) return d;
  // The parity strips wrap past the last position: the first data strips follow them.
  return d + n + parity_position - dpg;
}

u32 drive_index_to_data_position(const u8* cfg, u32 parity_position, u32 position) {
  const u32 data = dpg_of(cfg) - parity_strips(cfg);
  for (u32 d = 0; d < data; ++d)
    if (data_drive_index(cfg, d, parity_position) == position) return d;
  return PARITY_NO_POSITION;
}

u32 drive_index_to_parity_position(const u8* cfg, u32 parity_position, u32 position) {
  const u32 q = cfg[LD_PARITY_DRIVE_COUNT];
  for (u32 k = 0; k < q; ++k)
    if (next_parity_drive_index(cfg, parity_position, k) == position) return k;
  return PARITY_NO_POSITION;
}

u8 are_all_parity_drives_ok(const u8* cfg, const u8* group_map, u32 parity_position) {
  const u32 q = cfg[LD_PARITY_DRIVE_COUNT];
  for (u32 k = 0; k < q; ++k)
    if (!parity_member_readable(cfg, group_map[next_parity_drive_index(cfg, parity_position, k)]))
      return 0;
  return 1;
}

u32 one_unreadable_data_drive(const u8* cfg, const u8* group_map, u32 parity_position) {
  const u32 data = cfg[LD_PRIMARY_DRIVE_COUNT];
  u32 found = PARITY_NO_POSITION;
  for (u32 d = 0; d < data; ++d) {
    const u32 x = data_drive_index(cfg, d, parity_position);
    if (parity_member_readable(cfg, group_map[x])) continue;
    if (found != PARITY_NO_POSITION) return PARITY_NO_POSITION;
    found = x;
  }
  return found;
}

u8 map_drive_to_parity_group(u8 drive, const u8* cfg) {
  if (cfg[LD_NUM_PARITY_GROUPS] < 2) return 0;
  const u32 dpg = dpg_of(cfg);
  const u32 members = cfg[LD_PHYSICAL_DRIVE_COUNT];
  if (dpg == 0) return PARITY_NO_GROUP;
  for (u32 i = 0; i < members && i < MAP_MAX_MEMBERS; ++i) {
    const u8 m = cfg[LD_DRIVE_MAP + i];
    if (m == drive || (m < MAP_MAX_MEMBERS && parity_active_spare(cfg, m) == drive))
      return static_cast<u8>(i / dpg);
  }
  return PARITY_NO_GROUP;
}
