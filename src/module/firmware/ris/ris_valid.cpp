#include "firmware/ris/ris_valid.h"

#include <algorithm>
#include <cstring>

#include "firmware/drive/core/discovery.h"  // swapped_cables
#include "firmware/drive/hot_plug.h"        // possibly_kc_drive
#include "firmware/io/geometry_limits.h"
#include "firmware/pal/pal.h"
#include "firmware/ris/record/ris.h"
#include "firmware/ris/record/ris_format.h"
#include "firmware/runtime/print.h"

u8 more_swapped_cables = 0;
u16 yet_more_swapped_cables = 0;

namespace {

constexpr u32 DRIVE_INDEXES = 32;  // member and spare indexes a record may name
// Block sizes are 512 << shift; larger shifts leave a 32-bit byte count.
constexpr u8 BLK_SIZE_SHIFT_MAX = 22;

// The fault-tolerance codes this controller runs; the others have no RAID operations.
bool ft_supported(u8 ft) {
  return ft == RIS_FT_RAID0 || ft == RIS_FT_RAID1 || ft == RIS_FT_RAID5 || ft == RIS_FT_NWAY;
}

bool hot_added_sata(u32 drive) {
  return drive < DRIVE_INDEXES && ((possibly_kc_drive[drive / 16] >> (drive % 16)) & 1);
}

// A unit's layout (as read) that this controller cannot run.
bool layout_unsupported(ris_ld_cview ld) {
  const u8 ft = ld.get<ris_ld::fault_tolerance_mode>();
  return !ft_supported(ft) || ld.get<ris_ld::data_distribution_mode>() == RIS_DDM_MULTI_GROUP ||
         !valid_distribution_factor(ld.get_be<ris_ld::distribution_factor>(), ft) ||
         ld.get<ris_ld::blk_size_shift_factor>() > BLK_SIZE_SHIFT_MAX;
}

// A member or spare index the record's per-drive tables cannot hold.
bool drive_index_unsupported(ris_ld_cview ld) {
  const u32 members = ld.get<ris_ld::physical_drive_count>();
  if (members > DRIVE_INDEXES) return true;
  for (u32 m = 0; m < members; ++m)
    if (ld.get<ris_ld::drive_map>(m) >= DRIVE_INDEXES) return true;
  for (u32 w = DRIVE_INDEXES / 16; w < ris_ld::spare_assignment_map::count; ++w)
    if (ld.get_be<ris_ld::spare_assignment_map>(w) != 0) return true;
  return false;
}

// Counts the layers below divide by.
bool counts_inconsistent(ris_ld_cview ld) {
  const u8 members = ld.get<ris_ld::physical_drive_count>();
  const u8 primary = ld.get<ris_ld::primary_drive_count>();
  return members == 0 || primary == 0 || primary > members;
}

// What the mappers rely on in a unit's geometry (memory order), which a correct check value
// does not vouch for: every member a position this controller has, named once; a copy for
// every mirrored drive and a parity drive beside the data drives; a volume whose share per member
// fits a member's span, in whole blocks of its block size, and a span that does not wrap.
bool geometry_inconsistent(ris_ld_cview ld) {
  const u32 members = ld.get<ris_ld::physical_drive_count>();
  const u32 primary = ld.get<ris_ld::primary_drive_count>();
  const u8 ft = ld.get<ris_ld::fault_tolerance_mode>();
  if ((ft == RIS_FT_RAID1 && members < 2 * primary) || (ft == RIS_FT_RAID5 && members <= primary))
    return true;
  const u32 positions = PALMGR.MaxDrivesOnCtlr;
  u32 seen = 0;
  for (u32 m = 0; m < members; ++m) {
    const u32 d = ld.get<ris_ld::drive_map>(m);
    if ((positions && d >= positions) || (seen >> d & 1u)) return true;
    seen |= 1u << d;
  }
  const u8 shift = ld.get<ris_ld::blk_size_shift_factor>();
  const u64 blocks = ld.get<ris_ld::blocks_on_volume>();
  const u64 per_drive = ld.get<ris_ld::blocks_per_drive>();
  if (blocks == 0 || (blocks & ((u64{1} << shift) - 1)) != 0) return true;
  if (per_drive == 0 || blocks / members > per_drive) return true;
  return ld.get<ris_ld::offset_to_data>() > ~u64{0} - per_drive;
}

}  // namespace

