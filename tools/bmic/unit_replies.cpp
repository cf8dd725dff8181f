/*
 * Decodes raw reply bytes into plain structs, holding no state between calls. Each decoder first
 * compares the reply's length with the fixed part it needs, then reads fields through the
 * little-endian helpers, which check nothing themselves. Three of the replies also carry offsets
 * to their own arrays, so those decoders read the offsets first and follow them afterwards. A
 * false return means the output is not to be used.
 */
#include "unit_replies.h"

#include <algorithm>

#include "ctlr_params.h"

namespace bmic {

namespace {

// The caller must have checked that at + 1 is inside the span. Bytes 34 12 give 0x1234.
u16 le16(std::span<const u8> b, size_t at) { return static_cast<u16>(b[at] | (b[at + 1] << 8)); }
u32 le32(std::span<const u8> b, size_t at) {
  return le16(b, at) | static_cast<u32>(le16(b, at + 2)) << 16;
}
u64 le64(std::span<const u8> b, size_t at) {
  return le32(b, at) | static_cast<u64>(le32(b, at + 4)) << 32;
}

}  // namespace

bool decode_identify_unit(std::span<const u8> r, unit_identity* o) {
  if (r.size() < ID_UNIT_SIZE) return false;
  o->block_size = le16(r, 0);
  o->fault_tolerance = r[22];
  o->bios_disable = r[24];
  o->bios_unit = r[25];
  o->volume_identifier = le32(r, 26);
  o->label.clear();
  // The text ends at the first zero byte or after LABEL_TEXT_SIZE bytes, so a full-length label
  // needs no terminator.
  for (size_t i = 30; i < 30 + LABEL_TEXT_SIZE && r[i]; ++i) o->label += static_cast<char>(r[i]);
  o->blocks = le64(r, 94);
  std::copy(r.begin() + 102, r.begin() + 118, o->wwid.begin());
  return true;
}

bool decode_unit_status_detail(std::span<const u8> r, unit_status_detail* o) {
  if (r.size() < 1240) return false;
  o->state = r[0];
  o->stored_state = r[1050];
  // The extended maps, at the offsets the reply lists.
  const u16 failed_at = le16(r, 1004), rebuilding_at = le16(r, 1006), active_at = le16(r, 1008),
            serves_at = le16(r, 1012), percent_at = le16(r, 1016), single_at = le16(r, 1024),
            offline_at = le16(r, 1048);
  // The cap keeps the loop below inside the 32-entry arrays, whatever count the reply gives.
  const u16 devices = std::min<u16>(le16(r, 1018), UNIT_MAP_DEVICES);
  auto in = [&](u32 at, u32 width) { return at + width <= r.size(); };
  // state and stored_state are already written when this fails; the maps are not.
  if (!in(failed_at, 4) || !in(rebuilding_at, 4) || !in(active_at, 4) || !in(single_at, 4) ||
      !in(offline_at, 4) || !in(serves_at, 2u * devices) || !in(percent_at, devices))
    return false;
  o->failed = le32(r, failed_at);
  o->rebuilding = le32(r, rebuilding_at);
  o->active_spares = le32(r, active_at);
  o->single_path = le32(r, single_at);
  o->offline = le32(r, offline_at);
  for (u32 d = 0; d < devices; ++d) {
    o->spare_serves[d] = le16(r, serves_at + 2 * d);
    o->percent[d] = r[percent_at + d];
  }
  o->blocks_left = le64(r, 988);
  o->rebuild_drive = le16(r, 1002);
  o->unit_flags = r[538];
  return true;
}

bool decode_mirror_pairs(std::span<const u8> r, std::array<u16, UNIT_MAP_DEVICES>* out) {
  if (r.size() < MIRROR_PAIRS_SIZE) return false;
  const u16 at = le16(r, 512), n = std::min<u16>(le16(r, 514), UNIT_MAP_DEVICES);
  if (at + 2u * n > r.size()) return false;
  // Entries from n on keep what the caller had in them.
  for (u32 d = 0; d < n; ++d) (*out)[d] = le16(r, at + 2 * d);
  return true;
}

bool decode_surface_unit(std::span<const u8> r, u32 unit, surface_unit* o) {
  // The reply lists where its per-unit arrays start: the extended status first of the eight
  // offsets at 1394, the percentages last of the four at 1430 (zero without a configuration).
  constexpr size_t EXTENDED_OFFSETS = 1394, MORE_OFFSETS = 1430;
  // The 16 bytes cover four u32 offsets, the last at 1442.
  if (unit >= SURFACE_UNITS || r.size() < MORE_OFFSETS + 16) return false;
  const u32 status_at = le32(r, EXTENDED_OFFSETS), percent_at = le32(r, MORE_OFFSETS + 12);
  if (status_at == 0 || percent_at == 0 || status_at + 2 * SURFACE_UNITS > r.size() ||
      percent_at + SURFACE_UNITS > r.size())
    return false;
  // Status entries take two bytes and percentages one: unit 5 is at status_at + 10 and percent_at
  // + 5.
  o->status = le16(r, status_at + 2 * unit);
  o->percent = r[percent_at + unit];
  o->delay = le16(r, SURFACE_DELAY_AT);
  return true;
}

}  // namespace bmic
