/*
 * Builds the buffers that create or delete a unit and decodes the configuration and status replies
 * that describe one. Everything goes through byte-wise little-endian helpers at the cfg offsets,
 * so neither the host's byte order nor alignment matters, but the helpers check no bounds: the
 * builders allocate the full size and the decoders test it first. Drive membership is written
 * twice as a bitmap and once as an ordered list, and these must agree. The two decoders fill
 * different fields of the same struct, so a full picture of a unit takes both.
 */
#include "config_buffer.h"

#include <algorithm>
#include <iterator>

namespace bmic {

namespace {

void put16(std::vector<u8>& b, u32 at, u32 v) {
  // Keeps the low 16 bits and drops the rest, which put_maps uses to cut a 32-bit map into words.
  b[at] = static_cast<u8>(v), b[at + 1] = static_cast<u8>(v >> 8);
}
void put32(std::vector<u8>& b, u32 at, u32 v) {
  for (u32 i = 0; i < 4; ++i) b[at + i] = static_cast<u8>(v >> (8 * i));
}
void put64(std::vector<u8>& b, u32 at, u64 v) {
  for (u32 i = 0; i < 8; ++i) b[at + i] = static_cast<u8>(v >> (8 * i));
}
u32 get16(std::span<const u8> b, u32 at) { return b[at] | b[at + 1] << 8; }
// get16 returns u32, so the upper half is shifted as an unsigned value.
u32 get32(std::span<const u8> b, u32 at) { return get16(b, at) | get16(b, at + 2) << 16; }
u64 get64(std::span<const u8> b, u32 at) { return get32(b, at) | u64{get32(b, at + 4)} << 32; }

// Drives 0 and 3 give 0x9. Numbers of 32 and up are skipped, since shifting a 32-bit value that
// far is undefined.
u32 bits_of(const std::vector<u32>& drives) {
  u32 m = 0;
  for (u32 d : drives)
    if (d < CONFIG_DRIVES) m |= 1u << d;
  return m;
}

// The places the buffer keeps the offsets of its extended maps and drive list, and the maps.
void put_maps(std::vector<u8>& b, u32 drive_bits, u32 spare_bits) {
  // Both copies of each map are written together so they cannot differ. Drive 17 is bit 1 of the
  // second word, so 0x0002 lands at offsets 100 and 302.
  for (u32 w = 0; w < 2; ++w) {
    put16(b, cfg::BIG_DRIVE_MAP + 2 * w, drive_bits >> (16 * w));
    put16(b, cfg::EXT_DRIVE_MAP + 2 * w, drive_bits >> (16 * w));
    put16(b, cfg::BIG_SPARE_MAP + 2 * w, spare_bits >> (16 * w));
    put16(b, cfg::EXT_SPARE_MAP + 2 * w, spare_bits >> (16 * w));
  }
}

// Tells the reader where the extended maps and the drive list lie. The list starts at 308 and its
// 32 two-byte entries end at 372, exactly CONFIG_SIZE, so raising CONFIG_DRIVES means enlarging
// the buffer too.
void put_layout_fields(std::vector<u8>& b) {
  put16(b, cfg::EDA_OFFSET, cfg::EXT_DRIVE_MAP);
  put16(b, cfg::ESA_OFFSET, cfg::EXT_SPARE_MAP);
  put16(b, cfg::EPDL_OFFSET, cfg::DRIVE_LIST);
  put32(b, cfg::TOTAL_LENGTH, CONFIG_SIZE);
  put16(b, cfg::MAX_DEVICES, CONFIG_DRIVES);
  put16(b, cfg::MAX_UNIT_DRIVES, CONFIG_DRIVES);
  put32(b, cfg::FIXED_LENGTH, cfg::FIXED_FIELDS);
}

// The firmware's names of the volume states, in their numbers' order.
constexpr const char* kStates[] = {"OK",
                                   "FAILED",
                                   "UNUSED",
                                   "DEGRADED",
                                   "NEEDS_REBUILD",
                                   "REBUILDING",
                                   "WRONG_REPLACE",
                                   "LOOSE_CABLE",
                                   "OVERHEATING",
                                   "OVERHEATED",
                                   "EXPANDING",
                                   "NOT_AVAILABLE",
                                   "NEEDS_EXPAND",
                                   "SCSI_ID_CONFLICT",
                                   "EJECTED",
                                   "ERASING",
                                   "RESERVED",
                                   "NEEDS_PS_REBUILD",
                                   "RPI_ONGOING",
                                   "RPI_PENDING",
                                   "NEED_CRYPTO_KEY",
                                   "PLAINTEXT_LOCKOUT",
                                   "PLAINTEXT_CONVERTING",
                                   "DEK_REKEYING",
                                   "CIPHERTEXT_LOCKOUT",
                                   "PLAINTEXT_CONVERSION_QUEUED",
                                   "DEK_REKEY_QUEUED",
                                   "CONFIG_NOT_SUPPORTED"};

}  // namespace

// Matches the exact text; on failure *out keeps its old value.
bool parse_raid_level(const std::string& t, raid_level* out) {
  if (t == "0")
    *out = raid_level::raid0;
  else if (t == "1")
    *out = raid_level::raid1;
  else if (t == "10")
    *out = raid_level::raid10;
  else if (t == "1n")
    *out = raid_level::raid1n;
  else if (t == "5")
    *out = raid_level::raid5;
  else
    return false;
  return true;
}

const char* raid_level_name(raid_level l) {
  switch (l) {
    case raid_level::raid0:
      return "0";
    case raid_level::raid1:
      return "1";
    case raid_level::raid10:
      return "10";
    case raid_level::raid1n:
      return "1n";
    case raid_level::raid5:
      return "5";
  }
  // Reached only by a value outside the enum, as each level returns above.
  return "?";
}

// Starts from a zeroed buffer, so fields not set here are sent as 0. The level picks the fault
// tolerance, the distribution mode, the parity count and whether a strip applies; the switch
// starts from the RAID 0 values and each case changes what differs.
std::vector<u8> create_buffer(const volume_plan& s) {
  if (s.drives.empty()) return {};
  std::vector<u8> b(CONFIG_SIZE, 0);
  const u32 n = static_cast<u32>(s.drives.size());
  u8 ft = cfg::FT_RAID0, ddm = cfg::DDM_STRIPED;
  u32 parity = 0, strip = s.strip_blocks;
  switch (s.level) {
    case raid_level::raid0:
      break;
    // A two-drive mirror is one drive and its copy, mapped directly.
    case raid_level::raid1:
      // Direct mapping is also what unit_config::level() uses to tell "1" from "10", since both
      // carry FT_MIRROR.
      ft = cfg::FT_MIRROR, ddm = cfg::DDM_DIRECT, strip = 0;
      break;
    case raid_level::raid10:
      ft = cfg::FT_MIRROR;
      break;
    case raid_level::raid1n:
      // A third of the members, rounded down, counts as data and the rest as parity: six drives
      // give 6 - 6 / 3 = 4.
      ft = cfg::FT_NWAY, parity = n - n / 3;
      break;
    case raid_level::raid5:
      ft = cfg::FT_RAID5, parity = 1;
      break;
  }
  put32(b, cfg::SIGNATURE, s.signature);
  b[cfg::DISTRIBUTION_MODE] = ddm;
  // The controller's total cannot be below this unit's own members, even when the plan leaves it
  // at 0.
  put16(b, cfg::CONTROLLER_DRIVES, std::max(s.configured_drives, n));
  put16(b, cfg::UNIT_DRIVES, n);
  put16(b, cfg::FAULT_TOLERANCE, ft);
  put16(b, cfg::PARITY_DRIVES, parity);
  put64(b, cfg::BIG_BLOCKS, s.blocks);
  // The 32-bit field's top value is the marker for "use the 64-bit field", so an offset equal to
  // it must take the extended form as well.
  if (s.offset_blocks >= cfg::OFFSET_EXTENDED) {
    put32(b, cfg::OFFSET_TO_DATA, cfg::OFFSET_EXTENDED);
    put64(b, cfg::EXT_OFFSET_TO_DATA, s.offset_blocks);
  } else {
    put32(b, cfg::OFFSET_TO_DATA, static_cast<u32>(s.offset_blocks));
  }
  put16(b, cfg::BLOCK_SIZE, 512);
  put16(b, cfg::STRIP, strip);
  put_maps(b, bits_of(s.drives), bits_of(s.spares));
  put_layout_fields(b);
  // The bitmaps lose the order of the members; this list keeps it. The bound stops writes past the
  // end of the buffer.
  for (u32 i = 0; i < n && i < CONFIG_DRIVES; ++i) put16(b, cfg::DRIVE_LIST + 2 * i, s.drives[i]);
  return b;
}

// The drive count stays zero, which decode_config reads as a unit that is not configured.
std::vector<u8> delete_buffer(u32 signature) {
  std::vector<u8> b(CONFIG_SIZE, 0);
  put32(b, cfg::SIGNATURE, signature);
  put_layout_fields(b);
  return b;
}

void set_spares(std::vector<u8>& b, u32 spare_bits) {
  if (b.size() < CONFIG_SIZE) return;
  // put_maps writes drive and spare maps together, so the members are read back first and passed
  // through unchanged.
  const u32 drives = get16(b, cfg::EXT_DRIVE_MAP) | get16(b, cfg::EXT_DRIVE_MAP + 2) << 16;
  put_maps(b, drives, spare_bits);
}

std::string unit_config::level() const {
  switch (fault_tolerance) {
    case cfg::FT_RAID0:
      return "0";
    case cfg::FT_MIRROR:
      return distribution_mode == cfg::DDM_DIRECT ? "1" : "10";
    case cfg::FT_RAID5:
      return "5";
    case cfg::FT_NWAY:
      return "1n";
    default:
      return "?";
  }
}

// Leaves the state, failed and rebuilding fields alone; decode_unit_status fills those, and the
// two may run in either order.
bool decode_config(std::span<const u8> r, unit_config* u) {
  if (r.size() < CONFIG_SIZE) return false;
  u->drive_count = static_cast<u16>(get16(r, cfg::UNIT_DRIVES));
  u->configured = u->drive_count != 0;
  u->signature = get32(r, cfg::SIGNATURE);
  u->distribution_mode = r[cfg::DISTRIBUTION_MODE];
  u->fault_tolerance = static_cast<u8>(get16(r, cfg::FAULT_TOLERANCE));
  u->parity_drives = static_cast<u16>(get16(r, cfg::PARITY_DRIVES));
  u->blocks = get64(r, cfg::BIG_BLOCKS);
  u->strip_blocks = static_cast<u16>(get16(r, cfg::STRIP));
  u->offset_to_data = get64(r, cfg::EXT_OFFSET_TO_DATA);
  u->blocks_per_drive = get64(r, cfg::EXT_BLOCKS_PER_DRIVE);
  // A reused struct would otherwise keep the previous unit's drives. drive_count keeps the number
  // reported, while the list stops at 32 entries.
  u->drives.clear();
  for (u32 i = 0; i < u->drive_count && i < CONFIG_DRIVES; ++i)
    u->drives.push_back(get16(r, cfg::DRIVE_LIST + 2 * i));
  u->spare_bits = get16(r, cfg::BIG_SPARE_MAP) | get16(r, cfg::BIG_SPARE_MAP + 2) << 16;
  return true;
}

bool decode_unit_status(std::span<const u8> r, unit_config* u) {
  constexpr u32 FAILED_MAP = 539, REBUILDING_MAP = 811;
  if (r.size() < UNIT_STATUS_SIZE) return false;
  u->state = r[0];
  u->failed_bits = get32(r, FAILED_MAP);
  u->rebuilding_bits = get32(r, REBUILDING_MAP);
  return true;
}

// The state number is the index into kStates, so new names go at the end; 28 and above give
// "UNKNOWN".
const char* volume_state_name(u8 s) { return s < std::size(kStates) ? kStates[s] : "UNKNOWN"; }

}  // namespace bmic
