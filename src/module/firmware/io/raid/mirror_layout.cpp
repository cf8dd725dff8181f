// Mirrored units: copy walks, active drives, read balancing and the row's layout operations.
#include <algorithm>
#include <bit>

#include "firmware/io/elevator.h"
#include "firmware/io/geometry.h"
#include "firmware/io/io_path.h"
#include "firmware/io/map_request.h"
#include "firmware/io/raid/mirror.h"
#include "firmware/io/raid/raid_api.h"
#include "firmware/pal/drive_params.h"
#include "firmware/pal/pal_io_state.h"
#include "firmware/ris/record/ris.h"
#include "firmware/runtime/mem_block.h"
#include "firmware/runtime/rtos.h"
#include "firmware/runtime/run_flags.h"
#include "interface/byteorder.h"

// Chooses which copy of a mirrored unit serves a read, and answers the questions about how its
// copies lie on the drives. A walk over copies starts at the primary position and steps with
// raid1_next_drive_in_mirror until that returns -1. At each stop the balancers ask
// mirror_position_readable, turn the position into a drive with mirror_active_drive and weigh that
// drive; they return a position, not a drive. hdd_load_balance leaves its choice in this record
// for its next call to read, while rr_load_balance passes a per-drive flag from copy to copy.
mirror_balance_state MirrorBalance;

namespace {

constexpr u8 NO_DRIVE = 255;
// For example, a read at block 6400 enters 200, and 32 such entries sum to 6400 again, so no
// division is needed.
constexpr u32 RING_SHIFT = 5;  // ring entries are start blocks / 32, so the ring's sum is the mean
constexpr u32 NON_ROTATING = 1;
constexpr u32 NON_ROTATING_LOAD_FACTOR = 8;
constexpr u32 NON_ROTATING_LOAD_BASE = 8;

member_state state_of(const u8* cfg, u32 drive) {
  // A drive the record cannot name is never good.
  return drive < MIRROR_MAX_DRIVES ? ld_member_state(cfg, drive) : member_state::failed;
}

// Without a recorded spare the drive stands for itself, so callers need no separate case for it.
u32 spare_of(const u8* cfg, u32 drive) {
  if (drive >= MIRROR_MAX_DRIVES) return drive;
  const u32 s = ld_spare_entry(cfg, drive);
  return s < MIRROR_MAX_DRIVES ? s : drive;
}

u32 primary_count(const u8* cfg) { return cfg[LD_PRIMARY_DRIVE_COUNT]; }
// The clamp keeps walks inside the arrays of MAP_MAX_MEMBERS entries that hdd_load_balance indexes
// by position.
u32 position_count(const u8* cfg) {
  return std::min<u32>(cfg[LD_PHYSICAL_DRIVE_COUNT], MAP_MAX_MEMBERS);
}

// The diagnostic pin: the pinned copy when it is readable, else none (balancing goes on).
bool pinned_copy(u32 primary, const u8* cfg, u32* out) {
  const u32 d = diags_options();
  if (!(d & (DIAGS_MIRROR_PIN_PRIMARY | DIAGS_MIRROR_PIN_SECOND))) return false;
  u32 candidate = primary;
  // With both pin bits set the primary wins. The second copy lies N positions on, which in a
  // one-copy unit is past the end, so no pin applies.
  if (!(d & DIAGS_MIRROR_PIN_PRIMARY)) {
    candidate = primary + primary_count(cfg);
    if (candidate >= position_count(cfg)) return false;
  }
  if (!mirror_position_readable(cfg, candidate)) return false;
  *out = candidate;
  return true;
}

u64 distance(u64 a, u64 b) { return a > b ? a - b : b - a; }

void note_read(u32 drive, u64 member_block, u32 count) {
  if (drive >= MIRROR_MAX_DRIVES) return;
  mirror_balance_state& s = MirrorBalance;
  // Stores the block after the read's end: a read of 8 blocks at 1000 leaves 1008, and a read
  // starting at 1008 then counts as sequential.
  s.last_r1_read_block[drive].store(member_block + count, std::memory_order_relaxed);
  mrv_guard lock;
  const u32 slot = s.cur_idx[drive] % MIRROR_RING;
  const u32 entry = static_cast<u32>(member_block) >> RING_SHIFT;
  // Must run before the slot is overwritten, as it takes the outgoing entry off the sum. The
  // unsigned difference may wrap and still come out right: replacing 200 by 50 in a sum of 500
  // gives 350.
  s.r1_average_lba[drive] += entry - s.lba_list[drive][slot];
  s.lba_list[drive][slot] = entry;
  s.cur_idx[drive] = (slot + 1) % MIRROR_RING;
}

bool last_accessed(u32 drive) {
  return drive < MIRROR_MAX_DRIVES &&
         MirrorBalance.r1_last_accessed[drive].load(std::memory_order_relaxed) != 0;
}
void set_last_accessed(u32 drive, u32 value) {
  if (drive < MIRROR_MAX_DRIVES)
    MirrorBalance.r1_last_accessed[drive].store(value, std::memory_order_relaxed);
}

u32 average_lba(u32 drive) {
  if (drive >= MIRROR_MAX_DRIVES) return 0;
  mrv_guard lock;
  return MirrorBalance.r1_average_lba[drive];
}

}  // namespace

