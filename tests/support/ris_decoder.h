// A test-side model of the configuration record as the drives hold it, written from the record's
// byte table (sections, entry header, unit entries, the list of big-endian fields, the exchange of
// the drive-state and spare-map halves, the check value) and not from the firmware's own types:
// tests decode what the firmware wrote with it, and build records for the firmware to read.
//
// Header-only; needs zlib (the check value is zlib's crc32).
#pragma once

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace ris_model {

constexpr uint32_t RECORD_BYTES = 346112;
constexpr uint64_t RESERVED_BLOCKS = 65536;  // the reserved area at the end of each drive
constexpr uint64_t RECORD_SECTOR = 2048;     // the record's place in the reserved area
// Byte offset of the record on a drive image of `capacity_blocks` 512-byte blocks.
inline uint64_t image_offset(uint64_t capacity_blocks) {
  return (capacity_blocks - RESERVED_BLOCKS + RECORD_SECTOR) * 512;
}

// Record offsets.
constexpr uint32_t DRIVE_ID = 0;
constexpr uint32_t CRC = 4;
constexpr uint32_t SIGNATURE = 8;
constexpr uint32_t VERSION = 16;
constexpr uint32_t SIZE_IN_BLKS = 18;
constexpr uint32_t UPDATE_COUNTER = 20;
constexpr uint32_t VALID_LENGTH = 24;
constexpr uint32_t CONFIGURATION_SIGNATURE = 24612;
constexpr uint32_t SAVE_COUNTER = 24616;
constexpr uint32_t LOGICAL_UNIT_COUNT = 24620;
constexpr uint32_t CONFIGURED_DRIVE_COUNT = 24621;
constexpr uint32_t LAST_UNIT_IN_USE = 24622;
constexpr uint32_t EXPAND_COUNT = 25392;
constexpr uint32_t EXPAND_LIST = 25400;
constexpr uint32_t REMAP_DATA =
    25656;  // 1,024 bytes at byte 1,080 of the array-configuration section
constexpr uint32_t UNITS = 28680;
constexpr uint32_t UNIT_BYTES = 2080;
constexpr uint32_t CFG = 128;       // in a unit entry
constexpr uint32_t OLD_CFG = 1104;  // in a unit entry
constexpr uint32_t SURFACE_RESET = 4227;
constexpr const char* SIGNATURE_TEXT = "QXLM_RIS";

// Offsets within a unit configuration.
namespace ld {
constexpr uint32_t VOLUME_STATE = 4, DDM = 5, PHYSICAL_DRIVE_COUNT = 9, PRIMARY_DRIVE_COUNT = 10,
                   FAULT_TOLERANCE = 11, DRIVE_MAP = 16, SPARE_ASSIGNMENT_MAP = 144,
                   DRIVE_STATE = 176, DISTRIBUTION_FACTOR = 468, BLOCKS_ON_VOLUME = 480,
                   BLK_SIZE_SHIFT = 495, OFFSET_TO_DATA = 496, BLOCKS_PER_DRIVE = 504,
                   DRIVE_PARAMETER_TABLE = 516, SURFACE = 536, UNIT_SIGNATURE = 568,
                   SPARE_MAP = 612;
}

inline uint32_t unit_at(uint32_t u) { return UNITS + u * UNIT_BYTES; }
inline uint32_t cfg_at(uint32_t u) { return unit_at(u) + CFG; }
inline uint32_t old_cfg_at(uint32_t u) { return unit_at(u) + OLD_CFG; }

struct run {
  uint32_t offset;
  uint32_t width;
  uint32_t count;
};

// The big-endian fields, as the record's byte-order list gives them (offset:width x count).
inline std::vector<run> big_endian_runs() {
  std::vector<run> v;
  auto add = [&v](uint32_t o, uint32_t w, uint32_t c) { v.push_back({o, w, c}); };
  add(4, 4, 1), add(16, 2, 2), add(20, 4, 2);
  add(4096, 4, 1), add(4108, 2, 2), add(4112, 4, 2), add(4212, 2, 4), add(4228, 4, 3),
      add(4240, 2, 2), add(4608, 2, 6), add(4724, 4, 2), add(4756, 4, 2);
  for (uint32_t k = 0; k < 12; ++k) add(4624 + 8 * k, 4, 2);
  add(8192, 4, 1), add(8204, 2, 2), add(8208, 4, 2), add(8224, 2, 2);
  for (uint32_t k = 0; k < 128; ++k) {
    const uint32_t e = 8228 + 44 * k;
    add(e, 2, 3), add(e + 8, 4, 9);
  }
  add(16384, 4, 1), add(16396, 2, 2), add(16400, 4, 2), add(23584, 2, 256);
  for (uint32_t b = 0; b < 16; ++b) add(24170 + 24 * b, 2, 1);
  add(24576, 4, 1), add(24588, 2, 2), add(24592, 4, 2), add(24608, 4, 3), add(25528, 4, 2),
      add(26688, 4, 2), add(25656, 2, 256), add(26176, 8, 8), add(26240, 8, 8), add(26304, 2, 1);
  for (uint32_t k = 0; k < 4; ++k) {
    const uint32_t r = 26696 + 64 * k;
    add(r + 10, 2, 1), add(r + 12, 4, 3), add(r + 28, 4, 3), add(r + 48, 8, 2);
  }
  for (uint32_t u = 0; u < 64; ++u) {
    const uint32_t L = 28680 + 2080 * u;
    add(L + 64, 4, 1), add(L + 72, 4, 1);
    add(L + 272, 2, 16), add(L + 560, 2, 16), add(L + 592, 2, 6), add(L + 608, 8, 1),
        add(L + 616, 4, 1), add(L + 624, 8, 2), add(L + 640, 4, 1), add(L + 696, 4, 1),
        add(L + 732, 2, 1), add(L + 736, 4, 1), add(L + 672, 8, 1), add(L + 680, 4, 4);
    add(L + 1248, 2, 16), add(L + 1536, 2, 16), add(L + 1568, 2, 6), add(L + 1584, 8, 1),
        add(L + 1592, 4, 1), add(L + 1600, 8, 2), add(L + 1616, 4, 1), add(L + 1672, 4, 1),
        add(L + 1708, 2, 1), add(L + 1712, 4, 1), add(L + 1620, 2, 1), add(L + 1625, 2, 1),
        add(L + 1629, 2, 1), add(L + 1632, 2, 1), add(L + 1648, 8, 1), add(L + 1656, 4, 4);
  }
  return v;
}

inline void reverse_listed(uint8_t* rec) {
  for (const run& r : big_endian_runs())
    for (uint32_t i = 0; i < r.count; ++i)
      std::reverse(rec + r.offset + i * r.width, rec + r.offset + (i + 1) * r.width);
}

inline bool expansion_pending(const uint8_t* rec, uint32_t u) {
  const uint32_t n = std::min<uint32_t>(rec[EXPAND_COUNT], 64);
  for (uint32_t i = 0; i < n; ++i)
    if (rec[EXPAND_LIST + i] == u) return true;
  return false;
}

// Upper half of drive_state <-> first half of spare_map, for every used unit (and its old_cfg
// while its expansion is pending).
inline void exchange(uint8_t* rec) {
  for (uint32_t u = 0; u < 64; ++u) {
    if (rec[cfg_at(u) + ld::VOLUME_STATE] == 2) continue;
    for (uint32_t c : {cfg_at(u), old_cfg_at(u)}) {
      if (c == old_cfg_at(u) && !expansion_pending(rec, u)) continue;
      std::swap_ranges(rec + c + ld::DRIVE_STATE + 128, rec + c + ld::DRIVE_STATE + 256,
                       rec + c + ld::SPARE_MAP);
    }
  }
}

inline uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
inline uint64_t be64(const uint8_t* p) { return uint64_t{be32(p)} << 32 | be32(p + 4); }
inline void put_be16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v >> 8), p[1] = uint8_t(v); }
inline void put_be32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (24 - 8 * i));
}
inline void put_le16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v), p[1] = uint8_t(v >> 8); }
inline void put_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline void put_le64(uint8_t* p, uint64_t v) {
  put_le32(p, uint32_t(v)), put_le32(p + 4, uint32_t(v >> 32));
}
inline uint32_t le32(const uint8_t* p) {
  return uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
}

