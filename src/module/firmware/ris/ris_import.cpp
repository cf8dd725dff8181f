// Importing and re-merging units of other configurations at load.
#include "firmware/ris/ris_import.h"

#include <array>
#include <cstring>

#include "firmware/drive/core/discovery.h"  // swapped_cables
#include "firmware/pal/drive_params.h"
#include "firmware/pal/pal.h"
#include "firmware/ris/record/ris_layout.h"
#include "firmware/ris/ris_cache_neighbours.h"
#include "firmware/ris/ris_moves.h"
#include "firmware/ris/ris_save.h"
#include "firmware/ris/ris_spares.h"
#include "firmware/ris/ris_states.h"
#include "firmware/runtime/print.h"

// Brings units from configuration records that lost the load into the installed record. MoveArray
// is called with one losing drive copy at a time and notes in `nodes` where that drive now stands;
// once every member of a foreign unit has a place, the unit replaces the matching installed unit
// or goes into a free slot. The foreign layout is copied whole, then its members and spares are
// rewritten to the present drive indexes. `nodes` lasts across calls until free_new_array and
// borrows the record pointers, so the records must outlive it. The bits set here for re-merged
// units wait for cache start-up, which drops the cached data and clears them.
u32 remerged_units_needing_cache_invalidation[2] = {};

