// The configuration record's layout: every field the firmware reads or writes, as a typed field
// (its type, offset and element count within the section that holds it), and views that read and
// write fields of a record in memory order (little-endian) byte by byte, never through an
// overlay. A field that does not fit its section, or a fixed index past a field's elements, fails
// to compile; a run-time index (a device index or unit number taken from a drive or the host) is
// checked on every access and an index outside the field reads 0 and writes nothing.
//
// The on-disk form differs from the memory form only in the byte order of the fields that the
// conversion table lists (ris_format.h).
//
// Locking: none of its own; see ris.h.
#pragma once

#include <cstddef>
#include <cstring>
#include <type_traits>

#include "interface/byteorder.h"
#include "kernel/types.h"

inline constexpr u32 RIS_SIZE = 346112;  // 676 sectors of 512 bytes
inline constexpr u32 RIS_BLOCKS = RIS_SIZE / 512;
static_assert(RIS_BLOCKS * 512 == RIS_SIZE);

struct ris_record {
  u8 bytes[RIS_SIZE];
};
static_assert(sizeof(ris_record) == RIS_SIZE);
static_assert(std::has_unique_object_representations_v<ris_record>);

// A member's state in a unit (`drive_state`, per device index) and a drive's summary over the
// units it serves (`global_drive_state`) share these codes. Both are stored as one byte; the
// field layer converts at the byte, so no caller handles the number.
enum class member_state : u8 {
  good = 0,
  failed = 1,             // in the summary: failed in every unit it serves, or absent
  rebuild = 2,            // needs rebuild or rebuilding
  wrong_replacement = 3,  // a returned drive that replaced the wrong member
};

// A field of T (u8, u16, u32, u64), Count elements back to back from Offset. V is the type the
// accessors hand out (an enum stored as T), T itself for a plain number.
template <typename T, u32 Offset, u32 Count = 1, typename V = T>
struct ris_field {
  static_assert(std::is_same_v<T, u8> || std::is_same_v<T, u16> || std::is_same_v<T, u32> ||
                std::is_same_v<T, u64>);
  static_assert(std::is_same_v<V, T> || (std::is_enum_v<V> && sizeof(V) == sizeof(T)));
  static_assert(Count > 0);
  using type = V;
  using stored = T;
  static constexpr u32 offset = Offset;
  static constexpr u32 width = sizeof(T);
  static constexpr u32 count = Count;
  static constexpr u32 size = sizeof(T) * Count;
  static constexpr u32 end = Offset + size;
};

namespace ris_detail {

// Single bytes are read and written whole (relaxed atomics): some, a member's state among them,
// are read by the I/O path while a task that holds the global lock changes them. (GCC's object
// size tracking takes a view's computed address for a zero-sized object and warns falsely.)
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#endif
inline u8 load_byte(const u8* p) { return __atomic_load_n(p, __ATOMIC_RELAXED); }
inline void store_byte(u8* p, u8 v) { __atomic_store_n(p, v, __ATOMIC_RELAXED); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

template <typename T, bool BigEndian>
T load(const u8* p) {
  if constexpr (sizeof(T) == 1) return load_byte(p);
  if constexpr (sizeof(T) == 2) return BigEndian ? zbytes::be16(p) : zbytes::le16(p);
  if constexpr (sizeof(T) == 4) return BigEndian ? zbytes::be32(p) : zbytes::le32(p);
  if constexpr (sizeof(T) == 8) return BigEndian ? zbytes::be64(p) : zbytes::le64(p);
}

template <typename T>
void store(u8* p, T v) {
  if constexpr (sizeof(T) == 1) store_byte(p, static_cast<u8>(v));
  if constexpr (sizeof(T) == 2) zbytes::put_le16(p, v);
  if constexpr (sizeof(T) == 4) zbytes::put_le32(p, v);
  if constexpr (sizeof(T) == 8) zbytes::put_le64(p, v);
}

}  // namespace ris_detail

// A view of Size bytes of a record in memory order. `p` may be null only where the caller says
// so (the accessors do not test it).
template <u32 Size, typename Byte = u8>
struct ris_view {
  static constexpr u32 bytes = Size;
  Byte* p;

