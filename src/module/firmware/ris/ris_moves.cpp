// Drive replacement checks, drives going offline and online, and the rewriting of the record for
// drives found at other device indexes at load.
#include "firmware/ris/ris_moves.h"

#include <array>
#include <cstring>

#include "firmware/drive/bkgnd_drive_ops.h"
#include "firmware/drive/core/discovery.h"  // swapped_cables
#include "firmware/drive/drive_leds.h"
#include "firmware/drive/host_drive_ops.h"
#include "firmware/drive/hot_plug.h"
#include "firmware/drive/hot_plug_neighbours.h"
#include "firmware/hal/drive_leds_entry.h"
#include "firmware/pal/drive_params.h"
#include "firmware/pal/drive_services.h"
#include "firmware/pal/encl_services.h"
#include "firmware/pal/host_services.h"
#include "firmware/pal/pal.h"
#include "firmware/ris/record/reserved_area.h"
#include "firmware/ris/record/ris.h"
#include "firmware/ris/ris_import.h"
#include "firmware/ris/ris_load.h"
#include "firmware/ris/ris_queries.h"
#include "firmware/ris/ris_spares.h"
#include "firmware/ris/ris_states.h"
#include "firmware/ris/ris_valid.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtos.h"

// Keeps the RAID record in step with the drives: it judges member states, decides whether a drive
// may stand in for another, and rewrites the record when a drive fails, returns or is found at
// another index. At load, GetDriveMoveMapFromBoxMvmnt works out former indexes, MoveDrive rewrites
// the live record, and MoveCleanup must close the sequence. This pointer is the snapshot shared by
// those steps: the first MoveDrive takes it, later moves read from it while writing the live
// record, and MoveCleanup frees it. The offline and online paths change the record under the
// global lock, then log and save after releasing it.
ris_record* global_ris_copy = nullptr;

