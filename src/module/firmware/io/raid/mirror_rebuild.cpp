// Mirrored units: choosing what a rebuild copies, one rebuild step, and the surface scan that
// makes the copies of a range equal, compares them and repairs them (by majority where there are
// three or more), or in consistency-check mode compares them and reports what differs.
#include <algorithm>

#include "firmware/drive/bkgnd_drive_ops.h"
#include "firmware/io/cache_entry.h"
#include "firmware/io/copy_compare.h"
#include "firmware/io/geometry.h"
#include "firmware/io/raid/mirror.h"
#include "firmware/pal/bkgnd_services.h"
#include "firmware/pal/drive_params.h"
#include "firmware/pal/host_services.h"
#include "firmware/ris/record/ris.h"
#include "firmware/ris/record/ris_layout.h"
#include "firmware/runtime/print.h"
#include "interface/byteorder.h"

namespace {

constexpr u32 CLEAN_RUN_BEFORE_COMPARE = 99;
constexpr u8 SURFACE_REPORT_ONLY = 0x01;  // byte 0: mismatches are reported, not repaired
// misc_cfg_flags bit that has mirror inconsistencies logged as events.
constexpr u8 MISC_CFG_MIRROR_EVENTS = 0x10;
constexpr u16 EVENT_DETAIL_SURFACE_READ_ERROR = 1;
constexpr u32 MAX_COPIES = MIRROR_MAX_DRIVES;

member_state state_of(const u8* cfg, u32 d) {
  return d < MIRROR_MAX_DRIVES ? ld_member_state(cfg, d) : member_state::failed;
}
u8 spare_of(const u8* cfg, u8 d) {
  if (d >= MIRROR_MAX_DRIVES) return d;
  const u8 s = ld_spare_entry(cfg, d);
  return s < MIRROR_MAX_DRIVES ? s : d;
}
bool predictive(u8 d) {
  const drive_parms* p = drive_record(d);
  return p && p->predictive_failure_logged;
}
// The rebuild's unit is rp_logical, the configuration these operations walk.
bool rebuildable(const u8*, u8 d) {
  return d < MIRROR_MAX_DRIVES && bkgnd_drive.rebuildable_replacement(d, &rp) != 0;
}
u8 copy_drive(const u8* cfg, u32 q, u32 i) {
  return primary_drive_idx_to_nth_mirror_without_spare(q, i, cfg);
}
u8 active(const u8* cfg, const mirror_shape& s, u32 q, u32 i) {
  return static_cast<u8>(mirror_active_drive(cfg, q + i * s.primary));
}

// The source of a position's rebuild, in order of preference: a good copy without a logged
// predictive failure, then such a copy's spare, then any good copy, then any good spare.
u8 choose_source(const u8* cfg, const mirror_shape& s, u32 q, u8 target) {
  for (u32 pass = 0; pass < 4; ++pass) {
    const bool spare = pass % 2 == 1;
    const bool healthy_only = pass < 2;
    for (u32 i = 0; i < s.copies; ++i) {
      const u8 d = copy_drive(cfg, q, i);
      if (d >= MIRROR_MAX_DRIVES) continue;
      const u8 c = spare ? spare_of(cfg, d) : d;
      if (spare && c == d) continue;
      if (c == target || state_of(cfg, c) != member_state::good) continue;
      if (healthy_only && predictive(c)) continue;
      return c;
    }
  }
  return REBUILD_NO_DRIVE;
}

}  // namespace

