// MODE SENSE, READ CAPACITY(10) and (16), REPORT LUNS, MAINTENANCE IN and OUT (device
// identifier) and SYNCHRONIZE CACHE of the volumes.
#include <algorithm>
#include <array>
#include <cstring>

#include "firmware/drive/core/internal_command.h"
#include "firmware/pal/drive_params.h"
#include "firmware/host/ciss_host.h"
#include "firmware/host/scsi_targets.h"
#include "firmware/io/lreq_exec.h"
#include "firmware/ris/boot_volumes.h"
#include "firmware/ris/record/ris.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/utils.h"

using namespace hw;

namespace {

// ---- MODE SENSE ------------------------------------------------------------------------------

constexpr u8 PC_CHANGEABLE = 1;
constexpr u8 PC_SAVED = 3;
constexpr u8 PAGE_ALL = 0x3F;
// Worst case of header, long block descriptor and all pages: 8 + 16 + 104. The 104 is the sum of
// the pages PAGE_ALL gathers (12 + 24 + 24 + 20 + 12 + 12), so a page added to that list must
// enlarge this too.
constexpr u32 MODE_BUFFER = 8 + 16 + 104;

// Writes page `code` at `p` (current values, or zeros after the header for changeable ones);
// returns its length, 0 for a page the volumes do not have.
u32 mode_page(u8* p, u8 code, bool changeable, const u8* ld) {
  u32 n = 0;
  // Number of leading bytes kept when the changeable values are asked for; the subpage format of
  // 0x19 raises it to 4.
  u32 header = 2;
  switch (code) {
    case 0x01: {
      static constexpr u8 t[] = {0x01, 0x0A, 0xC0, 0x01, 0, 0, 0, 0, 0x01, 0, 0, 0};
      std::memcpy(p, t, n = sizeof t);
      break;
    }
    case 0x03:
      n = 24;
      p[0] = 0x03;
      p[1] = 0x16;
      // The stored field is a single byte, so the high half of this 16-bit value is zero.
      zbytes::put_be16(p + 10, ld[LD_DPT_SECTORS_PER_TRACK]);
      zbytes::put_be16(p + 12, LREQ_BLOCK_BYTES);
      p[20] = 0xC0;
      break;
    case 0x04:
      n = 24;
      p[0] = 0x04;
      p[1] = 0x16;
      // The stored bytes of the cylinder count, in storage order.
      p[3] = p[7] = p[10] = ld[LD_DPT_CYLINDERS_SHUFFLED];
      p[4] = p[8] = p[11] = ld[LD_DPT_CYLINDERS_SHUFFLED + 1];
      p[5] = ld[LD_DPT_HEADS];
      zbytes::put_be16(p + 20, 15000);  // rpm
      break;
    case 0x08:
      n = 20;
      p[0] = 0x08;
      p[1] = 0x12;
      p[2] = cache_ris.write_cache_enabled() ? 0x00 : 0x01;
      p[4] = p[5] = 0xFF;
      zbytes::put_be32(p + 8, 0x009F027C);
      break;
    case 0x0A: {
      static constexpr u8 t[] = {0x0A, 0x0A, 0x00, 0x10, 0, 0, 0, 0, 0, 0, 0, 0};
      std::memcpy(p, t, n = sizeof t);
      break;
    }
    case 0x19: {
      static constexpr u8 t[] = {0x59, 0x01, 0x00, 0x04, 0x00, 0x06, 0x00, 0x00};
      std::memcpy(p, t, n = sizeof t);
      header = 4;  // subpage format
      break;
    }
    case 0x1C:
      n = 12;
      p[0] = 0x1C;
      p[1] = 0x0A;
      break;
    case PAGE_ALL:
      // Each page is appended at the running offset and clears its own payload when changeable
      // values are wanted. Page 0x19 is not part of the set and has to be asked for by its code.
      for (u8 c : {0x01, 0x03, 0x04, 0x08, 0x0A, 0x1C}) n += mode_page(p + n, c, changeable, ld);
      // Leaves before the common clearing below, which would keep just the first two bytes and
      // wipe the headers of all the pages after the first.
      return n;
    case 0x00:
      return 0;
    default:
      return 0;
  }
  // The page code and length stay so that the host can still parse the page; zero bits tell it
  // that nothing can be changed.
  if (changeable) std::memset(p + header, 0, n - header);
  return n;
}

// Needed beside mode_page because page 0x00 is accepted yet yields length 0, so a zero length
// alone cannot tell an empty page from an unknown one. A new page has to be added to both
// switches.
bool known_mode_page(u8 code) {
  switch (code) {
    case 0x00:
    case 0x01:
    case 0x03:
    case 0x04:
    case 0x08:
    case 0x0A:
    case 0x19:
    case 0x1C:
    case PAGE_ALL:
      return true;
    default:
      return false;
  }
}

// ---- REPORT LUNS -----------------------------------------------------------------------------

constexpr u32 LUN_ENTRY = 8;
constexpr u32 LUN_ENTRY_EXTENDED = 24;
// Room for the 8-byte header and one extended entry for every unit, the larger of the two entry
// sizes.
constexpr u32 REPORT_LUNS_MAX = 8 + RIS_UNITS * LUN_ENTRY_EXTENDED;

// Decides for both the boot volumes and the plain scan in scsi_ReportLuns: the unit needs logical
// data, a state other than unused, and no hidden flag.
bool reportable_unit(u32 u) {
  const u8* ld = get_logical_data(u);
  return ld && ld_byte(ld, LD_VOLUME_STATE) != VOLUME_STATE_UNUSED &&
         !(ld[LD_BIOS_DISABLE] & BIOS_DISABLE_HIDDEN);
}

// ---- MAINTENANCE -----------------------------------------------------------------------------

constexpr u8 SA_REPORT_DEVICE_IDENTIFIER = 0x05;
constexpr u8 SA_SET_DEVICE_IDENTIFIER = 0x06;
constexpr u8 SA_READ_CAPACITY_16 = 0x10;
// The host sends a 4-byte identifier followed by the label.
constexpr u32 DEVICE_IDENTIFIER_PARAMS = 4 + LOGICAL_VOLUME_LABEL_SIZE;
// The reply has a 4-byte length in front of the same identifier and label.
constexpr u32 DEVICE_IDENTIFIER_REPLY = 8 + LOGICAL_VOLUME_LABEL_SIZE;

}  // namespace