namespace {

constexpr u16 EVENT_DRIVE_OFFLINE = 2;
constexpr u16 EVENT_DRIVE_ONLINE = 3;

// The snapshot could not be taken: the moves cannot be trusted and MoveCleanup drops them.
bool copy_failed = false;
// Where each drive of the snapshot went in this load's moves (RIS_DRIVES: not moved).
std::array<u8, RIS_DRIVES> moved_to{};

// A null view counts as unused, so callers can pass the result of get_current_logical_data without
// a test of their own.
bool used(ris_ld_cview ld) { return ld.p && ld.get<ris_ld::volume_state>() != VOLUME_STATE_UNUSED; }

bool drive_present(u32 d) {
  const drive_parms* p = drive_record(d);
  return p && p->drive_present;
}

// Wider than membership: it also takes in a spare that is assigned to the unit but replaces nobody
// yet.
bool serves_or_assigned(const u8* ld, u32 d) {
  return ris_drive_serves(ld, d) || ris_map_bit<ris_ld::spare_assignment_map>(ris_ld_cview{ld}, d);
}

// The member's effective state: its own, or, when it failed, that of the spare serving it.
member_state effective_state(ris_ld_cview ld, u32 member) {
  if (member >= RIS_DRIVES) return member_state::failed;
  const member_state s = ld.get<ris_ld::drive_state>(member);
  if (s != member_state::failed) return s;
  // ris_active_spare answers with the member itself when no spare serves it. Example: member 3
  // failed and spare 9 rebuilding gives rebuild; with no spare the answer is 3 and the member
  // stays failed.
  const u32 spare = ris_active_spare(ld.p, member);
  return spare == member ? member_state::failed : ld.get<ris_ld::drive_state>(spare);
}

// Walks positions first to end - 1 of the drive map, not device indexes, and clamps end to the
// unit's member count. The predicate gets the member's own state, whether another drive serves as
// its spare, and that spare's state, which equals the member's own when there is none.
template <typename Pred>
u8 count_in_group(const u8* logical_data, u32 first, u32 end, Pred pred) {
  if (!logical_data) return 0;
  const ris_ld_cview ld{logical_data};
  end = end < ris_members(ld) ? end : ris_members(ld);
  u8 n = 0;
  for (u32 k = first; k < end; ++k) {
    const u32 m = ld.get<ris_ld::drive_map>(k);
    if (m >= RIS_DRIVES) continue;
    const u32 spare = ris_active_spare(ld.p, m);
    const member_state own = ld.get<ris_ld::drive_state>(m);
    const member_state spare_state = spare == m ? own : ld.get<ris_ld::drive_state>(spare);
    if (pred(ld, m, own, spare != m, spare_state)) ++n;
  }
  return n;
}

// Groups are consecutive runs of map positions: with 4 drives per group, group 1 starts at 4 and
// ends before 8. A null unit gives an empty range, and count_in_group then returns 0.
u32 group_start(const u8* logical_data, u32 g) {
  return logical_data ? g * ris_ld_cview{logical_data}.get<ris_ld::drives_per_parity_group>() : 0;
}
u32 group_end(const u8* logical_data, u32 g) { return group_start(logical_data, g + 1); }

// Half-open ranges, so neighbours do not collide: blocks 0 to 99 and a range starting at 100 fail
// the test 100 < 100. A range of zero blocks overlaps nothing.
bool ranges_overlap(ris_ld_cview a, ris_ld_cview b) {
  const u64 a0 = a.get<ris_ld::offset_to_data>(), an = a.get<ris_ld::blocks_per_drive>();
  const u64 b0 = b.get<ris_ld::offset_to_data>(), bn = b.get<ris_ld::blocks_per_drive>();
  return an && bn && a0 < b0 + bn && b0 < a0 + an;
}

// The layout of one unit moved from o to n (L written, C the snapshot's same layout).
void move_in_layout(ris_ld_view L, ris_ld_cview C, u32 u, u32 o, u32 n, drive_ris_data* T) {
  // The state is read from the snapshot because an earlier move may already have put another drive
  // at o in L. In a swap of 2 and 5, the second move would otherwise pick up the state the first
  // one wrote.
  L.set<ris_ld::drive_state>(n, C.get<ris_ld::drive_state>(o));
  bool active_spare = false;
  for (u32 k = 0, count = ris_members(C); k < count; ++k) {
    const u32 member = C.get<ris_ld::drive_map>(k);
    // A member other than o whose spare entry names o means that o is the active spare for it, not
    // merely assigned.
    if (member == o || member >= RIS_DRIVES || C.get<ris_ld::spare_map>(member) != o) continue;
    // The member may itself have moved already: its entry in L is at its position's new index.
    const u32 now = L.get<ris_ld::drive_map>(k);
    L.set<ris_ld::spare_map>(now < RIS_DRIVES ? now : member, static_cast<u8>(n));
    active_spare = true;
    break;
  }
  if (active_spare) {
    ris_set_map_bit<ris_ld::spare_assignment_map>(L, o, false);
    ris_set_map_bit<ris_ld::spare_assignment_map>(L, n, true);
    T[n].unit_flags[u] |= MOVE_MARK_SPARE;
  } else if (ris_map_bit<ris_ld::spare_assignment_map>(C, o)) {
    // The old bit is kept when an earlier move in this load placed a spare at o. With spares
    // moving 4 to 5 and then 5 to 6, the first move marks index 5, so the second leaves bit 5 set
    // for the drive that now sits there.
    if (ris_map_bit<ris_ld::spare_assignment_map>(ris_ld_cview{L.p}, o) &&
        !(T[o].unit_flags[u] & MOVE_MARK_SPARE))
      ris_set_map_bit<ris_ld::spare_assignment_map>(L, o, false);
    ris_set_map_bit<ris_ld::spare_assignment_map>(L, n, true);
    T[n].unit_flags[u] |= MOVE_MARK_SPARE;
  }
  for (u32 k = 0, count = ris_members(C); k < count; ++k) {
    if (C.get<ris_ld::drive_map>(k) != o) continue;
    // The position k is preserved and only the index stored there changes, so the member keeps its
    // place in its parity group.
    L.set<ris_ld::drive_map>(k, static_cast<u8>(n));
    // The spare serving the member follows it (to where that spare went, if it moved first).
    u32 s = C.get<ris_ld::spare_map>(o);
    // An entry naming its own index means no spare, so it must name n after the move. For member 2
    // to 7 and spare 9 to 4: if the spare moved first, moved_to[9] gives 4 here; if the member
    // moves first, 9 is stored and the spare's own move later replaces it through the position
    // lookup above.
    if (s == o)
      s = n;
    else if (s < RIS_DRIVES && moved_to[s] < RIS_DRIVES)
      s = moved_to[s];
    L.set<ris_ld::spare_map>(n, static_cast<u8>(s));
    break;
  }
  // Index o is reset only if no member occupies it by now. In a swap the other drive has already
  // been placed there, and clearing would wipe its state.
  if (!ris_in_drive_map(ris_ld_cview{L.p}, o)) {
    L.set<ris_ld::drive_state>(o, member_state::failed);
    L.set<ris_ld::spare_map>(o, static_cast<u8>(o));
  }
}

}  // namespace

