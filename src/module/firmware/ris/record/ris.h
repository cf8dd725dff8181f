// The configuration record (RIS) in memory: one 346,112-byte buffer with the same layout as the
// copy on every configured drive. Numbers are in processor order (little-endian) in memory; the
// accessors below read and write them byte by byte at their record offsets, never through a
// struct overlay, so the layout stays the stored one.
//
// load_config (ris/ris_load.cpp) loads the record from the drives, or a caller installs one with
// ris_install (tests install fixture records); `global_ris` is null while none is loaded.
//
// Locking: the record is read without a lock; changes are made under the global firmware lock.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "firmware/nvram/nvram_neighbours.h"
#include "firmware/ris/record/ris_layout.h"
#include "interface/byteorder.h"
#include "kernel/types.h"

extern ris_record* global_ris;
// The record as installed (a reader in another task sees it whole), or null.
inline ris_record* ris_current() { return __atomic_load_n(&global_ris, __ATOMIC_ACQUIRE); }

// ---- record offsets (the fields of ris_layout.h, for the callers that index bytes) -------------
inline constexpr u32 RIS_SIGNATURE = ris_hdr::signature::offset;  // "QXLM_RIS"
inline constexpr u32 RIS_VERSION = ris_hdr::version::offset;
inline constexpr u32 RIS_VALID_LENGTH = ris_hdr::valid_length::offset;
inline constexpr u32 RIS_CTLR_DRIVE_CFG_FLAGS = ris_ctlr::drive_cfg_flags::offset;
inline constexpr u32 RIS_CTLR_REBUILD_PRIORITY = ris_ctlr::rebuild_priority::offset;
inline constexpr u32 RIS_CTLR_CACHE_CFG_FLAGS = ris_ctlr::cache_cfg_flags::offset;
inline constexpr u32 RIS_CONFIGURATION_SIGNATURE = ris_arr::configuration_signature::offset;
inline constexpr u32 RIS_SAVE_COUNTER = ris_arr::save_counter::offset;
inline constexpr u32 RIS_LOGICAL_UNIT_COUNT = ris_arr::logical_unit_count::offset;
inline constexpr u32 RIS_GLOBAL_DRIVE_STATE = ris_arr::global_drive_state::offset;
inline constexpr u32 RIS_EXPAND_PENDING_COUNT = ris_arr::expand_pending_count::offset;
inline constexpr u32 RIS_EXPAND_PENDING_LIST = ris_arr::expand_pending_list::offset;
inline constexpr u32 RIS_LOGICAL = ris_arr::LOGICAL;
inline constexpr u32 RIS_LOGICAL_SIZE = ris_lu::SIZE;
inline constexpr u32 RIS_UNITS = ris_lu::UNITS;
inline constexpr u32 RIS_DRIVES = 32;  // device indexes the record's per-drive maps serve
inline constexpr u32 RIS_BOXES = ris_disk::BOX_ENTRIES;  // entries of the record's box table

// Offsets within a unit's entry (`logical`).
inline constexpr u32 LOGICAL_VOLUME_LABEL = ris_lu::volume_label::offset;
inline constexpr u32 LOGICAL_VOLUME_LABEL_SIZE = ris_lu::volume_label::size;
inline constexpr u32 LOGICAL_VOLUME_IDENTIFIER = ris_lu::volume_identifier::offset;
inline constexpr u32 LOGICAL_CFG = ris_lu::CFG;
inline constexpr u32 LOGICAL_OLD_CFG = ris_lu::OLD_CFG;