// Bytes the check value covers, from offset 8: the reader's rule.
inline uint32_t covered_bytes(uint16_t version, uint32_t valid_length) {
  if (version <= 24) return 95232;
  if (valid_length >= 8 && valid_length <= 161800) return valid_length - 8;
  return 161792;
}
inline uint32_t zlib_crc(const uint8_t* rec, uint32_t covered) {
  return static_cast<uint32_t>(::crc32(::crc32(0L, Z_NULL, 0), rec + 8, covered));
}

// Encodes a memory-order record (valid_length and version already set in it) as the drives hold
// it: exchange, big-endian fields, check value.
inline std::vector<uint8_t> encode(std::vector<uint8_t> mem) {
  uint8_t* r = mem.data();
  exchange(r);
  reverse_listed(r);
  put_be32(r + CRC, zlib_crc(r, covered_bytes(be16(r + VERSION), be32(r + VALID_LENGTH))));
  return mem;
}
// Recomputes the check value of an on-disk record (after a test changed its bytes).
inline void reseal(uint8_t* r) {
  put_be32(r + CRC, zlib_crc(r, covered_bytes(be16(r + VERSION), be32(r + VALID_LENGTH))));
}
inline void reseal(std::vector<uint8_t>& disk) { reseal(disk.data()); }

