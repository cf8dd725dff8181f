// The unit configuration buffer of SET_CONFIG and SENSE_CONFIG as a host tool builds and reads
// it (372 bytes, little-endian), written from the buffer's layout independently of the
// firmware's code, with the command's other replies a volume listing needs (the unit status).
// zorvactl and the tests build every configuration command with it.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "kernel/types.h"

namespace bmic {

inline constexpr u8 OP_SENSE_UNIT_STATUS = 0x12;
inline constexpr u8 OP_SENSE_CONFIG = 0x50;
inline constexpr u8 OP_SET_CONFIG = 0x51;
inline constexpr u32 CONFIG_SIZE = 372;
inline constexpr u32 UNIT_STATUS_SIZE = 1240;
inline constexpr u32 CONFIG_UNITS = 10;  // units SET_CONFIG may configure
inline constexpr u32 CONFIG_DRIVES = 32;
// Blocks the controller keeps for itself at the end of every drive.
inline constexpr u64 RESERVED_BLOCKS = 0x10000;

// Levels as the tool names them.
enum class raid_level { raid0, raid1, raid10, raid1n, raid5 };
// "0", "1", "10", "1n", "5"; false for anything else.
bool parse_raid_level(const std::string& text, raid_level* out);
const char* raid_level_name(raid_level level);

// What to create: the members in the order wanted, the spares, the strip in 512-byte blocks
// (ignored by RAID 1), the size in blocks (0: all the drives hold).
struct volume_plan {
  raid_level level = raid_level::raid0;
  std::vector<u32> drives;
  std::vector<u32> spares;
  u32 strip_blocks = 128;
  u64 blocks = 0;
  u64 offset_blocks = 0;      // where the volume starts on each member (after the volumes there)
  u32 signature = 0;          // the new configuration's signature (non-zero)
  u32 configured_drives = 0;  // drives configured once this unit exists
};

// Fields of the buffer a tool sets or reads (offsets of the layout).
namespace cfg {
inline constexpr u32 SIGNATURE = 0, DISTRIBUTION_MODE = 6, SURFACE_CONTROL = 7,
                     CONTROLLER_DRIVES = 8, UNIT_DRIVES = 10, FAULT_TOLERANCE = 12,
                     PARITY_DRIVES = 14, BIG_BLOCKS = 16, BLOCK_SIZE = 24, STRIP = 50,
                     CONFIGURATION_FLAGS = 57, OFFSET_TO_DATA = 66, BLOCKS_PER_DRIVE = 78,
                     BIG_DRIVE_MAP = 98, BIG_SPARE_MAP = 114, MIX_FLAGS = 131,
                     EXT_OFFSET_TO_DATA = 234, EXT_BLOCKS_PER_DRIVE = 242, EDA_OFFSET = 250,
                     ESA_OFFSET = 252, EPDL_OFFSET = 254, TOTAL_LENGTH = 256, MAX_DEVICES = 260,
                     MAX_UNIT_DRIVES = 262, FIXED_LENGTH = 264, EXT_DRIVE_MAP = 300,
                     EXT_SPARE_MAP = 304, DRIVE_LIST = 308;
inline constexpr u32 FIXED_FIELDS = 300;
inline constexpr u32 OFFSET_EXTENDED = 0xFFFFFFFF;  // the offset is the 64-bit one
inline constexpr u8 DDM_DIRECT = 1, DDM_STRIPED = 2;
inline constexpr u8 FT_RAID0 = 0, FT_MIRROR = 2, FT_RAID5 = 3, FT_NWAY = 6;
}  // namespace cfg

// A SET_CONFIG buffer that creates the unit; empty when no drive is named.
std::vector<u8> create_buffer(const volume_plan& plan);
// A SET_CONFIG buffer that deletes the unit.
std::vector<u8> delete_buffer(u32 signature);
// The spare bitmap (drives 0..31) of a buffer read back with SENSE_CONFIG replaced, in every
// place SET_CONFIG reads it, so that sending it back keeps the unit and changes its spares.
void set_spares(std::vector<u8>& buffer, u32 spare_bits);

// A unit as SENSE_CONFIG and SENSE_UNIT_STATUS give it.
struct unit_config {
  bool configured = false;
  u32 signature = 0;
  u8 distribution_mode = 0, fault_tolerance = 0;
  u16 drive_count = 0, parity_drives = 0;
  u64 blocks = 0;
  u16 strip_blocks = 0;
  u64 offset_to_data = 0, blocks_per_drive = 0;
  std::vector<u32> drives;  // in the unit's order
  u32 spare_bits = 0;
  u8 state = 2;  // the reported volume state
  u32 failed_bits = 0, rebuilding_bits = 0;
  std::string level() const;  // "0", "1", "10", "1n", "5", "?"
};
// False when the reply is shorter than the layout.
bool decode_config(std::span<const u8> reply, unit_config* out);
bool decode_unit_status(std::span<const u8> reply, unit_config* out);
// The firmware's name of a volume state ("OK", "FAILED", ...).
const char* volume_state_name(u8 state);
// The volume states the tools act on (their numbers in the controller's replies).
namespace vstate {
inline constexpr u8 OK = 0, FAILED = 1, DEGRADED = 3, NEEDS_REBUILD = 4, REBUILDING = 5,
                    EXPANDING = 10, NEEDS_EXPAND = 12, RPI_ONGOING = 18, RPI_PENDING = 19;
}  // namespace vstate

}  // namespace bmic
