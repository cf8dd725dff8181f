// RAID 5 background operations: choosing what a rebuild writes and from where, one rebuild
// slice, the surface step that initialises, checks and repairs each group row's parity, and the
// member ranges of a logical range without requests (capacity expansion).
#include <algorithm>
#include <bit>
#include <cstring>

#include "firmware/drive/bkgnd_drive_ops.h"
#include "firmware/io/copy_compare.h"
#include "firmware/io/geometry.h"
#include "firmware/io/map_request.h"
#include "firmware/io/parity_engine.h"
#include "firmware/io/raid/parity_layout.h"
#include "firmware/io/raid/raid5.h"
#include "firmware/io/raid/raid_api.h"
#include "firmware/pal/bkgnd_services.h"
#include "firmware/pal/host_services.h"
#include "firmware/ris/record/ris.h"
#include "firmware/ris/record/ris_layout.h"
#include "firmware/runtime/mem_alloc.h"
#include "firmware/runtime/print.h"
#include "interface/byteorder.h"

namespace {

constexpr u32 CLEAN_RUN_BEFORE_CHECKING = 100;
// surface bytes
constexpr u8 SURFACE0_REPORT_ONLY = 0x01;
constexpr u8 SURFACE0_REPAIR_OUTSIDE_CONSISTENCY = 0x02;
// controller misc_cfg_flags bit: no events for parity inconsistencies
constexpr u8 MSCF_NO_PARITY_EVENTS = 0x20;
constexpr u16 EVENT_DETAIL_READ_ERROR = 1;
constexpr u16 EVENT_DETAIL_REPAIRED = 5;
constexpr u32 EVENT_INCONSISTENCY_FLAG = 0x20;

member_state state_of(const u8* cfg, u32 d) { return ld_member_state(cfg, d); }

bool parity_events_suppressed() {
  const ris_record* r = ris_current();
  return r && (r->bytes[ris_ctlr::misc_cfg_flags::offset] & MSCF_NO_PARITY_EVENTS);
}

void log_parity_event(u16 detail, u8 unit, u64 lba, u32 count) {
  if (parity_events_suppressed()) return;
  host_pal.log_event(EVENT_CLASS_UNIT, EVENT_SUBCLASS_SURFACE, detail, unit, lba >> 32,
                     static_cast<u32>(lba), count, EVENT_INCONSISTENCY_FLAG);
}

// A step ends on a problem: a read error on an OK unit marks the unit and is logged.
u32 end_step(u8 unit, u8* cfg, u32 status, u64 lba) {
  if ((status & (COC_SOURCE_READ_ERROR | COC_TARGET_READ_ERROR)) &&
      ld_byte(cfg, LD_VOLUME_STATE) == VOLUME_STATE_OK) {
    cfg[LD_SURFACE + 1] |= SURFACE_FLAG_READ_ERROR;
    const surface_scan_slot& slot = SurfaceScan.unit[unit % COC_MAX_UNITS];
    if (!(slot.flags & SCAN_SLOT_NO_READ_ERROR_EVENT))
      host_pal.log_event(EVENT_CLASS_UNIT, EVENT_SUBCLASS_SURFACE, EVENT_DETAIL_READ_ERROR, unit,
                         lba >> 32, static_cast<u32>(lba),
                         cfg[LD_NUM_PARITY_GROUPS] * zbytes::le32(cfg + LD_BLOCKS_PER_ROW), 0);
  }
  return COC_DIFFERENT;
}

// The difference found by a check of group row `lba` (target the row's parity drive): noted,
// alerted in consistency-check mode, and repaired unless the unit only reports. The status of
// the repair (0 without one).
u32 inconsistent(u8 unit, u8* cfg, u8 target, u64 b, u32 n, u64 lba, bool consistency) {
  surface_scan_slot& slot = SurfaceScan.unit[unit % COC_MAX_UNITS];
  const u32 R = zbytes::le32(cfg + LD_BLOCKS_PER_ROW);
  slot.last_inconsistent_block = b;
  if (consistency) {
    slot.inconsistency_found = 1;
    slot.consecutive_clean.store(0, std::memory_order_relaxed);
    cfg[LD_SURFACE + 1] |= SURFACE_FLAG_INCONSISTENCY_FOUND;
    if (slot.inconsistency_count < SCAN_SLOT_INCONSISTENCY_ALERTS) {
      log_parity_event(EVENT_DETAIL_INCONSISTENT, unit, lba, R);
      sob_alert("Inconsistent parity, U%02u LBA=0x%llX count=0x%X\n", unit,
                static_cast<unsigned long long>(lba), R);
      ++slot.inconsistency_count;
    }
  }
  const u8 s0 = cfg[LD_SURFACE];
  if ((s0 & SURFACE0_REPORT_ONLY) || ((s0 & SURFACE0_REPAIR_OUTSIDE_CONSISTENCY) && consistency))
    return 0;
  const u32 repaired =
      generate_or_check_parity(unit, target, 0, b, n, cfg, PARITY_MODE_GENERATE, COC_FLAG_SURFACE);
  if (repaired == 0 && consistency) {
    log_parity_event(EVENT_DETAIL_REPAIRED, unit, lba, R);
    UART_Print(0, "Parity inconsistency repaired, U%02u LBA=0x%llX count=0x%X\n", unit,
               static_cast<unsigned long long>(lba), R);
    u8* counter = cfg + LD_SURFACE_REPAIR_COUNT;
    zbytes::put_le32(counter, zbytes::le32(counter) + 1);
  }
  return repaired;
}

}  // namespace

