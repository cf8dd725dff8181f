// Validation of a SET_CONFIG buffer: every check runs (each failure is a console line, so that the
// host's operator sees all the reasons at once), and the unit's geometry is derived into setcfg.
#include <bit>
#include <cinttypes>
#include <cstring>

#include "firmware/board/board.h"
#include "firmware/drive/device_info.h"
#include "firmware/hal/cache_module.h"
#include "firmware/hal/hal_init.h"
#include "firmware/host/config_buffer.h"
#include "firmware/host/ctlr_params.h"
#include "firmware/host/set_configuration.h"
#include "firmware/io/geometry.h"
#include "firmware/io/geometry_limits.h"
#include "firmware/io/raid/raid_api.h"
#include "firmware/pal/drive_params.h"
#include "firmware/pal/pal.h"
#include "firmware/ris/record/ris.h"
#include "firmware/ris/ris_moves.h"
#include "firmware/ris/ris_queries.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/print.h"

// Turns a host configuration buffer into a verdict and a derived geometry. The entry point at the
// end normalises the drive, parity and group counts, loads the drive bitmaps, walks the named
// drives, applies the rules of the fault-tolerance level and then sizes the unit. The stages share
// `setcfg`: the walk leaves the smallest drive capacity there, and sizing replaces it with the
// blocks the unit needs per drive, so their order matters. Failures mostly accumulate in one flag
// so that later checks can still report, but the walk and the sizing run only while nothing has
// failed.
setcfg_results setcfg{};

