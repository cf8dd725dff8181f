// Volume geometry: block mapping between units and members, parity positions and the data strip
// order of a row, limits, the owner of a drive block, box ordering of a new unit's members, and
// the console reverse lookup.
#include "firmware/io/geometry.h"

#include <algorithm>
#include <bit>

#include "firmware/io/io_path.h"
#include "firmware/io/raid/raid_api.h"
#include "firmware/pal/bkgnd_services.h"
#include "firmware/pal/drive_params.h"
#include "firmware/ris/record/ris.h"
#include "firmware/runtime/physical_request.h"
#include "firmware/runtime/print.h"
#include "hw/scsi_cdb.h"

namespace {

constexpr u32 BOX_BUCKETS = 17;
constexpr u32 NO_BOX_BUCKET = 16;
constexpr u32 BOX_BUCKET_MEMBERS_MAX = 31;

ris_ld_cview view(const u8* cfg) { return {cfg}; }

u8 code_of(const u8* cfg) { return view(cfg).get<ris_ld::fault_tolerance_mode>(); }
u32 df_of(const u8* cfg) { return view(cfg).get<ris_ld::distribution_factor>(); }
u32 bpr_of(const u8* cfg) { return view(cfg).get<ris_ld::blocks_per_row>(); }
u32 primary_of(const u8* cfg) { return view(cfg).get<ris_ld::primary_drive_count>(); }
u32 parity_count_of(const u8* cfg) { return view(cfg).get<ris_ld::parity_drive_count>(); }
u64 otd_of(const u8* cfg) { return view(cfg).get<ris_ld::offset_to_data>(); }

u32 dpg_of(const u8* cfg) {
  const u32 dpg = view(cfg).get<ris_ld::drives_per_parity_group>();
  return dpg ? dpg : ris_members(view(cfg));
}
// A unit that is not divided into groups is one group.
u32 groups_of(const u8* cfg) {
  const u32 g = view(cfg).get<ris_ld::num_parity_groups>();
  return g ? g : 1;
}

bool parity_code(u8 code) {
  return code == RIS_FT_RAID4 || code == RIS_FT_RAID5 || code == RIS_FT_RAID51 ||
         code == RIS_FT_RAID6;
}

u8 member_at(const u8* cfg, u32 position) { return view(cfg).get<ris_ld::drive_map>(position); }
u8 spare_of(const u8* cfg, u8 drive) { return view(cfg).get<ris_ld::spare_map>(drive); }

// The first position whose member is the drive or has it as active spare.
u32 position_of(u8 drive, const u8* cfg) {
  const u32 n = ris_members(view(cfg));
  for (u32 i = 0; i < n; ++i) {
    const u8 m = member_at(cfg, i);
    if (m == drive || spare_of(cfg, m) == drive) return i;
  }
  return GEOMETRY_NO_MEMBER;
}

bool in_data_area(const u8* cfg, u64 drive_block) {
  const u64 f = otd_of(cfg);
  return drive_block >= f && drive_block - f < view(cfg).get<ris_ld::blocks_per_drive>();
}

// The box a drive sits in as drive management found it (DRIVE_BOX_NONE: none, or no such drive).
u8 box_of(u8 drive) {
  const drive_parms* p = drive_record(drive);
  return p ? p->box_index : DRIVE_BOX_NONE;
}

}  // namespace

// ---- block mapping --------------------------------------------------------------------------

u64 map_physical_block_to_stripe_logical_block(u64 drive_block, const u8* cfg) {
  const u64 f = otd_of(cfg);
  const u32 df = df_of(cfg);
  if (drive_block < f || df == 0) return GEOMETRY_NO_BLOCK;
  const u32 shift = static_cast<u32>(std::countr_zero(df));
  return ((drive_block - f) >> shift) * groups_of(cfg) * bpr_of(cfg);
}

u64 map_stripe_logical_block_to_physical_block(u64 logical_block, const u8* cfg) {
  const u64 stripe = static_cast<u64>(groups_of(cfg)) * bpr_of(cfg);
  if (stripe == 0) return otd_of(cfg);
  return otd_of(cfg) + logical_block / stripe * df_of(cfg);
}