// Offsets within a unit configuration (`logical_data`, 976 bytes).
inline constexpr u32 LOGICAL_DATA_SIZE = ris_ld::SIZE;
inline constexpr u32 LD_DRIVE_TYPE_MIX_ALLOWANCE = ris_ld::drive_type_mix_allowance::offset;
inline constexpr u32 LD_VOLUME_STATE = ris_ld::volume_state::offset;
inline constexpr u32 LD_DATA_DISTRIBUTION_MODE = ris_ld::data_distribution_mode::offset;
inline constexpr u32 LD_UNIT_FLAGS = ris_ld::unit_flags::offset;
inline constexpr u32 LD_PHYSICAL_DRIVE_COUNT = ris_ld::physical_drive_count::offset;
inline constexpr u32 LD_PRIMARY_DRIVE_COUNT = ris_ld::primary_drive_count::offset;
inline constexpr u32 LD_FAULT_TOLERANCE_MODE = ris_ld::fault_tolerance_mode::offset;
inline constexpr u32 LD_BIOS_DISABLE = ris_ld::bios_disable::offset;
inline constexpr u32 LD_DRIVE_MAP = ris_ld::drive_map::offset;  // 128 bytes
inline constexpr u32 LD_DRIVE_MAP_SIZE = ris_ld::drive_map::count;
inline constexpr u32 LD_SPARE_ASSIGNMENT_MAP = ris_ld::spare_assignment_map::offset;  // 16 x u16
inline constexpr u32 LD_DRIVE_STATE = ris_ld::drive_state::offset;                    // 256 bytes
inline constexpr u32 LD_DISTRIBUTION_FACTOR = ris_ld::distribution_factor::offset;    // u16
inline constexpr u32 LD_NO_ACCESS_YET_ZONES = ris_ld::no_access_yet_zones::offset;    // u16
inline constexpr u32 LD_NO_WRITE_YET_ZONES = ris_ld::no_write_yet_zones::offset;      // u16
inline constexpr u32 LD_BLOCKS_ON_VOLUME = ris_ld::blocks_on_volume::offset;          // u64
inline constexpr u32 LD_BLOCKS_PER_ROW = ris_ld::blocks_per_row::offset;              // u32
inline constexpr u32 LD_OFFSET_TO_DATA = ris_ld::offset_to_data::offset;              // u64
inline constexpr u32 LD_BLOCKS_PER_DRIVE = ris_ld::blocks_per_drive::offset;          // u64
inline constexpr u32 LD_BLK_SIZE_SHIFT_FACTOR = ris_ld::blk_size_shift_factor::offset;
inline constexpr u32 LD_DRIVE_PARAMETER_TABLE = ris_ld::drive_parameter_table::offset;  // 16 bytes
inline constexpr u32 LD_DPT_CYLINDERS_SHUFFLED = LD_DRIVE_PARAMETER_TABLE;  // u16, memory order
inline constexpr u32 LD_DPT_HEADS = LD_DRIVE_PARAMETER_TABLE + 2;
inline constexpr u32 LD_DPT_SECTORS_PER_TRACK = LD_DRIVE_PARAMETER_TABLE + 14;
inline constexpr u32 LD_MISCELLANEOUS_UNIT_FLAGS = ris_ld::miscellaneous_unit_flags::offset;  // u32
inline constexpr u32 LD_SURFACE = ris_ld::surface::offset;            // 32 bytes
inline constexpr u32 LD_SURFACE_REPAIR_COUNT = LD_SURFACE + 4;        // u32: parity repairs
inline constexpr u32 LD_SURFACE_WRITE_COUNT = LD_SURFACE + 24;        // u32
inline constexpr u32 LD_SURFACE_REMAP_COUNT = LD_SURFACE + 28;        // u32: blocks remapped
inline constexpr u32 LD_PAGE_83_DATA = ris_ld::page_83_data::offset;  // 16 bytes
inline constexpr u32 LD_PAGE_83_SIZE = ris_ld::page_83_data::size;
inline constexpr u32 LD_UNIT_ENCRYPTION_FLAGS = ris_ld::unit_encryption_flags::offset;
inline constexpr u32 LD_SPARE_MAP = ris_ld::spare_map::offset;  // 256 bytes
static_assert(LD_DPT_SECTORS_PER_TRACK < ris_ld::drive_parameter_table::end);