// Looks at membership only; a spare serving the unit is not found here, which is why callers that
// care about spares also ask ris_drive_serves.
bool ris_in_drive_map(ris_ld_cview ld, u32 drive) {
  for (u32 k = 0, n = ris_members(ld); k < n; ++k)
    if (ld.get<ris_ld::drive_map>(k) == drive) return true;
  return false;
}

// A box is behind a connector in HBA mode when its enclosure's expanders are.
bool ris_box_behind_hba(u32 box) {
  if (box >= RIS_BOXES) return false;
  const SAS_ENCLOSURE_DATA& b = sas_enclosure[box];
  for (u32 x = 0; x < b.num_expanders && x < 16; ++x)
    if (!is_device_raid_mode(b.exp_dev_index[x])) return true;
  return false;
}

// ---- member counts --------------------------------------------------------------------------

u8 count_drives_in_state(const u8* logical_data, member_state state) {
  // Passes the whole map as one range. Rebuild is counted apart from the effective state: a good
  // member whose spare is being rebuilt counts once as good and once as rebuild, so counts for
  // different states may add up to more than the number of members.
  return count_in_group(
      logical_data, 0, ris_ld::drive_map::count,
      [state](ris_ld_cview ld, u32 m, member_state own, bool, member_state spare_state) {
        if (state == member_state::rebuild)
          return own == member_state::rebuild || spare_state == member_state::rebuild;
        return effective_state(ld, m) == state;
      });
}

// Uses the same rule as count_drives_in_state, limited to one parity group; a null unit or a group
// past the last member gives 0.
u8 count_drives_in_group_in_state(const u8* logical_data, u32 group, member_state state) {
  return count_in_group(
      logical_data, group_start(logical_data, group), group_end(logical_data, group),
      [state](ris_ld_cview ld, u32 m, member_state own, bool, member_state spare_state) {
        if (state == member_state::rebuild)
          return own == member_state::rebuild || spare_state == member_state::rebuild;
        return effective_state(ld, m) == state;
      });
}

// Counts failed members whose contents are being rebuilt onto a spare.
u8 count_spare_replacement_drives_in_group(const u8* logical_data, u32 group) {
  return count_in_group(
      logical_data, group_start(logical_data, group), group_end(logical_data, group),
      [](ris_ld_cview, u32, member_state own, bool spared_by, member_state spare_state) {
        return own == member_state::failed && spared_by && spare_state == member_state::rebuild;
      });
}

// Differs from the count above in the member's own state: here the member is still good while its
// spare is being rebuilt.
u8 count_predictive_spare_replacement_drives_in_group(const u8* logical_data, u32 group) {
  return count_in_group(
      logical_data, group_start(logical_data, group), group_end(logical_data, group),
      [](ris_ld_cview, u32, member_state own, bool spared_by, member_state spare_state) {
        return own == member_state::good && spared_by && spare_state == member_state::rebuild;
      });
}

// The reverse case: the spare is good and serves the member while the member's own drive is being
// rebuilt.
u8 count_spare_ok_drives_in_group(const u8* logical_data, u32 group) {
  return count_in_group(
      logical_data, group_start(logical_data, group), group_end(logical_data, group),
      [](ris_ld_cview, u32, member_state own, bool spared_by, member_state spare_state) {
        return own == member_state::rebuild && spared_by && spare_state == member_state::good;
      });
}

// ---- replacement checks ---------------------------------------------------------------------

bool DriveTypeCompatibilityCheck(u32 drive, u8 rule) {
  // A rule of 0 passes here, whereas valid_replacement_type refuses a used unit carrying 0 before
  // it calls this check. A direct caller that needs 0 refused must test for it first.
  if (rule == 0 || rule == MIX_ANY) return true;
  if (rule > MIX_ANY_SATA) {
    sob_alert("Invalid drive type in logical.\n");
    return false;
  }
  const drive_parms* p = drive_record(drive);
  const pal_device_info* e = pal_entry(drive);
  // A drive without a record counts as not an SSD, so for the rotating rules only its device type
  // then decides.
  const bool ssd = p && p->rpm == DRIVE_RPM_SSD;
  const u8 type = e ? e->DeviceType : 0;
  switch (rule) {
    case MIX_ROTATING_SAS:
      return !ssd && type == PAL_DEV_SAS;
    case MIX_ROTATING_SATA:
      return !ssd && type == PAL_DEV_SATA;
    case MIX_SSD_ANY:
      return ssd;
    case MIX_SSD_SAS:
      return ssd && type == PAL_DEV_SAS;
    case MIX_SSD_SATA:
      return ssd && type == PAL_DEV_SATA;
    case MIX_ANY_SAS:
      return type == PAL_DEV_SAS;
    default:
      return type == PAL_DEV_SATA;  // MIX_ANY_SATA
  }
}