// ---- MODE SENSE ------------------------------------------------------------------------------

u32 scsi_ModeSense(logical_request* L) {
  if (scsi_is_controller_lun(L)) return scsi_invalid_command(L);
  const u8* ld = sanity_check_logical_unit(L);
  // The check has already put the status and sense into the request, so the handler just ends.
  if (!ld) return 1;
  const u8* cdb = L->cdb;
  const bool ten = cdb[0] == SCSI_MODE_SENSE_10;
  // The top two bits choose the kind of values and the low six the page: 0x48 gives 1 (changeable)
  // and page 0x08.
  const u8 pc = cdb[2] >> 6;
  const u8 code = cdb[2] & 0x3F;
  // Tested before the page code, so a request for saved values gets this sense even when the page
  // is unknown.
  if (pc == PC_SAVED) {
    scsi_check_condition(L, SK_ILLEGAL_REQUEST, ASC_SAVING_NOT_SUPPORTED, 0);
    return 1;
  }
  if (!known_mode_page(code)) return scsi_refuse_field(L, false);
  const bool dbd = cdb[1] & 0x08;
  // The long descriptor exists only in the 10-byte command; the same bit in MODE SENSE(6) is
  // ignored.
  const bool llbaa = ten && (cdb[1] & 0x10);
  const u32 allocation = ten ? zbytes::be16(cdb + 7) : cdb[4];
  const u32 header = ten ? 8 : 4;
  const u32 descriptor = dbd ? 0 : (llbaa ? 16 : 8);

  u8 r[MODE_BUFFER] = {};
  // The page is built in place behind the header and descriptor. With the 10-byte form, long
  // descriptor and all pages, 8 + 16 + 104 = 128 bytes fill the buffer exactly.
  const u32 page = mode_page(r + header + descriptor, code, pc == PC_CHANGEABLE, ld);
  const u32 total = header + descriptor + page;
  const u8 device_specific = (ld[LD_SURFACE] & SURFACE_WRITE_PROTECTED) ? 0x80 : 0x00;
  if (ten) {
    // The length field does not count itself, which is two bytes here and one in the 6-byte form.
    zbytes::put_be16(r, static_cast<u16>(total - 2));
    r[3] = device_specific;
    r[4] = llbaa ? 0x01 : 0x00;
    zbytes::put_be16(r + 6, static_cast<u16>(descriptor));
  } else {
    // Page 0x08 with its descriptor makes 4 + 8 + 20 = 32, stored as 31. The largest 6-byte reply
    // is 116 bytes, so the value fits one byte.
    r[0] = static_cast<u8>(total - 1);
    r[2] = device_specific;
    r[3] = static_cast<u8>(descriptor);
  }
  // The block length ends both descriptor layouts, so one offset counted back from the
  // descriptor's end serves the 8-byte and the 16-byte form. The block count before it stays zero.
  if (descriptor) zbytes::put_be32(r + header + descriptor - 4, LREQ_BLOCK_BYTES);

  // Truncation by the allocation length does not alter the length field written above, so the host
  // can see how much data there was.
  const u32 sent = scsi_copy_to_host(L, r, std::min(allocation, total));
  // The residual is counted against the scatter-gather space and the bytes really moved, not
  // against the allocation length as in the other replies here.
  const u64 buffer = scsi_host_buffer_size(L);
  if (buffer > sent)
    scsi_set_cmd_status(L, CISS_CMD_DATA_UNDERRUN, static_cast<u32>(buffer - sent));
  return 1;
}

