// The recomputation of unit states and global drive states.
#include "firmware/ris/ris_states.h"

#include <iterator>

#include "firmware/drive/bkgnd_drive_ops.h"
#include "firmware/drive/host_drive_ops.h"
#include "firmware/drive/hot_plug_neighbours.h"
#include "firmware/io/raid/raid_api.h"
#include "firmware/pal/drive_params.h"
#include "firmware/pal/host_services.h"
#include "firmware/pal/ris_services.h"
#include "firmware/ris/accel_offload.h"
#include "firmware/ris/ris_bkgnd_neighbours.h"
#include "firmware/ris/ris_cache_neighbours.h"
#include "firmware/ris/ris_host_neighbours.h"
#include "firmware/ris/ris_queries.h"
#include "firmware/ris/ris_spares.h"
#include "firmware/runtime/run_flags.h"

u8 latch_failed_drives = 0;
unit_runtime sldd[RIS_UNITS] = {};

namespace {

bool drive_present(u32 d) {
  const drive_parms* p = drive_record(d);
  if (!p) return false;
  // Hot plug changes the byte under the global lock, and unit states are also worked out by
  // callers that do not hold it (the ends of an expansion or a rebuild).
  mrv_guard lock;
  return p->drive_present != 0;
}

void clear_map_bit(ris_ld_view ld, u32 d) {
  if (d >= RIS_DRIVES) return;
  const u16 w = ld.get<ris_ld::replaced_marked_ok_map>(d / 16);
  ld.set<ris_ld::replaced_marked_ok_map>(d / 16, static_cast<u16>(w & ~(1u << (d % 16))));
}

bool in_failure_bitmaps(ris_rec_view rec, u32 u) {
  const u32 bit = 1u << (u % 32);
  return (rec.get<ris_arr::expand_failed_map>(u / 32) & bit) ||
         (rec.get<ris_ctlr::lost_posted_data_map>(u / 32) & bit);
}

constexpr u8 SURFACE_FLAG_RPI_RUNNING = 0x80;

bool predictive_failure(u32 d) {
  const drive_parms* p = drive_record(d);
  return p && (p->predictive_failure_logged || p->predictive_failure_detected);
}

// Member `member` serves itself again; its spare s waits for another use (in the rebuild state
// unless it failed, or always with `to_rebuild`).
void release_spare(u32 u, ris_ld_view ld, u32 member, u32 spare, bool to_rebuild) {
  if (to_rebuild || ld.get<ris_ld::drive_state>(spare) != member_state::failed)
    ld.set<ris_ld::drive_state>(spare, member_state::rebuild);
  map_spare_drive(ld.p, member, member);
  bkgnd_ris.RPI_remove_drive(spare, u);
  activate_spare_needed(RIS_UNITS);
}

bool the_state_asks_for_attention(u8 s) {
  return s == VOLUME_STATE_FAILED || s == VOLUME_STATE_WRONG_REPLACE ||
         s == VOLUME_STATE_NOT_AVAILABLE || s == VOLUME_STATE_EJECTED || s == VOLUME_STATE_ERASING;
}

// One pass of the recomputation over layout L of unit u: the pre-expansion layout (old_cfg,
// stored without an event) or the current one. Answers the state the pass ended in.
u8 recompute(u32 u, ris_rec_view rec, ris_ld_view ld, bool pre_expansion) {
  const u8 stored = ld.get<ris_ld::volume_state>();
  const u32 members = ris_members(ld);
  const bool copy_away_predictive = (ris_drive_cfg_flags() & 0x80) != 0;
  const bool roaming = (ld.get<ris_ld::more_unit_flags>() & 1) != 0;

  // Spare release.
  bool member_without_spare = false;
  for (u32 m = 0; m < members; ++m) {
    const u32 d = ld.get<ris_ld::drive_map>(m);
    if (d >= RIS_DRIVES) continue;
    if (ld.get<ris_ld::drive_state>(d) == member_state::failed && ris_active_spare(ld.p, d) == d)
      member_without_spare = true;
  }
  bool f = member_without_spare && !(ld.get<ris_ld::spare_status>() & SPARE_STATUS_AVAILABLE);
  for (u32 m = 0; m < members; ++m) {
    const u32 d = ld.get<ris_ld::drive_map>(m);
    if (d >= RIS_DRIVES) continue;
    const u32 s = ris_active_spare(ld.p, d);
    if (s == d || s >= RIS_DRIVES) continue;
    const member_state t = ld.get<ris_ld::drive_state>(d);
    const member_state st = ld.get<ris_ld::drive_state>(s);
    // A predictive-failed member keeps the spare its data is being copied to.
    const bool copying_away = copy_away_predictive && predictive_failure(d);
    bool release = false, to_rebuild = false;
    if (stored == VOLUME_STATE_FAILED)
      release = true;
    else if (t == member_state::good && st == member_state::good && !(copying_away && !roaming))
      release = to_rebuild = true;
    else if (f && t == member_state::good)
      release = true;
    else if (st == member_state::failed)
      release = true;
    else if (st != member_state::good && t == member_state::rebuild && !copying_away)
      release = true;
    else if (!roaming && copying_away && t == member_state::rebuild && can_mark_drive_failed(d))
      fail_drive(d, nullptr, FAIL_REASON_PREDICTIVE);
    if (release) {
      release_spare(u, ld, d, s, to_rebuild);
      f = false;
    }
  }

  // Member check.
  for (u32 m = 0; m < members; ++m) {
    const u32 d = ld.get<ris_ld::drive_map>(m);
    if (d >= RIS_DRIVES) continue;
    if (!drive_present(d)) {
      ld.set<ris_ld::drive_state>(d, member_state::failed);
      clear_map_bit(ld, d);
    } else if (ld.get<ris_ld::drive_state>(d) != member_state::good) {
      clear_map_bit(ld, d);
    }
    const member_state t = ld.get<ris_ld::drive_state>(d);
    if (t == member_state::wrong_replacement) ld.set<ris_ld::drive_state>(d, member_state::rebuild);
    const drive_parms* p = drive_record(d);
    if (t == member_state::failed ||
        (t == member_state::good && p && p->predictive_failure_logged)) {
      const u32 s = ris_active_spare(ld.p, d);
      if (s != d && s < RIS_DRIVES && ld.get<ris_ld::drive_state>(s) != member_state::good) {
        clear_map_bit(ld, s);
        if (ld.get<ris_ld::drive_state>(s) == member_state::wrong_replacement)
          ld.set<ris_ld::drive_state>(s, member_state::rebuild);
      }
    }
  }

  // Proposal of the level, through its row of the operations table.
  const u8 ft = ld.get<ris_ld::fault_tolerance_mode>();
  u8 p = stored;
  u8 k = 0;
  if (ft < RAID_API_ROWS && raid_api[ft].unit_state) p = raid_api[ft].unit_state(ld.p, &k);
  // No rebuild record exists yet that could describe a copy onto a spare from a good member,
  // so a rebuilding unit that needs a rebuild stays rebuilding.
  if (stored == VOLUME_STATE_REBUILDING) {
    if (p == VOLUME_STATE_NEEDS_PS_REBUILD || p == VOLUME_STATE_NEEDS_REBUILD)
      p = VOLUME_STATE_REBUILDING;
  } else if (p == VOLUME_STATE_NEEDS_PS_REBUILD) {
    p = VOLUME_STATE_NEEDS_REBUILD;
  }
  if (p != VOLUME_STATE_FAILED) {
    if (stored == VOLUME_STATE_ERASING && bkgnd_ris.erase_pending(u)) p = VOLUME_STATE_ERASING;
    if (stored == VOLUME_STATE_RPI_ONGOING || stored == VOLUME_STATE_RPI_PENDING) p = stored;
  }

  u8 apply;
  if (pre_expansion) {
    if (latch_failed_drives && k) p = VOLUME_STATE_FAILED;
    ld.set<ris_ld::volume_state>(p);
    apply = p;
  } else {
    update_spare_status(RIS_UNITS);
    if (p == VOLUME_STATE_FAILED || p == VOLUME_STATE_UNUSED) {
      apply = p;
    } else if (in_failure_bitmaps(rec, u)) {
      apply = VOLUME_STATE_FAILED;
    } else if (latch_failed_drives && k) {
      // The unit's drives came back in the rebuild state while failures are latched: it stays
      // failed, and its media counts as exchanged once every present member is online and good.
      apply = VOLUME_STATE_FAILED;
      if (!sldd[u].media_exchanged) {
        host_drive._log_event(EVENT_CLASS_UNIT, 0, EVENT_DETAIL_MEDIA_EXCHANGED, u, 0, 0, 0, 0);
        bool stop = false;
        for (u32 m = 0; m < members && !stop; ++m) {
          const u32 d = ld.get<ris_ld::drive_map>(m);
          if (d >= RIS_DRIVES || !drive_present(d)) continue;
          stop = drive_record(d)->offline ||
                 ld.get<ris_ld::drive_state>(d) == member_state::failed ||
                 (ld.get<ris_ld::miscellaneous_unit_flags>() & MUF_CONFIG_NOT_SUPPORTED);
        }
        if (!stop) sldd[u].media_exchanged = 1;
      }
    } else if (latch_failed_drives && sldd[u].media_exchanged) {
      apply = VOLUME_STATE_FAILED;
    } else {
      if ((sldd[u].media_exchanged || the_state_asks_for_attention(stored)) &&
          !the_state_asks_for_attention(p))
        (void)host_ris.SetPendingUAcondition(u, UA_UNIT_USABLE);
      sldd[u].media_exchanged = 0;
      apply = p;
    }
    (void)change_volume_state(u, apply);
  }

  if (apply == VOLUME_STATE_FAILED) {
    ld.set<ris_ld::surface_flags>(
        static_cast<u8>(ld.get<ris_ld::surface_flags>() & ~SURFACE_FLAG_RPI_RUNNING));
    for (u32 m = 0; m < members; ++m) {
      const u32 d = ld.get<ris_ld::drive_map>(m);
      if (d >= RIS_DRIVES) continue;
      bkgnd_ris.RPI_remove_drive(d, u);
      const u32 s = ris_active_spare(ld.p, d);
      if (s != d && s < RIS_DRIVES) release_spare(u, ld, d, s, false);
    }
  }
  return apply;
}

}  // namespace

