// The record-only queries of the configuration: data ranges, overlaps, drive-map comparisons,
// array numbers, record consistency.
#include <algorithm>
#include <cstring>
#include <iterator>

#include "firmware/ris/record/ris.h"

u16 unit_to_array[RIS_UNITS];
u16 drive_to_array[RIS_DRIVES];

namespace {

ris_ld_cview cview(const u8* ld) { return {ld}; }

bool serves(ris_ld_cview ld, u32 d) { return ris_drive_serves(ld.p, d); }

// [a, a + n) and [b, b + m) intersect; ranges that run past 2^64 end there.
bool ranges_meet(u64 a, u64 n, u64 b, u64 m) {
  if (n == 0 || m == 0) return false;
  const u64 a_end = a + std::min(n, ~u64{0} - a);
  const u64 b_end = b + std::min(m, ~u64{0} - b);
  return a < b_end && b < a_end;
}

bool data_range_meets(ris_ld_cview ld, u64 first, u64 count) {
  return ranges_meet(ld.get<ris_ld::offset_to_data>(), ld.get<ris_ld::blocks_per_drive>(), first,
                     count);
}

}  // namespace

u32 ris_get_volume_id(u32 drive, u64 block) {
  if (!ris_loaded() || drive >= RIS_DRIVES) return RIS_NO_UNIT;
  for (u32 u = 0; u < RIS_UNITS; ++u) {
    const u8* p = get_current_logical_data(u);
    if (!ld_unit_used(p) || !serves(cview(p), drive)) continue;
    if (data_range_meets(cview(p), block, 1)) return u;
  }
  return RIS_NO_UNIT;
}

bool overlapping_sectors(const u8* logical_data, u64 first, u64 count) {
  return logical_data && data_range_meets(cview(logical_data), first, count);
}

bool overlapping_volumes(u32 unit, const u16 drive_bitmap[2], u64 first, u64 count) {
  const u8* p = get_current_logical_data(unit);
  if (!ld_unit_used(p) || !drive_bitmap) return false;
  for (u32 d = 0; d < RIS_DRIVES; ++d) {
    if (!((drive_bitmap[d / 16] >> (d % 16)) & 1) || !serves(cview(p), d)) continue;
    return data_range_meets(cview(p), first, count);
  }
  return false;
}

bool overlaps_expanding_volumes(u32 unit, const u8** other_old_cfg) {
  const u8* cur = get_current_logical_data(unit);
  if (!ld_unit_used(cur)) return false;
  for (u32 v = 0; v < RIS_UNITS; ++v) {
    if (v == unit || !ris_expand_pending(v) || !ld_unit_used(get_current_logical_data(v))) continue;
    const u8* old = get_old_logical_data(v);
    for (u32 d = 0; d < RIS_DRIVES; ++d) {
      if (!serves(cview(cur), d) || !serves(cview(old), d)) continue;
      if (ranges_meet(cview(cur).get<ris_ld::offset_to_data>(),
                      cview(cur).get<ris_ld::blocks_per_drive>(),
                      cview(old).get<ris_ld::offset_to_data>(),
                      cview(old).get<ris_ld::blocks_per_drive>())) {
        if (other_old_cfg) *other_old_cfg = old;
        return true;
      }
    }
  }
  return false;
}

bool matching_drive_map(u32 unit_a, u32 unit_b) {
  const u8* a = get_current_logical_data(unit_a);
  const u8* b = get_current_logical_data(unit_b);
  if (!a || !b) return false;
  const ris_ld_cview va = cview(a), vb = cview(b);
  if (va.get<ris_ld::physical_drive_count>() != vb.get<ris_ld::physical_drive_count>())
    return false;
  const u32 n = ris_members(va);
  if (std::memcmp(va.at<ris_ld::drive_map>(), vb.at<ris_ld::drive_map>(),
                  ris_ld::drive_map::size) == 0)
    return true;
  u32 set_a = 0, set_b = 0;
  for (u32 m = 0; m < n; ++m) {
    const u8 da = va.get<ris_ld::drive_map>(m), db = vb.get<ris_ld::drive_map>(m);
    if (da >= RIS_DRIVES || db >= RIS_DRIVES) return false;
    set_a |= 1u << da;
    set_b |= 1u << db;
  }
  return set_a == set_b;
}

bool valid_drive_index_for_configured_drives(const u8* logical_data, u32* bad_position) {
  if (!logical_data) return false;
  const ris_ld_cview ld = cview(logical_data);
  for (u32 m = 0, n = ris_members(ld); m < n; ++m) {
    if (ld.get<ris_ld::drive_map>(m) < RIS_DRIVES) continue;
    if (bad_position) *bad_position = m;
    return false;
  }
  for (u32 d = RIS_DRIVES; d < ris_ld::drive_state::count; ++d) {
    if (!ris_map_bit<ris_ld::spare_assignment_map>(ld, d)) continue;
    if (bad_position) *bad_position = ris_ld::drive_map::count + d;
    return false;
  }
  return true;
}

bool consistent(const ris_record* a, const ris_record* b) {
  if (a == b) return true;
  if (!a || !b) return false;
  // drive_id (bytes 0..3) differs from copy to copy by design.
  constexpr u32 FROM = ris_hdr::crc::offset;
  return std::memcmp(a->bytes + FROM, b->bytes + FROM, RIS_SIZE - FROM) == 0;
}

void update_unit_to_array() {
  std::fill(std::begin(unit_to_array), std::end(unit_to_array), RIS_NO_ARRAY);
  std::fill(std::begin(drive_to_array), std::end(drive_to_array), RIS_NO_ARRAY);
  u16 next = 0;
  for (u32 u = 0; u < RIS_UNITS; ++u) {
    const u8* p = get_current_logical_data(u);
    if (!ld_unit_used(p)) continue;
    for (u32 e = 0; e < u && unit_to_array[u] == RIS_NO_ARRAY; ++e)
      if (ld_unit_used(get_current_logical_data(e)) && matching_drive_map(e, u))
        unit_to_array[u] = unit_to_array[e];
    if (unit_to_array[u] != RIS_NO_ARRAY) continue;
    unit_to_array[u] = next;
    for (u32 d = 0; d < RIS_DRIVES; ++d)
      if (serves(cview(p), d)) drive_to_array[d] = next;
    ++next;
  }
}

void ris_clear_redundant_path_fields() {
  ris_record* r = global_ris;
  if (!r) return;
  const ris_rec_view v = ris_view_of(r);
  v.set<ris_ctlr::device_path_selection_method>(0);
  for (u32 u = 0; u < RIS_UNITS; ++u) {
    const ris_lu_view e = ris_unit(v, u);
    if (ris_cfg(e).get<ris_ld::volume_state>() == VOLUME_STATE_UNUSED) continue;
    ris_cfg(e).set<ris_ld::redundant_path_flags>(0);
    if (ris_expand_pending(u)) ris_old_cfg(e).set<ris_ld::redundant_path_flags>(0);
  }
}