// Gives the drive size a unit needs, counted from block 0 of the drive: the end of the unit's
// extent plus the reserved area. Offset 1000 with 500 blocks per drive needs 1500 plus
// RESERVED_AREA_BLOCKS.
u64 ris_required_blocks(const u8* logical_data) {
  if (!logical_data) return 0;
  const ris_ld_cview ld{logical_data};
  return ld.get<ris_ld::offset_to_data>() + ld.get<ris_ld::blocks_per_drive>() +
         RESERVED_AREA_BLOCKS;
}

// The drive must satisfy the rule of each used unit it serves or is assigned to, so one refusal
// decides. With no record installed there is nothing to match and any type is accepted.
bool valid_replacement_type(u32 drive) {
  if (!ris_current()) return true;
  for (u32 u = 0; u < RIS_UNITS; ++u) {
    const u8* ld = get_current_logical_data(u);
    if (!used(ris_ld_cview{ld}) || !serves_or_assigned(ld, drive)) continue;
    const u8 rule = ld[LD_DRIVE_TYPE_MIX_ALLOWANCE];
    if (rule == 0 || rule > MIX_ANY_SATA) {
      sob_alert("Invalid drive type in logical.\n");
      return false;
    }
    if (!DriveTypeCompatibilityCheck(drive, rule)) return false;
  }
  return true;
}

// Takes the largest need, not the sum, because ris_required_blocks already counts from the start
// of the drive: units needing 1500 and 5000 blocks give 5000. The need is reported through
// required_blocks even when the answer is false, and a drive in no unit passes with a need of 0.
bool valid_replacement_size(u32 drive, u64* required_blocks) {
  u64 need = 0;
  if (ris_current()) {
    for (u32 u = 0; u < RIS_UNITS; ++u) {
      const u8* ld = get_current_logical_data(u);
      if (!used(ris_ld_cview{ld}) || !serves_or_assigned(ld, drive)) continue;
      const u64 r = ris_required_blocks(ld);
      if (r > need) need = r;
    }
  }
  if (required_blocks) *required_blocks = need;
  if (need == 0) return true;
  const drive_parms* p = drive_record(drive);
  return p && p->blocks >= need;
}

// ---- offline and online ---------------------------------------------------------------------

void drive_go_offline(u32 drive, u8 reason) {
  UART_Print(0, "Taking drive offline: D%03u - offline reason code 0x%02X\n", drive, reason);
  drive_parms* p = drive_record(drive);
  bool save = false, logged = false;
  {
    mrv_guard lock;
    // Only a present drive is marked and logged; for an absent one the record is still updated
    // below.
    if (p && p->drive_present) {
      logged = true;
      p->offline = reason;
      p->init_failure_reason = reason;
    }
    const ris_rec_view rec = ris_view_of(ris_current());
    if (rec.p && drive < RIS_DRIVES) {
      // The drive is failed in the current and old layouts of all units before the next loop
      // recomputes unit states.
      for (u32 u = 0; u < RIS_UNITS; ++u) {
        ris_cfg(ris_unit(rec, u)).set<ris_ld::drive_state>(drive, member_state::failed);
        ris_old_cfg(ris_unit(rec, u)).set<ris_ld::drive_state>(drive, member_state::failed);
      }
      bool served = false;
      for (u32 u = 0; u < RIS_UNITS; ++u) {
        const u8* ld = get_current_logical_data(u);
        if (!used(ris_ld_cview{ld}) || !serves_or_assigned(ld, drive) ||
            ld_byte(ld, LD_VOLUME_STATE) == VOLUME_STATE_LOOSE_CABLE)
          continue;
        update_logical_unit_state(u);
        served = true;
      }
      if (served) {
        // Spares are activated in a separate pass, once the units the drive touches have had their
        // states updated.
        for (u32 u = 0; u < RIS_UNITS; ++u)
          if (drive_in_unit(drive, u)) activate_spare_needed(u);
        // While a load is still running the change stays in memory; the flag is tested under the
        // lock, and the save itself follows after release.
        save = ris_load_complete != 0;
        update_drive_leds_in_background();
      }
    }
    update_drive_leds(drive);
  }
  // The event log and the saver may wait: never under the lock.
  if (logged)
    host_drive._log_event(EVENT_CLASS_DRIVE, 0, EVENT_DRIVE_OFFLINE, drive, reason,
                          configured(drive), spared(drive), drive_event_box_bay(drive));
  if (save) save_ris();
}

