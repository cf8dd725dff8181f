// Spare reassignment at load: after the drive and array moves, every assigned spare is checked
// against the units it serves, and an unusable one is replaced by a drive that serves no unit.
#include <array>
#include <cstring>

#include "firmware/drive/core/discovery.h"  // swapped_cables
#include "firmware/drive/hot_plug_neighbours.h"
#include "firmware/pal/drive_params.h"
#include "firmware/pal/drive_services.h"
#include "firmware/pal/encl_services.h"
#include "firmware/pal/pal.h"
#include "firmware/pal/pal_types.h"
#include "firmware/ris/record/ris_layout.h"
#include "firmware/ris/ris_load.h"
#include "firmware/ris/ris_moves.h"
#include "firmware/ris/ris_spares.h"
#include "firmware/ris/ris_states.h"
#include "firmware/ris/ris_valid.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/run_state.h"

namespace {

// Set by judge when the spare's index is also a data drive of some unit. assign clears it, so a
// flag still set after reassign marks an entry that got no other drive.
constexpr u8 SPARE_FLAG_DATA = 0x01;
constexpr u8 SPARE_FLAG_TOO_SMALL = 0x02;
constexpr u8 SPARE_FLAG_WRONG_TYPE = 0x04;
// Zero is also what a freshly cleared entry holds, so this status means something only when the
// entry's units mask is not empty; pick tests both.
constexpr u8 STATUS_NEEDS_DRIVE = 0;
constexpr u8 STATUS_KEEPS = 1;
constexpr u8 STATUS_REASSIGNED = 2;
constexpr u8 STATUS_GIVEN_UP = 3;
constexpr u8 CANDIDATE_NO_RECORD = 0x01;
constexpr u8 CANDIDATE_TAKEN = 0x02;
constexpr u16 BOX_FLAG_DUAL_DOMAIN = 0x04;
// Each pick either assigns a drive, gives an entry up or (at most once per two assignments)
// releases an oversized spare, so a sound run needs a few rounds per entry; the cap only stops a
// table that keeps feeding itself.
constexpr u32 PHASE4_ROUNDS_MAX = 8 * SPARE_INDEXES;

// What is asked of one assigned spare by the units it serves, merged: required is the largest need
// in blocks, units has one bit per unit, and redundant_path is set if any of them asks for it.
struct spare_entry {
  u64 required;
  u64 units;
  u8 rule;
  u8 flags;
  u8 status;
  u8 redundant_path;
};
// A drive that could take over a spare's place. Capacity is filled in only for blank drives (no
// record) and stale ones (a record the load did not accept as candidate); for other drives it
// stays 0, which release_oversized relies on.
struct candidate {
  u64 capacity;
  u8 device_type;
  u8 flags;
  bool blank;
  bool stale;
};

bool used(const u8* ld) { return ld && ld_byte(ld, LD_VOLUME_STATE) != VOLUME_STATE_UNUSED; }

bool present(u32 d) {
  const drive_parms* p = drive_record(d);
  return d < RIS_DRIVES && p && p->drive_present;
}

// The unit's layouts that hold spare assignments now: cfg, and old_cfg while an expansion waits.
template <typename F>
void each_layout(u32 u, F f) {
  f(get_current_logical_data(u));
  if (ris_expand_pending(u)) f(get_old_logical_data(u));
}

// Takes d out of the unit's spare map. Only a rebuild state, the one add_spare gives, turns to
// failed; another state, such as that of a data member at the same index, is left as it is.
void drop_spare(u32 u, u32 d) {
  each_layout(u, [d](u8* ld) {
    ris_set_map_bit<ris_ld::spare_assignment_map>(ris_ld_view{ld}, d, false);
    if (d < SPARE_INDEXES && ld_member_state(ld, d) == member_state::rebuild)
      ld_set_member_state(ld, d, member_state::failed);
  });
}

void add_spare(u32 u, u32 d) {
  each_layout(u, [d](u8* ld) {
    ris_set_map_bit<ris_ld::spare_assignment_map>(ris_ld_view{ld}, d, true);
    ld_set_member_state(ld, d, member_state::rebuild);
  });
}

// The drive that serves a member now (its active spare, or itself).
u32 serving(const u8* ld, u32 member) { return ris_active_spare(ld, member); }

// The unit has lost more members than its level tolerates; *nothing_to_check when it has none.
bool lost_too_many(const u8* ld, bool* nothing_to_check) {
  const ris_ld_cview v{ld};
  const u8 ft = v.get<ris_ld::fault_tolerance_mode>();
  const u32 members = ris_members(v);
  // A member counts as absent only when the drive serving it is gone, so a lost member covered by
  // a present active spare is not a loss. A map entry outside the drive range counts as absent.
  const auto absent = [&](u32 k) {
    const u32 m = v.get<ris_ld::drive_map>(k);
    return m >= RIS_DRIVES || !present(serving(ld, m));
  };
  // The number of positions to test: all members, or for mirrored layouts only the first copy,
  // whose partners are reached by offset.
  u32 to_check = members;
  if (ft == RIS_FT_RAID1) to_check = members / 2;
  if (ft == RIS_FT_NWAY) to_check = v.get<ris_ld::primary_drive_count>();
  *nothing_to_check = to_check == 0;
  if (to_check == 0) return false;
  switch (ft) {
    case RIS_FT_RAID0:
      for (u32 k = 0; k < members; ++k)
        if (absent(k)) return true;
      return false;
    case RIS_FT_RAID1:
      // The mirror of position p lies half the members further on: with four members the pairs are
      // 0 and 2, 1 and 3. Losing 0 and 1 is survivable, losing 0 and 2 is not.
      for (u32 p = 0; p < to_check; ++p)
        if (absent(p) && absent(p + members / 2)) return true;
      return false;
    case RIS_FT_RAID4:
    case RIS_FT_RAID5:
    case RIS_FT_RAID6: {
      u32 n = 0;
      for (u32 k = 0; k < members; ++k) n += absent(k) ? 1 : 0;
      // Losing exactly as many members as there are parity drives is still tolerated; one more is
      // too many.
      return n > v.get<ris_ld::parity_drive_count>();
    }
    case RIS_FT_NWAY: {
      const u32 copies = v.get<ris_ld::raid1>();
      for (u32 p = 0; p < to_check; ++p) {
        u32 gone = 0;
        // Copies of a position are to_check apart: with two primaries and three copies, position 0
        // is held by members 0, 2 and 4, and the data is lost only when all three are absent.
        for (u32 c = 0; c < copies && p + c * to_check < members; ++c)
          gone += absent(p + c * to_check) ? 1 : 0;
        if (copies && gone >= copies) return true;
      }
      return false;
    }
    default:
      return false;
  }
}

// Volume states in which an absent spare stays assigned instead of being replaced.
bool keeps_absent_spare(const u8* ld) {
  const u8 s = ld_byte(ld, LD_VOLUME_STATE);
  return s == VOLUME_STATE_FAILED || s == VOLUME_STATE_WRONG_REPLACE ||
         s == VOLUME_STATE_LOOSE_CABLE || s == VOLUME_STATE_NOT_AVAILABLE;
}

// The working state of one reassignment. judge merges the units' demands into spares_ and decides
// which entries need a drive, collect_candidates lists the free drives in cand_, and reassign
// matches the two, rewriting the unit layouts as it goes. The steps must run in that order after
// reset, because each reads the marks the one before left.
class reassignment {
 public:
  // Starts over for one load's work table.
  void reset(const drive_ris_data* table) {
    // The table is borrowed, not copied, so it must stay valid until collect_candidates has read
    // it.
    table_ = table;
    spares_.fill({});
    cand_.fill({});
    exchange_ = false;
    exchange_count_ = 0;
  }