u64 drive_to_lba_in_stripe(u8 drive, const u8* cfg, u64 stripe_base, u64 offset, u32* count) {
  const u32 df = df_of(cfg);
  const u32 bpr = bpr_of(cfg);
  if (df == 0) return stripe_base;
  if (offset + *count > df) {
    const u32 strips = (*count + df - 1) / df;
    *count = bpr * ((strips - 1) * groups_of(cfg) + 1);
    return stripe_base;
  }
  if (parity_code(code_of(cfg))) {
    *count = bpr;
    return stripe_base;
  }
  const u32 i = position_of(drive, cfg);
  const u32 primary = primary_of(cfg);
  if (i == GEOMETRY_NO_MEMBER || primary == 0) {
    *count = bpr;
    return stripe_base;
  }
  return stripe_base + offset + static_cast<u64>(i % primary) * df;
}

namespace {

// Which layout of an expanding unit holds a drive block while a window moves. Below the window
// (in drive blocks of the layout examined) lie the rows already moved when the windows move up,
// the rows not yet reached when they move down; above it the other way round. The rows of the
// window itself belong to neither until the move is done.
enum class expand_owner { none, layout, in_motion };

expand_owner expand_owner_in(const u8* cfg, bool old_layout, u64 drive_block) {
  const u64 f = otd_of(cfg);
  const u64 l = view(cfg).get<ris_ld::blocks_per_drive>();
  const u64 row = static_cast<u64>(groups_of(cfg)) * bpr_of(cfg);
  const u64 df = df_of(cfg);
  if (drive_block < f || drive_block - f >= l || row == 0) return expand_owner::none;
  const u64 low = f + df * (xp.window_start / row);
  const u64 high = f + df * ((xp.window_end + 1) / row);
  const bool up = xp.direction != EXPAND_DOWNWARD;
  // The moved part is the new layout's, the part still to move the old one's.
  const bool owns_low = old_layout ? !up : up;
  if (drive_block < low) return owns_low ? expand_owner::layout : expand_owner::none;
  if (drive_block >= high) return owns_low ? expand_owner::none : expand_owner::layout;
  return expand_owner::in_motion;
}

// The owner of a drive block of a unit with an expansion pending: nullptr when neither layout
// holds it.
const u8* owner_during_expand(u64 drive_block, u32 unit, bool before, bool now) {
  const u8* old = get_old_logical_data(unit);
  if (!load_relaxed(IoPathVars.expand_running) || xp.unit != unit) {
    // Nothing moves yet: the data is where the old layout put it.
    return before && old && in_data_area(old, drive_block) ? old : nullptr;
  }
  const u8* layouts[2] = {before ? old : nullptr, now ? get_current_logical_data(unit) : nullptr};
  for (u32 i = 0; i < 2; ++i) {
    if (!layouts[i]) continue;
    switch (expand_owner_in(layouts[i], i == 0, drive_block)) {
      case expand_owner::layout:
        return layouts[i];
      case expand_owner::in_motion:
        return GEOMETRY_IN_MOTION;
      case expand_owner::none:
        break;
    }
  }
  return nullptr;
}

}  // namespace

const u8* map_physical_block_to_logical_unit(u8 drive, u64 drive_block, u8* unit_out) {
  for (u32 u = 0; u < RIS_UNITS; ++u) {
    const bool now = drive_in_unit(drive, u);
    const bool before = drive_in_old_unit(drive, u);
    if (!now && !before) continue;
    if (ris_expand_pending(u)) {
      if (const u8* owner = owner_during_expand(drive_block, u, before, now)) {
        *unit_out = static_cast<u8>(u);
        return owner;
      }
      continue;
    }
    const u8* cfg = get_current_logical_data(u);
    if (now && cfg && in_data_area(cfg, drive_block)) {
      *unit_out = static_cast<u8>(u);
      return cfg;
    }
  }
  return nullptr;
}

u32 get_block_count(const physical_request* p) {
  const size_t length = p->cdb_length < sizeof p->cdb ? p->cdb_length : sizeof p->cdb;
  return hw::scsi_cdb_count_field(std::span<const u8>(p->cdb, length));
}

// ---- member positions -----------------------------------------------------------------------

u32 drive_from_physical_drive(u8 drive, const u8* cfg) { return position_of(drive, cfg); }

// ---- limits ---------------------------------------------------------------------------------

void set_max_safe_parity_stripe_blocks() {
  max_safe_parity_stripe_blocks = MAX_SAFE_PARITY_STRIPE_BLOCKS;
}

u32 parity_stripe_blocks(u8 code, u32 blocks_per_row, u8 dpg, u8 primary, u16 df) {
  if (code >= RIS_FT_CODES) return ~0u;
  if (!parity_code(code)) return 0;
  return blocks_per_row + static_cast<u32>(dpg - primary) * df;
}