u32 rebuild_raid1_find_rebuilding_drive(u32 q, u32 substitutes, rebuild_progress* r) {
  const u8* cfg = rp_logical;
  mirror_shape s;
  if (!cfg || !mirror_shape_read(cfg, &s)) return 0;
  if (!substitutes) {
    for (u32 i = 0; i < s.copies; ++i) {
      const u8 d = copy_drive(cfg, q, i);
      if (!rebuildable(cfg, d)) continue;
      r->drive_rebuilding = d;
      return 1;
    }
  }
  for (u32 i = 0; i < s.copies; ++i) {
    const u8 d = copy_drive(cfg, q, i);
    if (d >= MIRROR_MAX_DRIVES) continue;
    const u8 sub = spare_of(cfg, d);
    if (sub == d || !rebuildable(cfg, sub)) continue;
    if (!substitutes && state_of(cfg, d) != member_state::failed) continue;
    r->drive_rebuilding = sub;
    r->spare_rebuild = 1;
    r->replaced_member = d;
    return 1;
  }
  return 0;
}

void rebuild_init_raid1(u8* cfg) {
  rp_logical = cfg;
  rp.drive_rebuilding = REBUILD_NO_DRIVE;
  mirror_shape s;
  if (!cfg || !mirror_shape_read(cfg, &s)) return;
  for (u32 substitutes = 0; substitutes < 2; ++substitutes) {
    for (u32 q = 0; q < s.primary; ++q) {
      rp.member_examined = cfg[LD_DRIVE_MAP + q];
      rp.member_spare = spare_of(cfg, rp.member_examined);
      rp.spare_rebuild = 0;
      rp.drive_rebuilding = REBUILD_NO_DRIVE;
      if (!rebuild_raid1_find_rebuilding_drive(q, substitutes, &rp)) continue;
      const u8 source = choose_source(cfg, s, q, rp.drive_rebuilding);
      if (source != REBUILD_NO_DRIVE) {
        rp.source_drive = source;
        return;
      }
      rp.drive_rebuilding = REBUILD_NO_DRIVE;
    }
  }
}

u32 rebuild_iteration_raid1() {
  const u8* cfg = rp_logical;
  if (!cfg || rp.drive_rebuilding == REBUILD_NO_DRIVE) return COC_NOT_POSSIBLE;
  const auto copy_from = [&](u8 source) {
    return copy_or_compare_drives(rp.unit, rp.drive_rebuilding, source, rp.large_current_block,
                                  rp.iteration_block_count, cfg, rp.compare_mode, COC_FLAG_REBUILD);
  };
  const u32 first = copy_from(rp.source_drive);
  if (first != COC_SOURCE_READ_ERROR) return first;
  mirror_shape s;
  if (!mirror_shape_read(cfg, &s)) return first;
  // The slice is read from every other good copy, then from their spares.
  for (u32 spares = 0; spares < 2; ++spares) {
    for (u32 i = 0; i < s.copies; ++i) {
      const u8 d = primary_drive_to_nth_mirror_without_spare(rp.member_examined, i, cfg);
      if (d >= MIRROR_MAX_DRIVES) continue;
      const u8 c = spares ? spare_of(cfg, d) : d;
      if ((spares && c == d) || c == rp.source_drive || c == rp.drive_rebuilding ||
          state_of(cfg, c) != member_state::good)
        continue;
      const u32 r = copy_from(c);
      if (r != COC_SOURCE_READ_ERROR) return r;
    }
  }
  return COC_SOURCE_READ_ERROR;
}

