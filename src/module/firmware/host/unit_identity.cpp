// ID_UNIT and ID_UNIT_EXT (a unit's identity: size, geometry, label, identifier),
// SENSE_MIRROR_PAIRS (which drive mirrors which) and LABEL_UNIT (a new label and volume identifier
// from the host).
#include <algorithm>
#include <cstring>

#include "firmware/host/bmic.h"
#include "firmware/host/host_wellness.h"
#include "firmware/ris/boot_volumes.h"
#include "firmware/ris/record/ris.h"
#include "firmware/ris/ris_states.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/rtos.h"
#include "interface/byteorder.h"

namespace {

// Answers host commands about one logical unit out of the current RIS record. The two sense
// commands build a zeroed, fixed-size reply on the stack, fill it while mrv_guard is held, and
// send it after the guard's scope ends. The label command runs the other way: it looks the unit
// up, fetches the host's bytes without the guard, then looks the unit up again before it writes
// and saves the record. Reply fields are placed by byte offset and stored little-endian, so the
// offsets are the wire format.
constexpr u32 IDENTIFY_SIZE = 118;
constexpr u8 BIOS_UNIT_NONE = 0xFF;
constexpr u8 BIOS_DISABLE_NOT_BOOTABLE = 0x01;
constexpr u8 ATTR_NOT_BOOTABLE = 0x80;
constexpr u8 BIOS_MAP_FLAG_VALID = 0x01;
constexpr u8 LUN_VOLUME_ADDRESSING = 0x40;

namespace idu {
constexpr u32 block_size = 0, blocks32 = 2, drive_parameter_table = 6, fault_tolerance_mode = 22,
              bios_disable = 24, bios_unit = 25, volume_identifier = 26, volume_label = 30,
              block_count = 94, page_83 = 102;
}  // namespace idu
// These checks tie the offsets to the record's field sizes: the last field must end exactly at
// byte 118, and the label must fill the 64 bytes from 30 up to 94. A resized record field stops
// the build instead of shifting the reply.
static_assert(idu::page_83 + ris_ld::page_83_data::size == IDENTIFY_SIZE);
static_assert(idu::volume_label + ris_lu::volume_label::size == idu::block_count);

constexpr u32 PAIRS_SIZE = 588;
constexpr u32 PAIRS_ENTRIES = 256;
constexpr u32 PAIRS_SHORT_AT = 524, PAIRS_SHORT_ENTRIES = 32;
static_assert(PAIRS_SHORT_AT + 2 * PAIRS_SHORT_ENTRIES == PAIRS_SIZE);
static_assert(2 * PAIRS_ENTRIES == 512);

constexpr u32 LABEL_SIZE = 68;
static_assert(4 + ris_lu::volume_label::size == LABEL_SIZE);

// Saturates instead of truncating, so a large volume never shows a small wrapped count in the
// 32-bit field. The full value travels in the 64-bit block count.
u32 clamp32(u64 v) { return v < 0xFFFFFFFFull ? static_cast<u32>(v) : 0xFFFFFFFFu; }

// The null test comes first because a unit without a configuration has no state to read.
bool configured_unit(ris_rec_cview rec, u32 unit) {
  const ris_ld_cview c = ris_cfg(ris_unit(rec, unit));
  return c.p && c.get<ris_ld::volume_state>() != VOLUME_STATE_UNUSED;
}

// The unit is not offered for booting: its state says so, or boot volumes are recorded and it is
// neither of them.
bool not_bootable(u32 unit, ris_ld_cview c) {
  const u8 s = encryption_pseudo_unit_state(c.p);
  if (volume_state_attributes(s) & ATTR_NOT_BOOTABLE) return true;
  // With no boot volume recorded, the state attribute alone decides. Otherwise a unit that matches
  // neither recorded volume counts as not bootable.
  if (!valid_primary_boot_vol() && !valid_secondary_boot_vol()) return false;
  s16 primary = BOOT_VOL_NONE, secondary = BOOT_VOL_NONE;
  find_internal_boot_vols(&primary, &secondary);
  return static_cast<s16>(unit) != primary && static_cast<s16>(unit) != secondary;
}

void fill_identify(u8* r, u32 unit, ris_lu_cview e) {
  const ris_ld_cview c = ris_cfg(e);
  const u8 shift = c.get<ris_ld::blk_size_shift_factor>();
  // The record's count is scaled to the unit's own block size: a shift of 3 turns 8000 blocks into
  // 1000, each 8 times as large. Shifting a 64-bit value by 64 or more is undefined in C++, so
  // such a shift reports 0 blocks.
  const u64 blocks = shift < 64 ? c.get<ris_ld::blocks_on_volume>() >> shift : 0;
  // The field has 16 bits, and shifts of 7 and up report a block size of 0.
  zbytes::put_le16(r + idu::block_size,
                   static_cast<u16>(shift < 7 ? LREQ_BLOCK_BYTES << shift : 0));
  zbytes::put_le32(r + idu::blocks32, clamp32(blocks));
  std::memcpy(r + idu::drive_parameter_table, c.at<ris_ld::drive_parameter_table>(),
              ris_ld::drive_parameter_table::size);
  r[idu::fault_tolerance_mode] = c.get<ris_ld::fault_tolerance_mode>();
  u8 bios_disable = c.get<ris_ld::bios_disable>();
  if (not_bootable(unit, c)) bios_disable |= BIOS_DISABLE_NOT_BOOTABLE;
  r[idu::bios_disable] = bios_disable;
  zbytes::put_le32(r + idu::volume_identifier, e.get<ris_lu::volume_identifier>());
  std::memcpy(r + idu::volume_label, e.at<ris_lu::volume_label>(), ris_lu::volume_label::size);
  zbytes::put_le64(r + idu::block_count, blocks);
  std::memcpy(r + idu::page_83, c.at<ris_ld::page_83_data>(), ris_ld::page_83_data::size);
  // The BIOS numbers the volumes it found by their LUN.
  const u8 key[8] = {static_cast<u8>(unit), 0, 0, LUN_VOLUME_ADDRESSING, 0, 0, 0, 0};
  // A map entry holds flags in byte 0, the BIOS unit number in byte 1 and an 8-byte LUN from byte
  // 2. Unit 5 is looked up as 05 00 00 40 00 00 00 00. The first valid match wins; without one,
  // the value preset by the caller stays.
  for (u32 i = 0; i < BIOS_DRIVE_MAP_ENTRIES; ++i) {
    const u8* m = bios_drive_map[i];
    if ((m[0] & BIOS_MAP_FLAG_VALID) && std::memcmp(m + 2, key, sizeof key) == 0) {
      r[idu::bios_unit] = m[1];
      break;
    }
  }
}

// Writes the partner into the 256-entry table and, for drives below 32, into the short table as
// well. Drive 3 lands at bytes 6 and 530, drive 40 only at byte 80; numbers from 256 up are
// dropped.
void put_partner(u8* r, u32 drive, u32 value) {
  if (drive >= PAIRS_ENTRIES) return;
  zbytes::put_le16(r + 2 * drive, static_cast<u16>(value));
  if (drive < PAIRS_SHORT_ENTRIES)
    zbytes::put_le16(r + PAIRS_SHORT_AT + 2 * drive, static_cast<u16>(value));
}

}  // namespace