// ---- READ CAPACITY ---------------------------------------------------------------------------

u32 scsi_ReadCapacity(logical_request* L) {
  if (scsi_is_controller_lun(L)) return scsi_invalid_command(L);
  const u8* ld = sanity_check_logical_unit(L);
  if (!ld) return 1;
  // A block address, or the bit asking for partial capacity, is refused: only the capacity of the
  // whole volume is reported.
  if ((L->cdb[8] & 0x01) || zbytes::be32(L->cdb + 2) != 0) return scsi_refuse_field(L, true);
  // The mask keeps the shift below 32, which the 32-bit block length shift further down depends
  // on.
  const u8 shift = ld[LD_BLK_SIZE_SHIFT_FACTOR] & 0x1F;
  // The record counts base blocks. A shift of 3 divides that count by 8 and makes the reported
  // block 8 times as long.
  const u64 blocks = zbytes::le64(ld + LD_BLOCKS_ON_VOLUME) >> shift;
  u8 r[8];
  // The reply carries the last block's address, not the count: 1,000 blocks give 999. A count that
  // does not fit 32 bits gives all ones, the sign for the host to use READ CAPACITY(16).
  zbytes::put_be32(r, blocks > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<u32>(blocks - 1));
  zbytes::put_be32(r + 4, LREQ_BLOCK_BYTES << shift);
  (void)scsi_copy_to_host(L, r, sizeof r);
  return 1;
}