namespace {

constexpr u32 MAX_UNIT_DRIVES = 32;
// Upper limit for the strip size times the number of data drives in striped mode.
constexpr u32 BLOCKS_PER_ROW_MAX = 0x7FFFFF;
constexpr u8 HBA_MODE = 1;
// Bits of the board's restriction mask; they are consulted for RAID 4 and RAID 5 alone.
constexpr u32 RESTRICT_NEEDS_HOST_CACHE = 1u << 1;
constexpr u32 RESTRICT_NEEDS_BIG_CACHE = 1u << 2;
constexpr u32 BIG_CACHE_MIB = 512;
constexpr u32 PARITY_SHIFT_MAX = 64;
constexpr u32 PARITY_SHIFT_MAX_RAID51 = 32;
constexpr u32 RAID51_MIN_DRIVES = 6;
constexpr u32 NWAY_COPIES = 3;  // the only N an N-way mirror may have
// The cylinder field has 16 bits, so a computed count is capped here rather than truncated.
constexpr u16 CYLINDERS_MAX = 65535;
constexpr u8 SECTORS_PER_TRACK_BIOS_MAX = 63;
// Compared with the high four bits of the translation signature, so the low four bits do not
// matter.
constexpr u8 TRANSLATION_PHYSICAL = 0xA0;

// Tells whether one drive fits the buffer's drive-type rule. Flag values not listed refuse the
// drive. MIX_FIRST_DECIDES accepts because the caller still holds that value when a device is
// neither SAS nor SATA and so could not settle the rule.
bool mix_allows(u8 flags, u8 type, bool ssd) {
  const bool sas = type == PAL_DEV_SAS, sata = type == PAL_DEV_SATA;
  switch (flags) {
    case MIX_FIRST_DECIDES:
    case MIX_ANY:
      return true;
    case MIX_ROTATING_SAS:
      return sas && !ssd;
    case MIX_ROTATING_SATA:
      return sata && !ssd;
    case MIX_SSD_ANY:
      return (sas || sata) && ssd;
    case MIX_SSD_SAS:
      return sas && ssd;
    case MIX_SSD_SATA:
      return sata && ssd;
    case MIX_ANY_SAS:
      return sas;
    case MIX_ANY_SATA:
      return sata;
    default:
      return false;
  }
}

// Picks the narrowest rule that fits the given drive: a rotating SAS drive gives MIX_ROTATING_SAS,
// which then refuses SATA drives and SSDs. Any other device type leaves the choice open for a
// later drive.
u8 mix_of_first(u8 type, bool ssd) {
  if (type == PAL_DEV_SAS) return ssd ? MIX_SSD_SAS : MIX_ROTATING_SAS;
  if (type == PAL_DEV_SATA) return ssd ? MIX_SSD_SATA : MIX_ROTATING_SATA;
  return MIX_FIRST_DECIDES;
}

// Words hold 16 drives with the lowest bit first: drive 17 is bit 1 of word 1. The caller must
// keep d below 128, the size of the eight-word maps.
bool map_bit(const u16* map, u32 d) { return (map[d / 16] >> (d % 16)) & 1; }

// The drive and spare bitmaps of the buffer into setcfg: the extended maps where the buffer
// points to them (inside the buffer and past its fixed fields), else the 16-byte maps. A map
// naming a drive above 31 is refused: such an index would reach past the drive table.
bool take_bitmaps(config_buffer_cview b) {
  // Both maps are cleared first because the extended path fills just words 0 and 1; without this
  // the other words would keep bits from an earlier validation.
  std::memset(setcfg.drive_map, 0, sizeof setcfg.drive_map);
  std::memset(setcfg.spare_map, 0, sizeof setcfg.spare_map);
  const u32 eda = b.get<cfgbuf::offset_to_eda_map>(), esa = b.get<cfgbuf::offset_to_esa_map>();
  // Both offsets must be set. With one of them zero, the extended maps are ignored and the 16-byte
  // maps are used.
  if (eda && esa) {
    const u32 fixed = b.get<cfgbuf::fixed_fields_length>();
    const u32 total = b.get<cfgbuf::total_structure_length>();
    // The map that lies further back decides where the extended data ends; that end must fit both
    // the length the buffer declares and its real size.
    const u32 end = std::max(eda, esa) + cfgbuf::EXTENDED_MAP_BYTES;
    if (eda < fixed || esa < fixed || total < end || end > CONFIG_BUFFER_SIZE) {
      UART_Print(0, "set_cfg: invalid extended drive/spare map!\n");
      return false;
    }
    u16 dm[2], sm[2];
    for (u32 w = 0; w < 2; ++w) {
      dm[w] = zbytes::le16(b.p + eda + 2 * w);
      sm[w] = zbytes::le16(b.p + esa + 2 * w);
    }
    // Extended maps that are entirely zero count as not supplied, and control falls through to the
    // 16-byte maps.
    if (dm[0] | dm[1] | sm[0] | sm[1]) {
      for (u32 w = 0; w < 2; ++w) setcfg.drive_map[w] = dm[w], setcfg.spare_map[w] = sm[w];
      return true;
    }
  }
  bool high = false;
  for (u32 w = 0; w < 8; ++w) {
    setcfg.drive_map[w] = b.get<cfgbuf::big_drive_assignment_map>(w);
    setcfg.spare_map[w] = b.get<cfgbuf::big_spare_assignment_map>(w);
    // Words 2 to 7 stand for drives 32 to 127, beyond the range the walk covers.
    if (w >= SETCFG_DRIVES / 16 && (setcfg.drive_map[w] | setcfg.spare_map[w])) high = true;
  }
  if (high) {
    UART_Print(0, "set_cfg: drive or spare map names a drive above D%03u!\n", SETCFG_DRIVES - 1);
    // Cleared even though the buffer is refused, so that `setcfg` is left with bits for drives 0
    // to 31 alone.
    for (u32 w = SETCFG_DRIVES / 16; w < 8; ++w) setcfg.drive_map[w] = setcfg.spare_map[w] = 0;
    return false;
  }
  return true;
}

// What the walk hands back besides `setcfg`: the number of drives in the data map, checked later
// against the declared count, and the largest physical block shift, used for the offset alignment
// check.
struct walk_result {
  u32 members = 0;
  u8 max_phys_shift = 0;
};

// The members and spares, drive by drive; stops at the first failure.
bool walk_drives(u8* buffer, walk_result* w) {
  const config_buffer_view b{buffer};
  // With this flag an absent drive is still reported on the console but does not fail the walk.
  const bool accept_absent = b.get<cfgbuf::configuration_flags>() & cfgbuf::CF_ACCEPT_ABSENT_DRIVES;
  setcfg.spare_count = 0;
  // The maximum value lets the first present drive set the minimum. Absent drives do not change
  // it, so a spare set made up of accepted absent drives passes the later size comparison.
  setcfg.blocks_per_drive = UINT64_MAX;
  setcfg.blocks_per_spare = UINT64_MAX;
  for (u32 d = 0; d < SETCFG_DRIVES; ++d) {
    const bool member = map_bit(setcfg.drive_map, d);
    bool spare = map_bit(setcfg.spare_map, d);
    if (!member && !spare) continue;
    const drive_parms* p = drive_record(d);
    const bool present = p && p->drive_present;
    // The connector mode is asked for only when the drive is present.
    const bool hba = present && get_connector_mode_for_device(d) == HBA_MODE;
    bool ok = true;
    if (member) {
      // Counted before the presence test, so an accepted absent drive still counts towards the
      // declared number.
      ++w->members;
      if (!present) {
        UART_Print(0, "set_cfg: drive in map is not present! (D%03u)\n", d);
        ok = accept_absent;
      } else if (hba) {
        UART_Print(0, "set_cfg: D%03u is on connector which is not in RAID mode\n", d);
        ok = false;
      } else {
        // The smallest member limits the unit, since the members contribute equal space.
        setcfg.blocks_per_drive = std::min(setcfg.blocks_per_drive, p->blocks);
      }
      if (spare) {
        UART_Print(0, "set_cfg: data drive in spare map! (D%03u)\n", d);
        ok = false;
      }
    }
    // A drive in both maps has already failed above, so what arrives here is a pure spare.
    if (ok && spare) {
      ++setcfg.spare_count;
      if (!present) {
        UART_Print(0, "set_cfg: drive in spare map is not present! (D%03u)\n", d);
        ok = accept_absent;
      } else if (hba) {
        UART_Print(0, "set_cfg: D%03u is on connector which is not in RAID mode\n", d);
        ok = false;
      } else {
        setcfg.blocks_per_spare = std::min(setcfg.blocks_per_spare, p->blocks);
      }
    }
    // An absent drive has no type, speed or block size to check. Spares go through the same type
    // rule as members.
    if (ok && present) {
      w->max_phys_shift = std::max(w->max_phys_shift, p->physical_block_size_shift_factor);
      const pal_device_info* e = pal_entry(d);
      const u8 type = e ? e->DeviceType : 0;
      const bool ssd = p->rpm == DRIVE_RPM_SSD;
      u8 mix = b.get<cfgbuf::drive_type_mix_flags>();
      if (mix == MIX_FIRST_DECIDES) {
        mix = mix_of_first(type, ssd);
        // Writing the settled rule into the buffer makes the following drives in this loop read
        // it, and also hands it to the caller.
        b.set<cfgbuf::drive_type_mix_flags>(mix);
      }
      if (!mix_allows(mix, type, ssd)) {
        UART_Print(0, "set_cfg: check drive type (mix_flags=%u, D%03u, DevType=%u, rpm=%u)\n", mix,
                   d, type, p->rpm);
        ok = false;
      }
    }
    if (!ok) return false;
  }
  return true;
}

// Rounds down, so it is exact for powers of two: 128 has 24 leading zeros and gives 7. Zero gives
// 0.
u32 log2_of(u32 v) { return v ? 31u - static_cast<u32>(std::countl_zero(v)) : 0; }

// The unit's size and its blocks per drive (the setcfg results); false when it does not fit.
bool size_the_unit(u8* buffer, u32 ddm, u32 primary, u32 npg, u8 max_phys_shift) {
  const config_buffer_view b{buffer};
  // Taken from `setcfg` rather than the buffer, because direct mapping has by now replaced a zero
  // strip size with 1.
  const u32 df = setcfg.distribution_factor;
  const u32 offset32 = b.get<cfgbuf::offset_to_data>();
  const u64 offset =
      offset32 == cfgbuf::OFFSET_EXTENDED ? b.get<cfgbuf::extended_offset_to_data>() : offset32;
  setcfg.drive_offset = offset;
  u64 bpd = setcfg.blocks_per_drive;
  // The first test keeps the subtraction in the second from wrapping. With 0x100000 blocks and
  // offset 0x800, the limit is 0xF0000 and 0xEF800 blocks remain.
  if (bpd > SETCFG_RESERVED_BLOCKS && offset < bpd - SETCFG_RESERVED_BLOCKS) {
    bpd -= offset + SETCFG_RESERVED_BLOCKS;
    const u64 align = u64{1} << max_phys_shift;
    // Misalignment is reported but does not refuse the unit. A shift of 3 asks for an offset that
    // is a multiple of 8 blocks.
    if (offset % align)
      UART_Print(0, "set_cfg: misaligned drive offset! (offset=0x%" PRIX64 ", %uKB drives)\n",
                 offset, (LREQ_BLOCK_BYTES << max_phys_shift) / 1024u);
  } else {
    UART_Print(0,
               "set_cfg: not enough space on disks! (offset=0x%" PRIX64 ", bpd=0x%" PRIX64
               ", rsv=0x%" PRIX64 ")\n",
               offset, bpd, SETCFG_RESERVED_BLOCKS);
    return false;
  }
  u64 avail;
  if (ddm == RIS_DDM_DIRECT) {
    avail = primary * bpd;
  } else {
    // The mask rounds down to whole strips, which needs a power-of-two strip size. With 1000
    // blocks per drive and strips of 128, r is 896; three data drives in one group then give 3 *
    // 896 plus the remaining 104, or 2792. The partial strip is added once, not per drive.
    const u64 r = bpd - (bpd & (df - 1));
    avail = u64{primary} * npg * r + (bpd - r);
  }
  const u64 requested = b.get<cfgbuf::big_blocks_on_volume>();
  const u8 spt = b.get<cfgbuf::sectors_per_track>(), heads = b.get<cfgbuf::heads>();
  const u8 shift = setcfg.blk_size_shift_factor;
  u64 size;
  bool ok = true;
  // Without a full geometry the block count alone decides, and a request of zero means all the
  // available space.
  if (spt == 0 || heads == 0) {
    size = requested ? requested : avail;
    if (requested > avail) {
      UART_Print(0, "set_cfg: too many blocks (0x%" PRIX64 " > avail=0x%" PRIX64 ")\n", requested,
                 avail);
      ok = false;
    }
  } else {
    // A larger value raises an alert but is still accepted.
    if (spt > SECTORS_PER_TRACK_BIOS_MAX)
      sob_alert("set_cfg: Invalid sectors_per_track (%u); must be <=63 for BIOS int 13 support!\n",
                spt);
    u64 chs;
    const u8 pheads = b.get<cfgbuf::physical_heads>(), psec = b.get<cfgbuf::physical_sectors>();
    const u16 pcyl = b.get<cfgbuf::physical_cylinders_shuffled>();
    // The physical geometry replaces the logical one only when the signature matches and all three
    // of its values are nonzero.
    if ((b.get<cfgbuf::translation_sig>() & 0xF0) == TRANSLATION_PHYSICAL && pheads && psec &&
        pcyl) {
      chs = (u64{pheads} * psec * pcyl) << shift;
    } else {
      u16 cyl = b.get<cfgbuf::cylinders_shuffled>();
      if (cyl == 0) {
        const u64 base = requested ? std::min(requested, avail) : avail;
        // Rounds down to whole cylinders. A base of 1,000,000 blocks with shift 0, 255 heads and
        // 32 sectors gives 122 cylinders, which address 995,520 blocks.
        cyl = static_cast<u16>(std::min<u64>((base >> shift) / (u64{heads} * spt), CYLINDERS_MAX));
        b.set<cfgbuf::cylinders_shuffled>(cyl);
      }
      chs = (u64{cyl} * heads * spt) << shift;
    }
    if (chs > avail) {
      UART_Print(
          0, "set_cfg: C*H*S exceeds avail blocks! (CHS_blks=0x%" PRIX64 ", avail=0x%" PRIX64 ")\n",
          chs, avail);
      // A zero size also triggers the zero-size message in the caller.
      size = 0;
      ok = false;
    } else {
      size = requested ? requested : chs;
      // The geometry may address less than the unit but not more, so a request must lie between
      // the geometry's size and the available space. With no request, the geometry's size becomes
      // the unit's size.
      if (requested && (requested < chs || requested > avail)) {
        UART_Print(0, "set_cfg: too many blocks (0x%" PRIX64 " > avail=0x%" PRIX64 ")\n", requested,
                   avail);
        ok = false;
      }
    }
  }
  setcfg.blocks_on_volume = size;
  // Works back from the volume size to the blocks used on a drive. With strips of 128 and three
  // data drives, 2792 blocks make 7 full rows and 21 whole strips; 21 divides by 3, so the result
  // is 896 + 104 = 1000. For 2500 blocks there are 6 rows and 19 strips, so a started row costs a
  // full strip: 768 + 128 = 896.
  const u64 per = u64{df} * primary * npg;
  if (per) {
    const u64 q = (size / per) * df;
    const u64 strips = size >> log2_of(df);
    setcfg.blocks_per_drive =
        strips % (u64{primary} * npg) == 0 ? q + ((size % df) & 0xFFFF) : q + df;
  }
  return ok;
}

}  // namespace

