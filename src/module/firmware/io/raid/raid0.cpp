// RAID 0: the multiblock mapper, the unit state, the rebuild pair (a member copied onto its
// spare, or a spare copied back onto a replaced member) and the drive-block reverse lookup.
#include <algorithm>

#include "firmware/drive/bkgnd_drive_ops.h"
#include "firmware/io/copy_compare.h"
#include "firmware/io/drive_schedule.h"
#include "firmware/io/geometry.h"
#include "firmware/io/io_path.h"
#include "firmware/io/map_request.h"
#include "firmware/io/raid/raid_api.h"
#include "firmware/pal/bkgnd_services.h"
#include "firmware/pal/drive_params.h"
#include "firmware/ris/record/ris.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/physical_request.h"
#include "interface/byteorder.h"

namespace {

constexpr u32 PIECE_BLOCKS_PER_MEMBER = 1024;
constexpr u32 TAIL_BLOCKS_PER_MEMBER = 16;

// Schedules the requests of one mapped piece that starts at logical block `first`.
void schedule_piece(logical_request* L, const mapped_request& m, u64 first, u32 piece_blocks,
                    const unit_geometry& g, bool lock, bool expansion) {
  const u8 take = lock ? 1 : 0;
  const u8 op = expansion ? 1 : 0;
  const u32 base_sg = m.entry[0].sg_offset;
  if (m.one_stripe) {
    // Every member piece lies in one row: each runs by itself.
    for (u32 i = 0; i < m.count; ++i) {
      const mapped_request_entry& e = m.entry[i];
      physical_request* p = build_physical_request(e, first + (e.sg_offset - base_sg), g, L, op);
      if (!p) return;  // only when the firmware is stopping: nothing is served any more
      const bool sliced = build_physical_sgl(p, e, g, L, 1);
      build_cdb(L->command, p, p->block, e.block_count, 0);
      preq_set_stripe_operation(p, op);
      p->unlock_count = 1;
      if (sliced)
        schedule_drive_request(p, take);
      else
        fail_unsent_physical(p);
    }
    return;
  }
  // The range wraps rows: one chain over the whole piece, locked once through its head.
  physical_request* head = nullptr;
  physical_request* tail = nullptr;
  bool sliced = true;
  for (u32 i = 0; i < m.count; ++i) {
    const mapped_request_entry& e = m.entry[i];
    physical_request* p = build_physical_request(e, first, g, L, op);
    if (!p) return;  // only when the firmware is stopping
    p->stripe_length = piece_blocks;
    sliced = build_physical_sgl(p, e, g, L, 0) && sliced;
    build_cdb(L->command, p, p->block, e.block_count, 0);
    if (tail)
      tail->next_request = p;
    else
      head = p;
    tail = p;
  }
  preq_set_stripe_operation(head, op);
  head->unlock_count = static_cast<u8>(m.count);
  if (sliced) {
    schedule_drive_request(head, take);
    return;
  }
  for (physical_request* p = head; p;) {
    physical_request* next = p->next_request;
    p->next_request = nullptr;
    fail_unsent_physical(p);
    p = next;
  }
}

member_state drive_state(const u8* cfg, u32 d) { return ld_member_state(cfg, d); }

// A member's active spare; a stored index outside the device range counts as no spare.
u32 active_spare(const u8* cfg, u32 d) {
  const u8 s = ld_spare_entry(cfg, d);
  return s < MAP_MAX_MEMBERS ? s : d;
}

}  // namespace

u32 raid0_piece_blocks(u32 members, u32 remaining, bool first) {
  const u32 piece = members * PIECE_BLOCKS_PER_MEMBER;
  // A request is one piece up to 16 blocks over; a tail of later pieces folds in up to 16 blocks
  // a member.
  const u32 slack = first ? MAP_FIRST_PIECE_SLACK_BLOCKS : members * TAIL_BLOCKS_PER_MEMBER;
  return remaining <= piece + slack ? remaining : piece;
}

u32 multiblock_mapper_raid0(logical_request* L, const u8* cfg) {
  unit_geometry g;
  if (!unit_geometry_read(cfg, &g)) return 0;
  const bool lock = unit_io_takes_lock(L);
  const bool expansion = lock && load_relaxed(IoPathVars.expand_running) && L->unit == xp.unit;
  mapped_request m;
  const u32 total = L->block_count;
  u32 piece = raid0_piece_blocks(g.primary, total, true);
  if (piece == total) {
    map_logical_request(&m, L->block, total, 0, g);
    L->physical_count = m.count;
    schedule_piece(L, m, L->block, total, g, lock, expansion);
    return 0;
  }
  // Completions of earlier pieces may run while later ones are mapped: the count stays far
  // from zero until the last piece adds the true total plus one.
  L->physical_count = ~0u;
  u32 done = 0;
  u32 requests = 0;
  while (done < total) {
    map_logical_request(&m, L->block + done, piece, done, g);
    requests += m.count;
    if (done + piece == total)
      __atomic_fetch_add(&L->physical_count, requests + 1, __ATOMIC_ACQ_REL);
    schedule_piece(L, m, L->block + done, piece, g, lock, expansion);
    done += piece;
    piece = raid0_piece_blocks(g.primary, total - done, false);
  }
  return 0;
}