namespace {

constexpr u8 NOT_HANDLED = 0;
// Cannot collide with 1 + slot, which is at most 10.
constexpr u8 REMERGED = 0xFF;
constexpr u8 NOT_FOUND = 0xFF;
constexpr u8 IMPORT_LAST_SLOT = 9;       // set configuration makes units 0..9 only
constexpr u8 IMPORT_MAX_UNIT_COUNT = 9;  // an import needs the count at most this before it

// One foreign configuration seen in this load: the record (the load's buffer), what became of
// each of its units, and where each of its drives is now.
struct foreign_node {
  const ris_record* record;
  std::array<u8, RIS_UNITS> unit_state;   // NOT_HANDLED, REMERGED, or 1 + the slot imported into
  std::array<u8, RIS_DRIVES> present_at;  // NOT_FOUND until the drive is offered
};

std::array<foreign_node, RIS_DRIVES> nodes{};
u32 node_count = 0;

bool used(ris_ld_cview ld) { return ld.p && ld.get<ris_ld::volume_state>() != VOLUME_STATE_UNUSED; }

bool drive_present(u32 d) {
  const drive_parms* p = drive_record(d);
  return p && p->drive_present;
}

// Drives whose copies are consistent share one node, so their positions add up to a full member
// list. Null when the table is full.
foreign_node* node_for(const ris_record* r) {
  for (u32 i = 0; i < node_count; ++i)
    if (consistent(nodes[i].record, r)) return &nodes[i];
  if (node_count == nodes.size()) return nullptr;
  foreign_node& n = nodes[node_count++];
  n.record = r;
  // Both fills are needed: the reset in free_new_array leaves zeros, and 0 in `present_at` would
  // read as "found at drive 0".
  n.unit_state.fill(NOT_HANDLED);
  n.present_at.fill(NOT_FOUND);
  return &n;
}

// Every member of the foreign unit has been found (indexes outside the tables never are).
bool all_members_found(const foreign_node& n, ris_ld_cview f) {
  // Without this test a unit with no members would pass the loop and count as complete.
  if (ris_members(f) == 0) return false;
  for (u32 k = 0, count = ris_members(f); k < count; ++k) {
    const u32 o = f.get<ris_ld::drive_map>(k);
    if (o >= RIS_DRIVES || n.present_at[o] == NOT_FOUND) return false;
  }
  return true;
}

// Compares signature and geometry, not members, drive states or volume state, since those may
// differ between two branches of one unit.
bool same_unit(ris_ld_cview a, ris_ld_cview b) {
  using namespace ris_ld;
  const bool base = a.get<configuration_signature>() == b.get<configuration_signature>() &&
                    a.get<data_distribution_mode>() == b.get<data_distribution_mode>() &&
                    a.get<physical_drive_count>() == b.get<physical_drive_count>() &&
                    a.get<primary_drive_count>() == b.get<primary_drive_count>() &&
                    a.get<fault_tolerance_mode>() == b.get<fault_tolerance_mode>() &&
                    a.get<backed_out_write_drives>() == b.get<backed_out_write_drives>() &&
                    a.get<parity_distribution_mode>() == b.get<parity_distribution_mode>() &&
                    a.get<distribution_factor>() == b.get<distribution_factor>() &&
                    a.get<operating_system>() == b.get<operating_system>() &&
                    a.get<blocks_per_row>() == b.get<blocks_per_row>() &&
                    a.get<offset_to_data>() == b.get<offset_to_data>() &&
                    a.get<blocks_per_drive>() == b.get<blocks_per_drive>() &&
                    a.get<blocks_on_volume>() == b.get<blocks_on_volume>() &&
                    a.get<bytes_per_group>() == b.get<bytes_per_group>();
  // The group fields tell units apart in the multi-group layout alone; for other modes the load
  // overwrites them (fix_up_layouts).
  if (!base || a.get<data_distribution_mode>() != RIS_DDM_MULTI_GROUP) return base;
  return a.get<num_parity_groups>() == b.get<num_parity_groups>() &&
         a.get<drives_per_parity_group>() == b.get<drives_per_parity_group>();
}

// A spare of another array's unit (the unit's own array excluded).
bool spare_of_other_array(u32 unit, u32 s) {
  for (u32 k = 0; k < RIS_UNITS; ++k) {
    // A unit on the same drives belongs to the same array, and sharing a spare with it is no
    // clash.
    if (k == unit || matching_drive_map(unit, k)) continue;
    if (spare_for_unit(s, k)) return true;
  }
  return false;
}

// Expects L to hold a copy of f already. Reads come from the untouched f and writes go to L, so
// overlapping moves work: with members 2,3 now at 3,4, entry 3 takes the state of old 2, and entry
// 4 still gets the state of old 3.
void renumber_members(ris_rec_view rec, ris_ld_view L, ris_rec_cview F, ris_ld_cview f,
                      const foreign_node& node, u32* last_diff_from, u32* last_diff_to) {
  for (u32 i = 0, count = ris_members(f); i < count; ++i) {
    const u32 o = f.get<ris_ld::drive_map>(i);
    const u32 n = node.present_at[o];  // all found: both below 32
    // Keeps reconcile_returned_drives from marking the drive for rebuild because it holds no
    // winning copy.
    if (drive_parms* p = drive_record(n)) p->array_drive_added = 1;
    rec.set<ris_arr::global_drive_state>(n, F.get<ris_arr::global_drive_state>(o));
    L.set<ris_ld::drive_map>(i, static_cast<u8>(n));
    L.set<ris_ld::drive_state>(n, f.get<ris_ld::drive_state>(o));
    // A member that names itself has no active spare. A spare that has not been found is dropped,
    // and the member serves itself again.
    const u32 s = f.get<ris_ld::spare_map>(o);
    u32 serving = n;
    if (s != o && s < RIS_DRIVES && node.present_at[s] != NOT_FOUND) serving = node.present_at[s];
    L.set<ris_ld::spare_map>(n, static_cast<u8>(serving));
    // The reverse link: where another member names this drive as its active spare, that entry
    // follows the drive to its new index.
    for (u32 k = 0; k < RIS_DRIVES; ++k)
      if (k != o && f.get<ris_ld::spare_map>(k) == o && ris_in_drive_map(f, k)) {
        const u32 kn = node.present_at[k] != NOT_FOUND ? node.present_at[k] : k;
        L.set<ris_ld::spare_map>(kn, static_cast<u8>(n));
        break;
      }
    // The old index is retired unless the map, as rewritten so far, still names it. If a later
    // member lands there, its own pass writes the entry again.
    if (!ris_in_drive_map(ris_ld_cview{L.p}, o)) {
      L.set<ris_ld::drive_state>(o, member_state::failed);
      L.set<ris_ld::spare_map>(o, static_cast<u8>(o));
    }
    *last_diff_from = o;
    *last_diff_to = n;
  }
}

u8 interface_of(u32 d) {
  const pal_device_info* e = pal_entry(d);
  return e ? e->DeviceType : 0;
}

// The unit's assigned spares at their new indexes. The new map starts from the spares that need
// no relocation; a spare that clashes with another array's is tried at its offset position.
void relocate_spares(u32 unit, ris_ld_view L, u32 from, u32 to) {
  if (!(L.get<ris_ld::spare_status>() & SPARE_STATUS_ASSIGNED)) return;
  // The shift of the last member renumbered. Signed, so a move from 10 to 2 gives -8 and takes
  // spare 5 to -3, which is rejected below.
  const s64 diff = static_cast<s64>(to) - static_cast<s64>(from);
  // A snapshot, because the loop sets bits in the same map: a spare moved from 5 to 13 must not be
  // moved again when the loop reaches 13.
  u32 original = 0;
  for (u32 s = 0; s < RIS_DRIVES; ++s)
    if (ris_map_bit<ris_ld::spare_assignment_map>(ris_ld_cview{L.p}, s)) original |= 1u << s;
  for (u32 s = 0; s < RIS_DRIVES; ++s) {
    if (!(original & (1u << s)) || spare_in_use(s) || !drive_present(s) ||
        !spare_of_other_array(unit, s))
      continue;
    // Removed before the new position is tried, so when that position does not qualify the unit
    // goes on without this spare.
    ris_set_map_bit<ris_ld::spare_assignment_map>(L, s, false);
    if (L.get<ris_ld::drive_state>(s) == member_state::rebuild)
      L.set<ris_ld::drive_state>(s, member_state::failed);
    const s64 t = static_cast<s64>(s) + diff;
    if (t < 0 || t >= static_cast<s64>(RIS_DRIVES)) continue;
    const u32 c = static_cast<u32>(t);
    const drive_parms* p = drive_record(c);
    if (!p || !p->drive_present || spare_of_other_array(unit, c) || data_drive_in_any_unit(c) ||
        p->blocks < ris_required_blocks(L.p) ||
        !DriveTypeCompatibilityCheck(c, L.get<ris_ld::drive_type_mix_allowance>()) ||
        interface_of(c) != interface_of(to))
      continue;
    ris_set_map_bit<ris_ld::spare_assignment_map>(L, c, true);
    L.set<ris_ld::drive_state>(c, member_state::rebuild);
  }
}

}  // namespace