u32 scsi_ServiceActionIn(logical_request* L) {
  if (scsi_is_controller_lun(L)) return scsi_invalid_command(L);
  const u8* cdb = L->cdb;
  // This opcode carries several commands told apart by the low five bits of byte 1; only READ
  // CAPACITY(16) is served.
  if ((cdb[1] & 0x1F) != SA_READ_CAPACITY_16) return scsi_refuse_field(L, false);
  const u8* ld = sanity_check_logical_unit(L);
  if (!ld) return 1;
  if ((cdb[14] & 0x01) || zbytes::be64(cdb + 2) != 0) return scsi_refuse_field(L, true);
  const u8 shift = ld[LD_BLK_SIZE_SHIFT_FACTOR] & 0x1F;
  const u64 blocks = zbytes::le64(ld + LD_BLOCKS_ON_VOLUME) >> shift;
  u8 r[32] = {};
  // The 64-bit field holds the last address in full, so no all-ones marker is needed as in the
  // 10-byte form.
  zbytes::put_be64(r, blocks - 1);
  zbytes::put_be32(r + 8, LREQ_BLOCK_BYTES << shift);
  // The largest physical block of the present members, each taken through the spare map.
  u8 physical = 0;
  // Clamped so that the loop cannot run past the drive map, whatever count the record holds.
  const u32 members = std::min<u32>(ld[LD_PHYSICAL_DRIVE_COUNT], LD_DRIVE_MAP_SIZE);
  for (u32 m = 0; m < members; ++m) {
    const u8 member = ld[LD_DRIVE_MAP + m];
    // A map value outside the drive range names no drive and would be no valid index for the
    // lookup below.
    if (member >= RIS_DRIVES) continue;
    const drive_parms* d = drive_record(ld_spare_entry(ld, member));
    if (d && d->drive_present) physical = std::max(physical, d->physical_block_size_shift_factor);
  }
  r[13] = physical & 0x0F;
  const u32 allocation = zbytes::be32(cdb + 10);
  // A host that allows more than the 32 bytes built here is told the difference as an underrun: 64
  // allowed leaves 32.
  if (allocation > sizeof r) {
    (void)scsi_copy_to_host(L, r, sizeof r);
    scsi_set_cmd_status(L, CISS_CMD_DATA_UNDERRUN, allocation - static_cast<u32>(sizeof r));
  } else {
    (void)scsi_copy_to_host(L, r, allocation);
  }
  return 1;
}

// ---- REPORT LUNS -----------------------------------------------------------------------------

u32 scsi_ReportLuns(logical_request* L) {
  const u8 b1 = L->cdb[1];
  // Select values of 2 and above fall back to the basic list, keeping only bit 4: 0x02 becomes
  // 0x00 and 0x13 becomes 0x10. The values 0x00, 0x01, 0x10 and 0x11 pass unchanged, and bit 0
  // then selects extended entries.
  const u8 format = (b1 & 0xEF) >= 2 ? (b1 & 0x10) : b1;
  const u32 entry = (format & 0x01) ? LUN_ENTRY_EXTENDED : LUN_ENTRY;
  std::array<u8, REPORT_LUNS_MAX> r{};
  u32 n = 0;
  auto add = [&](u32 unit) {
    // Drops an entry that would not fit whole, so the copies below stay inside the array.
    if (8 + (n + 1) * entry > r.size()) return;
    u8* e = r.data() + 8 + n * entry;
    e[0] = static_cast<u8>(unit);
    e[3] = 0x40;  // volume addressing
    if (entry == LUN_ENTRY_EXTENDED)
      std::memcpy(e + 8, get_logical_data(unit) + LD_PAGE_83_DATA, LD_PAGE_83_SIZE);
    ++n;
  };
  s16 primary = BOOT_VOL_NONE, secondary = BOOT_VOL_NONE;
  find_internal_boot_vols(&primary, &secondary);
  // Boot volumes go in ahead of the scan, so a position in the list does not follow the unit
  // number. The sign is tested before the value serves as a unit.
  if (valid_primary_boot_vol() && primary >= 0 && reportable_unit(primary)) add(primary);
  if (valid_secondary_boot_vol() && secondary >= 0 && reportable_unit(secondary)) add(secondary);
  if (ris_loaded() && ris_volume_count() != 0)
    for (u32 u = 0; u < RIS_UNITS; ++u)
      if (reportable_unit(u) && static_cast<s16>(u) != primary && static_cast<s16>(u) != secondary)
        add(u);
  // The length covers the entries without the 8-byte header: three basic entries give 24 here and
  // a total of 32.
  zbytes::put_be32(r.data(), n * entry);
  r[4] = format;
  const u32 total = 8 + n * entry;
  const u32 allocation = zbytes::be32(L->cdb + 6);
  if (allocation > total) {
    (void)scsi_copy_to_host(L, r.data(), total);
    scsi_set_cmd_status(L, CISS_CMD_DATA_UNDERRUN, allocation - total);
  } else {
    (void)scsi_copy_to_host(L, r.data(), allocation);
  }
  return 1;
}