void mirror_balance_reset() {
  mirror_balance_state& s = MirrorBalance;
  mrv_guard lock;
  for (u32 d = 0; d < MIRROR_MAX_DRIVES; ++d) {
    s.last_r1_read_block[d].store(0, std::memory_order_relaxed);
    s.r1_last_accessed[d].store(0, std::memory_order_relaxed);
    for (u32& e : s.lba_list[d]) e = 0;
    s.cur_idx[d] = 0;
    s.r1_average_lba[d] = 0;
  }
}

bool mirror_shape_read(const u8* cfg, mirror_shape* out) {
  if (!cfg || !out) return false;
  out->primary = cfg[LD_PRIMARY_DRIVE_COUNT];
  out->copies = cfg[LD_RAID1];
  out->positions = cfg[LD_PHYSICAL_DRIVE_COUNT];
  // Two primaries with three copies need exactly six positions. The factors are single bytes, so
  // the product cannot overflow.
  return out->primary != 0 && out->copies != 0 && out->positions <= MAP_MAX_MEMBERS &&
         out->primary * out->copies == out->positions;
}

int raid1_next_drive_in_mirror(u32* position, const u8* cfg) {
  const u32 n = primary_count(cfg);
  // A zero step would keep the position in place and the do-while walks would never end, so the
  // position is pushed out of range instead.
  if (n == 0) {
    *position = MAP_MAX_MEMBERS;
    return -1;
  }
  *position += n;
  return *position < position_count(cfg) ? 0 : -1;
}

u32 raid1_primary_drive(u32 position, const u8* cfg) {
  const u32 n = primary_count(cfg);
  return n ? position % n : 0;
}

u8 primary_drive_idx_to_nth_mirror_without_spare(u32 q, u32 n, const u8* cfg) {
  const u32 p = q + n * primary_count(cfg);
  return p < position_count(cfg) ? cfg[LD_DRIVE_MAP + p] : NO_DRIVE;
}

u8 primary_drive_to_nth_mirror_without_spare(u8 drive, u32 n, const u8* cfg) {
  const u32 primaries = std::min(primary_count(cfg), position_count(cfg));
  for (u32 q = 0; q < primaries; ++q)
    if (cfg[LD_DRIVE_MAP + q] == drive)
      return primary_drive_idx_to_nth_mirror_without_spare(q, n, cfg);
  return NO_DRIVE;
}

// The member is answered only while it is good and its spare is not. If both are good, or neither
// is, the spare is answered, so a caller that needs a working drive must still check the state.
// With no spare both names are the same drive.
u32 mirror_active_drive(const u8* cfg, u32 position) {
  const u32 d = cfg[LD_DRIVE_MAP + std::min(position, MAP_MAX_MEMBERS - 1)];
  const u32 s = spare_of(cfg, d);
  if (state_of(cfg, d) == member_state::good && state_of(cfg, s) != member_state::good) return d;
  return s;
}

