// A unit's identity (ID_UNIT, 118 bytes), its status with the members' progress (SENSE_UNIT_STATUS,
// 1,240 bytes) and its mirror pairs (SENSE_MIRROR_PAIRS, 588 bytes), as a host tool reads them,
// written from the reply layouts (little-endian) independently of the firmware's code. The
// LABEL_UNIT request is built with config_change.h.
#pragma once

#include <array>
#include <span>
#include <string>
#include <vector>

#include "config_change.h"
#include "kernel/types.h"

namespace bmic {

inline constexpr u8 OP_ID_UNIT = 0x10;
inline constexpr u8 OP_SENSE_MIRROR_PAIRS = 0x5D;
inline constexpr u32 ID_UNIT_SIZE = 118;
inline constexpr u32 MIRROR_PAIRS_SIZE = 588;
inline constexpr u32 UNIT_MAP_DEVICES = 32;

struct unit_identity {
  u16 block_size = 0;
  u64 blocks = 0;
  u8 fault_tolerance = 0;
  u8 bios_disable = 0, bios_unit = 0;
  u32 volume_identifier = 0xFFFFFFFF;  // all ones: not configured
  std::string label;
  std::array<u8, 16> wwid{};  // the page 0x83 identifier
};
bool decode_identify_unit(std::span<const u8> reply, unit_identity* out);

// Bits of the unit flags byte of the status reply.
inline constexpr u8 UNIT_FLAG_REBUILD_ABORTED = 1u << 0;  // unreadable data stopped the rebuild
inline constexpr u8 UNIT_FLAG_REBUILD_TARGET_FAILED = 1u << 1;
inline constexpr u8 UNIT_FLAG_ERASE_PENDING = 1u << 7;

// What the status reply tells of each device and of the running recovery.
struct unit_status_detail {
  u8 state = 2, stored_state = 2;
  u32 failed = 0, rebuilding = 0, active_spares = 0, single_path = 0, offline = 0;
  std::array<u16, UNIT_MAP_DEVICES> spare_serves{};  // for an active spare s: the member it serves
  std::array<u8, UNIT_MAP_DEVICES> percent{};  // 100 for a good member, the rebuild's progress
  u64 blocks_left = 0;                         // to rebuild, expand or initialise
  u16 rebuild_drive = 0;
  u8 unit_flags = 0;  // UNIT_FLAG_*: how the last rebuild of the unit ended
  bool bit(u32 map, u32 d) const { return d < UNIT_MAP_DEVICES && ((map >> d) & 1); }
};
bool decode_unit_status_detail(std::span<const u8> reply, unit_status_detail* out);

// Entry d of the short list (devices 0..31): d's partner (RAID 1, 1+0) or mirror group (N-way).
bool decode_mirror_pairs(std::span<const u8> reply, std::array<u16, UNIT_MAP_DEVICES>* out);

// One unit's entry of the surface-analysis status (SENSE_SURFACE, ctlr_params.h): its extended
// status word and its percentage, and the controller's idle delay before it scans at all.
inline constexpr u32 SURFACE_UNITS = 64;
inline constexpr u16 SURFACE_STATUS_HOLD = 1u << 2;      // held until the host next writes
inline constexpr u16 SURFACE_STATUS_SCANNED = 1u << 8;   // a pass runs on the unit now
inline constexpr u16 SURFACE_STATUS_PERCENT = 1u << 9;   // the percentage is the initialisation's
inline constexpr u8 SURFACE_INITIALISED_PERCENT = 100;  // what an initialised unit shows
struct surface_unit {
  u16 status = 0;
  u8 percent = 0;
  u16 delay = 0;  // tenths of a second of host idle time; 0: the controller never scans
  bool scanned() const { return status & SURFACE_STATUS_SCANNED; }
  bool initialising() const { return scanned() && (status & SURFACE_STATUS_PERCENT); }
  bool initialised() const { return percent == SURFACE_INITIALISED_PERCENT; }
  bool held() const { return status & SURFACE_STATUS_HOLD; }
};
bool decode_surface_unit(std::span<const u8> reply, u32 unit, surface_unit* out);

}  // namespace bmic