u32 ris_active_spare(const u8* logical_data, u32 member) {
  if (!logical_data || member >= RIS_DRIVES) return RIS_DRIVES;
  const u32 s = ris_ld_cview{logical_data}.get<ris_ld::spare_map>(member);
  return s < RIS_DRIVES ? s : member;
}

void map_spare_drive(u8* logical_data, u32 member, u32 spare) {
  if (!logical_data || member >= RIS_DRIVES || spare >= RIS_DRIVES) return;
  ris_ld_view{logical_data}.set<ris_ld::spare_map>(member, static_cast<u8>(spare));
  const ris_rec_view rec = ris_view_of(ris_current());
  if (rec.p) rec.set<ris_arr::spare_member_map>(spare, static_cast<u8>(member));
  update_unit_to_array();
}

void update_global_drive_states() {
  const ris_rec_view rec = ris_view_of(ris_current());
  if (!rec.p) return;
  for (u32 d = 0; d < RIS_DRIVES; ++d) {
    member_state g = member_state::good;
    if (!drive_present(d)) {
      g = member_state::failed;
    } else {
      u32 counted = 0, failed = 0;
      bool rebuild = false, wrong = false;
      for (u32 u = 0; u < RIS_UNITS; ++u) {
        const u8* ld = get_current_logical_data(u);
        if (!ld || ld_byte(ld, LD_VOLUME_STATE) == VOLUME_STATE_UNUSED || !ris_drive_serves(ld, d))
          continue;
        const member_state s = ld_member_state(ld, d);
        ++counted;
        if (s == member_state::failed) ++failed;
        if (s == member_state::rebuild) rebuild = true;
        if (s == member_state::wrong_replacement) wrong = true;
      }
      if (counted && counted == failed)
        g = member_state::failed;
      else if (rebuild)
        g = member_state::rebuild;
      else if (wrong)
        g = member_state::wrong_replacement;
    }
    // Readers take the record without the lock: only a change is written.
    if (rec.get<ris_arr::global_drive_state>(d) != g) rec.set<ris_arr::global_drive_state>(d, g);
  }
}