// Does nothing unless the drive is present and marked offline. A drive the record uses must pass
// the type and size checks before its state changes, and then returns as a member to be rebuilt.
void drive_go_online(u32 drive) {
  drive_parms* p = drive_record(drive);
  if (!p || !p->drive_present || !p->offline) return;
  const u32 where = drive_event_box_bay(drive);
  // A drive that is neither configured nor an active spare has no data to restore, so clearing its
  // offline mark is enough: no save and no rebuild.
  if (!configured(drive) && !spare_in_use(drive)) {
    const u8 old = p->init_failure_reason;
    p->offline = 0;
    host_drive._log_event(EVENT_CLASS_DRIVE, 0, EVENT_DRIVE_ONLINE, drive, old, configured(drive),
                          spared(drive), where);
    return;
  }
  const ris_rec_view rec = ris_view_of(ris_current());
  // The record is changed under the global lock: a save copies it whole under that lock.
  const auto stay_offline = [&](u8 reason) {
    mrv_guard lock;
    p->init_failure_reason = reason;
    if (rec.p) rec.set<ris_arr::drive_failure_reason>(drive, reason);
  };
  if (!valid_replacement_type(drive)) return stay_offline(OFFLINE_WRONG_TYPE);
  if (rec.p && !valid_replacement_size(drive, nullptr)) return stay_offline(OFFLINE_TOO_SMALL);
  const u8 old = p->init_failure_reason;
  {
    mrv_guard lock;
    if (rec.p) rec.set<ris_arr::remap_words>(drive, 0);
    p->offline = 0;
    for (u32 u = 0; u < RIS_UNITS; ++u) {
      u8* ld = get_current_logical_data(u);
      if (!used(ris_ld_cview{ld}) || !serves_or_assigned(ld, drive)) continue;
      if (bkgnd_drive.drive_being_rebuilt(drive))
        ld_set_byte(ld, LD_VOLUME_STATE, VOLUME_STATE_NEEDS_REBUILD);
      // The state becomes rebuild, not good, since the unit may have been written while the drive
      // was away. The unit's state is recomputed after this so that it reflects the new member
      // state.
      ris_ld_view{ld}.set<ris_ld::drive_state>(drive, member_state::rebuild);
      update_logical_unit_state(u);
      if (ris_map_bit<ris_ld::spare_assignment_map>(ris_ld_cview{ld}, drive))
        activate_spare_needed(u);
    }
  }
  host_drive._log_event(EVENT_CLASS_DRIVE, 0, EVENT_DRIVE_ONLINE, drive, old, configured(drive),
                        spared(drive), where);
  save_ris();
  // Raised last, after the member states are set and save_ris has been called.
  __atomic_store_n(&rebuild_needed, static_cast<u8>(1), __ATOMIC_RELAXED);
}

// ---- moves at load --------------------------------------------------------------------------

const ris_record* ris_saved_positions() {
  // Once moves have begun the live record holds new indexes, so lookups of saved positions must
  // use the snapshot; before the first move the live record still has them.
  return global_ris_copy ? global_ris_copy : ris_current();
}

// Spares do not count, and only current layouts are searched, not the old layout of a unit being
// expanded.
bool data_drive_in_any_unit(u32 drive) {
  if (drive >= RIS_DRIVES) return false;
  for (u32 u = 0; u < RIS_UNITS; ++u) {
    const u8* ld = get_current_logical_data(u);
    if (used(ris_ld_cview{ld}) && ris_in_drive_map(ris_ld_cview{ld}, drive)) return true;
  }
  return false;
}

// RIS_DRIVES from spare_to_replaced_drive means the drive replaces no one, so a spare that is
// assigned but idle gives false.
bool spare_in_use(u32 drive) {
  if (drive >= RIS_DRIVES) return false;
  for (u32 u = 0; u < RIS_UNITS; ++u) {
    const u8* ld = get_current_logical_data(u);
    if (used(ris_ld_cview{ld}) && spare_to_replaced_drive(ld, drive) != RIS_DRIVES) return true;
  }
  return false;
}

