// SENSE_UNIT_STATUS and SENSE_ORIG_UNIT_STATUS: a unit's reported state and its members' states.
// The rebuild, expansion and initialisation progress fields stay 0 until the background
// operations that report them exist.
#include <cstring>

#include "firmware/host/bmic.h"
#include "firmware/pal/drive_params.h"
#include "firmware/ris/record/ris.h"
#include "firmware/ris/ris_queries.h"
#include "firmware/ris/ris_states.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/rtos.h"
#include "firmware/runtime/run_flags.h"
#include "interface/byteorder.h"

namespace {

constexpr u8 BMIC_SENSE_ORIG_UNIT_STATUS = 0x19;
constexpr u32 STATUS_SIZE = 1240;
constexpr u32 DEVICES = 32;
constexpr u8 PERCENT_DONE = 100;
constexpr u8 STATE_EXPANDING = 10, STATE_NEEDS_EXPAND = 12, STATE_CONFIG_NOT_SUPPORTED = 27;

// Offsets of the reply.
namespace sus {
constexpr u32 unit_status = 0, spare_status = 498, media_exchanged = 535, lost_posted = 536,
              unit_flags = 538, failed_map = 539, rebuilding_map = 811, active_spare_map = 827,
              spare_to_member = 843, replaced_ok_map = 971, no_access_yet_zones = 996,
              no_write_yet_zones = 998, extended_offsets = 1004, devices = 1018, length = 1020,
              single_path_offset = 1024, encryption = 1026, short_part_length = 1044, offline_offset = 1048, stored_state = 1050,
              additional_encryption = 1051, failed_ext = 1056, rebuilding_ext = 1060,
              active_spare_ext = 1064, replaced_ok_ext = 1068, spare_to_member_ext = 1072,
              remap_ext = 1136, percentages = 1200, single_path_ext = 1232, offline_map = 1236;
}  // namespace sus
static_assert(sus::offline_map + 4 == STATUS_SIZE);

bool state_keeps_failure(u8 s) { return s == UNIT_FAILED || s == UNIT_WRONG_REPLACE || s == UNIT_LOOSE_CABLE; }

void fill(u8* r, u32 unit, ris_ld_cview c) {
  const ris_rec_cview rec = ris_view_of(static_cast<const ris_record*>(ris_current()));
  const u8 reported = encryption_pseudo_unit_state(c.p);
  u8 status = reported, stored = c.get<ris_ld::volume_state>();
  if (!state_keeps_failure(reported)) {
    if (RunFlags.abnormal_volume_state.load(std::memory_order_relaxed)) {
      status = stored = UNIT_NOT_AVAILABLE;
    } else if (c.get<ris_ld::miscellaneous_unit_flags>() & MUF_CONFIG_NOT_SUPPORTED) {
      status = STATE_CONFIG_NOT_SUPPORTED;
    } else if (ris_expand_pending(unit)) {
      const bool running = rec.get<ris_arr::expand_running>() && rec.get<ris_arr::expand_pending_list>(0) == unit;
      status = stored = running ? STATE_EXPANDING : STATE_NEEDS_EXPAND;
    }
  }
  r[sus::unit_status] = status;
  r[sus::stored_state] = stored;
  r[sus::spare_status] = c.get<ris_ld::spare_status>();
  r[sus::media_exchanged] = sldd[unit].media_exchanged;
  r[sus::lost_posted] = (rec.get<ris_ctlr::lost_posted_data_map>(unit / 32) >> (unit % 32)) & 1;
  r[sus::unit_flags] = c.get<ris_ld::unit_flags>();
  zbytes::put_le16(r + sus::no_access_yet_zones, c.get<ris_ld::no_access_yet_zones>());
  zbytes::put_le16(r + sus::no_write_yet_zones, c.get<ris_ld::no_write_yet_zones>());
  r[sus::encryption] = c.get<ris_ld::unit_encryption_flags>();
  r[sus::additional_encryption] = c.get<ris_ld::additional_unit_encryption_flags>();

  u32 failed = 0, rebuilding = 0, active = 0;
  for (u32 i = 0; i < ris_members(c); ++i) {
    const u8 d = c.get<ris_ld::drive_map>(i);
    if (d >= DEVICES) continue;
    const u8 t = c.get<ris_ld::drive_state>(d);
    if (t == DRIVE_NEEDS_REBUILD || t == DRIVE_WRONG_REPLACEMENT) rebuilding |= 1u << d;
    if (t == DRIVE_FAILED_IN_UNIT || t == DRIVE_WRONG_REPLACEMENT) failed |= 1u << d;
    if (t == DRIVE_GOOD) r[sus::percentages + d] = PERCENT_DONE;
    const u8 g = c.get<ris_ld::spare_map>(d);
    if (g != d && g < DEVICES) {
      active |= 1u << g;
      const u8 gt = c.get<ris_ld::drive_state>(g);
      if (gt == DRIVE_FAILED_IN_UNIT) failed |= 1u << g;
      if (gt == DRIVE_NEEDS_REBUILD) rebuilding |= 1u << g;
      r[sus::spare_to_member + g] = d;
      zbytes::put_le16(r + sus::spare_to_member_ext + 2 * g, d);
    }
  }
  for (u32 k = 0; k < DEVICES; ++k) {
    if (!ris_map_bit<ris_ld::spare_assignment_map>(c, k)) continue;
    const drive_parms* p = drive_record(k);
    if (!p || !p->drive_present) failed |= 1u << k;
  }
  const u32 replaced = c.get<ris_ld::replaced_marked_ok_map>(0) | u32{c.get<ris_ld::replaced_marked_ok_map>(1)} << 16;
  for (u32 at : {sus::failed_map, sus::failed_ext}) zbytes::put_le32(r + at, failed);
  for (u32 at : {sus::rebuilding_map, sus::rebuilding_ext}) zbytes::put_le32(r + at, rebuilding);
  for (u32 at : {sus::active_spare_map, sus::active_spare_ext}) zbytes::put_le32(r + at, active);
  for (u32 at : {sus::replaced_ok_map, sus::replaced_ok_ext}) zbytes::put_le32(r + at, replaced);
}

}  // namespace

u32 bmic_sense_logical_drive_status(logical_request* L) {
  u8 r[STATUS_SIZE] = {};
  zbytes::put_le16(r + sus::devices, DEVICES);
  zbytes::put_le32(r + sus::length, STATUS_SIZE);
  zbytes::put_le16(r + sus::single_path_offset, sus::single_path_ext);
  zbytes::put_le32(r + sus::short_part_length, sus::failed_ext);  // the short part ends where the extended maps start
  const u32 u = L->unit;
  {
    // The states change under the global lock (a drive failing in another task): read them whole.
    mrv_guard lock;
    const u8* p = L->command == BMIC_SENSE_ORIG_UNIT_STATUS ? get_logical_data(u) : get_current_logical_data(u);
    if (p && p[LD_VOLUME_STATE] != VOLUME_STATE_UNUSED) fill(r, u, ris_ld_cview{p});
    else r[sus::unit_status] = UNIT_UNUSED;
  }
  constexpr u16 ext[] = {sus::failed_ext,          sus::rebuilding_ext, sus::active_spare_ext, sus::replaced_ok_ext,
                         sus::spare_to_member_ext, sus::remap_ext,      sus::percentages};
  for (u32 i = 0; i < std::size(ext); ++i) zbytes::put_le16(r + sus::extended_offsets + 2 * i, ext[i]);
  zbytes::put_le16(r + sus::offline_offset, sus::offline_map);
  bmic_send_reply(L, r, STATUS_SIZE);
  return 1;
}