// A memory-order record with every unit UNUSED, spare maps the identity and drive states 1.
inline std::vector<uint8_t> empty_record(uint16_t version = 28) {
  std::vector<uint8_t> m(RECORD_BYTES, 0);
  std::memcpy(m.data() + SIGNATURE, SIGNATURE_TEXT, 8);
  put_le16(m.data() + VERSION, version);
  for (uint32_t u = 0; u < 64; ++u) {
    uint8_t* c = m.data() + cfg_at(u);
    c[ld::VOLUME_STATE] = 2;
    for (uint32_t d = 0; d < 256; ++d)
      c[ld::SPARE_MAP + d] = uint8_t(d), c[ld::DRIVE_STATE + d] = 1;
  }
  return m;
}

// A used unit in a memory-order record; keeps the unit count and last unit in step.
struct unit_spec {
  uint8_t ft = 0;
  uint8_t ddm = 2;
  uint16_t strip = 128;
  std::vector<uint8_t> members = {0, 1};
  uint8_t primary = 0;  // 0: the member count
  uint64_t blocks = 1 << 20;
  uint64_t offset_to_data = 0;
  uint8_t state = 0;
};
inline void add_unit(std::vector<uint8_t>& m, uint32_t u, const unit_spec& s) {
  uint8_t* c = m.data() + cfg_at(u);
  const bool was_unused = c[ld::VOLUME_STATE] == 2;
  c[ld::VOLUME_STATE] = s.state;
  c[ld::DDM] = s.ddm;
  c[ld::FAULT_TOLERANCE] = s.ft;
  c[ld::PHYSICAL_DRIVE_COUNT] = uint8_t(s.members.size());
  c[ld::PRIMARY_DRIVE_COUNT] = s.primary ? s.primary : uint8_t(s.members.size());
  for (size_t i = 0; i < s.members.size(); ++i) {
    c[ld::DRIVE_MAP + i] = s.members[i];
    c[ld::DRIVE_STATE + s.members[i]] = 0;
  }
  put_le16(c + ld::DISTRIBUTION_FACTOR, s.strip);
  put_le64(c + ld::BLOCKS_ON_VOLUME, s.blocks);
  put_le64(c + ld::OFFSET_TO_DATA, s.offset_to_data);
  put_le64(c + ld::BLOCKS_PER_DRIVE, s.blocks / s.members.size());
  if (was_unused && u < 10) ++m[LOGICAL_UNIT_COUNT];
  m[LAST_UNIT_IN_USE] = std::max<uint8_t>(m[LAST_UNIT_IN_USE], uint8_t(u));
  const uint32_t vl = UNITS + (m[LAST_UNIT_IN_USE] + 1u) * UNIT_BYTES;
  put_le32(m.data() + VALID_LENGTH, vl);
}