// Compares the saved identity with the expanders now in the box; one match is enough. FLAG_WWID
// selects the comparison: with it, only a valid enclosure identifier counts; without it, the saved
// bytes are tried as the WWN on the active path, then as the source of a generated identifier.
bool ris_box_id_matches_exp_in_box(u32 saved_box, u32 current_box) {
  const ris_rec_cview rec = ris_view_of(ris_saved_positions());
  if (!rec.p || saved_box >= RIS_BOXES || current_box >= RIS_BOXES) return false;
  const SAS_ENCLOSURE_DATA& box = sas_enclosure[current_box];
  if (box.num_expanders == 0) return false;
  const ris_view<ris_disk::BOX_ENTRY_SIZE, const u8> entry = ris_box_entry(rec, saved_box);
  const u8* saved = entry.at<ris_box::identity>();
  for (u32 x = 0; x < 16; ++x) {
    const u32 index = box.exp_dev_index[x];
    const pal_device_info* e = pal_entry(index);
    if (!e || e->DevPresStatus != 1 || e->DeviceType != PAL_DEV_EXPANDER) continue;
    const pal_exp_info* info = pal_exp(index);
    const u64 id = info ? info->enclosure_id : 0;
    // The box table holds the identifier most significant byte first (update_box_tbl_in_ris).
    u8 stored_form[8];
    zbytes::put_be64(stored_form, id);
    if (entry.get<ris_box::flags>() & ris_box::FLAG_WWID) {
      if ((e->Flags & DEVFLAG_ENCLOSURE_ID_VALID) && std::memcmp(saved, stored_form, 8) == 0)
        return true;
      continue;
    }
    const u8 path = e->ActivePath < PAL_MAX_PATHS ? e->ActivePath : 0;
    if (std::memcmp(saved, e->Path[path].WWN, 8) == 0) return true;
    // An identifier of 0 means none is known, so it must not match by way of a generated value.
    if (id != 0 && PAL_API_GenerateBoxID(saved, e->NumPhys) == id) return true;
  }
  return false;
}

// Returns the first current box matching the saved one, or RIS_BOXES when there is none; callers
// must test for that before indexing. An entry whose first identity byte is 0 is treated as having
// no identity to look for.
u32 regd_box_in_current_tbl(u32 saved_box) {
  const ris_rec_cview rec = ris_view_of(ris_saved_positions());
  if (!rec.p || saved_box >= RIS_BOXES) return RIS_BOXES;
  const auto entry = ris_box_entry(rec, saved_box);
  if (entry.get<ris_box::identity>(0) == 0) return RIS_BOXES;
  for (u32 c = 0; c < RIS_BOXES; ++c) {
    const SAS_ENCLOSURE_DATA& b = sas_enclosure[c];
    if (!b.present || ris_box_behind_hba(c)) continue;
    // Protocol 0 boxes must also have the saved number of bays before their identity is compared;
    // protocol 3 boxes need only the identity.
    const bool qualifies =
        b.protocol == 3 ||
        (b.protocol == 0 && b.num_drive_entries == entry.get<ris_box::num_drive_entries>());
    if (qualifies && ris_box_id_matches_exp_in_box(saved_box, c)) return c;
  }
  return RIS_BOXES;
}

// Fills former_index with the index each position had in the saved record, starting from "not
// moved". If a box's first bay was saved as 8 and is now 0, entries 0, 1, 2 get 8, 9, 10, and so
// on for its bays.
void GetDriveMoveMapFromBoxMvmnt(drive_ris_data* table) {
  for (u32 e = 0; e < RIS_DRIVES; ++e) table[e].former_index = static_cast<u8>(e);
  const ris_rec_cview rec = ris_view_of(static_cast<const ris_record*>(ris_current()));
  if (!rec.p) return;
  for (u32 b = 0; b < RIS_BOXES; ++b) {
    const auto entry = ris_box_entry(rec, b);
    if (!(entry.get<ris_box::flags>() & ris_box::FLAG_PRESENT) ||
        entry.get<ris_box::protocol>() != 3)
      continue;
    const u32 c = regd_box_in_current_tbl(b);
    if (c >= RIS_BOXES) continue;
    const SAS_ENCLOSURE_DATA& now = sas_enclosure[c];
    const u32 saved_first = entry.get<ris_box::first_bay_index>();
    // A box still in its slot needs no mapping if its first index is unchanged or it now has no
    // drive entries.
    if (c == b && (saved_first == now.first_bay_index || now.num_drive_entries == 0)) continue;
    // Bay numbers come from a drive's copy and the box records: both ends stay in the table.
    const u32 bays = entry.get<ris_box::num_drive_entries>();
    for (u32 j = 0; j < bays; ++j) {
      const u32 at = now.first_bay_index + j, was = saved_first + j;
      if (at >= RIS_DRIVES || was >= RIS_DRIVES) break;
      table[at].former_index = static_cast<u8>(was);
    }
  }
}

