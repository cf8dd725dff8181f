// Mirrored units: the unit state the members' drive states give.
#include <algorithm>

#include "firmware/io/map_request.h"
#include "firmware/io/raid/mirror.h"
#include "firmware/pal/drive_params.h"
#include "firmware/ris/record/ris.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/physical_request.h"
#include "interface/byteorder.h"

namespace {

constexpr u32 SURFACE_MEMBERS_DECLARED_GOOD =
    2;  // surface byte set when rebuilding members were taken as good

member_state state_of(const u8* cfg, u32 d) {
  return d < MIRROR_MAX_DRIVES ? ld_member_state(cfg, d) : member_state::failed;
}
u32 spare_of(const u8* cfg, u32 d) {
  if (d >= MIRROR_MAX_DRIVES) return d;
  const u32 s = ld_spare_entry(cfg, d);
  return s < MIRROR_MAX_DRIVES ? s : d;
}

// A member's state once a failed member's stand-in is looked at (1 again when it has none).
member_state effective_state(const u8* cfg, u32 d) {
  const member_state t = state_of(cfg, d);
  if (t != member_state::failed) return t;
  const u32 s = spare_of(cfg, d);
  return s == d ? member_state::failed : state_of(cfg, s);
}

// Takes every rebuilding member back as good; answers whether any was.
bool declare_rebuilding_members_good(u8* cfg, u32 positions) {
  bool any = false;
  for (u32 m = 0; m < positions; ++m) {
    const u32 d = cfg[LD_DRIVE_MAP + m];
    if (d >= MIRROR_MAX_DRIVES || ld_member_state(cfg, d) != member_state::rebuild) continue;
    ld_set_member_state(cfg, d, member_state::good);
    u8* word = cfg + LD_REPLACED_MARKED_OK_MAP + (d / 16) * 2;
    zbytes::put_le16(word, static_cast<u16>(zbytes::le16(word) | (1u << (d % 16))));
    any = true;
  }
  return any;
}

// What the copies of one primary position hold.
struct copy_counts {
  u32 copies;      // walked
  u32 failed;      // A: no usable drive
  u32 rebuilding;  // B: being rebuilt, nothing stands in
  u32 pending;     // D: the member is to be rebuilt while its good spare serves
  u32 predictive;  // E: a good member with a logged predictive failure is being replaced
  u32 replacing;   // F: a failed member whose stand-in is being rebuilt
  bool unusable() const { return failed + rebuilding + replacing == copies; }
};

copy_counts count_copies(const u8* cfg, u32 q) {
  copy_counts c{};
  u32 p = q;
  do {
    ++c.copies;
    const u32 d = cfg[LD_DRIVE_MAP + p];
    const u32 s = spare_of(cfg, d);
    const member_state t = state_of(cfg, d);
    const member_state st = state_of(cfg, s);
    if (s == d) {
      if (t == member_state::rebuild)
        ++c.rebuilding;
      else if (t != member_state::good)
        ++c.failed;
      continue;
    }
    if (t == member_state::failed) {
      if (st == member_state::rebuild)
        ++c.replacing;
      else if (st == member_state::failed)
        ++c.failed;
    } else if (t == member_state::good) {
      if (st == member_state::rebuild && drive_params[d].predictive_failure_logged) ++c.predictive;
    } else if (t == member_state::rebuild) {
      if (st != member_state::good)
        ++c.rebuilding;
      else
        ++c.pending;
    } else if (t == member_state::wrong_replacement && st != member_state::good) {
      ++c.failed;
    }
  } while (raid1_next_drive_in_mirror(&p, cfg) == 0);
  return c;
}

u8 position_state(const copy_counts& c) {
  if (c.unusable()) return VOLUME_STATE_FAILED;
  if (c.pending || c.replacing || c.rebuilding) return VOLUME_STATE_NEEDS_REBUILD;
  if (c.predictive) return VOLUME_STATE_NEEDS_PS_REBUILD;
  if (c.failed) return VOLUME_STATE_DEGRADED;
  return VOLUME_STATE_OK;
}

u32 severity(u8 state) {
  switch (state) {
    case VOLUME_STATE_FAILED:
      return 4;
    case VOLUME_STATE_NEEDS_REBUILD:
      return 3;
    case VOLUME_STATE_NEEDS_PS_REBUILD:
      return 2;
    case VOLUME_STATE_DEGRADED:
      return 1;
    default:
      return 0;
  }
}

}  // namespace

u8 unit_state_raid1(u8* cfg, u8* changed) {
  *changed = 0;
  mirror_shape s;
  unit_geometry g;
  if (!mirror_shape_read(cfg, &s) || !unit_geometry_read(cfg, &g)) return VOLUME_STATE_FAILED;
  // Members taken as good without a rebuild may hold stale blocks: the surface scan is told so,
  // however the state comes out.
  if (ld_byte(cfg, LD_VOLUME_STATE) == VOLUME_STATE_FAILED &&
      declare_rebuilding_members_good(cfg, s.positions)) {
    *changed = 1;
    cfg[LD_SURFACE + SURFACE_MEMBERS_DECLARED_GOOD] = 1;
  }
  u32 failed = 0, rebuilding = 0;
  for (u32 m = 0; m < s.positions; ++m) {
    const u32 d = cfg[LD_DRIVE_MAP + m];
    if (effective_state(cfg, d) == member_state::failed) ++failed;
    if (state_of(cfg, d) == member_state::rebuild ||
        state_of(cfg, spare_of(cfg, d)) == member_state::rebuild)
      ++rebuilding;
  }
  if (failed == 0 && rebuilding == 0) return VOLUME_STATE_OK;
  // A position with no usable copy fails the unit: nothing can rebuild the other members, so
  // they are taken back as they are.
  for (u32 q = 0; q < s.primary; ++q) {
    if (!count_copies(cfg, q).unusable()) continue;
    if (declare_rebuilding_members_good(cfg, s.positions)) *changed = 1;
    break;
  }
  if (*changed) cfg[LD_SURFACE + SURFACE_MEMBERS_DECLARED_GOOD] = 1;
  u8 result = VOLUME_STATE_OK;
  for (u32 q = 0; q < s.primary; ++q) {
    const u8 st = position_state(count_copies(cfg, q));
    if (severity(st) > severity(result)) result = st;
    if (st == VOLUME_STATE_FAILED) break;
  }
  return result;
}
