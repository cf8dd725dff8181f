// The reserved metadata area: the last 65,536 blocks of every drive under RAID control. This map
// is the one table of what lives where in it; every reader and writer of a per-drive record takes
// its sector offset and length from here (and reaches the drive through metadata_read and
// metadata_write, firmware/ris/reserved_io.h).
//
// Offsets are in 512-byte sectors from the drive's metadata_start (its blocks minus 65,536).
#pragma once

#include <array>

#include "kernel/types.h"

inline constexpr u32 RESERVED_AREA_BLOCKS = 65536;
inline constexpr u32 RESERVED_SECTOR_SIZE = 512;

enum class reserved_place : u8 {
  ris_legacy,      // configuration record written by an older generation (read, cleared)
  ris,             // the configuration record this system writes
  ris_second,      // second configuration-record place (a fallback when reading)
  fw_update,       // drive firmware update records
  monitor_perf,    // monitor and performance data
  failed_drive,    // failed-drive record
  remap_scratch,   // saved data of the remap list entries 0..7, one sector each
  host_wellness,   // host wellness data
  drive_specific,  // drive-specific record
  count,
};

struct reserved_area_entry {
  reserved_place place;
  u32 sector;   // offset from metadata_start
  u32 sectors;  // the extent the owner may touch (read length where reading is shorter)
  const char* name;
};

inline constexpr std::array<reserved_area_entry, static_cast<size_t>(reserved_place::count)>
    reserved_area_map = {{
        {reserved_place::ris_legacy, 207, 168, "legacy configuration record"},
        {reserved_place::ris, 2048, 676, "configuration record"},
        {reserved_place::ris_second, 2724, 676, "second configuration record"},
        {reserved_place::fw_update, 16384, 8704, "drive firmware update records"},
        {reserved_place::monitor_perf, 25088, 47, "monitor and performance data"},
        {reserved_place::failed_drive, 25168, 5, "failed-drive record"},
        {reserved_place::remap_scratch, 25368, 8, "remap scratch"},
        {reserved_place::host_wellness, 25376, 32, "host wellness data"},
        {reserved_place::drive_specific, 25480, 8, "drive-specific record"},
    }};

constexpr const reserved_area_entry& reserved_entry(reserved_place p) {
  return reserved_area_map[static_cast<size_t>(p)];
}
constexpr u32 reserved_sector(reserved_place p) { return reserved_entry(p).sector; }
constexpr u32 reserved_bytes(reserved_place p) {
  return reserved_entry(p).sectors * RESERVED_SECTOR_SIZE;
}

// The legacy place is read only over its first 84 sectors (what the older generation wrote) and
// cleared over all 168.
inline constexpr u32 RIS_LEGACY_READ_BYTES = 84 * RESERVED_SECTOR_SIZE;

// The configuration record's start sectors in reading order.
inline constexpr std::array<reserved_place, 3> ris_starting_place = {
    reserved_place::ris_legacy, reserved_place::ris, reserved_place::ris_second};

namespace reserved_area_checks {
constexpr bool sorted_and_disjoint() {
  for (size_t i = 0; i < reserved_area_map.size(); ++i) {
    if (reserved_area_map[i].place != static_cast<reserved_place>(i)) return false;
    if (i + 1 < reserved_area_map.size() &&
        reserved_area_map[i].sector + reserved_area_map[i].sectors >
            reserved_area_map[i + 1].sector)
      return false;
  }
  const auto& last = reserved_area_map.back();
  return last.sector + last.sectors <= RESERVED_AREA_BLOCKS;
}
static_assert(sorted_and_disjoint(), "reserved-area places overlap or leave the area");
static_assert(reserved_bytes(reserved_place::ris) == 346112);
static_assert(reserved_sector(reserved_place::ris) + 676 ==
              reserved_sector(reserved_place::ris_second));
static_assert(reserved_bytes(reserved_place::ris_legacy) == 86016);
static_assert(RIS_LEGACY_READ_BYTES == 43008);
}  // namespace reserved_area_checks