void update_logical_unit_state(u32 unit) {
  // Several tasks change a unit's state (a drive's removal, the end of an expansion, a rebuild):
  // the record's member maps and states change under the global lock.
  mrv_guard lock;
  const ris_rec_view rec = ris_view_of(ris_current());
  if (!rec.p || unit >= RIS_UNITS) return;
  const ris_ld_view ld = ris_cfg(ris_unit(rec, unit));
  if (ld.get<ris_ld::volume_state>() == VOLUME_STATE_UNUSED) return;
  if (load_relaxed(RunFlags.abnormal_volume_state)) return;
  update_global_drive_states();
  const u8 stored = ld.get<ris_ld::volume_state>();
  if ((stored == VOLUME_STATE_NOT_AVAILABLE || stored == VOLUME_STATE_RPI_PENDING) &&
      overlaps_expanding_volumes(unit))
    return;
  const ris_lu_view e = ris_unit(rec, unit);
  if (bkgnd_drive.expand_pending(unit)) (void)recompute(unit, rec, ris_old_cfg(e), true);
  (void)recompute(unit, rec, ld, false);
  update_volume_raid_offload(ACCEL_ALL_UNITS);
  update_global_drive_states();
  const u8 now = ld.get<ris_ld::volume_state>();
  if (now != VOLUME_STATE_FAILED && now != VOLUME_STATE_UNUSED && cache_ris.write_cache_enabled())
    cache_ris.reset_flush_errors();
}

u8 get_logical_volume_state(u32 unit) { return ris_unit_volume_state(unit); }

u8 volume_state_attributes(u8 volume_state) {
  static constexpr u8 attributes[28] = {0x00, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0xDF, 0xDD, 0x00, 0x08,
                                        0x08, 0xCD, 0x08, 0xDF, 0xFF, 0xBD, 0x08, 0x00, 0xFD, 0xFD,
                                        0x0F, 0x8B, 0x05, 0x05, 0x8F, 0x05, 0x05, 0x00};
  return volume_state < std::size(attributes) ? attributes[volume_state] : 0;
}

void set_media_exchanged(u32 unit, u8 value) {
  if (unit < RIS_UNITS) sldd[unit].media_exchanged = value;
}
