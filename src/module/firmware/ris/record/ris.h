// The configuration record (RIS) in memory: one 346,112-byte buffer with the same layout as the
// copy on every configured drive. Numbers are in processor order (little-endian) in memory; the
// accessors below read and write them byte by byte at their record offsets, never through a
// struct overlay, so the layout stays the stored one.
//
// Until the configuration layer lands nothing loads a record: `global_ris` stays null (no
// volumes) unless a caller installs one with ris_install (tests install fixture records).
//
// Locking: the record is read without a lock; changes are made under the global firmware lock.
#pragma once

#include <cstddef>

#include "firmware/nvram/nvram_neighbours.h"
#include "interface/byteorder.h"
#include "kernel/types.h"

inline constexpr u32 RIS_SIZE = 346112;

struct ris_record {
  u8 bytes[RIS_SIZE];
};
static_assert(sizeof(ris_record) == RIS_SIZE);

extern ris_record* global_ris;

// ---- record offsets --------------------------------------------------------------------------
inline constexpr u32 RIS_SIGNATURE = 8;  // "QXLM_RIS"
inline constexpr u32 RIS_VERSION = 16;
inline constexpr u32 RIS_VALID_LENGTH = 24;
inline constexpr u32 RIS_CTLR_DRIVE_CFG_FLAGS = 4220;
inline constexpr u32 RIS_CTLR_REBUILD_PRIORITY = 4222;
inline constexpr u32 RIS_CTLR_CACHE_CFG_FLAGS = 4623;
inline constexpr u32 RIS_CONFIGURATION_SIGNATURE = 24612;
inline constexpr u32 RIS_SAVE_COUNTER = 24616;
inline constexpr u32 RIS_LOGICAL_UNIT_COUNT = 24620;
inline constexpr u32 RIS_GLOBAL_DRIVE_STATE = 24624;  // one byte per device index
inline constexpr u32 RIS_EXPAND_PENDING_COUNT = 25392;
inline constexpr u32 RIS_EXPAND_PENDING_LIST = 25400;  // 64 unit numbers
inline constexpr u32 RIS_LOGICAL = 28680;
inline constexpr u32 RIS_LOGICAL_SIZE = 2080;
inline constexpr u32 RIS_UNITS = 64;
inline constexpr u32 RIS_DRIVES = 32;  // device indexes the record's per-drive maps serve

// Offsets within a unit's entry (`logical`).
inline constexpr u32 LOGICAL_VOLUME_LABEL = 0;  // 64 bytes
inline constexpr u32 LOGICAL_VOLUME_LABEL_SIZE = 64;
inline constexpr u32 LOGICAL_VOLUME_IDENTIFIER = 64;
inline constexpr u32 LOGICAL_CFG = 128;
inline constexpr u32 LOGICAL_OLD_CFG = 1104;
static_assert(RIS_LOGICAL + RIS_UNITS * RIS_LOGICAL_SIZE <= RIS_SIZE);
static_assert(RIS_LOGICAL + 5 * RIS_LOGICAL_SIZE + LOGICAL_CFG == 28808 + 5 * 2080);