u8 unit_state_raid0(u8* cfg, u8* restored) {
  *restored = 0;
  unit_geometry g;
  if (!unit_geometry_read(cfg, &g)) return VOLUME_STATE_FAILED;
  for (u32 m = 0; m < g.physical; ++m)
    if (drive_state(cfg, g.drive_map[m]) == member_state::failed) return VOLUME_STATE_FAILED;
  u8 result = VOLUME_STATE_OK;
  for (u32 m = 0; m < g.physical; ++m) {
    const u32 d = g.drive_map[m];
    const u32 s = active_spare(cfg, d);
    if (s != d && drive_state(cfg, s) == member_state::rebuild) {
      result =
          drive_state(cfg, d) == member_state::good && drive_params[d].predictive_failure_logged
              ? VOLUME_STATE_NEEDS_PS_REBUILD
              : VOLUME_STATE_FAILED;
    } else if (s != d && drive_state(cfg, d) == member_state::rebuild) {
      result = drive_state(cfg, s) == member_state::good ? VOLUME_STATE_NEEDS_PS_REBUILD
                                                         : VOLUME_STATE_FAILED;
    } else if (s == d && drive_state(cfg, d) == member_state::rebuild) {
      // Nothing can rebuild a RAID 0 member: it is taken back as it is.
      ld_set_member_state(cfg, d, member_state::good);
      u8* word = cfg + LD_REPLACED_MARKED_OK_MAP + (d / 16) * 2;
      zbytes::put_le16(word, static_cast<u16>(zbytes::le16(word) | (1u << (d % 16))));
      *restored = 1;
    }
  }
  return result;
}

void rebuild_init_raid0(u8* cfg) {
  rp_logical = cfg;
  rp.drive_rebuilding = REBUILD_NO_DRIVE;
  unit_geometry g;
  if (!cfg || !unit_geometry_read(cfg, &g)) return;
  const auto rebuildable = [](u32 d) {
    return d < MAP_MAX_MEMBERS && bkgnd_drive.rebuildable_replacement(d, &rp) != 0;
  };
  for (u32 m = 0; m < g.physical; ++m) {
    const u32 d = g.drive_map[m];
    const u32 s = active_spare(cfg, d);
    rp.member_examined = static_cast<u8>(d);
    rp.member_spare = static_cast<u8>(s);
    if (s == d) continue;
    if (rebuildable(d) && drive_state(cfg, s) == member_state::good) {
      // The replaced member takes the spare's copy back.
      rp.spare_rebuild = 0;
      rp.drive_rebuilding = static_cast<u8>(d);
      rp.source_drive = static_cast<u8>(s);
      return;
    }
    if (rebuildable(s) && drive_state(cfg, d) == member_state::good) {
      // The member is still readable: its data goes onto its spare.
      rp.spare_rebuild = 1;
      rp.drive_rebuilding = static_cast<u8>(s);
      rp.source_drive = static_cast<u8>(d);
      rp.replaced_member = static_cast<u8>(d);
      return;
    }
  }
}

u32 rebuild_iteration_raid0() {
  const u8* cfg = rp_logical;
  if (!cfg || rp.drive_rebuilding == REBUILD_NO_DRIVE) return COC_NOT_POSSIBLE;
  return copy_or_compare_drives(rp.unit, rp.drive_rebuilding, rp.source_drive,
                                rp.large_current_block, rp.iteration_block_count, cfg,
                                rp.compare_mode, COC_FLAG_REBUILD);
}

int pba_to_lba_raid0(const u8* cfg, u32 position, u64 drive_block, u64* logical_block) {
  unit_geometry g;
  if (!unit_geometry_read(cfg, &g) || position >= g.primary) return -1;
  if (drive_block < g.offset_to_data || drive_block - g.offset_to_data >= g.blocks_per_drive)
    return -1;
  const u64 in_data = drive_block - g.offset_to_data;
  const u64 lba = map_physical_block_to_stripe_logical_block(drive_block, cfg) +
                  static_cast<u64>(position) * g.strip + (in_data & (g.strip - 1));
  if (lba >= zbytes::le64(cfg + LD_BLOCKS_ON_VOLUME)) return -1;
  *logical_block = lba;
  return 0;
}