void rebuild_init_parity(u8* cfg) {
  rp_logical = cfg;
  rp.source_drive = REBUILD_NO_DRIVE;
  rp.drive_rebuilding = REBUILD_NO_DRIVE;
  if (!cfg || !parity_geometry_usable(cfg)) return;
  const u32 members = cfg[LD_PHYSICAL_DRIVE_COUNT];
  for (u32 pass = 0; pass < 2; ++pass) {
    for (u32 x = 0; x < members; ++x) {
      const u8 m = cfg[LD_DRIVE_MAP + x];
      if (m >= MAP_MAX_MEMBERS) continue;
      const u8 s = static_cast<u8>(parity_active_spare(cfg, m));
      rp.member_examined = m;
      rp.member_spare = s;
      rp.spare_rebuild = 0;
      if (pass == 0) {
        if (bkgnd_drive.rebuildable_replacement(m, &rp)) {
          rp.drive_rebuilding = m;
          // A spare that stood in for the member holds its data: it is copied back.
          if (s != m && state_of(cfg, s) == member_state::good) rp.source_drive = s;
          return;
        }
        if (s != m && bkgnd_drive.rebuildable_replacement(s, &rp) &&
            state_of(cfg, m) == member_state::failed) {
          rp.spare_rebuild = 1;
          rp.drive_rebuilding = s;
          rp.replaced_member = m;
          return;
        }
      } else if (s != m && bkgnd_drive.rebuildable_replacement(s, &rp)) {
        // A member still in service is copied onto its spare.
        rp.spare_rebuild = 1;
        rp.drive_rebuilding = s;
        rp.replaced_member = m;
        rp.source_drive = m;
        return;
      }
    }
  }
  rp.drive_rebuilding = REBUILD_NO_DRIVE;
}

u32 rebuild_iteration_parity() {
  const u8* cfg = rp_logical;
  if (!cfg || rp.drive_rebuilding == REBUILD_NO_DRIVE) return COC_NOT_POSSIBLE;
  if (rp.source_drive != REBUILD_NO_DRIVE) {
    const u32 copied = copy_or_compare_drives(rp.unit, rp.drive_rebuilding, rp.source_drive,
                                              rp.large_current_block, rp.iteration_block_count, cfg,
                                              rp.compare_mode, COC_FLAG_REBUILD);
    if (copied != COC_SOURCE_READ_ERROR) return copied;
  }
  // From parity: without a copy source, or after the copy source failed to read.
  const u32 status =
      generate_or_check_parity(rp.unit, rp.drive_rebuilding, 0, rp.large_current_block,
                               rp.iteration_block_count, cfg, rp.compare_mode, COC_FLAG_REBUILD);
  if (status == COC_NOT_POSSIBLE && rp.source_drive != REBUILD_NO_DRIVE &&
      ld_byte(cfg, LD_VOLUME_STATE) == VOLUME_STATE_REBUILDING)
    return COC_SOURCE_READ_ERROR;
  return status;
}