bool mirror_position_readable(const u8* cfg, u32 position) {
  if (position >= position_count(cfg)) return false;
  // This diagnostic bit skips the state check, but a position outside the unit stays unreadable.
  if (diags_options() & DIAGS_MIRROR_ANY_COPY_READABLE) return true;
  return state_of(cfg, mirror_active_drive(cfg, position)) == member_state::good;
}

u32 mirror_drive_load(u32 drive) {
  if (drive >= MIRROR_MAX_DRIVES) return ~0u;
  u32 queued;
  {
    // The lock covers only the queue count. The outstanding count is read after its release, so
    // the sum is an estimate that may be stale at once.
    os_spin_guard g(&Elevator_Lock);
    queued = pdd[drive].queued;
  }
  const u32 sum = pal_drive_outstanding(drive) + queued;
  // Three requests give 3 on a rotating drive and 8 * 3 + 8 = 32 on one that does not rotate.
  return drive_params[drive].rpm == NON_ROTATING
             ? NON_ROTATING_LOAD_FACTOR * sum + NON_ROTATING_LOAD_BASE
             : sum;
}

u32 hdd_load_balance(u32 q, u64 member_block, u32 count, const u8* cfg) {
  u32 chosen;
  if (pinned_copy(q, cfg, &chosen)) return chosen;
  // Two walks at most over C copies: the first finds the least load and a sequential match.
  u32 least_load = ~0u, least = q;
  u32 seq = MAP_MAX_MEMBERS, seq_load = 0;
  u32 loads[MAP_MAX_MEMBERS];
  bool readable[MAP_MAX_MEMBERS] = {};
  bool any = false;
  u32 p = q;
  do {
    // In a do-while, continue jumps to the condition, so the walk still advances past an
    // unreadable copy.
    if (!mirror_position_readable(cfg, p)) continue;
    const u32 a = mirror_active_drive(cfg, p);
    const u32 l = mirror_drive_load(a);
    loads[p] = l;
    readable[p] = true;
    any = true;
    if (l <= least_load) {  // a later copy wins ties
      least_load = l;
      least = p;
    }
    if (a < MIRROR_MAX_DRIVES &&
        MirrorBalance.last_r1_read_block[a].load(std::memory_order_relaxed) == member_block) {
      seq = p;
      seq_load = l;
    }
  } while (raid1_next_drive_in_mirror(&p, cfg) == 0);
  if (!any) return q;
  if (seq != MAP_MAX_MEMBERS) {
    // With a least load of 2, a sequential copy keeps the stream up to load 6 and loses it at 7.
    chosen = seq_load > least_load + MIRROR_SEQUENTIAL_LOAD_SLACK ? least : seq;
  } else {
    // Near-idle copies: the one whose recent reads lie closest (the first in layout order on a
    // tie).
    chosen = MAP_MAX_MEMBERS;
    u64 best = ~0ull;
    p = q;
    do {
      // The readable test must come first, because loads was never filled in for the copies the
      // first walk skipped. Using the saved loads also keeps both walks on the same figures.
      if (!readable[p] || loads[p] > least_load + 1) continue;
      const u64 dist = distance(average_lba(mirror_active_drive(cfg, p)), member_block);
      if (chosen == MAP_MAX_MEMBERS || dist < best) {
        best = dist;
        chosen = p;
      }
    } while (raid1_next_drive_in_mirror(&p, cfg) == 0);
  }
  // Only the chosen drive's history moves. Pinned reads and reads with no readable copy return
  // earlier and leave no trace.
  note_read(mirror_active_drive(cfg, chosen), member_block, count);
  return chosen;
}