// Rewrites the live record for one drive, reading old values from the snapshot so that chains and
// swaps do not depend on the order of calls. False means nothing was done; true also covers a
// failed snapshot, which MoveCleanup must then handle by dropping the record.
bool MoveDrive(u32 from, u32 to, drive_ris_data* table) {
  if (from >= RIS_DRIVES || to >= RIS_DRIVES || !table) return false;
  UART_Print(0, "MoveDrive: D%03u was previously in position D%03u\n", to, from);
  const ris_rec_view rec = ris_view_of(ris_current());
  if (!rec.p) return false;
  if (!global_ris_copy && !copy_failed) {
    global_ris_copy = get_ris_memory();
    if (!global_ris_copy) {
      copy_failed = true;
      return true;
    }
    // The snapshot has to be taken before anything in the live record changes, including the
    // clearing of rebuild progress just below, which happens once per set of moves.
    ris_copy_live(global_ris_copy->bytes, rec.p);
    moved_to.fill(RIS_DRIVES);
    std::memset(rec.p + ris_arr::REBUILD_PROGRESS, 0,
                ris_arr::REBUILD_PROGRESS_SIZE * ris_arr::REBUILD_PROGRESS_ENTRIES);
    swapped_cables |= SC_POSITIONS_CHANGED;
  }
  if (!global_ris_copy) return true;
  const ris_rec_cview C = ris_view_of(static_cast<const ris_record*>(global_ris_copy));
  // Later moves in this load read this to find where a serving spare went.
  moved_to[from] = static_cast<u8>(to);

  // For moves 1 to 2 and then 2 to 3, the live entry 2 already describes the first drive; the
  // snapshot still holds the values that belong at 3.
  rec.set<ris_arr::global_drive_state>(to, C.get<ris_arr::global_drive_state>(from));
  rec.set<ris_arr::remap_words>(to, C.get<ris_arr::remap_words>(from));
  rec.set<ris_arr::drive_failure_reason>(to, C.get<ris_arr::drive_failure_reason>(from));
  if (C.get<ris_arr::remap_drive>() == from) rec.set<ris_arr::remap_drive>(static_cast<u8>(to));
  for (u32 s = 0; s < RIS_DRIVES; ++s)
    if (C.get<ris_arr::spare_member_map>(s) == from) {
      rec.set<ris_arr::spare_member_map>(s, static_cast<u8>(to));
      break;
    }

  for (u32 u = 0; u < RIS_UNITS; ++u) {
    const ris_lu_view entry = ris_unit(rec, u);
    if (!used(ris_ld_cview{ris_cfg(entry).p})) continue;
    const ris_lu_cview saved = ris_unit(C, u);
    move_in_layout(ris_cfg(entry), ris_cfg(saved), u, from, to, table);
    const ris_ld_cview old_saved = ris_old_cfg(saved);
    // The old layout is rewritten only while an expansion is pending and the drive is a member or
    // serving spare in it.
    if (ris_expand_pending(u) &&
        (ris_in_drive_map(old_saved, from) || ris_drive_serves(old_saved.p, from)))
      move_in_layout(ris_old_cfg(entry), old_saved, u, from, to, table);
  }

  // The old index is cleared only when no drive is there; in a swap it belongs to the other drive.
  if (!drive_present(from)) {
    rec.set<ris_arr::global_drive_state>(from, member_state::failed);
    rec.set<ris_arr::drive_failure_reason>(from, 0);
    rec.set<ris_arr::remap_words>(from, 0);
  }
  if (!drive_present(to))
    std::memcpy(ris_device(rec, to).p, ris_device(C, from).p, ris_disk::DEVICE_ENTRY_SIZE);
  return true;
}