ris_validity ris_valid(ris_record* record, u32 drive) {
  if (!record) return ris_validity::invalid;
  const ris_rec_view r = ris_view_of(record);
  if (std::memcmp(r.at<ris_hdr::signature>(), RIS_SIGNATURE_TEXT, RIS_SIGNATURE_LENGTH) != 0)
    return ris_validity::invalid;

  const u16 version = r.get_be<ris_hdr::version>();
  if (version < RIS_VERSION_MIN_READ) return ris_validity::unsupported;
  if (version > RIS_VERSION_MAX_READ && version != RIS_VERSION_NWAY) {
    swapped_cables |= SC_UNSUPPORTED_RIS;
    return ris_validity::unsupported;
  }

  if (r.get<ris_arr::logical_unit_count>() > RIS_MAX_UNIT_COUNT) {
    yet_more_swapped_cables |= YMSC_TOO_MANY_UNITS;
    return ris_validity::invalid;
  }
  if (r.get<ris_arr::configured_drive_count>() > RIS_MAX_DRIVE_COUNT) {
    yet_more_swapped_cables |= YMSC_TOO_MANY_DRIVES;
    return ris_validity::invalid;
  }

  const bool v24 = version <= RIS_VERSION_V24_LAST;
  const u32 valid_length = r.get_be<ris_hdr::valid_length>();
  const u32 covered = ris_covered_length(version, valid_length);
  const u32 span = v24 ? RIS_UNITS_V24 : ris_lu::UNITS;
  const u8 last = r.get<ris_arr::last_unit_in_use>();
  // Units from here on are UNUSED after validation; the ones below it are used as they stand.
  const u32 kept = std::min<u32>(u32{last} + 1, span);
  // The check value must cover every unit that stays: zeroing past it would turn an uncovered
  // unit entry into a used unit of zeros.
  if (ris_hdr::CRC_START + covered < ris_arr::LOGICAL + kept * ris_lu::SIZE)
    return ris_validity::invalid;

  // Units 0..9 make up the count (set configuration creates no others); every unit that stays
  // is checked, so nothing past 9 reaches a table it does not fit.
  u32 counted = 0;
  for (u32 u = 0; u < std::max(kept, RIS_COUNTED_UNITS); ++u) {
    const ris_ld_cview ld =
        ris_cfg(ris_unit(ris_view_of(static_cast<const ris_record*>(record)), u));
    if (ld.get<ris_ld::volume_state>() == VOLUME_STATE_UNUSED) continue;
    if (layout_unsupported(ld)) {
      swapped_cables |= SC_UNSUPPORTED_RIS;
      return ris_validity::unsupported;
    }
    if (drive_index_unsupported(ld)) {
      UART_Print(0, "Unsupported RIS on Drive %d\n", static_cast<int>(drive));
      swapped_cables |= SC_UNSUPPORTED_DRIVE_INDEX;
      return ris_validity::unsupported;
    }
    if (counts_inconsistent(ld)) return ris_validity::invalid;
    if (u < RIS_COUNTED_UNITS) ++counted;
  }
  if (counted != r.get<ris_arr::logical_unit_count>()) return ris_validity::invalid;

  if (ris_crc(*record, covered) != r.get_be<ris_hdr::crc>()) return ris_validity::invalid;

  const u32 end = ris_hdr::CRC_START + covered;
  ris_shuffle_big_below(record, end);
  std::memset(record->bytes + end, 0, RIS_SIZE - end);
  for (u32 u = kept; u < ris_lu::UNITS; ++u)
    ris_cfg(ris_unit(r, u)).set<ris_ld::volume_state>(VOLUME_STATE_UNUSED);
  if (!hot_added_sata(drive)) rearrange_sas_2_ris(record);
  // A copy whose geometry cannot be run is no better than one whose check value is wrong.
  for (u32 u = 0; u < kept; ++u) {
    const ris_ld_cview ld =
        ris_cfg(ris_unit(ris_view_of(static_cast<const ris_record*>(record)), u));
    if (ld.get<ris_ld::volume_state>() == VOLUME_STATE_UNUSED) continue;
    if (geometry_inconsistent(ld)) {
      UART_Print(0, "RIS on Drive %d: unit %u geometry does not fit, copy not used\n",
                 static_cast<int>(drive), u);
      return ris_validity::invalid;
    }
  }

  const u8 reset = r.get<ris_ctlr::surface_reset_request>();
  if (reset & ris_ctlr::SURFACE_RESET_MASK) {
    for (u32 u = 0; u < ris_lu::UNITS; ++u) {
      const ris_ld_view ld = ris_cfg(ris_unit(r, u));
      if (ld.get<ris_ld::fault_tolerance_mode>() != RIS_FT_RAID6) continue;
      u8 flags = ld.get<ris_ld::surface_flags>();
      flags = static_cast<u8>((flags & ~SURFACE_FLAG_CONSISTENT) | SURFACE_FLAG_RESET);
      ld.set<ris_ld::surface_flags>(flags);
      ld.set<ris_ld::surface_position>(ld.get<ris_ld::offset_to_data>());
    }
    r.set<ris_ctlr::surface_reset_request>(static_cast<u8>(reset & ~ris_ctlr::SURFACE_RESET_MASK));
  }
  return ris_validity::valid;
}