// A flag marks the drive that served last; each call clears it and sets it on the next readable
// copy. With N = 2, C = 3 and primary position 1 the copies are 1, 3 and 5: a flag on 3 sends the
// read to 5, and the following one wraps round to 1.
u32 rr_load_balance(u32 q, const u8* cfg) {
  u32 chosen;
  if (pinned_copy(q, cfg, &chosen)) return chosen;
  u32 found = MAP_MAX_MEMBERS;
  u32 p = q;
  do {
    if (last_accessed(mirror_active_drive(cfg, p))) {
      found = p;
      break;
    }
  } while (raid1_next_drive_in_mirror(&p, cfg) == 0);
  // No copy carries the flag yet, so the rotation starts at the primary.
  if (found == MAP_MAX_MEMBERS) {
    set_last_accessed(mirror_active_drive(cfg, q), 1);
    return q;
  }
  const u32 a = mirror_active_drive(cfg, found);
  set_last_accessed(a, 0);
  const u32 copies = std::max<u32>(cfg[LD_RAID1], 1);
  if (copies == 1) {
    set_last_accessed(a, 1);
    return found;
  }
  p = found;
  // Tries the other C - 1 copies at most once each, wrapping to the primary position after the
  // last.
  for (u32 step = 0; step + 1 < copies; ++step) {
    if (raid1_next_drive_in_mirror(&p, cfg) != 0) p = q;
    if (mirror_position_readable(cfg, p)) {
      set_last_accessed(mirror_active_drive(cfg, p), 1);
      return p;
    }
  }
  // No other copy was readable, so the flag goes back where it was found and the rotation is not
  // lost.
  set_last_accessed(a, 1);
  return found;
}

u32 ssd_load_balance(u32 q, u64, u32, const u8* cfg) {
  u32 chosen;
  if (pinned_copy(q, cfg, &chosen)) return chosen;
  chosen = q;
  u32 least = ~0u;
  bool any = false;
  u32 p = q;
  do {
    if (!mirror_position_readable(cfg, p)) continue;
    const u32 l = mirror_drive_load(mirror_active_drive(cfg, p));
    // The strict comparison lets the earliest copy win ties, unlike hdd_load_balance. Position and
    // stream history play no part here.
    if (!any || l < least) {
      least = l;
      chosen = p;
      any = true;
    }
  } while (raid1_next_drive_in_mirror(&p, cfg) == 0);
  return chosen;
}

// Answers 1 when the data of this drive's position can still be had from another copy. With N = 2
// and C = 2, a drive at position 3 starts the walk at 3 % 2 = 1 and depends on position 1 alone.
u8 raid1_drive_redundancy(u8 drive, const u8* cfg) {
  const u32 positions = position_count(cfg);
  const u32 n = primary_count(cfg);
  if (n == 0) return 0;
  const u32 at = drive_from_physical_drive(drive, cfg);
  // A drive the unit does not use holds none of its data.
  if (at == GEOMETRY_NO_MEMBER || at >= positions) return 1;
  u32 p = at % n;
  do {
    if (p == at) continue;
    const u32 d = cfg[LD_DRIVE_MAP + p];
    // A good member or a good spare is enough for that copy to count.
    if (state_of(cfg, d) == member_state::good ||
        state_of(cfg, spare_of(cfg, d)) == member_state::good)
      return 1;
  } while (raid1_next_drive_in_mirror(&p, cfg) == 0);
  return 0;
}

int raid1_pba_to_lba(const u8* cfg, u32 position, u64 drive_block, u64* logical_block) {
  // A copy's block is its primary's: the striping of the primaries alone.
  if (position >= position_count(cfg) || primary_count(cfg) == 0) return -1;
  // With N = 2, position 3 is the second copy of position 1 and yields the same logical block.
  return pba_to_lba_raid0(cfg, position % primary_count(cfg), drive_block, logical_block);
}

void raid1_ddr_transfers(const u8* cfg, s32* a, s32* b, s32* c, s32* d) {
  const s32 copies = cfg[LD_RAID1];
  *a = copies + 1;
  *b = 0;
  *c = copies + 1;
  *d = 0;
}

void raid1_drive_transfers(const u8* cfg, s32* a, s32* b) {
  *a = cfg[LD_RAID1];
  *b = cfg[LD_RAID1];
}

u32 raid1_num_surface_operations(const u8* cfg) {
  const u32 copies = cfg[LD_RAID1];
  // One operation for each further copy of each primary: three copies of two primaries make 4. The
  // zero test keeps copies - 1 from wrapping.
  return copies ? (copies - 1) * primary_count(cfg) : 0;
}

u32 raid1_supports_non_blocking_background() { return 1; }
