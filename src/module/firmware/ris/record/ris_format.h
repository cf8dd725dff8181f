// The configuration record's stored form: the byte-order conversion table and the conversion, the
// drive-state exchange, the check value, the valid length, the version numbers and the empty
// record. The reader's validation of a copy (ris_valid) is the configuration logic's
// (ris/ris_valid.h); the writer (save_ris) prepares a copy for the drives with
// ris_encode_for_disk.
//
// Locking: none; each routine works on the record it is handed. A caller that hands global_ris
// itself holds the global lock.
#pragma once

#include <array>
#include <span>

#include "firmware/ris/record/ris_layout.h"
#include "kernel/types.h"

// ---- conversion table ------------------------------------------------------------------------
// One entry: `count` elements of `width` bytes (2, 4 or 8) back to back from record `offset`; an
// entry with count 0 ends the table.
struct ris_shuffle_entry {
  u32 offset;
  u8 reserved;
  u8 width;
  u16 count;
};
static_assert(sizeof(ris_shuffle_entry) == 8);
static_assert(std::has_unique_object_representations_v<ris_shuffle_entry>);

inline constexpr u32 RIS_SHUFFLE_ENTRIES = 2250;  // without the terminator
// The table as data, in the order the record's sections are listed; the last entry ends it.
extern const std::array<ris_shuffle_entry, RIS_SHUFFLE_ENTRIES + 1> ris_shuffle_table;
// The table conversion walks (the data above; a null pointer would leave records unconverted).
extern const ris_shuffle_entry* big_ris_shoff_arr;

// Points big_ris_shoff_arr at the table (it already does: the table needs no building).
void ris_shuffle_init();
// Reverses the byte order of every listed element in place; its own inverse.
void ris_shuffle_big(ris_record* record);
// The same for the listed elements that start below byte `end`, for a caller that clears the
// bytes from `end` on next (the others would be converted only to be cleared).
void ris_shuffle_big_below(ris_record* record, u32 end);
// Exchanges drive_state[128..255] with spare_map[0..127] of every used unit's cfg (and old_cfg
// while its expansion is pending); its own inverse.
void rearrange_sas_2_ris(ris_record* record);

// ---- check value and lengths -----------------------------------------------------------------
inline constexpr u32 RIS_VALID_LENGTH_MAX = 161800;  // through the end of unit 63's entry
inline constexpr u32 RIS_COVERED_FULL = 161792;      // bytes 8 .. 161,799
inline constexpr u32 RIS_COVERED_V24 = 95232;        // bytes 8 .. 95,239: 32 unit entries
inline constexpr u16 RIS_VERSION_V24_LAST = 24;      // versions up to here hold 32 units
inline constexpr u32 RIS_UNITS_V24 = 32;
static_assert(RIS_COVERED_FULL + ris_hdr::CRC_START == RIS_VALID_LENGTH_MAX);
static_assert(ris_arr::LOGICAL + RIS_UNITS_V24 * ris_lu::SIZE ==
              RIS_COVERED_V24 + ris_hdr::CRC_START);

// The writer's valid_length: through the end of the highest used unit's entry.
u32 ris_valid_length_for(u8 last_unit_in_use);
// The number of bytes from offset 8 that the check value covers, for a record's version and
// valid_length (a valid_length below 8 counts as 0).
u32 ris_covered_length(u16 version, u32 valid_length);
// CRC-32 (zlib's) of `covered` bytes from offset 8; covered is clamped to the record.
u32 ris_crc(const ris_record& record, u32 covered);

// ---- versions ----------------------------------------------------------------------------------
inline constexpr u16 RIS_VERSION_BASE = 28;
inline constexpr u16 RIS_VERSION_BIG_VOLUME = 48;  // a unit of 2^32 blocks or more
inline constexpr u16 RIS_VERSION_WIDE = 70;        // units above 31, or wide parity strips
inline constexpr u16 RIS_VERSION_ERASE = 90;       // erase queued or running; multi-group units
inline constexpr u16 RIS_VERSION_REBUILD64 = 110;  // a rebuild counting in the 64-bit fields
inline constexpr u16 RIS_VERSION_NWAY = 130;       // a unit of fault-tolerance mode 6
inline constexpr u16 RIS_VERSION_MIN_READ = 9;
inline constexpr u16 RIS_VERSION_MAX_READ = 129;   // and RIS_VERSION_NWAY
inline constexpr u32 RIS_WIDE_STRIP_BLOCKS = 512;  // parity strips above this need version 70
inline constexpr u32 RIS_REBUILD_32BIT_FULL = 0xFFFFFFFF;

// What the version depends on beyond the record (the background operations' state).
struct ris_version_facts {
  bool erase_active;     // an erase is queued or running
  bool rebuild_running;  // a rebuild is running (its progress is in the record)
};
// The version the writer stamps for a record in memory order.
[[nodiscard]] u16 ris_version_for(const ris_record& record, const ris_version_facts& facts);
// The big-endian version of a record as read; 0 for none.
u16 get_ris_version(const ris_record* record);

// ---- empty record and the copy for the drives ------------------------------------------------
// An empty record in memory order: every unit UNUSED, spare maps the identity, every drive state
// 1, the controller defaults.
void init_empty_ris(ris_record* record);
// Turns `out`, a memory-order copy of the record whose valid_length the writer set, into the form
// the drives hold: exchanged, big-endian, with its check value. drive_id (byte 0) is each
// drive's own and not covered.
void ris_encode_for_disk(ris_record* out);