// Normalises the counts first, since the later checks divide by them and compare with them. Most
// failures clear `valid` and carry on, so a refused buffer may leave partly updated values in
// `setcfg`; use those only after a return of 1 for a buffer that names drives.
u32 configuration_buffer_valid(u8* buffer) {
  const config_buffer_view b{buffer};
  const u32 d = b.get<cfgbuf::logical_unit_physical_drive_count>();
  // A drive count of zero asks for deletion and returns before `setcfg` is touched, so the earlier
  // results stay in place.
  if (d == 0) return 1;
  bool valid = true;
  u32 pdc = b.get<cfgbuf::logical_unit_parity_drive_count>();
  u32 df = b.get<cfgbuf::distribution_factor>();
  setcfg.distribution_factor = static_cast<u16>(df);
  const u32 ft = b.get<cfgbuf::fault_tolerance_mode>();
  const u32 ddm = b.get<cfgbuf::data_distribution_mode>();
  // The offload request is reported and otherwise ignored; it does not refuse the buffer.
  if (b.get<cfgbuf::more_unit_flags>() & cfgbuf::MUF_RAID_OFFLOAD)
    UART_Print(0, "set_cfg: RAID offload unsupported on this controller!\n");

  u32 npg = 1;
  if (ddm == RIS_DDM_MULTI_GROUP) {
    npg = b.get<cfgbuf::num_parity_groups>();
    // Apart from RAID 6, a multi-group unit gets one parity drive per group, whatever the buffer
    // says.
    if (ft != RIS_FT_RAID6) pdc = npg;
    // Must return at once, because the divisions below use npg.
    if (npg == 0) {
      UART_Print(
          0, "set_cfg: invalid drive/parity_group counts! num_pg=%u, parity_dc=%u, phys_dc=%u\n",
          npg, pdc, d);
      return 0;
    }
    if (pdc % npg || d % npg) {
      UART_Print(
          0, "set_cfg: invalid drive/parity_group counts! num_pg=%u, parity_dc=%u, phys_dc=%u\n",
          npg, pdc, d);
      valid = false;
    }
  } else if (ft != RIS_FT_RAID6 && ft != RIS_FT_NWAY) {
    // The host's parity count is replaced by 1 here; RAID 6 and N-way mirrors keep the value from
    // the buffer.
    pdc = 1;
  }
  setcfg.num_parity_groups = static_cast<u8>(npg);
  const u8 dppg = static_cast<u8>(d / npg);
  setcfg.physical_drive_count = d;
  // Reset so that any path that skips sizing is caught by the zero-size check near the end.
  setcfg.blocks_on_volume = 0;

  if (!take_bitmaps(config_buffer_cview{buffer})) valid = false;
  if (d > MAX_UNIT_DRIVES) {
    UART_Print(0, "set_cfg: invalid phys drive cnt (%u)\n", d);
    valid = false;
  }
  u32 block_size = b.get<cfgbuf::block_size_in_bytes>();
  if (block_size == 0) block_size = LREQ_BLOCK_BYTES;
  if (block_size != LREQ_BLOCK_BYTES) {
    UART_Print(0, "set_config buffer: invalid block size (%u)\n", block_size);
    valid = false;
  }
  // Gives the power of two above 512 bytes: 512 has 22 leading zeros and yields 0, while 4096 has
  // 19 and yields 3. The zero case was replaced above.
  setcfg.blk_size_shift_factor = static_cast<u8>(22 - std::countl_zero(block_size));
  if ((ddm == RIS_DDM_STRIPED || ddm == RIS_DDM_MULTI_GROUP) &&
      !valid_distribution_factor(static_cast<u16>(df), static_cast<u16>(ft))) {
    UART_Print(0, "set_cfg: invalid strip size (FT=%u, DF=%u blocks)\n", ft, df);
    valid = false;
  }
  if (d > b.get<cfgbuf::controller_physical_drive_count>() || d > MAX_UNIT_DRIVES) {
    UART_Print(0, "set_cfg: invalid phys drive cnt (%u)\n", d);
    valid = false;
  }

  walk_result w;
  // Skipped after an earlier failure, so that drives are not looked up from maps or counts already
  // refused.
  if (valid) valid = walk_drives(buffer, &w);
  if (valid && w.members != d) {
    UART_Print(0, "set_cfg: drive bitmap count (%u) did not match phys drive count field (%u)\n",
               w.members, d);
    valid = false;
  }
  // Compares raw capacities, so it has to come before sizing overwrites blocks_per_drive.
  if (setcfg.spare_count && setcfg.blocks_per_spare < setcfg.blocks_per_drive) {
    UART_Print(0, "set_cfg: spare not large enough! (bps=%llu, bpd=%llu)\n",
               static_cast<unsigned long long>(setcfg.blocks_per_spare),
               static_cast<unsigned long long>(setcfg.blocks_per_drive));
    valid = false;
  }

  u32 primary = 0;
  // Counts the drives' worth of data, per parity group for RAID 4 and 5. Eight drives give 7 for
  // single-group RAID 5, 4 for RAID 1 and 3 for RAID 5+1. The `min` calls stop an oversized parity
  // count from wrapping below zero. Levels not listed stay at 0.
  switch (ft) {
    case RIS_FT_RAID0:
      primary = d;
      break;
    case RIS_FT_RAID4:
    case RIS_FT_RAID5:
      primary = (d - std::min(pdc, d)) / npg;
      break;
    case RIS_FT_RAID1:
      primary = d / 2;
      break;
    case RIS_FT_RAID51:
      primary = d / 2 >= 1 ? d / 2 - 1 : 0;
      break;
    case RIS_FT_NWAY:
      primary = d - std::min(pdc, d);
      break;
    default:
      break;
  }
  setcfg.primary_drive_count = primary;

  bool rules = true;
  if ((b.get<cfgbuf::rapid_parity_init>() & cfgbuf::RPI_REQUESTED) && ft != RIS_FT_RAID4 &&
      ft != RIS_FT_RAID5) {
    if (ft == RIS_FT_RAID6) {
      UART_Print(0, "set_cfg: unknown fault tolerance! (%u)\n", ft);
      // Skips the level rules, whose default case would print this same message again for RAID 6.
      rules = false;
    } else {
      UART_Print(0, "set_cfg: RPI not supported on this fault mode\n");
    }
    valid = false;
  }
  const u32 bowd = b.get<cfgbuf::backed_out_write_drives>(),
            psf = b.get<cfgbuf::parity_shift_factor>();
  if (rules) {
    switch (ft) {
      case RIS_FT_RAID0:
        // A spare on RAID 0 is accepted only when a current record exists and has spare activation
        // set; the record is tested before its flags are read.
        if (setcfg.spare_count &&
            !(ris_current() && (ris_drive_cfg_flags() & DCF_SPARE_ACTIVATION))) {
          UART_Print(0, "set_cfg: spare not allowed for RAID 0!\n");
          valid = false;
        }
        break;
      case RIS_FT_RAID1:
        if (d % 2) {
          UART_Print(0, "set_cfg: RAID 1/10 requires even drive count!\n");
          valid = false;
        }
        break;
      case RIS_FT_RAID4:
      case RIS_FT_RAID5: {
        // The parity count was set to the group count above, so with a single group this fails
        // just for a one-drive unit.
        if (pdc < npg || pdc >= npg * dppg || pdc > 2 * npg) {
          UART_Print(0, "set_cfg: parity drive count incorrect (pg=%u, pdc=%u, dppg=%u)\n", npg,
                     pdc, dppg);
          valid = false;
        }
        if (dppg < pdc / npg + 1) {
          UART_Print(0,
                     "set_cfg: multi-group but not enough parity disks! (pg=%u, pdc=%u, dppg=%u)\n",
                     npg, pdc, dppg);
          valid = false;
        }
        if (d < 3 * npg) {
          UART_Print(0, "set_cfg: insufficient drive count for parity volume! (pg=%u, pdc=%u)\n",
                     npg, pdc);
          valid = false;
        }
        if (bowd > dppg) {
          UART_Print(0, "set_cfg: too many backed-out write drives (%u)\n", bowd);
          valid = false;
        }
        if (psf > PARITY_SHIFT_MAX) {
          UART_Print(0, "set_cfg: parity shift factor too large (%u > 64)\n", psf);
          valid = false;
        }
        const u32 restrict_mask = board_get_marketing_restrictions();
        // Neither of these two cache restrictions prints its own line; the console then shows the
        // zero-size message, as sizing is skipped.
        if ((restrict_mask & RESTRICT_NEEDS_HOST_CACHE) &&
            !(sw_raid_feature_flags & SW_RAID_CACHE_MEMORY_PRESENT))
          valid = false;
        if ((restrict_mask & RESTRICT_NEEDS_BIG_CACHE) && cache_module_size_MiB() < BIG_CACHE_MIB)
          valid = false;
        break;
      }
      case RIS_FT_RAID51:
        if (d % 2) {
          UART_Print(0, "set_cfg: RAID 5+1 requires even drive count (%u)\n", d);
          valid = false;
        }
        if (d < RAID51_MIN_DRIVES) {
          UART_Print(0, "set_cfg: RAID 5+1 requires at least 6 disks (%u)\n", d);
          valid = false;
        }
        if (bowd > d) {
          UART_Print(0, "set_cfg: too many backed-out write drives (%u)\n", bowd);
          valid = false;
        }
        if (psf > PARITY_SHIFT_MAX_RAID51) {
          UART_Print(0, "set_cfg: parity shift factor too large (%u > 32)\n", psf);
          valid = false;
        }
        break;
      case RIS_FT_NWAY:
        // Zero is ruled out first because the following branches divide by primary. Nine drives
        // with six parity drives leave three primaries, and 9 / 3 is the required 3; six drives
        // with three parity drives give 2 and are refused.
        if (primary == 0) {
          UART_Print(0, "set_cfg: N-Way Mirroring requires at least one primary drive\n");
          valid = false;
        } else if (pdc % primary) {
          UART_Print(0,
                     "set_cfg: N-Way Mirroring requires parity drives (%u) in multiples of primary "
                     "drives (%u)\n",
                     pdc, primary);
          valid = false;
        } else if (d != pdc + primary) {
          UART_Print(0,
                     "set_cfg: N-Way Mirroring requires physical drives (%u) equal to the sum of "
                     "parity drives (%u) "
                     "and primary drives (%u)\n",
                     d, pdc, primary);
          valid = false;
        } else if (d / primary != NWAY_COPIES) {
          UART_Print(0, "set_cfg: N-Way Mirroring only supports N between %u and %u\n", NWAY_COPIES,
                     NWAY_COPIES);
          valid = false;
        }
        break;
      default:
        UART_Print(0, "set_cfg: unknown fault tolerance! (%u)\n", ft);
        valid = false;
        break;
    }
  }

  setcfg.blocks_per_row = 0;
  bool sized = valid;
  if (ddm == RIS_DDM_DIRECT) {
    // Direct mapping needs exactly one data drive: a single-drive RAID 0 or a two-drive RAID 1.
    if (primary != 1 || (ft != RIS_FT_RAID0 && ft != RIS_FT_RAID1)) {
      UART_Print(0, "set_cfg: unsupported DIRECT_MAP configuration (FT=%u, DM=%u, DC=%u)\n", ft, 1u,
                 d);
      valid = sized = false;
    }
    // A zero strip size is legal here and becomes 1, so the row and size calculations have a
    // nonzero divisor.
    if (df == 0) df = 1;
    setcfg.distribution_factor = static_cast<u16>(df);
    setcfg.blocks_per_row = df;
  } else if (ddm == RIS_DDM_STRIPED) {
    // Multiplied in 64 bits so the limit test sees the true product, not a wrapped one.
    const u64 bpr = u64{df} * primary;
    setcfg.blocks_per_row = static_cast<u32>(bpr);
    if (bpr > BLOCKS_PER_ROW_MAX) {
      UART_Print(0, "set_cfg: blocks per row too large! (%u)\n", static_cast<u32>(bpr));
      valid = false;
    }
    const u32 row = parity_stripe_blocks(static_cast<u8>(ft), static_cast<u32>(bpr), dppg,
                                         static_cast<u8>(primary), static_cast<u16>(df));
    if (row > get_max_safe_parity_stripe_blocks()) {
      sob_alert(
          "set_cfg: FAILED - %u blocks per row exceeds maximum safe full stripe size of %u "
          "blocks!\n",
          row, get_max_safe_parity_stripe_blocks());
      valid = sized = false;
    }
  } else {
    // Any mode other than direct or striped ends here, including multi-group.
    UART_Print(0, "set_cfg: invalid distribution mode! (%u)\n", ddm);
    valid = sized = false;
  }

  // Runs last and only for a buffer that has passed so far, because it may write the cylinder
  // count into the buffer and replaces blocks_per_drive.
  if (sized && valid && !size_the_unit(buffer, ddm, primary, npg, w.max_phys_shift)) valid = false;
  if (setcfg.blocks_on_volume == 0) {
    UART_Print(0, "set_cfg: zero size volume!\n");
    valid = false;
  }
  // Levels without an operations row (RAID 4, RAID 5+1) could be stored but never served.
  if (!controller_supports_fault_tolerance(static_cast<u8>(ft)) || ft == RIS_FT_RAID4 ||
      ft == RIS_FT_RAID51) {
    UART_Print(0, "set_cfg: unsupported configuration (fault tolerance = 0x%X\n", ft);
    valid = false;
  }
  return valid ? 1 : 0;
}