u32 surface_iteration_parity(u8 unit, u64 b, u32 n, u8 blocking) {
  u8* cfg = get_logical_data(unit);
  u32 issued = 0;
  u32 operations = 0;
  const auto finish = [&](u32 result) {
    // The surface task sees one completion for every operation of the step.
    if (!blocking)
      for (; issued < operations; ++issued)
        bkgnd_drive.handle_completing_non_blocking_surface_io(unit);
    return result;
  };
  if (!cfg || !parity_geometry_usable(cfg)) return COC_DIFFERENT;
  const u32 groups = cfg[LD_NUM_PARITY_GROUPS];
  operations = groups;
  const u64 offset = zbytes::le64(cfg + LD_OFFSET_TO_DATA);
  const u32 df = zbytes::le16(cfg + LD_DISTRIBUTION_FACTOR);
  const u32 R = zbytes::le32(cfg + LD_BLOCKS_PER_ROW);
  const u32 dpg = cfg[LD_DRIVES_PER_PARITY_GROUP];
  const u64 on_volume = zbytes::le64(cfg + LD_BLOCKS_ON_VOLUME);
  if (b < offset || df == 0) return finish(COC_DIFFERENT);
  const u64 row = (b - offset) >> std::countr_zero(df);
  const u32 P = get_parity_drive_index(cfg, row);
  const u64 L = map_physical_block_to_stripe_logical_block(b, cfg);
  surface_scan_slot& slot = SurfaceScan.unit[unit % COC_MAX_UNITS];
  const bool consistency = cfg[LD_SURFACE + 1] & SURFACE_FLAG_CONSISTENT;
  const bool report_only = cfg[LD_SURFACE] & SURFACE0_REPORT_ONLY;

  for (u32 j = 0; j < groups; ++j) {
    const u32 member = cfg[LD_DRIVE_MAP + j * dpg + P];
    const u8 target = static_cast<u8>(parity_active_spare(cfg, member));
    const u64 lba = L + u64{j} * R;
    const u64 left = lba < on_volume ? on_volume - lba : 0;
    u32 status = 0;
    if (slot.consecutive_clean.load(std::memory_order_relaxed) < CLEAN_RUN_BEFORE_CHECKING &&
        !consistency && !report_only) {
      // Initialisation: the parity is written from the data without reading it first (not on a
      // unit that needs none and has its differences reported, not repaired).
      if (blocking) {
        status = generate_or_check_parity(unit, target, 0, b, n, cfg, PARITY_MODE_GENERATE,
                                          COC_FLAG_SURFACE);
        if (status == 0) slot.consecutive_clean.fetch_add(1, std::memory_order_relaxed);
      } else {
        status = generate_or_check_parity_non_blocking(unit, target, 0, b, n, cfg,
                                                       PARITY_MODE_GENERATE, COC_FLAG_SURFACE);
        ++issued;
      }
      if (status != 0) return finish(end_step(unit, cfg, status, L));
      continue;
    }
    const u32 mode = consistency ? PARITY_MODE_CHECK_FIND_MISMATCH : PARITY_MODE_CHECK;
    if (consistency) {
      n = static_cast<u32>(std::min<u64>(n, left));
      if (n == 0) return finish(0);
    }
    if (!blocking) {
      status =
          generate_or_check_parity_non_blocking(unit, target, 0, b, n, cfg, mode, COC_FLAG_SURFACE);
      ++issued;
      if (status != 0) return finish(end_step(unit, cfg, status, L));
      continue;
    }
    status = generate_or_check_parity(unit, target, 0, b, n, cfg, mode, COC_FLAG_SURFACE);
    if (status == COC_DIFFERENT) {
      status = inconsistent(unit, cfg, target, b, n, lba, consistency);
    } else if (status == 0) {
      slot.consecutive_clean.fetch_add(1, std::memory_order_relaxed);
    }
    if (status != 0) return finish(end_step(unit, cfg, status, L));
  }
  return finish(0);
}

mapped_block_layout* no_req_parity_mapper(const u8* cfg, u64 a, u32 n) {
  if (!cfg || !parity_geometry_usable(cfg)) return nullptr;
  auto* out = static_cast<mapped_block_layout*>(
      __mem_alloc(MEM_POOL_LPRAM, 1, static_cast<u32>(sizeof(mapped_block_layout))));
  if (!out) return nullptr;
  std::memset(out, 0, sizeof *out);
  const u32 groups = cfg[LD_NUM_PARITY_GROUPS];
  const u32 dpg = cfg[LD_DRIVES_PER_PARITY_GROUP];
  const u32 p = cfg[LD_PRIMARY_DRIVE_COUNT];
  const u32 q = cfg[LD_PARITY_DRIVE_COUNT];
  const u32 df = zbytes::le16(cfg + LD_DISTRIBUTION_FACTOR);
  const u32 R = zbytes::le32(cfg + LD_BLOCKS_PER_ROW);
  const u64 offset = zbytes::le64(cfg + LD_OFFSET_TO_DATA);
  const u64 m = a / R;
  u32 group = groups > 1 ? static_cast<u32>(m % groups) : 0;
  u64 row = groups > 1 ? m / groups : m;
  u32 index = static_cast<u32>((a - m * R) / df);
  u32 w = static_cast<u32>(a % df);
  u32 remaining = n;
  const auto add = [&](u32 position, u64 start, u32 count) {
    const u8 d = cfg[LD_DRIVE_MAP + group * dpg + position];
    if (d >= MAP_MAX_MEMBERS) return;
    if (out->count[d] == 0) out->start[d] = start;
    out->count[d] += count;
  };
  while (remaining > 0) {
    const u32 P = get_parity_drive_index(cfg, row);
    const u64 row_start = offset + row * df;
    for (; index < p && remaining > 0; ++index) {
      const u32 J = std::min(df - w, remaining);
      add(data_drive_index(cfg, index, P), row_start + w, J);
      for (u32 k = 0; k < q; ++k) {
        const u8 d = cfg[LD_DRIVE_MAP + group * dpg + next_parity_drive_index(cfg, P, k)];
        if (d >= MAP_MAX_MEMBERS) continue;
        if (out->count[d] == 0) {
          out->count[d] = J;
          out->start[d] = row_start + w;
        } else {
          out->count[d] = df;
          out->start[d] = row_start;
        }
      }
      w = 0;
      remaining -= J;
    }
    index = 0;
    if (++group >= groups) {
      group = 0;
      ++row;
    }
  }
  return out;
}