  // Phases 1 and 2; false when nothing needs a new drive (or a rule is invalid).
  bool judge(bool* invalid_rule);
  void collect_candidates();
  void reassign();
  bool any_data_drive() const {
    for (const spare_entry& e : spares_)
      if (e.flags & SPARE_FLAG_DATA) return true;
    return false;
  }

 private:
  u32 pick(u8 rule) const;
  u32 find_drive(u32 n, const spare_entry& e) const;
  bool path_ok(u32 w, const spare_entry& e) const;
  void assign(u32 n, u32 w);
  bool release_oversized(u64 smallest_given_up);

  const drive_ris_data* table_ = nullptr;
  std::array<spare_entry, SPARE_INDEXES> spares_{};
  std::array<candidate, RIS_DRIVES> cand_{};
  bool exchange_ = false;
  u32 exchange_count_ = 0;
};

// The first loop gathers demands per spare index and drops spares that are data drives; the second
// judges each remaining entry against the merged demand, which is complete only once every unit
// has been visited.
bool reassignment::judge(bool* invalid_rule) {
  bool change = false;
  for (u32 u = 0; u < RIS_UNITS; ++u) {
    u8* ld = get_current_logical_data(u);
    if (!used(ld) || !(ris_ld_cview{ld}.get<ris_ld::spare_status>() & SPARE_STATUS_ASSIGNED))
      continue;
    const u64 need = ris_required_blocks(ld);
    const u8 rule = ld[LD_DRIVE_TYPE_MIX_ALLOWANCE];
    const ris_ld_cview v{ld};
    for (u32 d = 0; d < SPARE_INDEXES; ++d) {
      // A spare already in use is left alone: it gets no units bit, so no later step picks or
      // replaces it.
      if (!ris_map_bit<ris_ld::spare_assignment_map>(v, d) || spare_in_use(d)) continue;
      spare_entry& e = spares_[d];
      e.units |= u64{1} << u;
      if (v.get<ris_ld::redundant_path_flags>() & RIS_RPF_REDUNDANT) e.redundant_path = 1;
      if (rule > MIX_ANY_SATA) {
        sob_alert("Invalid drive type in logical.\n");
        *invalid_rule = true;
        return false;
      }
      // Rules below MIX_ROTATING_SAS are folded into 0, which pick accepts under every rule.
      e.rule = rule >= MIX_ROTATING_SAS ? rule : 0;
      // One drive must suit all the units it is spare for, so the largest need wins: units needing
      // 1000 and 1500 blocks give 1500.
      if (need > e.required) e.required = need;
      if ((e.flags & SPARE_FLAG_DATA) || data_drive_in_any_unit(d)) {
        drop_spare(u, d);
        e.flags |= SPARE_FLAG_DATA;
        e.status = STATUS_NEEDS_DRIVE;
        change = true;
      }
    }
  }
  for (u32 d = 0; d < SPARE_INDEXES; ++d) {
    spare_entry& e = spares_[d];
    if (!e.units || (e.flags & SPARE_FLAG_DATA)) continue;
    // An index past the drive table cannot name a real drive. Testing it first also keeps d in
    // range for cand_ below.
    if (d >= RIS_DRIVES) {
      e.status = STATUS_NEEDS_DRIVE;
      change = true;
    } else if (present(d)) {
      if (drive_record(d)->blocks < e.required) {
        e.flags |= SPARE_FLAG_TOO_SMALL;
        e.status = STATUS_NEEDS_DRIVE;
        change = true;
      } else {
        e.status = STATUS_KEEPS;
        // Reserves the drive for its present role, so find_drive does not hand it to another
        // entry.
        cand_[d].flags |= CANDIDATE_TAKEN;
      }
      // Runs after the size test and overrides it: a large enough drive of the wrong type loses
      // its reservation again and may serve another entry.
      if (!DriveTypeCompatibilityCheck(d, e.rule)) {
        e.flags |= SPARE_FLAG_WRONG_TYPE;
        e.status = STATUS_NEEDS_DRIVE;
        cand_[d].flags &= static_cast<u8>(~CANDIDATE_TAKEN);
        change = true;
      }
    } else {
      // An absent spare is kept only if every unit it is assigned to holds on to it, through its
      // volume state or because it has lost too much to be helped. A single unit that could still
      // use a spare forces a replacement.
      bool kept = false, replace = false;
      for (u32 u = 0; u < RIS_UNITS && !replace; ++u) {
        const u8* ld = get_current_logical_data(u);
        if (!used(ld) || !ris_map_bit<ris_ld::spare_assignment_map>(ris_ld_cview{ld}, d)) continue;
        bool nothing = false;
        const bool too_many = lost_too_many(ld, &nothing);
        if (nothing)
          replace = true;
        else if (keeps_absent_spare(ld) || too_many)
          kept = true;
        else
          replace = true;
      }
      if (!replace && kept) {
        e.status = STATUS_KEEPS;
      } else {
        e.status = STATUS_NEEDS_DRIVE;
        change = true;
      }
    }
  }
  return change;
}

// Flags are added to, not overwritten, so the reservations made by judge survive.
void reassignment::collect_candidates() {
  const u32 drives = PALMGR.MaxDrivesOnCtlr < RIS_DRIVES ? PALMGR.MaxDrivesOnCtlr : RIS_DRIVES;
  for (u32 d = 0; d < drives; ++d) {
    if (!present(d) || !is_device_raid_mode(d) || drive_in_unit(d, RIS_UNITS) ||
        drive_in_old_unit(d, RIS_UNITS))
      continue;
    candidate& c = cand_[d];
    if (!table_[d].record) {
      c.blank = true;
      c.flags |= CANDIDATE_NO_RECORD;
    } else if (!table_[d].candidate) {
      c.stale = true;
    } else {
      // A drive whose record the load accepted is neither blank nor stale, so the search by size
      // passes it over.
      continue;
    }
    c.capacity = drive_record(d)->blocks;
    const pal_device_info* e = pal_entry(d);
    c.device_type = e ? e->DeviceType : 0;
  }
}

// Returns the waiting entry with the largest need, the lowest index on a tie, or SPARE_INDEXES
// when none waits. Serving the largest first keeps small entries from using up the few drives big
// enough for it.
u32 reassignment::pick(u8 rule) const {
  u32 best = SPARE_INDEXES;
  for (u32 d = 0; d < SPARE_INDEXES; ++d) {
    const spare_entry& e = spares_[d];
    if (e.status != STATUS_NEEDS_DRIVE || !e.units || (e.rule != rule && e.rule != 0)) continue;
    if (best == SPARE_INDEXES || e.required > spares_[best].required) best = d;
  }
  return best;
}

// Applies only to entries with a redundant-path unit on a dual-domain system. The drive's box must
// then be dual-domain and either have two I/O modules or already house a drive of one of the
// entry's units.
bool reassignment::path_ok(u32 w, const spare_entry& e) const {
  if (!dual_domain_supported || !e.redundant_path) return true;
  const drive_parms* p = drive_record(w);
  // A missing drive record yields an index that the range test below refuses.
  const u32 box = p ? p->box_index : PAL_BOX_COUNT;
  if (box >= PAL_BOX_COUNT || !sas_enclosure[box].present ||
      !(sas_enclosure[box].flags & BOX_FLAG_DUAL_DOMAIN))
    return false;
  if (sas_enclosure_hot_plug[box].num_io_modules >= 2) return true;
  for (u32 u = 0; u < RIS_UNITS; ++u) {
    if (!(e.units & (u64{1} << u))) continue;
    for (u32 m = 0; m < RIS_DRIVES; ++m) {
      if (!drive_in_unit(m, u) && !drive_in_old_unit(m, u)) continue;
      const drive_parms* q = drive_record(m);
      if (q && q->box_index == box) return true;
    }
  }
  return false;
}

// Looks first for the recorded spare itself, moved to another index, and then for the best fit by
// size. Returns RIS_DRIVES when nothing suits.
u32 reassignment::find_drive(u32 n, const spare_entry& e) const {
  const auto usable = [&](u32 w) {
    return !(cand_[w].flags & CANDIDATE_TAKEN) && present(w) && path_ok(w, e) &&
           DriveTypeCompatibilityCheck(w, e.rule);
  };
  const ris_rec_cview rec = ris_view_of(static_cast<const ris_record*>(ris_current()));
  const auto dev = ris_device(rec, n);
  if (dev.p && (dev.get<ris_dev::flags>() & ris_dev::FLAG_SPARE)) {
    // The same physical drive at another index; it must not serve a unit already.
    for (u32 w = 0; w < RIS_DRIVES; ++w) {
      const drive_parms* p = drive_record(w);
      if (w == n || !p || !usable(w) || drive_in_unit(w, RIS_UNITS) ||
          drive_in_old_unit(w, RIS_UNITS))
        continue;
      if (std::memcmp(p->serial_number, dev.at<ris_dev::identity>(), ris_dev::identity::count) == 0)
        return w;
    }
  }
  // Blank drives come first, and a stale one is considered only if no blank one fits: for a need
  // of 1000, a blank drive of 4000 is preferred to a stale one of 1000.
  for (const bool blank : {true, false}) {
    u32 best = RIS_DRIVES;
    for (u32 w = 0; w < RIS_DRIVES; ++w) {
      const candidate& c = cand_[w];
      if ((blank ? !c.blank : !c.stale) || c.capacity < e.required || !usable(w)) continue;
      // Takes the smallest drive that is large enough: for a need of 1500 among 1000, 1600 and
      // 2000 it picks 1600 and leaves 2000 for others.
      if (best == RIS_DRIVES || c.capacity < cand_[best].capacity) best = w;
    }
    if (best < RIS_DRIVES) return best;
  }
  return RIS_DRIVES;
}

// Moves the units of entry n to drive w in their layouts, then settles the flags and the
// reservation. w must come from find_drive, which has checked that it is present and not taken.
void reassignment::assign(u32 n, u32 w) {
  spare_entry& e = spares_[n];
  swapped_cables |= SC_POSITIONS_CHANGED;
  for (u32 u = 0; u < RIS_UNITS; ++u) {
    if (!(e.units & (u64{1} << u))) continue;
    drop_spare(u, n);
    add_spare(u, w);
  }
  // If w is itself a listed spare that was too small or of the wrong type for its own units, the
  // two change places: w leaves those units and n joins them, unless n is a data drive or no real
  // drive index.
  spare_entry& own = spares_[w];
  if (own.units && (own.flags & (SPARE_FLAG_TOO_SMALL | SPARE_FLAG_WRONG_TYPE))) {
    for (u32 u = 0; u < RIS_UNITS; ++u) {
      if (!(own.units & (u64{1} << u))) continue;
      drop_spare(u, w);
      if (!(e.flags & SPARE_FLAG_DATA) && n < RIS_DRIVES) add_spare(u, n);
    }
  }
  // Must follow the exchange above, which still reads the data flag.
  e.flags = 0;
  e.status = STATUS_REASSIGNED;
  cand_[w].flags |= CANDIDATE_TAKEN;
  if (exchange_) {
    UART_Print(0, "   Spare at 0x%X re-assigned to volume map 0x%llx\n", w,
               static_cast<unsigned long long>(e.units));
    // A release is expected to lead to two assignments, one for the entry that had been given up
    // and one for the released spare. After the second, another release is allowed.
    if (++exchange_count_ >= 2) exchange_ = false;
  }
}

// Frees a kept spare that is larger than it needs to be, so that an entry given up for lack of
// size can have its drive. Returns false, changing nothing, when no such trade exists.
bool reassignment::release_oversized(u64 smallest_given_up) {
  u32 largest = RIS_DRIVES;
  for (u32 w = 0; w < RIS_DRIVES; ++w) {
    const candidate& c = cand_[w];
    if ((c.blank || c.stale) && !(c.flags & CANDIDATE_TAKEN) &&
        (largest == RIS_DRIVES || c.capacity > cand_[largest].capacity))
      largest = w;
  }
  if (largest == RIS_DRIVES) return false;
  const u64 C = cand_[largest].capacity;
  u32 chosen = SPARE_INDEXES;
  for (u32 d = 0; d < RIS_DRIVES; ++d) {
    const spare_entry& e = spares_[d];
    const u64 cap = cand_[d].capacity;
    // Example: a kept drive of 2000 needs only 500, the largest free drive has 1000 and an entry
    // needing 1500 was given up. 500 fits in 1000 and 2000 covers 1500, so the 2000 drive is
    // released. A kept drive with no capacity on file reads as 0 and is passed over.
    if (e.status != STATUS_KEEPS || cap <= e.required || e.required > C || cap < smallest_given_up)
      continue;
    if (chosen == SPARE_INDEXES || cap > cand_[chosen].capacity) chosen = d;
  }
  if (chosen == SPARE_INDEXES) return false;
  spares_[chosen].status = STATUS_NEEDS_DRIVE;
  cand_[chosen].flags &= static_cast<u8>(~CANDIDATE_TAKEN);
  // Entries given up earlier get another chance, since the released drive may suit them.
  for (spare_entry& e : spares_)
    if (e.status == STATUS_GIVEN_UP) e.status = STATUS_NEEDS_DRIVE;
  UART_Print(0, "Spare Exchange Attempt: Oversized spare 0x%X of volume map 0x%llx released\n",
             chosen, static_cast<unsigned long long>(spares_[chosen].units));
  exchange_ = true;
  exchange_count_ = 0;
  return true;
}

void reassignment::reassign() {
  // Counted across all rules, not per rule, so the cap bounds the whole run.
  u32 rounds = 0;
  for (u8 rule = MIX_ROTATING_SAS; rule <= MIX_ANY_SATA; ++rule) {
    u32 last = SPARE_INDEXES;
    bool last_found = true;
    // Starts at the largest value, so the first entry given up always replaces it.
    u64 smallest_given_up = ~u64{0};
    bool given_up = false;
    for (;;) {
      if (++rounds > PHASE4_ROUNDS_MAX) {
        UART_Print(0, "MoveSpares: reassignment stopped after %u rounds\n", PHASE4_ROUNDS_MAX);
        return;
      }
      u32 n = pick(rule);
      // The same entry coming back right after a failed search means nothing has changed for it,
      // so it is given up. Without this, pick would return it until the round cap.
      if (n < SPARE_INDEXES && n == last && !last_found) {
        spares_[n].status = STATUS_GIVEN_UP;
        if (spares_[n].required < smallest_given_up) smallest_given_up = spares_[n].required;
        given_up = true;
        last = SPARE_INDEXES;
        continue;
      }
      if (n == SPARE_INDEXES) {
        // Nothing is waiting any more. A release is tried only if this rule gave something up
        // since the last one and no earlier exchange is still open; otherwise the next rule
        // starts.
        if (given_up && !exchange_ && release_oversized(smallest_given_up)) {
          given_up = false;
          smallest_given_up = ~u64{0};
          last = SPARE_INDEXES;
          continue;
        }
        break;
      }
      last = n;
      const u32 w = find_drive(n, spares_[n]);
      last_found = w < RIS_DRIVES;
      if (last_found) assign(n, w);
    }
  }
}

}  // namespace

// Returns true when a reassignment ran, even if some entries found no drive, and false when there
// was no record or table, nothing needed a change, or a unit's rule was invalid.
bool MoveSpares(drive_ris_data* table) {
  if (!ris_current() || !table) return false;
  // Two tables of one entry per device index: kept off the task's stack.
  static reassignment r;
  // The object is static and keeps the last run's tables, so it must be reset before judge; for
  // the same reason two calls must not overlap.
  r.reset(table);
  bool invalid_rule = false;
  if (!r.judge(&invalid_rule)) return false;
  UART_Print(0, "MoveSpares: spare drive reassignment triggered\n");
  r.collect_candidates();
  r.reassign();
  // True only if a spare that became a data drive was left without a replacement, because assign
  // clears the flag on success.
  if (r.any_data_drive()) {
    swapped_cables |= SC_POSITIONS_CHANGED;
    more_swapped_cables |= MSC_SPARE_BECAME_DATA;
  }
  return true;
}
