// The parity mapper's choice for each piece of a request: which way serves it and which drive
// ranges are read and written. Pure: it reads the unit configuration and the call's decisions.
#include <algorithm>
#include <atomic>
#include <bit>

#include "firmware/io/io_path.h"
#include "firmware/io/map_request.h"
#include "firmware/io/raid/parity_layout.h"
#include "firmware/io/raid/raid5.h"
#include "firmware/ris/record/ris.h"
#include "firmware/ris/record/ris_layout.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/run_flags.h"
#include "interface/byteorder.h"

namespace {

// Either of these bits in request_type keeps parity_call_of from allowing backed-out writes.
constexpr u32 RT_NO_BACKED_OUT = 0x8 | 0x2000;
constexpr u8 MSCF_DEGRADED_READ_OPTIMIZATION = 0x08;
// With this diagnostic bit set, row_view::readable reports every member as readable and plan_read
// never takes the rebuild way.
constexpr u32 DIAGS_ALL_MEMBERS_READABLE = 1u << 29;

// Where one block falls in the unit, worked out once per piece by view_of and then only read. Two
// numberings meet here: a data index counts a row's data strips from 0 to p - 1, while a position
// indexes the group's slots in gm, parity included. Mixing them up picks the wrong drive.
struct row_view {
  const u8* cfg;
  u32 p, dpg, q, df, shift, R, groups;
  u8 volume_state;
  u32 group;
  u64 row;
  // Block offset in the row, data index of the strip that holds it, and block offset inside that
  // strip.
  u32 oir, d, ois;
  u32 P;
  // This group's slice of the drive map: gm[position] is the member number.
  const u8* gm;
  bool all_readable;