  template <class F>
  typename F::type get() const {
    static_assert(F::count == 1, "an array field takes an index");
    return read<F, false>(0);
  }
  // Element i of an array field; 0 for an index outside it.
  template <class F>
  typename F::type get(u32 i) const {
    return read<F, false>(i);
  }
  // A converted field of a record still in the drives' byte order (validation reads these).
  template <class F>
  typename F::type get_be() const {
    static_assert(F::count == 1, "an array field takes an index");
    return read<F, true>(0);
  }
  template <class F>
  typename F::type get_be(u32 i) const {
    return read<F, true>(i);
  }
  template <class F>
  void set(typename F::type v) const requires(!std::is_const_v<Byte>) {
    static_assert(F::count == 1, "an array field takes an index");
    (void)set<F>(0, v);
  }
  // Writes element i of an array field; an index outside it writes nothing (false).
  template <class F>
  bool set(u32 i, typename F::type v) const requires(!std::is_const_v<Byte>) {
    static_assert(F::end <= Size, "field outside its section");
    if (i >= F::count) return false;
    ris_detail::store<typename F::stored>(p + F::offset + i * F::width,
                                          static_cast<typename F::stored>(v));
    return true;
  }
  // The first byte of a field (byte arrays: labels, maps, identities).
  template <class F>
  Byte* at() const {
    static_assert(F::end <= Size, "field outside its section");
    return p + F::offset;
  }
  // A sub-view of Size2 bytes at a fixed offset.
  template <u32 Offset, u32 Size2>
  ris_view<Size2, Byte> sub() const {
    static_assert(Offset + Size2 <= Size, "section outside its parent");
    return {p + Offset};
  }
  explicit operator bool() const { return p != nullptr; }