// Looks for a configured index with no drive that fits this drive's box and bay, moves the device
// there and returns the new index, or returns index unchanged. A nonzero bay is compared with the
// positions in the drive records; bay 0 uses the drive's own bay and compares it with the
// positions saved in the RAID record.
u32 search_for_missing_drive_replacement(u32 index, u8 bay) {
  const drive_parms* d = drive_record(index);
  const ris_rec_cview rec = ris_view_of(static_cast<const ris_record*>(ris_current()));
  if (!d || !rec.p) return index;
  const u8 box = d->box_index;
  const u8 want_bay = bay ? bay : d->phys_bay_in_box;
  u32 drives = PALMGR.MaxDrivesOnCtlr < RIS_DRIVES ? PALMGR.MaxDrivesOnCtlr : RIS_DRIVES;
  mrv_guard lock;
  for (u32 i = 0; i < drives; ++i) {
    if (i == index || drive_present(i) || !configured(i)) continue;
    bool match;
    if (bay) {
      const drive_parms* p = drive_record(i);
      match = p && p->box_index == box && p->phys_bay_in_box == want_bay;
    } else {
      const auto e = ris_device(rec, i);
      match = e.get<ris_dev::box>() == box && e.get<ris_dev::bay>() == want_bay;
    }
    if (!match) continue;
    UART_Print(0, "D%03u moved to matching replacement index for missing drive at position D%03u\n",
               index, i);
    PAL_MGR_MoveDevice(static_cast<pal_dev_index>(index), static_cast<pal_dev_index>(i));
    return i;
  }
  return index;
}

// Checks the rewritten record for clashes that moves can create: a drive twice in one unit, a
// member that is also an assigned spare, or two units claiming the same blocks of a drive. A null
// record is consistent.
bool ris_moves_consistent(const ris_record* r) {
  const ris_rec_cview rec = ris_view_of(r);
  if (!rec.p) return true;
  for (u32 i = 0; i < RIS_UNITS; ++i) {
    const ris_ld_cview a = ris_cfg(ris_unit(rec, i));
    if (!used(a)) continue;
    u32 members = 0;
    for (u32 k = 0, n = ris_members(a); k < n; ++k) {
      const u32 d = a.get<ris_ld::drive_map>(k);
      if (d >= RIS_DRIVES) continue;  // refused by the record's validation
      if (members & (1u << d)) return false;
      members |= 1u << d;
    }
    for (u32 k = 0; k < RIS_UNITS; ++k) {
      const ris_ld_cview b = ris_cfg(ris_unit(rec, k));
      if (!used(b)) continue;
      for (u32 d = 0; d < RIS_DRIVES; ++d) {
        if (!(members & (1u << d))) continue;
        // This includes k == i: a member may not be an assigned spare of its own unit either.
        if (ris_map_bit<ris_ld::spare_assignment_map>(b, d)) return false;
        // Units may share a drive as long as their extents are apart, for example blocks 0 to 999
        // and 1000 to 1999.
        if (k != i && ris_in_drive_map(b, d) && ranges_overlap(a, b)) return false;
      }
    }
  }
  return true;
}

// Ends the moves of a load and returns true when the record was dropped. It frees the snapshot and
// resets copy_failed in either case, so the next load's first move takes a fresh snapshot.
bool MoveCleanup() {
  if (global_ris_copy) free_ris_memory(global_ris_copy);
  global_ris_copy = nullptr;
  const bool no_copy = copy_failed;
  copy_failed = false;
  free_new_array();
  // The moves stand or fall together: a missing snapshot, a failed array move or an inconsistent
  // result uninstalls the whole record instead of keeping part of it.
  const bool drop =
      no_copy || (swapped_cables & SC_ARRAY_MOVE_FAILED) || !ris_moves_consistent(ris_current());
  if (drop) {
    swapped_cables |= SC_MOVE_DROPPED;
    ris_uninstall();
    return true;
  }
  if (swapped_cables & SC_UNIT_ADDED) {
    const ris_rec_view rec = ris_view_of(ris_current());
    u8 n = 0;
    // Added units bring in more configured drives, so the count is taken afresh from the record
    // rather than adjusted.
    for (u32 d = 0; d < RIS_DRIVES; ++d) n = static_cast<u8>(n + (configured(d) ? 1 : 0));
    rec.set<ris_arr::configured_drive_count>(n);
  }
  return false;
}

bool volume_added() { return (swapped_cables & SC_UNIT_ADDED) != 0; }