  bool readable(u32 x) const { return all_readable || parity_member_readable(cfg, gm[x]); }
  // By the drive states alone (the diagnostic switch aside).
  bool state_readable(u32 x) const { return parity_member_readable(cfg, gm[x]); }
  // The parity position depends on the row, so a data index must pass through here before it can
  // be used with gm or in an op.
  u32 data_pos(u32 index) const { return data_drive_index(cfg, index, P); }
};

row_view view_of(const u8* cfg, const parity_call& call, u64 block) {
  row_view v{};
  v.cfg = cfg;
  v.p = cfg[LD_PRIMARY_DRIVE_COUNT];
  v.dpg = cfg[LD_DRIVES_PER_PARITY_GROUP];
  v.q = cfg[LD_PARITY_DRIVE_COUNT];
  v.df = zbytes::le16(cfg + LD_DISTRIBUTION_FACTOR);
  // The shifts below replace division, so the strip size must be a power of two.
  v.shift = static_cast<u32>(std::countr_zero(v.df));
  v.R = zbytes::le32(cfg + LD_BLOCKS_PER_ROW);
  v.groups = std::max<u32>(1, cfg[LD_NUM_PARITY_GROUPS]);
  v.volume_state = ld_byte(cfg, LD_VOLUME_STATE);
  v.all_readable = call.all_readable;
  // Consecutive runs of R blocks go to the groups in turn. With R 384, df 128 and two groups,
  // block 1000 gives m 2, so group 0 and row 1; oir is then 232, d is 1 and ois is 104.
  const u64 m = block / v.R;
  if (v.groups >= 2) {
    v.group = static_cast<u32>(m % v.groups);
    v.row = m / v.groups;
  } else {
    v.row = m;
  }
  v.oir = static_cast<u32>(block - m * v.R);
  v.d = v.oir >> v.shift;
  v.ois = v.oir - (v.d << v.shift);
  v.P = get_parity_drive_index(cfg, v.row);
  v.gm = cfg + LD_DRIVE_MAP + v.group * v.dpg;
  return v;
}

// Takes the plan's next op slot. The host fields start at zero, which marks an op that moves no
// host data until host_part fills them in.
parity_op& add(parity_plan* plan, parity_op_kind kind, parity_op_role role, u32 position, u32 first,
               u32 count) {
  parity_op& o = plan->op[plan->ops++];
  o = {kind, role, position, first, count, 0, 0, 0};
  return o;
}

// host_first counts from the op's own first block, not from the strip's start; host_offset counts
// blocks from the start of the request's data.
void host_part(parity_op& o, u32 host_first, u32 host_count, u32 host_offset) {
  o.host_first = host_first;
  o.host_count = host_count;
  o.host_offset = host_offset;
}

// Way 1's test: the one unreadable data strip of the row lies whole in the request's share,
// walking its data strips from the current one. The missing data index, or PARITY_NO_POSITION.
u32 covered_missing_strip(const row_view& v, u32 remaining) {
  const u32 x = one_unreadable_data_drive(v.cfg, v.gm, v.P);
  if (x == PARITY_NO_POSITION) return PARITY_NO_POSITION;
  const u32 dx = drive_index_to_data_position(v.cfg, v.P, x);
  if (dx == PARITY_NO_POSITION || dx < v.d) return PARITY_NO_POSITION;
  // Blocks the request spends before it reaches the missing strip. With df 128, ois 32, d 0 and dx
  // 2 that is 96 + 128 = 224, so at least 352 blocks must remain for the strip to be covered
  // whole.
  u64 before = dx == v.d ? 0 : u64{v.df - v.ois} + u64{dx - v.d - 1} * v.df;
  // A request that starts inside the missing strip leaves out its first blocks.
  if (dx == v.d && v.ois != 0) return PARITY_NO_POSITION;
  if (remaining < before + v.df) return PARITY_NO_POSITION;
  return dx;
}

// Serves the rest of the row in one piece: each surviving strip is read whole once, and that read
// both feeds the rebuild and supplies the host's part of the strip.
void plan_degraded_row(const row_view& v, parity_cursor* c, u32 missing, parity_plan* plan) {
  plan->way = parity_way::degraded_read_row;
  plan->parity_first = 0;
  plan->parity_count = v.df;
  add(plan, parity_op_kind::read, parity_op_role::parity, v.P, 0, v.df);
  u32 taken = 0;
  for (u32 i = 0; i < v.p; ++i) {
    const u32 x = v.data_pos(i);
    const bool in_request = i >= v.d && taken < c->remaining;
    const u32 first = i == v.d ? v.ois : 0;
    const u32 n = in_request ? std::min(v.df - first, c->remaining - taken) : 0;
    // The missing strip gets no READ, but its blocks still count in taken, or the strips after it
    // would land too early in the host's data. With df 128, ois 32 and strip 1 missing, strip 0
    // fills host blocks 0 to 95, the rebuilt strip starts at 96 and strip 2 at 224.
    if (i == missing) {
      plan->missing_position = x;
      plan->missing_first = 0;
      plan->missing_count = v.df;
      plan->missing_host_offset = c->host_offset + taken;
      taken += n;
      continue;
    }
    parity_op& o = add(plan, parity_op_kind::read, parity_op_role::data, x, 0, v.df);
    if (n) host_part(o, first, n, c->host_offset + taken);
    taken += n;
  }
  plan->blocks = taken;
  plan->row_done = true;
}

void plan_read(const row_view& v, parity_cursor* c, parity_plan* plan) {
  // A plain or regenerated read never crosses a strip; the cursor brings the rest back as further
  // pieces.
  const u32 n = std::min(v.df - v.ois, c->remaining);
  const u32 x = v.data_pos(v.d);
  plan->blocks = n;
  plan->row_done = v.d + 1 == v.p;
  if (v.volume_state == 0 || v.all_readable || v.state_readable(x)) {
    plan->way = parity_way::read;
    parity_op& o = add(plan, parity_op_kind::read, parity_op_role::data, x, v.ois, n);
    host_part(o, 0, n, c->host_offset);
    return;
  }
  // Rebuilt from every other member of the group, the parity strips among them.
  plan->way = parity_way::regenerated_read;
  plan->missing_position = x;
  plan->missing_first = v.ois;
  plan->missing_count = n;
  plan->missing_host_offset = c->host_offset;
  // Parity covers equal offsets of the strips, so the same n blocks at ois are read from each
  // other position.
  for (u32 y = 0; y < v.dpg; ++y) {
    if (y == x) continue;
    const bool parity = drive_index_to_parity_position(v.cfg, v.P, y) != PARITY_NO_POSITION;
    add(plan, parity_op_kind::read, parity ? parity_op_role::parity : parity_op_role::data, y,
        v.ois, n);
  }
}

// New parity is the old parity XORed with the old and the new data of each written range, so
// strips that are not written need no READ. The order of READs and WRITEs in the plan is free,
// since build_write chains them apart and holds the WRITEs back.
void plan_backed_out(const row_view& v, parity_cursor* c, bool single, parity_plan* plan) {
  plan->way = parity_way::backed_out_write;
  add(plan, parity_op_kind::read, parity_op_role::parity, v.P, plan->parity_first,
      plan->parity_count);
  add(plan, parity_op_kind::write, parity_op_role::parity, v.P, plan->parity_first,
      plan->parity_count);
  u32 taken = 0;
  for (u32 i = v.d; i < v.p && taken < c->remaining; ++i) {
    const u32 first = i == v.d ? v.ois : 0;
    const u32 n = std::min(v.df - first, c->remaining - taken);
    const u32 x = v.data_pos(i);
    parity_op& w = add(plan, parity_op_kind::write, parity_op_role::data, x, first, n);
    host_part(w, 0, n, c->host_offset + taken);
    add(plan, parity_op_kind::read, parity_op_role::data, x, first, n);
    taken += n;
    // The parity range then covers only this strip's blocks; a further strip would start at block
    // 0 and could fall outside the parity buffer.
    if (single) break;
  }
  plan->blocks = taken;
}

// New parity is the XOR of all data strips over the parity range, taken from the new data where it
// is written and from READs elsewhere. The old parity is never read.
void plan_reconstruct(const row_view& v, parity_cursor* c, bool single, parity_plan* plan) {
  plan->way = parity_way::reconstruct_write;
  u32 taken = 0;
  if (single) {
    const u32 n = plan->parity_count;
    for (u32 i = 0; i < v.p; ++i) {
      const u32 x = v.data_pos(i);
      if (i == v.d) {
        parity_op& w = add(plan, parity_op_kind::write, parity_op_role::data, x, v.ois, n);
        host_part(w, 0, n, c->host_offset);
      } else {
        add(plan, parity_op_kind::read, parity_op_role::data, x, v.ois, n);
      }
    }
    taken = n;
  } else {
    for (u32 i = 0; i < v.p; ++i) {
      const u32 x = v.data_pos(i);
      const bool written = i >= v.d && taken < c->remaining;
      if (!written) {
        add(plan, parity_op_kind::read, parity_op_role::data, x, 0, v.df);
        continue;
      }
      const u32 o = i == v.d ? v.ois : 0;
      const u32 n = std::min(v.df - o, c->remaining - taken);
      // Blocks of a written strip that the request leaves alone must still enter the parity. With
      // df 128, ois 32 and 136 blocks from strip 0 on, strip 0 reads blocks 0 to 31 and writes 32
      // to 127; strip 1 writes 0 to 39 and reads 40 to 127.
      if (o > 0) add(plan, parity_op_kind::read, parity_op_role::data, x, 0, o);
      parity_op& w = add(plan, parity_op_kind::write, parity_op_role::data, x, o, n);
      host_part(w, 0, n, c->host_offset + taken);
      if (o + n < v.df)
        add(plan, parity_op_kind::read, parity_op_role::data, x, o + n, v.df - o - n);
      taken += n;
    }
  }
  add(plan, parity_op_kind::write, parity_op_role::parity, v.P, plan->parity_first,
      plan->parity_count);
  plan->blocks = taken;
}

void plan_write(const row_view& v, const parity_call& call, parity_cursor* c, parity_plan* plan) {
  const u32 x = v.data_pos(v.d);
  const u32 n = std::min(v.df - v.ois, c->remaining);
  const u32 pm = v.gm[v.P];
  const bool unit_not_ok = v.volume_state != 0;
  // Neither the parity member nor its spare can take the parity, so only the data is written, one
  // strip at a time.
  if (v.volume_state == VOLUME_STATE_DEGRADED && !v.all_readable &&
      ld_member_state(v.cfg, pm) != member_state::good &&
      ld_member_state(v.cfg, parity_active_spare(v.cfg, pm)) == member_state::failed) {
    plan->way = parity_way::write_without_parity;
    parity_op& w = add(plan, parity_op_kind::write, parity_op_role::data, x, v.ois, n);
    host_part(w, 0, n, c->host_offset);
    plan->blocks = n;
    plan->row_done = v.d + 1 == v.p;
    return;
  }
  const bool target_readable = v.readable(x);
  const parity_piece_state piece{call.backed_out_allowed,
                                 call.threshold,
                                 unit_not_ok && !v.all_readable,
                                 v.gm,
                                 v.P,
                                 c->remaining,
                                 v.R,
                                 v.oir};
  const bool backed_out = should_we_do_backed_out_writes(v.cfg, piece, !target_readable) != 0;
  // Parity range: the whole strip for a piece that runs on past its strip with some weight.
  bool full = v.ois + c->remaining > v.df && c->remaining >= v.df / 4 && v.d != v.p - 1;
  // On a locked request to a unit that is not OK, a piece ending within two strips is cut back to
  // its own strip when this strip or the next is unreadable, unless it writes the whole row.
  if (full && unit_not_ok && call.lock) {
    const bool next_unreadable = v.d + 1 < v.p && !v.state_readable(v.data_pos(v.d + 1));
    if ((!v.state_readable(x) || next_unreadable) && v.ois + c->remaining <= 2 * v.df &&
        (v.oir != 0 || c->remaining < v.R))
      full = false;
  }
  // A READ of a member that cannot serve would fail the whole write: on a unit that lost a
  // member, a write whose target is gone reconstructs its own range from the others, and one that
  // would have to read a gone member backs its own range out of the target and the parity.
  bool use_backed_out = backed_out;
  // This overrides should_we_do_backed_out_writes, its threshold included, because which members
  // can be read now matters more than the number of READs. Both cases drop the full range, so only
  // the written blocks are touched.
  if (unit_not_ok && !v.all_readable) {
    bool other_unreadable = false;
    for (u32 i = 0; i < v.p; ++i)
      if (i != v.d && !v.state_readable(v.data_pos(i))) other_unreadable = true;
    if (!target_readable) {
      use_backed_out = false;
      full = false;
    } else if (other_unreadable) {
      use_backed_out = true;
      full = false;
    }
  }
  // Each builder relies on this range: every op of the piece must lie inside it, as the mapper
  // finds an op's place in the parity buffer by subtracting parity_first.
  plan->single_strip = !full;
  plan->parity_first = full ? 0 : v.ois;
  plan->parity_count = full ? v.df : n;
  if (use_backed_out)
    plan_backed_out(v, c, !full, plan);
  else
    plan_reconstruct(v, c, !full, plan);
  plan->row_done = full || v.d + 1 == v.p || v.oir + plan->blocks == v.R;
}

}  // namespace