// A single byte of a unit configuration (its volume state, surface flags, a member's state or
// spare-map entry). The I/O path maps requests without the global lock while the tasks that
// fail, rebuild or replace members change these bytes under it, so each is read and written
// whole, as the record's field layer does.
inline u8 ld_byte(const u8* cfg, u32 offset) { return ris_detail::load<u8, false>(cfg + offset); }
inline void ld_set_byte(u8* cfg, u32 offset, u8 v) { ris_detail::store<u8>(cfg + offset, v); }
// The unit's surface scan position (u64): the background scan moves it, and so do the
// completions of its reads in the I/O path, while the host's surface status reads it. So it is
// read and written whole, as one relaxed 64-bit atomic, wherever it lies on its natural alignment
// -- always so in the loaded record (asserted below). A configuration copied elsewhere, unaligned,
// is its copier's alone and is read and written byte by byte.
inline u64 ld_surface_position(const u8* cfg) {
  const u8* p = cfg + ris_ld::surface_position::offset;
  if (reinterpret_cast<std::uintptr_t>(p) % alignof(u64) != 0) return zbytes::le64(p);
  const u64 v = __atomic_load_n(reinterpret_cast<const u64*>(p), __ATOMIC_RELAXED);
  if constexpr (std::endian::native == std::endian::little) return v;
  return __builtin_bswap64(v);
}
inline void ld_set_surface_position(u8* cfg, u64 v) {
  u8* p = cfg + ris_ld::surface_position::offset;
  if (reinterpret_cast<std::uintptr_t>(p) % alignof(u64) != 0) {
    zbytes::put_le64(p, v);
    return;
  }
  if constexpr (std::endian::native != std::endian::little) v = __builtin_bswap64(v);
  __atomic_store_n(reinterpret_cast<u64*>(p), v, __ATOMIC_RELAXED);
}
// The record is allocated on at least 8-byte alignment, and every unit entry's two layouts keep
// the position on it.
static_assert((RIS_LOGICAL + LOGICAL_CFG + ris_ld::surface_position::offset) % alignof(u64) == 0);
static_assert((RIS_LOGICAL + LOGICAL_OLD_CFG + ris_ld::surface_position::offset) % alignof(u64) ==
              0);
static_assert(RIS_LOGICAL_SIZE % alignof(u64) == 0);

// A whole copy of the live record, taken while the completion path may move surface positions:
// every byte copied as it is, each unit's two positions read whole (as above), so that the copy
// holds a position that was once true, never half of one.
inline void ris_copy_live(u8* dst, const u8* src) {
  constexpr u32 POS = ris_ld::surface_position::offset;
  constexpr u32 FIRST = LOGICAL_CFG < LOGICAL_OLD_CFG ? LOGICAL_CFG : LOGICAL_OLD_CFG;
  constexpr u32 SECOND = LOGICAL_CFG < LOGICAL_OLD_CFG ? LOGICAL_OLD_CFG : LOGICAL_CFG;
  static_assert(FIRST + POS + sizeof(u64) <= SECOND + POS);
  static_assert(SECOND + POS + sizeof(u64) <= RIS_LOGICAL_SIZE);
  static_assert(RIS_LOGICAL + RIS_UNITS * RIS_LOGICAL_SIZE <= RIS_SIZE);
  u32 at = 0;
  const auto copy_to = [&](u32 end) {
    __builtin_memcpy(dst + at, src + at, end - at);
    at = end;
  };
  for (u32 u = 0; u < RIS_UNITS; ++u) {
    const u32 unit = RIS_LOGICAL + u * RIS_LOGICAL_SIZE;
    for (const u32 cfg : {unit + FIRST, unit + SECOND}) {
      copy_to(cfg + POS);
      zbytes::put_le64(dst + at, ld_surface_position(src + cfg));
      at += sizeof(u64);
    }
  }
  copy_to(RIS_SIZE);
}

inline member_state ld_member_state(const u8* cfg, u32 d) {
  return static_cast<member_state>(ld_byte(cfg, LD_DRIVE_STATE + d));
}
inline void ld_set_member_state(u8* cfg, u32 d, member_state state) {
  ld_set_byte(cfg, LD_DRIVE_STATE + d, static_cast<u8>(state));
}
inline u8 ld_spare_entry(const u8* cfg, u32 d) { return ld_byte(cfg, LD_SPARE_MAP + d); }
inline void ld_set_spare_entry(u8* cfg, u32 d, u8 drive) {
  ld_set_byte(cfg, LD_SPARE_MAP + d, drive);
}
// A 16-bit field of a unit configuration that the I/O path reads without the lock while it may
// change (the zone masks), its two bytes each read and written whole. A change is still made
// under the global lock: the tasks that fail or replace members read, print and save the record
// under it.
inline u16 ld_word(const u8* cfg, u32 offset) {
  return static_cast<u16>(ld_byte(cfg, offset) | (ld_byte(cfg, offset + 1) << 8));
}
inline void ld_set_word(u8* cfg, u32 offset, u16 v) {
  ld_set_byte(cfg, offset, static_cast<u8>(v));
  ld_set_byte(cfg, offset + 1, static_cast<u8>(v >> 8));
}
inline constexpr u32 LD_PARITY_DISTRIBUTION_MODE = ris_ld::parity_distribution_mode::offset;
inline constexpr u32 LD_REPLACED_MARKED_OK_MAP =
    ris_ld::replaced_marked_ok_map::offset;  // 16 x u16