 private:
  template <class F, bool BigEndian>
  typename F::type read(u32 i) const {
    static_assert(F::end <= Size, "field outside its section");
    if (i >= F::count) return typename F::type{};
    return static_cast<typename F::type>(
        ris_detail::load<typename F::stored, BigEndian>(p + F::offset + i * F::width));
  }
};

// ---- the record's sections -------------------------------------------------------------------
inline constexpr u32 RIS_SEC_HEADER = 0;
inline constexpr u32 RIS_SEC_CTLR = 4096;
inline constexpr u32 RIS_SEC_EVENT_LOG = 8192;
inline constexpr u32 RIS_SEC_DISK = 16384;
inline constexpr u32 RIS_SEC_ARRAY_CONFIG = 24576;
inline constexpr u32 RIS_SEC_RESERVED = 163840;  // never covered by the check value
static_assert(RIS_SEC_ARRAY_CONFIG + 139264 == RIS_SEC_RESERVED);
static_assert(RIS_SEC_RESERVED + 182272 == RIS_SIZE);

// Entry header (`ris_entry_header`, 32 bytes): at record offset 4 (the main one) and at the start
// of each of ctlr, event_log, disk and array_config.
namespace ris_eh {
using crc = ris_field<u32, 0>;
using signature = ris_field<u8, 4, 8>;  // "QXLM_RIS", no terminator
using version = ris_field<u16, 12>;
using size_in_blks = ris_field<u16, 14>;
using update_counter = ris_field<u32, 16>;
using valid_length = ris_field<u32, 20>;
using reserved = ris_field<u8, 24, 8>;
inline constexpr u32 SIZE = 32;
static_assert(reserved::end == SIZE);
}  // namespace ris_eh

inline constexpr u32 RIS_MAIN_HEADER = 4;
inline constexpr char RIS_SIGNATURE_TEXT[] = "QXLM_RIS";
inline constexpr u32 RIS_SIGNATURE_LENGTH = 8;
static_assert(sizeof(RIS_SIGNATURE_TEXT) == RIS_SIGNATURE_LENGTH + 1);

// Whole-record fields (record offsets).
namespace ris_hdr {
using drive_id = ris_field<u8, 0>;
using drive_id_high = ris_field<u8, 1>;  // written as zero
using crc = ris_field<u32, RIS_MAIN_HEADER + ris_eh::crc::offset>;
using signature = ris_field<u8, RIS_MAIN_HEADER + ris_eh::signature::offset, 8>;
using version = ris_field<u16, RIS_MAIN_HEADER + ris_eh::version::offset>;
using size_in_blks = ris_field<u16, RIS_MAIN_HEADER + ris_eh::size_in_blks::offset>;
using update_counter = ris_field<u32, RIS_MAIN_HEADER + ris_eh::update_counter::offset>;
using valid_length = ris_field<u32, RIS_MAIN_HEADER + ris_eh::valid_length::offset>;
static_assert(crc::offset == 4 && signature::offset == 8 && version::offset == 16 &&
              size_in_blks::offset == 18 && update_counter::offset == 20 &&
              valid_length::offset == 24);
// The first byte the check value covers: the drive_id and the crc itself lie before it.
inline constexpr u32 CRC_START = 8;
}  // namespace ris_hdr

// `ctlr`: controller settings (record offsets).
namespace ris_ctlr {
using header = ris_field<u8, RIS_SEC_CTLR, ris_eh::SIZE>;
using ctlr_params = ris_field<u8, 4128, 64>;
using board_serial = ris_field<u8, 4192, 15>;  // not terminated
using param_byte0 = ris_field<u8, 4208>;
using disable_elevator = ris_field<u8, 4209>;
using validate_command_lists = ris_field<u8, 4210>;
using auto_drive_slamming = ris_field<u8, 4211>;
using max_drive_queue_depth = ris_field<u16, 4212>;
using elevator_trend_count = ris_field<u16, 4214>;
using reserved_4216 = ris_field<u16, 4216>;
using mp_delay = ris_field<u16, 4218>;
using drive_cfg_flags = ris_field<u8, 4220>;
using post_prompt_timeout = ris_field<u8, 4221>;
using rebuild_priority = ris_field<u8, 4222>;
using expand_priority = ris_field<u8, 4223>;
using device_path_selection_method = ris_field<u8, 4225>;
using misc_cfg_flags = ris_field<u8, 4226>;
using surface_reset_request = ris_field<u8, 4227>;  // bits 0..2
using surface_delay = ris_field<u32, 4228>;
using ctlr_param_116 = ris_field<u32, 4232>;
using pci_subsystem_id = ris_field<u32, 4236>;
using fw_revision = ris_field<u16, 4240>;
using fw_build = ris_field<u16, 4242>;
using more_cfg_flags = ris_field<u32, 4244>;
using elevator_latency = ris_field<u16, 4248>;
using surface_setting = ris_field<u8, 4250>;
using cache_cfg_words = ris_field<u16, 4608, 6>;
// Words 4 and 5 of the cache configuration words: the cache memory's read and write error counts.
inline constexpr u32 RIS_CACHE_WORD_READ_ERRORS = 4;
inline constexpr u32 RIS_CACHE_WORD_WRITE_ERRORS = 5;
using cache_flags = ris_field<u8, 4620>;  // bit 0: posted-write cache enabled
using cache_status = ris_field<u8, 4621>;
using cache_cfg_flags = ris_field<u8, 4623>;
using cache_error_log = ris_field<u32, 4624, 24>;  // 12 x {address, transfer count}
using more_cache_cfg_flags = ris_field<u32, 4720>;
using cache_disable_map = ris_field<u32, 4724, 2>;
using lost_posted_data_map = ris_field<u32, 4756, 2>;
inline constexpr u8 SURFACE_RESET_MASK = 0x07;
static_assert(lost_posted_data_map::end <= RIS_SEC_EVENT_LOG);
}  // namespace ris_ctlr

// `event_log` (record offsets); the entries' contents are the event log's.
namespace ris_evl {
using header = ris_field<u8, RIS_SEC_EVENT_LOG, ris_eh::SIZE>;
using count = ris_field<u16, 8224>;
using newest = ris_field<u16, 8226>;
inline constexpr u32 ENTRIES = 8228;
inline constexpr u32 ENTRY_SIZE = 44;
inline constexpr u32 ENTRY_COUNT = 128;
static_assert(ENTRIES + ENTRY_SIZE * ENTRY_COUNT == 13860);
}  // namespace ris_evl

// `disk`: device, erase and box tables (record offsets).
namespace ris_disk {
using header = ris_field<u8, RIS_SEC_DISK, ris_eh::SIZE>;
inline constexpr u32 DEVICE = 16416;
inline constexpr u32 DEVICE_ENTRY_SIZE = 28;
inline constexpr u32 DEVICE_ENTRIES = 256;  // only 0..31 are used
using erase = ris_field<u16, 23584, 256>;
inline constexpr u32 BOX = 24160;
inline constexpr u32 BOX_ENTRY_SIZE = 24;
inline constexpr u32 BOX_ENTRIES = 16;
static_assert(DEVICE + DEVICE_ENTRY_SIZE * DEVICE_ENTRIES == erase::offset);
static_assert(BOX + BOX_ENTRY_SIZE * BOX_ENTRIES <= RIS_SEC_ARRAY_CONFIG);
}  // namespace ris_disk

// `ris_device_entry` (28 bytes; offsets in the entry).
namespace ris_dev {
using identity = ris_field<u8, 0, 20>;
using device_type = ris_field<u8, 20>;
using box = ris_field<u8, 21>;
using bay = ris_field<u8, 22>;
using flags = ris_field<u8, 23>;
inline constexpr u8 FLAG_PRESENT = 0x01;
inline constexpr u8 FLAG_NON_DISK = 0x02;
inline constexpr u8 FLAG_CONFIGURED = 0x04;
inline constexpr u8 FLAG_SPARE = 0x08;
static_assert(flags::end + 4 == ris_disk::DEVICE_ENTRY_SIZE);
}  // namespace ris_dev
using ris_device_view = ris_view<ris_disk::DEVICE_ENTRY_SIZE>;

// `ris_box_entry` (24 bytes; offsets in the entry).
namespace ris_box {
using identity = ris_field<u8, 0, 8>;
using protocol = ris_field<u8, 8>;
using connector = ris_field<u16, 10>;  // 2 characters, converted as a 16-bit field
using box_on_port = ris_field<u8, 12>;
using flags = ris_field<u8, 14>;
using first_bay_index = ris_field<u8, 18>;
using num_drive_entries = ris_field<u8, 19>;
inline constexpr u8 FLAG_PRESENT = 0x01;
inline constexpr u8 FLAG_EXTERNAL = 0x02;
inline constexpr u8 FLAG_WWID = 0x08;
static_assert(num_drive_entries::end + 4 == ris_disk::BOX_ENTRY_SIZE);
}  // namespace ris_box
using ris_box_view = ris_view<ris_disk::BOX_ENTRY_SIZE>;

// `array_config` (record offsets).
namespace ris_arr {
using header = ris_field<u8, RIS_SEC_ARRAY_CONFIG, ris_eh::SIZE>;
using reserved_24608 = ris_field<u32, 24608>;
using configuration_signature = ris_field<u32, 24612>;
using save_counter = ris_field<u32, 24616>;
using logical_unit_count = ris_field<u8, 24620>;
using configured_drive_count = ris_field<u8, 24621>;
using last_unit_in_use = ris_field<u8, 24622>;
using global_drive_state = ris_field<u8, 24624, 256, member_state>;
using drive_failure_reason = ris_field<u8, 24880, 256>;
using spare_member_map = ris_field<u8, 25136, 256>;
using expand_pending_count = ris_field<u8, 25392>;
using expand_running = ris_field<u8, 25393>;
using expand_pending_list = ris_field<u8, 25400, 64>;
using expand_failed_map = ris_field<u32, 25528, 2>;
using remap_words = ris_field<u16, 25656, 256>;  // per device index
using remap_in_progress = ris_field<u8, 26168>;
using remap_unit = ris_field<u8, 26169>;
using remap_drive = ris_field<u8, 26170>;
using remap_old_cfg = ris_field<u8, 26171>;
using remap_blocks_a = ris_field<u64, 26176, 8>;
using remap_blocks_b = ris_field<u64, 26240, 8>;
using remap_count = ris_field<u16, 26304>;
using last_cfg_chg_time = ris_field<u32, 26688, 2>;
inline constexpr u32 REBUILD_PROGRESS = 26696;
inline constexpr u32 REBUILD_PROGRESS_SIZE = 64;
inline constexpr u32 REBUILD_PROGRESS_ENTRIES = 4;
inline constexpr u32 LOGICAL = 28680;
static_assert(remap_words::end == remap_in_progress::offset);
static_assert(REBUILD_PROGRESS + REBUILD_PROGRESS_SIZE * REBUILD_PROGRESS_ENTRIES <= LOGICAL);
}  // namespace ris_arr

// Rebuild progress entry (64 bytes; offsets in the entry).
namespace ris_rbp {
using unit = ris_field<u8, 0>;
using drive_rebuilding = ris_field<u8, 1>;
using source_drive = ris_field<u8, 2>;
using member_examined = ris_field<u8, 3>;
using member_spare = ris_field<u8, 5>;
using spare_rebuild = ris_field<u8, 7>;
using replaced_member = ris_field<u8, 8>;
using read_error = ris_field<u8, 9>;
using hot_plugs = ris_field<u16, 10>;
using iteration_block_count = ris_field<u32, 12>;
using current_block = ris_field<u32, 16>;
using blocks_left_to_rebuild = ris_field<u32, 20>;
using iteration_mode = ris_field<u32, 28>;
using mode0_iterations = ris_field<u32, 32>;
using mode1_clean_iterations = ris_field<u32, 36>;
using start_tick = ris_field<u32, 40>;
using large_current_block = ris_field<u64, 48>;
using big_blocks_left_to_rebuild = ris_field<u64, 56>;
static_assert(big_blocks_left_to_rebuild::end == ris_arr::REBUILD_PROGRESS_SIZE);
}  // namespace ris_rbp
using ris_rebuild_progress_view = ris_view<ris_arr::REBUILD_PROGRESS_SIZE>;

// Logical-unit entry (`logical`, 2,080 bytes; offsets in the entry).
namespace ris_lu {
inline constexpr u32 SIZE = 2080;
inline constexpr u32 UNITS = 64;
using volume_label = ris_field<u8, 0, 64>;
using volume_identifier = ris_field<u32, 64>;
using expand = ris_field<u8, 68, 32>;
using expand_value = ris_field<u32, 72>;
inline constexpr u32 CFG = 128;
inline constexpr u32 OLD_CFG = 1104;
}  // namespace ris_lu
static_assert(ris_arr::LOGICAL + ris_lu::UNITS * ris_lu::SIZE == 161800);
static_assert(ris_arr::LOGICAL + ris_lu::UNITS * ris_lu::SIZE <= RIS_SEC_RESERVED);

// Unit configuration (`logical_data`, 976 bytes; offsets in it).
namespace ris_ld {
inline constexpr u32 SIZE = 976;
using drive_type_mix_allowance = ris_field<u8, 3>;
using volume_state = ris_field<u8, 4>;
using data_distribution_mode = ris_field<u8, 5>;
using backed_out_write_drives = ris_field<u8, 6>;
using parity_distribution_mode = ris_field<u8, 7>;
using unit_flags = ris_field<u8, 8>;
using physical_drive_count = ris_field<u8, 9>;
using primary_drive_count = ris_field<u8, 10>;
using fault_tolerance_mode = ris_field<u8, 11>;
using parity_shift_factor = ris_field<u8, 12>;
using spare_status = ris_field<u8, 13>;
using additional_information = ris_field<u8, 14>;
using bios_disable = ris_field<u8, 15>;
using drive_map = ris_field<u8, 16, 128>;
using spare_assignment_map = ris_field<u16, 144, 16>;
using drive_state = ris_field<u8, 176, 256, member_state>;
using replaced_marked_ok_map = ris_field<u16, 432, 16>;
using operating_system = ris_field<u16, 464>;
using reserved_466 = ris_field<u16, 466>;
using distribution_factor = ris_field<u16, 468>;
using alignment_adjust = ris_field<u16, 470>;
using no_access_yet_zones = ris_field<u16, 472>;
using no_write_yet_zones = ris_field<u16, 474>;
using num_parity_groups = ris_field<u8, 476>;
using drives_per_parity_group = ris_field<u8, 477>;
using parity_drive_count = ris_field<u8, 478>;
using redundant_path_flags = ris_field<u8, 479>;
using blocks_on_volume = ris_field<u64, 480>;
using blocks_per_row = ris_field<u32, 488>;
using erase = ris_field<u16, 492>;
using more_unit_flags = ris_field<u8, 494>;
using blk_size_shift_factor = ris_field<u8, 495>;
using offset_to_data = ris_field<u64, 496>;
using blocks_per_drive = ris_field<u64, 504>;
using bytes_per_group = ris_field<u32, 512>;
using drive_parameter_table = ris_field<u8, 516, 16>;
using miscellaneous_unit_flags = ris_field<u32, 532>;
using surface = ris_field<u8, 536, 32>;
using surface_flags = ris_field<u8, 537>;
using surface_position = ris_field<u64, 544>;
using surface_values = ris_field<u32, 552, 4>;
using configuration_signature = ris_field<u32, 568>;
using scratch_pad = ris_field<u8, 572, 16>;
using page_83_data = ris_field<u8, 588, 16>;
using roc_flag = ris_field<u16, 604>;
using controller_order = ris_field<u8, 606>;
using unit_encryption_flags = ris_field<u8, 607>;
using split_config_sig = ris_field<u32, 608>;
using spare_map = ris_field<u8, 612, 256>;
using raid1 = ris_field<u8, 868>;
using additional_unit_encryption_flags = ris_field<u8, 869>;
using progress_data = ris_field<u64, 872>;
using ris_lu_cache = ris_field<u8, 880, 32>;
static_assert(ris_lu_cache::end + 64 == SIZE);
static_assert(surface_values::end == surface::end);
static_assert(ris_lu::CFG + SIZE == ris_lu::OLD_CFG && ris_lu::OLD_CFG + SIZE == ris_lu::SIZE);
}  // namespace ris_ld

// The 32-byte `surface` sub-record of a unit layout (offsets within it).
inline constexpr u32 SRF_FLAGS_A = 0;
inline constexpr u32 SRF_FLAGS_B = 1;
inline constexpr u32 SRF_SCAN_HOLD = 2;
inline constexpr u32 SRF_DAYS_WITHOUT_PASS = 3;
inline constexpr u32 SRF_REPAIRED = 4;        // u32
inline constexpr u32 SRF_CURRENT_BLOCK = 8;   // u64
inline constexpr u32 SRF_PASS_SECONDS = 16;   // u32
inline constexpr u32 SRF_PASSES = 20;         // u32
inline constexpr u32 SRF_PASS_RESETS = 24;    // u32
inline constexpr u32 SRF_REASSIGNED = 28;     // u32

// Values of the unit configuration.
inline constexpr u8 RIS_DDM_DIRECT = 1;
inline constexpr u8 RIS_DDM_STRIPED = 2;
inline constexpr u8 RIS_DDM_MULTI_GROUP = 7;
inline constexpr u8 RIS_FT_RAID0 = 0;
inline constexpr u8 RIS_FT_RAID4 = 1;
inline constexpr u8 RIS_FT_RAID1 = 2;
inline constexpr u8 RIS_FT_RAID5 = 3;
inline constexpr u8 RIS_FT_RAID51 = 4;
inline constexpr u8 RIS_FT_RAID6 = 5;
inline constexpr u8 RIS_FT_NWAY = 6;
inline constexpr u8 RIS_FT_CODES = 8;              // rows of the RAID operations table
inline constexpr u8 RIS_RPF_REDUNDANT = 0x01;      // every member and spare has two paths
inline constexpr u8 RIS_RPF_PATH_LOST = 0x02;      // a path was lost
inline constexpr u8 RIS_RPF_NOT_REDUNDANT = 0x06;  // bits 1 and 2
// The surface flags byte (byte 1 of `surface`).
// Bit 0: consistency-check mode (the unit's redundancy is known consistent); bit 1: an
// inconsistency was found in that mode; bits 4-5: a read error met while the unit was OK.
inline constexpr u8 SURFACE_FLAG_CONSISTENT = 0x01;
inline constexpr u8 SURFACE_FLAG_INCONSISTENCY_FOUND = 0x02;
inline constexpr u8 SURFACE_FLAG_READ_ERROR = 0x30;
inline constexpr u8 SURFACE_FLAG_UNRECOVERABLE = 0x10;      // bit 4: kept across passes
inline constexpr u8 SURFACE_FLAG_NEW_UNRECOVERABLE = 0x20;  // bit 5: cleared when a pass starts
inline constexpr u8 SURFACE_FLAG_RESET = 0x40;         // bit 6
inline constexpr u8 SURFACE_FLAG_RPI = 0x80;           // bit 7: rapid parity initialisation
inline constexpr u8 UNIT_FLAG_MEDIA_EXCHANGED = 0x04;  // `unit_flags` bit 2
inline constexpr u8 CACHE_FLAG_POSTED_WRITES = 0x01;   // the controller's `cache_flags` bit 0

using ris_ld_view = ris_view<ris_ld::SIZE>;
using ris_ld_cview = ris_view<ris_ld::SIZE, const u8>;
using ris_lu_view = ris_view<ris_lu::SIZE>;
using ris_lu_cview = ris_view<ris_lu::SIZE, const u8>;
using ris_rec_view = ris_view<RIS_SIZE>;
using ris_rec_cview = ris_view<RIS_SIZE, const u8>;

inline ris_rec_view ris_view_of(ris_record* r) { return {r ? r->bytes : nullptr}; }
inline ris_rec_cview ris_view_of(const ris_record* r) { return {r ? r->bytes : nullptr}; }

// Unit u's entry and its two configurations; a null view for a unit above 63 or a null record.
template <typename Byte>
ris_view<ris_lu::SIZE, Byte> ris_unit(ris_view<RIS_SIZE, Byte> r, u32 u) {
  if (!r.p || u >= ris_lu::UNITS) return {nullptr};
  return {r.p + ris_arr::LOGICAL + u * ris_lu::SIZE};
}
template <typename Byte>
ris_view<ris_ld::SIZE, Byte> ris_cfg(ris_view<ris_lu::SIZE, Byte> e) {
  return {e.p ? e.p + ris_lu::CFG : nullptr};
}
template <typename Byte>
ris_view<ris_ld::SIZE, Byte> ris_old_cfg(ris_view<ris_lu::SIZE, Byte> e) {
  return {e.p ? e.p + ris_lu::OLD_CFG : nullptr};
}
template <typename Byte>
ris_view<ris_disk::DEVICE_ENTRY_SIZE, Byte> ris_device(ris_view<RIS_SIZE, Byte> r, u32 d) {
  if (!r.p || d >= ris_disk::DEVICE_ENTRIES) return {nullptr};
  return {r.p + ris_disk::DEVICE + d * ris_disk::DEVICE_ENTRY_SIZE};
}
template <typename Byte>
ris_view<ris_disk::BOX_ENTRY_SIZE, Byte> ris_box_entry(ris_view<RIS_SIZE, Byte> r, u32 b) {
  if (!r.p || b >= ris_disk::BOX_ENTRIES) return {nullptr};
  return {r.p + ris_disk::BOX + b * ris_disk::BOX_ENTRY_SIZE};
}
template <typename Byte>
ris_view<ris_arr::REBUILD_PROGRESS_SIZE, Byte> ris_rebuild_progress(ris_view<RIS_SIZE, Byte> r,
                                                                    u32 k) {
  if (!r.p || k >= ris_arr::REBUILD_PROGRESS_ENTRIES) return {nullptr};
  return {r.p + ris_arr::REBUILD_PROGRESS + k * ris_arr::REBUILD_PROGRESS_SIZE};
}

// Places the Part's tables give as absolute offsets, held against the views.
static_assert(ris_arr::LOGICAL + ris_lu::CFG == 28808);
static_assert(ris_arr::LOGICAL + ris_lu::OLD_CFG == 29784);
static_assert(ris_lu::CFG + ris_ld::spare_assignment_map::offset == 272);
static_assert(ris_lu::CFG + ris_ld::blocks_on_volume::offset == 608);
static_assert(ris_lu::OLD_CFG + ris_ld::drive_parameter_table::offset == 1620);
static_assert(ris_disk::BOX + ris_box::connector::offset == 24170);

// The member positions of a layout: its physical_drive_count, never past the drive map.
template <typename Byte>
u32 ris_members(ris_view<ris_ld::SIZE, Byte> ld) {
  const u32 n = ld.template get<ris_ld::physical_drive_count>();
  return n < ris_ld::drive_map::count ? n : ris_ld::drive_map::count;
}

// Bit d mod 16 of word d / 16 of a 16 x 16-bit map (spare_assignment_map,
// replaced_marked_ok_map); false for an index outside the map.
inline constexpr u32 SPARE_INDEXES = 256;  // the bits of such a map
static_assert(SPARE_INDEXES == ris_ld::spare_assignment_map::count * 16);
template <class F, typename Byte>
bool ris_map_bit(ris_view<ris_ld::SIZE, Byte> ld, u32 d) {
  static_assert(F::width == 2 && F::count == 16);
  return (ld.template get<F>(d / 16) >> (d % 16)) & 1;
}
template <class F>
void ris_set_map_bit(ris_view<ris_ld::SIZE, u8> ld, u32 d, bool on) {
  static_assert(F::width == 2 && F::count == 16);
  const u16 bit = static_cast<u16>(1u << (d % 16));
  const u16 w = ld.template get<F>(d / 16);
  ld.template set<F>(d / 16, static_cast<u16>(on ? w | bit : w & ~bit));
}