u8 unit_has_parity_drives(u32 unit) {
  if (!ris_current() || unit >= RIS_UNITS) return 0;
  const u8* cfg = get_logical_data(unit);
  if (!cfg || view(cfg).get<ris_ld::volume_state>() == VOLUME_STATE_UNUSED) return 0;
  return parity_code(code_of(cfg)) ? 1 : 0;
}

// ---- box ordering ---------------------------------------------------------------------------

void reorder_drive_map(u8* cfg) {
  ris_ld_view ld{cfg};
  const u32 n = ris_members(ris_ld_cview{cfg});
  if (n == 0) return;
  u8 bucket[BOX_BUCKETS][LD_DRIVE_MAP_SIZE];
  u32 size[BOX_BUCKETS] = {};
  for (u32 i = 0; i < n; ++i) {
    const u8 m = member_at(cfg, i);
    const u8 box = box_of(m);
    const u32 b = box < NO_BOX_BUCKET ? box : NO_BOX_BUCKET;
    bucket[b][size[b]++] = m;
  }
  u32 used = 0;
  for (u32 b = 0; b < BOX_BUCKETS; ++b) used += size[b] != 0;
  u8 list[LD_DRIVE_MAP_SIZE];
  u32 listed = 0;
  bool taken[BOX_BUCKETS] = {};
  u32 smallest = 0;
  while (listed < n) {
    u32 pick = BOX_BUCKETS;
    for (u32 b = 0; b < BOX_BUCKETS; ++b) {
      if (taken[b] || size[b] == 0 || size[b] > BOX_BUCKET_MEMBERS_MAX) continue;
      if (pick == BOX_BUCKETS || size[b] < size[pick]) pick = b;
    }
    if (pick == BOX_BUCKETS) {
      sob_error("reorder_drive_map encountered empty box.  Using default map.\n");
      return;
    }
    if (listed == 0) smallest = size[pick];
    taken[pick] = true;
    for (u32 k = 0; k < size[pick]; ++k) list[listed++] = bucket[pick][k];
  }
  const u32 groups = groups_of(cfg);
  const u32 dpg = dpg_of(cfg);
  if (ld.get<ris_ld::data_distribution_mode>() == RIS_DDM_MULTI_GROUP && dpg != 0 &&
      !(smallest > parity_count_of(cfg) * groups && (groups <= 1 || groups <= (n / used) / 2))) {
    // Consecutive members of one box go to different groups.
    u8 interleaved[LD_DRIVE_MAP_SIZE];
    for (u32 j = 0; j < groups; ++j)
      for (u32 k = 0; k < dpg && j * dpg + k < n; ++k) {
        const u32 from = j + k * groups;
        interleaved[j * dpg + k] = from < n ? list[from] : list[j * dpg + k];
      }
    std::copy(interleaved, interleaved + n, list);
  }
  for (u32 i = 0; i < n; ++i) (void)ld.set<ris_ld::drive_map>(i, list[i]);
}

// ---- console reverse lookup -----------------------------------------------------------------

void print_pba_to_lba(u8 drive, u64 drive_block) {
  UART_Print(0, "\tD%03u LBA 0x%llX ", drive, static_cast<unsigned long long>(drive_block));
  const u32 unit = ris_get_volume_id(drive, drive_block);
  if (unit >= RIS_NO_UNIT) {
    UART_Print(0, "not mapped to any volume\n");
    return;
  }
  const u8* cfg = get_logical_data(unit);
  const u32 position = cfg ? position_of(drive, cfg) : GEOMETRY_NO_MEMBER;
  if (position == GEOMETRY_NO_MEMBER) {
    UART_Print(0, "invalid physical drive\n");
    return;
  }
  const u8 code = code_of(cfg);
  const raid_level_api* row = code < RAID_API_ROWS ? &raid_api[code] : nullptr;
  if (!row || !row->pba_to_lba) {
    UART_Print(0, "reverse lookup is not supported in RAID-%s\n",
               raid_level_ascii(code, view(cfg).get<ris_ld::data_distribution_mode>()));
    return;
  }
  u64 logical = 0;
  if (row->pba_to_lba(cfg, position, drive_block, &logical) < 0) {
    UART_Print(0, "not mapped to any logical drive LBAs\n");
    return;
  }
  UART_Print(0, "= U%02u LBA 0x%llX\n", unit, static_cast<unsigned long long>(logical));
}