// ---- MAINTENANCE IN / OUT --------------------------------------------------------------------

u32 scsi_MaintenanceOut(logical_request* L) {
  if (scsi_is_controller_lun(L)) return scsi_invalid_command(L);
  // The parameter list must have exactly the expected length; a shorter or longer one is refused
  // before any data is fetched.
  if ((L->cdb[1] & 0x1F) != SA_SET_DEVICE_IDENTIFIER ||
      zbytes::be32(L->cdb + 6) != DEVICE_IDENTIFIER_PARAMS)
    return scsi_refuse_field(L, false);
  if (!sanity_check_logical_unit(L)) return 1;
  u8 params[DEVICE_IDENTIFIER_PARAMS] = {};
  // A host list shorter than its parameter list length would leave the label half written.
  if (scsi_copy_from_host(L, params, sizeof params) != sizeof params)
    return scsi_refuse_field(L, true);
  // The record is touched only after the whole list has arrived, so a refused request leaves the
  // old identifier and label in place.
  u8* entry = ris_logical_entry(L->unit);
  std::memcpy(entry + LOGICAL_VOLUME_IDENTIFIER, params, 4);
  std::memcpy(entry + LOGICAL_VOLUME_LABEL, params + 4, LOGICAL_VOLUME_LABEL_SIZE);
  // Called once, after both fields are in the record, so that one save takes in the two of them.
  save_ris();
  return 1;
}

u32 scsi_MaintenanceIn(logical_request* L) {
  if (scsi_is_controller_lun(L)) return scsi_invalid_command(L);
  if ((L->cdb[1] & 0x1F) != SA_REPORT_DEVICE_IDENTIFIER) return scsi_refuse_field(L, false);
  if (!sanity_check_logical_unit(L)) return 1;
  const u8* entry = ris_logical_entry(L->unit);
  u8 r[DEVICE_IDENTIFIER_REPLY] = {};
  // The length leaves out its own four bytes and so covers the identifier and the label.
  zbytes::put_be32(r, DEVICE_IDENTIFIER_REPLY - 4);
  zbytes::put_be32(r + 4, zbytes::le32(entry + LOGICAL_VOLUME_IDENTIFIER));
  std::memcpy(r + 8, entry + LOGICAL_VOLUME_LABEL, LOGICAL_VOLUME_LABEL_SIZE);
  (void)scsi_copy_to_host(L, r, std::min<u32>(zbytes::be32(L->cdb + 6), sizeof r));
  return 1;
}

// ---- SYNCHRONIZE CACHE -----------------------------------------------------------------------

u32 scsi_SynchronizeCache(logical_request* L) {
  if (scsi_is_controller_lun(L)) return scsi_invalid_command(L);
  const u8 unit = L->unit;
  // The range test comes first, so the volume state is looked up only for a valid unit of a loaded
  // configuration.
  if (unit >= RIS_UNITS || !ris_loaded() || ris_volume_count() == 0 ||
      ris_unit_volume_state(unit) == VOLUME_STATE_UNUSED) {
    L->status = LREQ_STATUS_INVALID;
    scsi_check_condition(L, SK_ILLEGAL_REQUEST, ASC_LUN_NOT_SUPPORTED, 0);
    return 1;
  }
  (void)quiesce_other_host_requests(L, 0);
  // Every member is flushed even after one fails; a member whose cache could not be written out
  // leaves the volume's data not yet durable, which the host must hear of.
  bool failed = false;
  // A drive found in both the current and the old unit is flushed once, since one test or the
  // other is enough.
  for (u32 d = 0; d < RIS_DRIVES; ++d)
    if (drive_in_unit(d, unit) || drive_in_old_unit(d, unit))
      failed |= !driver_status_ok(synchronize_drive_cache(d, 0, 0));
  if (failed) scsi_check_condition(L, SK_MEDIUM_ERROR, ASC_WRITE_ERROR, 0);
  return 1;
}