u32 bmic_identify_logical_drive(logical_request* L) {
  u8 r[IDENTIFY_SIZE] = {};
  // These defaults are what the host sees for a unit that is not configured, which still gets a
  // full reply. They must be set before fill_identify, which overwrites them.
  zbytes::put_le32(r + idu::volume_identifier, 0xFFFFFFFFu);
  if (bios_drive_map_valid) r[idu::bios_unit] = BIOS_UNIT_NONE;
  {
    mrv_guard lock;
    const ris_rec_cview rec = ris_view_of(static_cast<const ris_record*>(ris_current()));
    if (configured_unit(rec, L->unit)) fill_identify(r, L->unit, ris_unit(rec, L->unit));
  }
  bmic_send_reply(L, r, IDENTIFY_SIZE);
  return 1;
}

u32 bmic_sense_mirror_drive_pair_info(logical_request* L) {
  u8 r[PAIRS_SIZE] = {};
  {
    mrv_guard lock;
    const ris_rec_cview rec = ris_view_of(static_cast<const ris_record*>(ris_current()));
    const ris_ld_cview c = ris_cfg(ris_unit(rec, L->unit));
    const u8 ft = c.p ? c.get<ris_ld::fault_tolerance_mode>() : 0;
    if (!configured_unit(rec, L->unit) ||
        (ft != RIS_FT_RAID1 && ft != RIS_FT_RAID51 && ft != RIS_FT_NWAY)) {
      L->status = BMIC_STATUS_INVALID;
      return 1;
    }
    // Drives 0 to 31 start out as their own partner, so a drive outside this unit reads as
    // unpaired there. Members overwrite their entries below.
    for (u32 d = 0; d < PAIRS_SHORT_ENTRIES; ++d) put_partner(r, d, d);
    const u32 members =
        std::min<u32>(c.get<ris_ld::physical_drive_count>(), ris_ld::drive_map::count);
    if (ft == RIS_FT_NWAY) {
      const u32 primary = c.get<ris_ld::primary_drive_count>();
      const u32 copies = c.get<ris_ld::raid1>();
      for (u32 i = 0; i < primary; ++i)
        for (u32 j = 0; j < copies; ++j) {
          // The drive map lists one whole copy after another, and each drive is given its index
          // within a copy. With 2 primaries and 3 copies, map positions 0, 2 and 4 get 0, and
          // positions 1, 3 and 5 get 1. The bound keeps the index inside the recorded members.
          const u32 at = i + j * primary;
          if (at < members) put_partner(r, c.get<ris_ld::drive_map>(at), i);
        }
    } else {
      // The second half of the map mirrors the first: with 4 members, positions 0 and 2 name each
      // other, as do 1 and 3.
      const u32 n = members / 2;
      for (u32 i = 0; i < n; ++i) {
        const u8 a = c.get<ris_ld::drive_map>(i), b = c.get<ris_ld::drive_map>(n + i);
        put_partner(r, a, b);
        put_partner(r, b, a);
      }
    }
  }
  // The 12 bytes between the two tables describe the short table's offset and entry count and the
  // size of the whole reply.
  zbytes::put_le16(r + 512, PAIRS_SHORT_AT);
  zbytes::put_le16(r + 514, PAIRS_SHORT_ENTRIES);
  zbytes::put_le32(r + 516, PAIRS_SIZE);
  zbytes::put_le32(r + 520, PAIRS_SHORT_AT);
  bmic_send_reply(L, r, PAIRS_SIZE);
  return 1;
}

u32 bmic_label_logical_volume(logical_request* L) {
  u8 b[LABEL_SIZE] = {};
  {
    mrv_guard lock;
    ris_lu_view e = ris_unit(ris_view_of(ris_current()), L->unit);
    // Rejects an unknown unit before any host data is fetched.
    if (!e.p) {
      L->status = BMIC_STATUS_INVALID;
      return 1;
    }
  }
  (void)bmic_fetch_parse_data(L, b, LABEL_SIZE);
  {
    mrv_guard lock;
    // The guard was released during the fetch, so the record may have changed. The earlier view
    // must not be reused.
    ris_lu_view e = ris_unit(ris_view_of(ris_current()), L->unit);
    if (!e.p) {
      L->status = BMIC_STATUS_INVALID;
      return 1;
    }
    // The identifier keeps the byte order the host sent it in.
    e.set<ris_lu::volume_identifier>(zbytes::le32(b));
    std::memcpy(e.at<ris_lu::volume_label>(), b + 4, ris_lu::volume_label::size);
    save_ris();
  }
  return 1;
}