inline constexpr u32 LD_NUM_PARITY_GROUPS = ris_ld::num_parity_groups::offset;
inline constexpr u32 LD_DRIVES_PER_PARITY_GROUP = ris_ld::drives_per_parity_group::offset;
inline constexpr u32 LD_PARITY_DRIVE_COUNT = ris_ld::parity_drive_count::offset;
inline constexpr u32 LD_BYTES_PER_GROUP = ris_ld::bytes_per_group::offset;  // u32
inline constexpr u32 LD_RAID1 = ris_ld::raid1::offset;                      // mirror count

// Volume states (`volume_state`, stored as one byte). The codes the firmware names; the others
// (8, 9, 13, 16, 21) are carried in the record and produced by nothing here.
inline constexpr u8 VOLUME_STATE_OK = 0;
inline constexpr u8 VOLUME_STATE_FAILED = 1;
inline constexpr u8 VOLUME_STATE_UNUSED = 2;
inline constexpr u8 VOLUME_STATE_DEGRADED = 3;
inline constexpr u8 VOLUME_STATE_NEEDS_REBUILD = 4;
inline constexpr u8 VOLUME_STATE_REBUILDING = 5;
inline constexpr u8 VOLUME_STATE_WRONG_REPLACE = 6;
inline constexpr u8 VOLUME_STATE_LOOSE_CABLE = 7;
inline constexpr u8 VOLUME_STATE_EXPANDING = 10;
inline constexpr u8 VOLUME_STATE_NOT_AVAILABLE = 11;
inline constexpr u8 VOLUME_STATE_NEEDS_EXPAND = 12;
inline constexpr u8 VOLUME_STATE_EJECTED = 14;
inline constexpr u8 VOLUME_STATE_ERASING = 15;
inline constexpr u8 VOLUME_STATE_NEEDS_PS_REBUILD = 17;  // proposed only; stored as 4 or 5
inline constexpr u8 VOLUME_STATE_RPI_ONGOING = 18;
inline constexpr u8 VOLUME_STATE_RPI_PENDING = 19;
inline constexpr u8 VOLUME_STATE_NEED_CRYPTO_KEY = 20;
inline constexpr u8 VOLUME_STATE_PLAINTEXT_CONVERTING = 22;
inline constexpr u8 VOLUME_STATE_DEK_REKEYING = 23;
inline constexpr u8 VOLUME_STATE_CIPHERTEXT_LOCKOUT = 24;
inline constexpr u8 VOLUME_STATE_PLAINTEXT_CONVERSION_QUEUED = 25;
inline constexpr u8 VOLUME_STATE_DEK_REKEY_QUEUED = 26;
inline constexpr u8 VOLUME_STATE_CONFIG_NOT_SUPPORTED = 27;  // reported only, never stored
// Whether a unit configuration holds a unit (any state but UNUSED).
inline bool ld_unit_used(const u8* ld) {
  return ld && ld_byte(ld, LD_VOLUME_STATE) != VOLUME_STATE_UNUSED;
}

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

// ---- queries (none loaded: no volumes, nothing configured) --------------------------------------
bool ris_loaded();
u32 ris_config_save_counter();       // 0 when none is loaded
u8 ris_volume_count();               // logical_unit_count
u8 ris_unit_volume_state(u32 unit);  // UNUSED for a unit without a record
u8 ris_unit_bios_disable(u32 unit);
const u8* ris_unit_page_83_data(u32 unit);  // 16 bytes, or null
u8 ris_rebuild_priority();                  // controller area; 0 when none is loaded
u8 ris_drive_cfg_flags();                   // dcf of the controller area; 0 when none is loaded
u8 ris_cache_cfg_flags();                   // ccf of the controller area; 0 when none is loaded
void ris_print_init();                      // registers the "ris" console group