u32 scan_and_fix_way(u32 q, const mirror_scan_extent& e, u32 mode, u8 blocking) {
  const u8* cfg = e.cfg;
  mirror_shape s;
  if (!cfg || !mirror_shape_read(cfg, &s) || q >= s.primary) return COC_NOT_POSSIBLE;
  surface_scan_slot& slot = SurfaceScan.unit[e.unit % COC_MAX_UNITS];
  const auto run = [&](u32 target_copy, u32 source_copy, u32 m, bool block) {
    const u8 t = active(cfg, s, q, target_copy), src = active(cfg, s, q, source_copy);
    return block ? copy_or_compare_drives(e.unit, t, src, e.drive_block, e.count, cfg, m,
                                          COC_FLAG_SURFACE)
                 : copy_or_compare_non_blocking(e.unit, t, src, e.drive_block, e.count, cfg, m,
                                                COC_FLAG_SURFACE);
  };
  u32 result = 0;
  u32 compared = 1;
  for (; compared < s.copies && result == 0; ++compared)
    result = run(compared, 0, mode, blocking != 0);
  if (!blocking) {
    // A refused comparison has reported its completion; the ones after it were never issued, and
    // the surface task still counts one completion for each.
    for (; compared < s.copies; ++compared)
      bkgnd_drive.handle_completing_non_blocking_surface_io(e.unit);
    return result;
  }
  if (result == 0) {
    slot.consecutive_clean.fetch_add(1, std::memory_order_relaxed);
    return 0;
  }
  slot.consecutive_clean.store(0, std::memory_order_relaxed);
  if (s.copies <= 2) return result;
  // Three or more copies: the copies that agree with more than half of them win.
  bool in_set[MAX_COPIES] = {};
  bool majority = false;
  for (u32 b = 0; b < (s.copies + 1) / 2 && !majority; ++b) {
    for (u32 i = 0; i < s.copies; ++i) in_set[i] = i == b;
    u32 agreeing = 1;
    for (u32 i = b + 1; i < s.copies; ++i) {
      if (run(i, b, COC_MODE_COMPARE, true) != 0) continue;
      in_set[i] = true;
      ++agreeing;
    }
    majority = agreeing > s.copies / 2;
  }
  if (!majority) return result;
  u32 source = 0;
  for (u32 i = 1; i < s.copies && source == 0; ++i)
    if (in_set[i]) source = i;
  if (source == 0) return COC_DIFFERENT;
  u32 last = run(0, source, COC_MODE_COPY, true);
  for (u32 j = 1; j < s.copies; ++j) {
    if (in_set[j]) continue;
    const u32 r = run(j, source, COC_MODE_COPY, true);
    if (r != 0) last = r;
  }
  return last;
}

namespace {

// A difference found by a consistency check of primary position q at logical block `lba`:
// flagged on the unit and, for the first few of the scan, logged and alerted.
void report_inconsistent_copies(u8 unit, u8* cfg, const mirror_shape& s, u32 q, u64 lba,
                                u32 count) {
  surface_scan_slot& slot = SurfaceScan.unit[unit % COC_MAX_UNITS];
  slot.inconsistency_found = 1;
  cfg[LD_SURFACE + 1] |= SURFACE_FLAG_INCONSISTENCY_FOUND;
  if (slot.inconsistency_count >= SCAN_SLOT_INCONSISTENCY_ALERTS) return;
  const ris_record* r = ris_current();
  if (r && (r->bytes[ris_ctlr::misc_cfg_flags::offset] & MISC_CFG_MIRROR_EVENTS))
    host_pal.log_event(EVENT_CLASS_UNIT, EVENT_SUBCLASS_SURFACE, EVENT_DETAIL_INCONSISTENT, unit,
                       lba >> 32, static_cast<u32>(lba), count, active(cfg, s, q, 0));
  sob_alert("Inconsistent mirrored drives, U%02u LBA=0x%llX count=0x%X\n", unit,
            static_cast<unsigned long long>(lba), count);
  if (slot.inconsistency_count == 0)
    UART_Print(0, "Inconsistent mirrors may be normal due to OS page files, delayed writes, etc\n");
  ++slot.inconsistency_count;
}

}  // namespace