// Offsets within a unit configuration (`logical_data`, 976 bytes).
inline constexpr u32 LOGICAL_DATA_SIZE = 976;
inline constexpr u32 LD_DRIVE_TYPE_MIX_ALLOWANCE = 3;
inline constexpr u32 LD_VOLUME_STATE = 4;
inline constexpr u32 LD_DATA_DISTRIBUTION_MODE = 5;
inline constexpr u32 LD_PARITY_DISTRIBUTION_MODE = 7;
inline constexpr u32 LD_UNIT_FLAGS = 8;
inline constexpr u32 LD_PHYSICAL_DRIVE_COUNT = 9;
inline constexpr u32 LD_PRIMARY_DRIVE_COUNT = 10;
inline constexpr u32 LD_FAULT_TOLERANCE_MODE = 11;
inline constexpr u32 LD_BIOS_DISABLE = 15;
inline constexpr u32 LD_DRIVE_MAP = 16;  // 128 bytes
inline constexpr u32 LD_DRIVE_MAP_SIZE = 128;
inline constexpr u32 LD_SPARE_ASSIGNMENT_MAP = 144;  // 16 x u16
inline constexpr u32 LD_DRIVE_STATE = 176;           // 256 bytes
inline constexpr u32 LD_REPLACED_MARKED_OK_MAP = 432;  // 16 x u16
inline constexpr u32 LD_DISTRIBUTION_FACTOR = 468;   // u16
inline constexpr u32 LD_NO_ACCESS_YET_ZONES = 472;   // u16
inline constexpr u32 LD_NO_WRITE_YET_ZONES = 474;    // u16
inline constexpr u32 LD_NUM_PARITY_GROUPS = 476;
inline constexpr u32 LD_DRIVES_PER_PARITY_GROUP = 477;
inline constexpr u32 LD_PARITY_DRIVE_COUNT = 478;
inline constexpr u32 LD_BLOCKS_ON_VOLUME = 480;      // u64
inline constexpr u32 LD_BLOCKS_PER_ROW = 488;        // u32
inline constexpr u32 LD_BLK_SIZE_SHIFT_FACTOR = 495;
inline constexpr u32 LD_OFFSET_TO_DATA = 496;    // u64
inline constexpr u32 LD_BLOCKS_PER_DRIVE = 504;  // u64
inline constexpr u32 LD_BYTES_PER_GROUP = 512;   // u32
inline constexpr u32 LD_DRIVE_PARAMETER_TABLE = 516;  // 16 bytes
inline constexpr u32 LD_DPT_CYLINDERS_SHUFFLED = 516;  // u16, memory order
inline constexpr u32 LD_DPT_HEADS = 518;
inline constexpr u32 LD_DPT_SECTORS_PER_TRACK = 530;  // byte 14 of the table
inline constexpr u32 LD_MISCELLANEOUS_UNIT_FLAGS = 532;  // u32
inline constexpr u32 LD_SURFACE = 536;                   // 32 bytes
inline constexpr u32 LD_SURFACE_WRITE_COUNT = LD_SURFACE + 24;  // u32
inline constexpr u32 LD_PAGE_83_DATA = 588;              // 16 bytes
inline constexpr u32 LD_PAGE_83_SIZE = 16;
inline constexpr u32 LD_UNIT_ENCRYPTION_FLAGS = 607;
inline constexpr u32 LD_SPARE_MAP = 612;  // 256 bytes
inline constexpr u32 LD_RAID1 = 868;      // mirror count
static_assert(LD_SPARE_MAP + 256 <= LOGICAL_DATA_SIZE);

// Volume states used outside the configuration layer.
inline constexpr u8 VOLUME_STATE_OK = 0;
inline constexpr u8 VOLUME_STATE_FAILED = 1;
inline constexpr u8 VOLUME_STATE_UNUSED = 2;

// surface byte 0 bits.
inline constexpr u8 SURFACE_WRITE_PROTECTED = 0x80;
inline constexpr u8 SURFACE_READ_REFUSED = 0x20;
// miscellaneous_unit_flags bit 0.
inline constexpr u32 MUF_CONFIG_NOT_SUPPORTED = 0x1;
// bios_disable bits.
inline constexpr u8 BIOS_DISABLE_REMOVABLE = 0x04;
inline constexpr u8 BIOS_DISABLE_HIDDEN = 0x02;

// ---- installation ----------------------------------------------------------------------------
// Copies a whole record image in as the loaded configuration (replacing any); null unloads it.
// Returns false when memory for the record is not available.
bool ris_install(const ris_record* image);
void ris_uninstall();

// ---- queries (none loaded: no volumes, nothing configured; and nvram/nvram_neighbours.h) ------
u8 ris_volume_count();          // logical_unit_count
u8 ris_unit_volume_state(u32 unit);  // UNUSED for a unit without a record
u8 ris_unit_bios_disable(u32 unit);
const u8* ris_unit_page_83_data(u32 unit);  // 16 bytes, or null
u8 ris_rebuild_priority();  // controller area; 0 when none is loaded
u8 ris_drive_cfg_flags();  // dcf of the controller area; 0 when none is loaded
u8 ris_cache_cfg_flags();  // ccf of the controller area; 0 when none is loaded
void ris_print_init();  // registers the "ris" console group

// A unit's entry (`logical`) and configurations; null without a record or for a unit above 63.
u8* ris_logical_entry(u32 unit);
u8* get_logical_data(u32 unit);      // cfg
u8* get_old_logical_data(u32 unit);  // old_cfg
// The unit's expansion is queued in the record.
bool ris_expand_pending(u32 unit);

// Membership; unit 64 means any unit. Drive indexes 32 and above are never members.
bool drive_in_unit(u32 drive, u32 unit);
bool drive_in_old_unit(u32 drive, u32 unit);
bool spare_for_unit(u32 drive, u32 unit);
bool configured(u32 drive);

// Global drive states (`global_drive_state`): 0 good in every unit it serves, 1 failed or absent,
// 2 rebuilding, 3 wrong replacement; 0 without a record or for an index above 31.
inline constexpr u8 GLOBAL_DRIVE_GOOD = 0;
inline constexpr u8 GLOBAL_DRIVE_FAILED = 1;
u8 ris_global_drive_state(u32 drive);

// Saves the record to the drives (least behaviour: counts the save in the record).
void save_ris();

// Volume states that allow host I/O.
bool valid_unit_state_for_io(u8 volume_state);
