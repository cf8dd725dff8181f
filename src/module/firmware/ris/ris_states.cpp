// The recomputation of unit states and global drive states.
#include "firmware/ris/ris_states.h"

#include "firmware/drive/hot_plug_neighbours.h"
#include "firmware/io/raid/raid_api.h"
#include "firmware/pal/drive_params.h"
#include "firmware/ris/ris_queries.h"
#include "firmware/ris/ris_spares.h"
#include "firmware/runtime/run_flags.h"

u8 latch_failed_drives = 0;
unit_runtime sldd[RIS_UNITS] = {};

namespace {

bool drive_present(u32 d) {
  const drive_parms* p = drive_record(d);
  return p && p->drive_present;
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

void release_spare(u32 u, ris_ld_view ld, u32 member, u32 spare, bool force_rebuild_state) {
  if (force_rebuild_state || ld.get<ris_ld::drive_state>(spare) != DRIVE_FAILED_IN_UNIT)
    ld.set<ris_ld::drive_state>(spare, DRIVE_NEEDS_REBUILD);
  map_spare_drive(ld.p, member, member);
  (void)u;
  activate_spare_needed(RIS_UNITS);
}

// One pass over the current configuration of unit u (the pre-expansion layout is not recomputed
// here: expansion is not built).
void recompute(u32 u, ris_rec_view rec, ris_ld_view ld) {
  const u8 stored = ld.get<ris_ld::volume_state>();
  const u32 members = ris_members(ld);

  // Spare release.
  bool member_without_spare = false;
  for (u32 m = 0; m < members; ++m) {
    const u32 d = ld.get<ris_ld::drive_map>(m);
    if (d >= RIS_DRIVES) continue;
    if (ld.get<ris_ld::drive_state>(d) == DRIVE_FAILED_IN_UNIT && ris_active_spare(ld.p, d) == d)
      member_without_spare = true;
  }
  bool f = member_without_spare && !(ld.get<ris_ld::spare_status>() & SPARE_STATUS_AVAILABLE);
  for (u32 m = 0; m < members; ++m) {
    const u32 d = ld.get<ris_ld::drive_map>(m);
    if (d >= RIS_DRIVES) continue;
    const u32 s = ris_active_spare(ld.p, d);
    if (s == d || s >= RIS_DRIVES) continue;
    const u8 t = ld.get<ris_ld::drive_state>(d);
    const u8 st = ld.get<ris_ld::drive_state>(s);
    bool release = false, force = false;
    if (stored == UNIT_FAILED) release = true;
    else if (t == DRIVE_GOOD && st == DRIVE_GOOD) release = force = true;
    else if (f && t == DRIVE_GOOD) release = true;
    else if (st == DRIVE_FAILED_IN_UNIT) release = true;
    else if (st != DRIVE_GOOD && t == DRIVE_NEEDS_REBUILD) release = true;
    if (release) {
      release_spare(u, ld, d, s, force);
      f = false;
    }
  }

  // Member check.
  for (u32 m = 0; m < members; ++m) {
    const u32 d = ld.get<ris_ld::drive_map>(m);
    if (d >= RIS_DRIVES) continue;
    if (!drive_present(d)) {
      ld.set<ris_ld::drive_state>(d, DRIVE_FAILED_IN_UNIT);
      clear_map_bit(ld, d);
    } else if (ld.get<ris_ld::drive_state>(d) != DRIVE_GOOD) {
      clear_map_bit(ld, d);
    }
    const u8 t = ld.get<ris_ld::drive_state>(d);
    if (t == DRIVE_WRONG_REPLACEMENT) ld.set<ris_ld::drive_state>(d, DRIVE_NEEDS_REBUILD);
    if (t == DRIVE_FAILED_IN_UNIT) {
      const u32 s = ris_active_spare(ld.p, d);
      if (s != d && s < RIS_DRIVES && ld.get<ris_ld::drive_state>(s) != DRIVE_GOOD) {
        clear_map_bit(ld, s);
        if (ld.get<ris_ld::drive_state>(s) == DRIVE_WRONG_REPLACEMENT)
          ld.set<ris_ld::drive_state>(s, DRIVE_NEEDS_REBUILD);
      }
    }
  }

  // Proposal of the level, through its row of the operations table.
  const u8 ft = ld.get<ris_ld::fault_tolerance_mode>();
  u8 p = stored;
  u8 k = 0;
  if (ft < RAID_API_ROWS && raid_api[ft].unit_state) p = raid_api[ft].unit_state(ld.p, &k);
  if (stored == UNIT_REBUILDING) {
    if (p == UNIT_NEEDS_PS_REBUILD || p == UNIT_NEEDS_REBUILD) p = UNIT_REBUILDING;
  } else if (p == UNIT_NEEDS_PS_REBUILD) {
    p = UNIT_NEEDS_REBUILD;
  }
  if (p != UNIT_FAILED && (stored == UNIT_ERASING || stored == UNIT_RPI_ONGOING ||
                           stored == UNIT_RPI_PENDING))
    p = stored;

  update_spare_status(RIS_UNITS);
  u8 apply;
  if (p == UNIT_FAILED || p == UNIT_UNUSED) {
    apply = p;
  } else if (in_failure_bitmaps(rec, u)) {
    apply = UNIT_FAILED;
  } else if (latch_failed_drives && k) {
    apply = UNIT_FAILED;
    if (!sldd[u].media_exchanged) {
      bool stop = (ld.get<ris_ld::miscellaneous_unit_flags>() & MUF_CONFIG_NOT_SUPPORTED) != 0;
      for (u32 m = 0; m < members && !stop; ++m) {
        const u32 d = ld.get<ris_ld::drive_map>(m);
        if (d >= RIS_DRIVES || !drive_present(d)) continue;
        if (drive_record(d)->offline || ld.get<ris_ld::drive_state>(d) == DRIVE_FAILED_IN_UNIT)
          stop = true;
      }
      if (!stop) sldd[u].media_exchanged = 1;
    }
  } else if (latch_failed_drives && sldd[u].media_exchanged) {
    apply = UNIT_FAILED;
  } else {
    apply = p;
    sldd[u].media_exchanged = 0;
  }
  (void)change_volume_state(u, apply);

  if (apply == UNIT_FAILED) {
    for (u32 m = 0; m < members; ++m) {
      const u32 d = ld.get<ris_ld::drive_map>(m);
      if (d >= RIS_DRIVES) continue;
      const u32 s = ris_active_spare(ld.p, d);
      if (s != d && s < RIS_DRIVES) release_spare(u, ld, d, s, false);
    }
  }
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
    u8 g = GLOBAL_DRIVE_GOOD;
    if (!drive_present(d)) {
      g = GLOBAL_DRIVE_FAILED;
    } else {
      u32 counted = 0, failed = 0;
      bool rebuild = false, wrong = false;
      for (u32 u = 0; u < RIS_UNITS; ++u) {
        const u8* ld = get_current_logical_data(u);
        if (!ld || ld[LD_VOLUME_STATE] == UNIT_UNUSED || !ris_drive_serves(ld, d)) continue;
        const u8 s = ld[LD_DRIVE_STATE + d];
        ++counted;
        if (s == DRIVE_FAILED_IN_UNIT) ++failed;
        if (s == DRIVE_NEEDS_REBUILD) rebuild = true;
        if (s == DRIVE_WRONG_REPLACEMENT) wrong = true;
      }
      if (counted && counted == failed) g = GLOBAL_DRIVE_FAILED;
      else if (rebuild) g = GLOBAL_DRIVE_REBUILD;
      else if (wrong) g = GLOBAL_DRIVE_WRONG_REPLACEMENT;
    }
    // Readers take the record without the lock: only a change is written.
    if (rec.get<ris_arr::global_drive_state>(d) != g) rec.set<ris_arr::global_drive_state>(d, g);
  }
}

void update_logical_unit_state(u32 unit) {
  const ris_rec_view rec = ris_view_of(ris_current());
  if (!rec.p || unit >= RIS_UNITS) return;
  const ris_ld_view ld = ris_cfg(ris_unit(rec, unit));
  if (ld.get<ris_ld::volume_state>() == UNIT_UNUSED) return;
  if (load_relaxed(RunFlags.abnormal_volume_state)) return;
  update_global_drive_states();
  const u8 stored = ld.get<ris_ld::volume_state>();
  if ((stored == UNIT_NOT_AVAILABLE || stored == UNIT_RPI_PENDING) &&
      overlaps_expanding_volumes(unit))
    return;
  recompute(unit, rec, ld);
  update_global_drive_states();
}

u8 get_logical_volume_state(u32 unit) { return ris_unit_volume_state(unit); }

void set_media_exchanged(u32 unit, u8 value) {
  if (unit < RIS_UNITS) sldd[unit].media_exchanged = value;
}