u32 surface_iteration_raid1(u8 unit, u64 b, u32 count, u8 blocking) {
  u8* cfg = get_logical_data(unit);
  mirror_shape s;
  if (!cfg || !mirror_shape_read(cfg, &s)) return COC_DIFFERENT;
  surface_scan_slot& slot = SurfaceScan.unit[unit % COC_MAX_UNITS];
  slot.range_start = map_physical_block_to_stripe_logical_block(b, cfg);
  slot.range_length = zbytes::le32(cfg + LD_BLOCKS_PER_ROW);
  const bool consistency = cfg[LD_SURFACE + 1] & SURFACE_FLAG_CONSISTENT;
  const u32 df = zbytes::le16(cfg + LD_DISTRIBUTION_FACTOR);
  const u64 on_volume = zbytes::le64(cfg + LD_BLOCKS_ON_VOLUME);
  u32 result = 0;
  for (u32 q = 0; q < s.primary; ++q) {
    u32 r = 0;
    if (consistency) {
      // The copies are compared and only reported (a three-way mirror repairs by majority); the
      // range stops at the end of the volume.
      slot.report_suppress = 0;
      const u64 lba = slot.range_start + u64{q} * df;
      const u64 left =
          slot.range_start != GEOMETRY_NO_BLOCK && lba < on_volume ? on_volume - lba : 0;
      count = static_cast<u32>(std::min<u64>(count, left));
      if (count != 0) {
        r = scan_and_fix_way(q, {unit, b, count, cfg}, COC_MODE_FIND_MISMATCH, blocking);
        // Only a difference is an inconsistency: read errors and refusals keep their status.
        if (r == COC_DIFFERENT && blocking && !slot.report_suppress &&
            !cache_io.check_inconsistency_expected_due_to_new_dirt(unit, slot.range_start,
                                                                   slot.range_length)) {
          report_inconsistent_copies(unit, cfg, s, q, lba, count);
          r = 0;
        }
      } else if (!blocking) {
        for (u32 i = 1; i < s.copies; ++i)
          bkgnd_drive.handle_completing_non_blocking_surface_io(unit);
      }
    } else if (slot.consecutive_clean.load(std::memory_order_relaxed) > CLEAN_RUN_BEFORE_COMPARE) {
      r = scan_and_fix_way(q, {unit, b, count, cfg}, COC_MODE_COMPARE, blocking);
      if (r != 0 && blocking) {
        slot.last_inconsistent_block = b;
        if (!(cfg[LD_SURFACE] & SURFACE_REPORT_ONLY)) {
          r = 0;
          for (u32 i = 1; i < s.copies; ++i) {
            const u32 c = copy_or_compare_drives(unit, active(cfg, s, q, i), active(cfg, s, q, 0),
                                                 b, count, cfg, COC_MODE_COPY, COC_FLAG_SURFACE);
            if (c != 0) r = c;
          }
        }
      }
    } else {
      // Until the copies have been seen to agree for a while, they are simply made equal.
      for (u32 i = 1; i < s.copies; ++i) {
        const u8 t = active(cfg, s, q, i), src = active(cfg, s, q, 0);
        const u32 c = blocking ? copy_or_compare_drives(unit, t, src, b, count, cfg, COC_MODE_COPY,
                                                        COC_FLAG_SURFACE)
                               : copy_or_compare_non_blocking(unit, t, src, b, count, cfg,
                                                              COC_MODE_COPY, COC_FLAG_SURFACE);
        if (c != 0) r = c;
      }
    }
    if (blocking && r == COC_SOURCE_READ_ERROR) {
      if (ld_byte(cfg, LD_VOLUME_STATE) == VOLUME_STATE_OK) {
        cfg[LD_SURFACE + 1] |= SURFACE_FLAG_READ_ERROR;
        if (!(slot.flags & SCAN_SLOT_NO_READ_ERROR_EVENT))
          host_pal.log_event(EVENT_CLASS_UNIT, EVENT_SUBCLASS_SURFACE,
                             EVENT_DETAIL_SURFACE_READ_ERROR, unit, slot.range_start >> 32,
                             static_cast<u32>(slot.range_start), slot.range_length, 0);
      }
      result = COC_DIFFERENT;
    } else if (r != 0) {
      result = COC_DIFFERENT;
    }
  }
  return result;
}