// A unit's entry (`logical`) and configurations; null without a record or for a unit above 63.
u8* ris_logical_entry(u32 unit);
u8* get_current_logical_data(u32 unit);  // cfg
u8* get_old_logical_data(u32 unit);      // old_cfg
// old_cfg while the unit's expansion is pending, else cfg: the layout the unit's data has now.
u8* get_logical_data(u32 unit);
// The unit's expansion is queued in the record.
bool ris_expand_pending(u32 unit);

// Membership; unit RIS_ANY_UNIT means any unit. Drive indexes 32 and above are never members.
inline constexpr u32 RIS_ANY_UNIT = 64;
bool drive_in_unit(u32 drive, u32 unit);
bool drive_in_old_unit(u32 drive, u32 unit);
bool spare_for_unit(u32 drive, u32 unit);
bool configured(u32 drive);
// The drive is a member of the layout or the active spare that serves one (the layout's state
// aside).
bool ris_drive_serves(const u8* logical_data, u32 drive);

// ---- ranges and maps (Locking: plain reads of global_ris from firmware tasks) -----------------
inline constexpr u32 RIS_NO_UNIT = 64;
// The first unit of which the drive is a member or serving drive and whose data range
// [offset_to_data, + blocks_per_drive) holds the block; RIS_NO_UNIT when none.
u32 ris_get_volume_id(u32 drive, u64 block);
// The unit configuration's data range and [first, first + count) intersect.
bool overlapping_sectors(const u8* logical_data, u64 first, u64 count);
// For the lowest drive of the bitmap (two 16-bit words, drives 0..31) that serves the unit:
// whether the unit's data range intersects [first, first + count); false when none serves it.
bool overlapping_volumes(u32 unit, const u16 drive_bitmap[2], u64 first, u64 count);
// Another used unit with a pending expansion shares a drive with the unit's current layout and
// its pre-expansion range meets the unit's current range; *other_old_cfg gets that old_cfg.
bool overlaps_expanding_volumes(u32 unit, const u8** other_old_cfg = nullptr);
// Equal member counts and either identical drive maps or, with every member index below 32,
// the same set of members.
bool matching_drive_map(u32 unit_a, u32 unit_b);
// Every member index is below 32 and no spare bit for index 32..255 is set; else false with the
// first offending member position (or 128 + device index of an offending spare bit).
bool valid_drive_index_for_configured_drives(const u8* logical_data, u32* bad_position = nullptr);
// The two records are one buffer or identical from byte 4 to the end (drive_id excluded).
bool consistent(const ris_record* a, const ris_record* b);

// Array numbers: one per unit (0xFFFF for UNUSED) and per device index (0xFFFF in no unit).
inline constexpr u16 RIS_NO_ARRAY = 0xFFFF;
extern u16 unit_to_array[RIS_UNITS];
extern u16 drive_to_array[RIS_DRIVES];
void update_unit_to_array();
// Clears the path-selection byte and every used unit's redundant_path_flags (and old_cfg's
// while its expansion is pending).
void ris_clear_redundant_path_fields();

// ---- defined by the configuration logic (ris/ris_queries.cpp), which reads the board, the PAL
// and the I/O path state that this floor cannot ----------------------------------------------
// Sets the unit's volume_state, logging the change; returns the old state.
u8 change_volume_state(u32 unit, u8 new_state);
// last_unit_in_use = the highest unit that is not UNUSED (0 when none).
void update_last_unit_in_use();
// The volume state to report, with the encryption states laid over it.
u8 encryption_pseudo_unit_state(const u8* logical_data);
// Host I/O may run on the unit configuration (its flags, encryption and state).
bool valid_unit_state_for_io(const u8* logical_data);

// Global drive states (`global_drive_state`): 0 good in every unit it serves, 1 failed or absent,
// 2 rebuilding, 3 wrong replacement; 0 without a record or for an index above 31.
member_state ris_global_drive_state(u32 drive);

// Saves the record to every drive that must carry it (firmware/ris/ris_save.h: the saver lives on
// the configuration floor, above drive access).
void save_ris();

// Volume states that allow host I/O (the state alone; the unit's flags and encryption are the
// logical-data overload's).
bool valid_unit_state_for_io(u8 volume_state);