// What a test reads back from a record on a drive.
struct decoded_unit {
  uint8_t state, ft, ddm, members, primary;
  uint16_t strip;
  uint64_t blocks, offset_to_data, blocks_per_drive;
  std::array<uint8_t, 128> drive_map;
  std::array<uint8_t, 256> drive_state;  // with the exchange undone
  std::array<uint8_t, 256> spare_map;    // with the exchange undone
};
// The remap record (offsets within REMAP_DATA; its 16-, 64-bit fields big-endian on disk).
namespace remap {
constexpr uint32_t COUNTS = 0, ACTIVE = 512, UNIT = 513, DRIVE = 514, PRE_EXPANSION = 515,
                   BAD_BLOCKS = 520, SAVED_DATA = 584, SAVED_COUNT = 648, LIST = 8;
}
struct decoded_remap {
  std::array<uint16_t, 256> counts;  // blocks remapped so far, per drive index
  uint8_t active, unit, drive, pre_expansion;
  std::array<uint64_t, remap::LIST> bad_blocks;
  std::array<uint64_t, remap::LIST> saved_data;  // where each saved sector goes back
  uint16_t saved_count;
};
inline decoded_remap decode_remap(const uint8_t* disk) {
  const uint8_t* r = disk + REMAP_DATA;
  decoded_remap m{};
  for (uint32_t d = 0; d < 256; ++d) m.counts[d] = be16(r + remap::COUNTS + 2 * d);
  m.active = r[remap::ACTIVE];
  m.unit = r[remap::UNIT];
  m.drive = r[remap::DRIVE];
  m.pre_expansion = r[remap::PRE_EXPANSION];
  for (uint32_t i = 0; i < remap::LIST; ++i) {
    m.bad_blocks[i] = be64(r + remap::BAD_BLOCKS + 8 * i);
    m.saved_data[i] = be64(r + remap::SAVED_DATA + 8 * i);
  }
  m.saved_count = be16(r + remap::SAVED_COUNT);
  return m;
}

struct decoded {
  uint8_t drive_id;
  uint8_t drive_id_high;
  std::string signature;
  uint16_t version;
  uint32_t valid_length;
  uint32_t crc;
  uint32_t crc_recomputed;  // zlib over bytes 8 .. covered
  uint32_t configuration_signature;
  uint32_t save_counter;
  uint8_t unit_count, configured_drive_count, last_unit_in_use;
  std::array<decoded_unit, 64> units;
  decoded_remap remap;
  bool crc_ok() const { return crc == crc_recomputed; }
};

inline decoded decode(const uint8_t* disk) {
  decoded d{};
  d.drive_id = disk[DRIVE_ID];
  d.drive_id_high = disk[DRIVE_ID + 1];
  d.signature.assign(reinterpret_cast<const char*>(disk + SIGNATURE), 8);
  d.version = be16(disk + VERSION);
  d.valid_length = be32(disk + VALID_LENGTH);
  d.crc = be32(disk + CRC);
  d.crc_recomputed = zlib_crc(disk, covered_bytes(d.version, d.valid_length));
  d.configuration_signature = be32(disk + CONFIGURATION_SIGNATURE);
  d.save_counter = be32(disk + SAVE_COUNTER);
  d.unit_count = disk[LOGICAL_UNIT_COUNT];
  d.configured_drive_count = disk[CONFIGURED_DRIVE_COUNT];
  d.last_unit_in_use = disk[LAST_UNIT_IN_USE];
  d.remap = decode_remap(disk);
  for (uint32_t u = 0; u < 64; ++u) {
    const uint8_t* c = disk + cfg_at(u);
    decoded_unit& x = d.units[u];
    x.state = c[ld::VOLUME_STATE];
    x.ft = c[ld::FAULT_TOLERANCE];
    x.ddm = c[ld::DDM];
    x.members = c[ld::PHYSICAL_DRIVE_COUNT];
    x.primary = c[ld::PRIMARY_DRIVE_COUNT];
    x.strip = be16(c + ld::DISTRIBUTION_FACTOR);
    x.blocks = be64(c + ld::BLOCKS_ON_VOLUME);
    x.offset_to_data = be64(c + ld::OFFSET_TO_DATA);
    x.blocks_per_drive = be64(c + ld::BLOCKS_PER_DRIVE);
    std::memcpy(x.drive_map.data(), c + ld::DRIVE_MAP, 128);
    std::memcpy(x.drive_state.data(), c + ld::DRIVE_STATE, 256);
    std::memcpy(x.spare_map.data(), c + ld::SPARE_MAP, 256);
    if (x.state != 2) {
      std::swap_ranges(x.drive_state.begin() + 128, x.drive_state.end(), x.spare_map.begin());
    }
  }
  return d;
}

}  // namespace ris_model