u8 should_we_do_backed_out_writes(const u8* cfg, const parity_piece_state& s,
                                  bool target_unreadable) {
  if (!s.allowed) return 0;
  // Backing out reads the old data and the old parity, so both must be readable.
  if (s.unit_not_ok &&
      (target_unreadable || !are_all_parity_drives_ok(cfg, s.group_map, s.parity_position)))
    return 0;
  // Backing out loses its advantage once many strips are written. With a threshold of 512 and rows
  // of 1024, a 600-block write at row offset 0 reconstructs, but at offset 640 only 384 blocks of
  // the row are left and it backs out.
  if (s.threshold < s.remaining && s.blocks_per_row - s.offset_in_row > s.threshold) return 0;
  return 1;
}

parity_call parity_call_of(const logical_request* L, const u8* cfg) {
  parity_call c{};
  c.write = L->command != CMD_READ;
  c.lock = !(L->request_type & REQUEST_NO_LOCK);
  c.all_readable = diags_options() & DIAGS_ALL_MEMBERS_READABLE;
  const ris_record* r = ris_current();
  c.degraded_read_optimization =
      r && (r->bytes[ris_ctlr::misc_cfg_flags::offset] & MSCF_DEGRADED_READ_OPTIMIZATION);
  // Reads leave backed_out_allowed false and threshold 0, which the read planners do not consult.
  if (!c.write) return c;
  const u32 p = cfg[LD_PRIMARY_DRIVE_COUNT];
  const u32 dpg = cfg[LD_DRIVES_PER_PARITY_GROUP];
  const u32 q = cfg[LD_PARITY_DRIVE_COUNT];
  const u32 R = zbytes::le32(cfg + LD_BLOCKS_PER_ROW);
  const u32 df = zbytes::le16(cfg + LD_DISTRIBUTION_FACTOR);
  const u32 groups = std::max<u32>(1, cfg[LD_NUM_PARITY_GROUPS]);
  const u64 first_row = (L->block / R) / groups;
  // The last planned row is a hint that other requests may overwrite at any time; a stale value
  // changes only which way is chosen, as both produce correct parity.
  const bool repeat_row =
      p == 3 && L->unit < IO_MAX_UNITS &&
      std::atomic_ref<u64>(ldd[L->unit].last_parity_stripe).load(std::memory_order_relaxed) ==
          first_row;
  // No write cache replays cached writes on this controller, so the flush flag is never set.
  c.backed_out_allowed = (ld_byte(cfg, ris_ld::surface_flags::offset) & SURFACE_FLAG_CONSISTENT) &&
                         dpg >= 2 * q + 2 && !repeat_row && !(L->request_type & RT_NO_BACKED_OUT);
  if (c.backed_out_allowed) {
    // A zero byte in the configuration means half the data drives: with p 8 and df 128 the
    // threshold is 4 * 128 = 512 blocks.
    const u32 bow = cfg[ris_ld::backed_out_write_drives::offset];
    c.threshold = (bow ? bow : p / 2) * df;
  }
  return c;
}

// Plans one piece from the cursor and moves the cursor past it; the caller repeats this until
// remaining is 0. The previous plan is wiped first, so it must be used up before the next call.
void parity_plan_piece(const u8* cfg, const parity_call& call, parity_cursor* c,
                       parity_plan* plan) {
  const row_view v = view_of(cfg, call, c->block);
  *plan = {};
  plan->group = v.group;
  plan->row = v.row;
  plan->parity_position = v.P;
  plan->missing_position = PARITY_NO_POSITION;
  if (!call.write) {
    const u32 missing =
        v.volume_state != 0 && c->remaining > v.df && call.degraded_read_optimization
            ? covered_missing_strip(v, c->remaining)
            : PARITY_NO_POSITION;
    if (missing != PARITY_NO_POSITION)
      plan_degraded_row(v, c, missing, plan);
    else
      plan_read(v, c, plan);
  } else {
    plan_write(v, call, c, plan);
  }
  // The three fields move together, and only after the planners have used the old values for their
  // host offsets.
  c->block += plan->blocks;
  c->remaining -= plan->blocks;
  c->host_offset += plan->blocks;
}