// Forgets the pointers but frees no record memory; the load's list of copies owns it.
void free_new_array() {
  nodes = {};
  node_count = 0;
}

bool MoveArray(u32 device, drive_ris_data* entry) {
  const ris_rec_view rec = ris_view_of(ris_current());
  if (!rec.p || !entry || !entry->record || device >= RIS_DRIVES) return false;
  const ris_rec_cview F = ris_view_of(static_cast<const ris_record*>(entry->record));
  // Nothing is taken from a configuration with an expansion pending.
  if (F.get<ris_arr::expand_pending_count>() != 0) {
    if (!configured(device)) drive_was_configured &= ~(1u << device);
    return false;
  }
  // A copy that names a position outside the tables cannot be placed.
  if (entry->drive_id >= RIS_DRIVES) return false;
  foreign_node* own = node_for(entry->record);
  if (!own) return false;
  // From the position the copy names to the real one: a copy naming 4, read from drive 9, sets
  // present_at[4] = 9.
  own->present_at[entry->drive_id] = static_cast<u8>(device);

  bool merged = false;
  for (u32 ni = 0; ni < node_count; ++ni) {
    foreign_node& node = nodes[ni];
    const ris_rec_cview NF = ris_view_of(node.record);
    for (u32 fu = 0; fu < RIS_UNITS; ++fu) {
      const ris_ld_cview f = ris_cfg(ris_unit(NF, fu));
      if (!used(f) || node.unit_state[fu] != NOT_HANDLED || !all_members_found(node, f)) continue;

      u32 target = RIS_UNITS;
      for (u32 v = 0; v < RIS_UNITS && target == RIS_UNITS; ++v)
        if (used(ris_cfg(ris_unit(ris_rec_cview{rec.p}, v))) &&
            same_unit(ris_cfg(ris_unit(ris_rec_cview{rec.p}, v)), f))
          target = v;

      const bool same_config =
          NF.get<ris_arr::configuration_signature>() == rec.get<ris_arr::configuration_signature>();
      if (target < RIS_UNITS) {
        // Set before the save counter test, so a unit skipped there is not looked at again in this
        // load.
        node.unit_state[fu] = REMERGED;
        const ris_ld_cview v = ris_cfg(ris_unit(ris_rec_cview{rec.p}, target));
        // A FAILED unit of the same configuration takes the foreign layout whatever its save
        // counter.
        const bool take_silently =
            v.get<ris_ld::volume_state>() == VOLUME_STATE_FAILED && same_config;
        if (!take_silently) {
          if (same_config) {
            // The foreign copy must be at least two saves ahead: with 20 installed, 21 is skipped
            // and 22 is taken.
            if (NF.get<ris_arr::save_counter>() < rec.get<ris_arr::save_counter>() + 2) continue;
          } else {
            UART_Print(0, "Re-merging previously branched unit U%02u\n", target);
            remerged_units_needing_cache_invalidation[target / 32] |= 1u << (target % 32);
          }
        }
      } else {
        u32 w = RIS_UNITS;
        for (u32 v = 0; v < RIS_UNITS && w == RIS_UNITS; ++v)
          if (!used(ris_cfg(ris_unit(ris_rec_cview{rec.p}, v)))) w = v;
        // On refusal the unit stays NOT_HANDLED, so the next call tries it again.
        if (w == RIS_UNITS || rec.get<ris_arr::logical_unit_count>() > IMPORT_MAX_UNIT_COUNT ||
            w > IMPORT_LAST_SLOT) {
          swapped_cables |= SC_IMPORT_NO_ROOM;
          return false;
        }
        // Raised for an import alone; a re-merged unit is already counted.
        rec.set<ris_arr::logical_unit_count>(
            static_cast<u8>(rec.get<ris_arr::logical_unit_count>() + 1));
        node.unit_state[fu] = static_cast<u8>(1 + w);
        target = w;
        // The unit keeps its cache setting under its new number: foreign unit 35 is read from word
        // 1, bit 3, and in slot 2 is written to word 0, bit 2. The bit is written either way, so
        // nothing left in the slot carries over.
        const bool cache_off = !(NF.get<ris_ctlr::cache_flags>() & CACHE_FLAG_POSTED_WRITES) ||
                               ((NF.get<ris_ctlr::cache_disable_map>(fu / 32) >> (fu % 32)) & 1);
        const u32 word = rec.get<ris_ctlr::cache_disable_map>(target / 32);
        const u32 bit = 1u << (target % 32);
        rec.set<ris_ctlr::cache_disable_map>(target / 32, cache_off ? (word | bit) : (word & ~bit));
      }
      const ris_ld_view L = ris_cfg(ris_unit(rec, target));
      // Must come before the two calls below, which correct the copied indexes in place. Members
      // go first, because the spares need their shift.
      std::memcpy(L.p, f.p, ris_ld::SIZE);
      u32 from = 0, to = 0;
      renumber_members(rec, L, NF, f, node, &from, &to);
      relocate_spares(target, L, from, to);
      swapped_cables |= SC_UNIT_ADDED;
      merged = true;
    }
  }
  return merged;
}

bool check_invalidate_cache_for_remerged_units() {
  const u32 before = cache_ris.DirtyQLength();
  bool any = false;
  for (u32 u = 0; u < RIS_UNITS; ++u) {
    u32& word = remerged_units_needing_cache_invalidation[u / 32];
    if (!(word & (1u << (u % 32)))) continue;
    UART_Print(0, "Invalidating cache for re-merged unit %d\n", static_cast<int>(u));
    cache_ris.invalidate_cache_for_volume(u);
    // Cleared once handled, so a second call does not drop the unit's cache again.
    word &= ~(1u << (u % 32));
    any = true;
  }
  return any && cache_ris.DirtyQLength() < before;
}
