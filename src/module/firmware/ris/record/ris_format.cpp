/*
 * Turns a configuration record between its memory form and the form the drives hold. A table of
 * multi-byte fields is built at compile time; the conversion walks it and reverses each listed
 * element in place, while a separate step trades part of each used unit's drive states with part
 * of its spare map. For a write, the version and valid length are settled while the record is
 * still in memory order, then ris_encode_for_disk exchanges and converts the copy and computes the
 * check value last. The remaining routines derive the version and the covered length, or fill in
 * an empty record.
 */
#include "firmware/ris/record/ris_format.h"

#include "firmware/ris/record/ris.h"

#include <algorithm>
#include <cstring>

#include "firmware/runtime/print.h"
#include "firmware/runtime/utils.h"

namespace {

using table_t = std::array<ris_shuffle_entry, RIS_SHUFFLE_ENTRIES + 1>;

// Appends entries at n. A write past the array is not a constant expression, so listing too many
// fields stops the build; listing too few is caught by the table_length assertion below.
struct table_builder {
  table_t t{};
  u32 n = 0;
  constexpr void add(u32 offset, u8 width, u16 count) { t[n++] = {offset, 0, width, count}; }
  // A section's 32-byte entry header: crc; version and size_in_blks; update_counter and
  // valid_length.
  constexpr void entry_header(u32 at) {
    add(at + ris_eh::crc::offset, 4, 1);
    add(at + ris_eh::version::offset, 2, 2);
    // Two elements, because valid_length (20) directly follows update_counter (16); likewise
    // size_in_blks follows version in the line above.
    add(at + ris_eh::update_counter::offset, 4, 2);
  }
};

// The listed fields in the order of the record's sections; the writer and every reader of older
// copies depend on exactly this set.
constexpr table_t build_shuffle_table() {
  table_builder b;
  // Main header (at 4).
  b.entry_header(RIS_MAIN_HEADER);
  // ctlr.
  b.entry_header(RIS_SEC_CTLR);
  b.add(ris_ctlr::max_drive_queue_depth::offset, 2, 4);  // 4212, 4214, 4216, 4218
  b.add(ris_ctlr::surface_delay::offset, 4, 3);          // 4228, 4232, 4236
  b.add(ris_ctlr::fw_revision::offset, 2, 2);            // 4240, 4242
  // Six words from 4608 end at 4620, where the single-byte cache_flags begins; a larger count
  // would swap bytes that have no order.
  b.add(ris_ctlr::cache_cfg_words::offset, 2, 6);
  b.add(ris_ctlr::cache_disable_map::offset, 4, 2);
  b.add(ris_ctlr::lost_posted_data_map::offset, 4, 2);
  for (u32 k = 0; k < 12; ++k) b.add(ris_ctlr::cache_error_log::offset + 8 * k, 4, 2);
  // event_log.
  b.entry_header(RIS_SEC_EVENT_LOG);
  b.add(ris_evl::count::offset, 2, 2);
  for (u32 k = 0; k < ris_evl::ENTRY_COUNT; ++k) {
    const u32 e = ris_evl::ENTRIES + ris_evl::ENTRY_SIZE * k;
    // An entry's class, subclass and detail, then from byte 8 its five arguments, date, time,
    // seconds and sequence: 8 + 9 x 4 = 44, the entry size. Bytes 6 and 7 are not converted.
    b.add(e, 2, 3);
    b.add(e + 8, 4, 9);
  }
  // disk.
  b.entry_header(RIS_SEC_DISK);
  b.add(ris_disk::erase::offset, 2, 256);
  for (u32 k = 0; k < ris_disk::BOX_ENTRIES; ++k)
    b.add(ris_disk::BOX + ris_disk::BOX_ENTRY_SIZE * k + ris_box::connector::offset, 2, 1);
  // array_config.
  b.entry_header(RIS_SEC_ARRAY_CONFIG);
  b.add(ris_arr::reserved_24608::offset, 4, 3);  // reserved, configuration_signature, save_counter
  b.add(ris_arr::expand_failed_map::offset, 4, 2);
  // This entry lies at 26688, above the remap fields listed after it, so offsets in the table do
  // not rise steadily.
  b.add(ris_arr::last_cfg_chg_time::offset, 4, 2);
  b.add(ris_arr::remap_words::offset, 2, 256);
  b.add(ris_arr::remap_blocks_a::offset, 8, 8);
  b.add(ris_arr::remap_blocks_b::offset, 8, 8);
  b.add(ris_arr::remap_count::offset, 2, 1);
  for (u32 k = 0; k < ris_arr::REBUILD_PROGRESS_ENTRIES; ++k) {
    const u32 r = ris_arr::REBUILD_PROGRESS + ris_arr::REBUILD_PROGRESS_SIZE * k;
    b.add(r + 10, 2, 1);
    b.add(r + 12, 4, 3);
    b.add(r + 28, 4, 3);
    b.add(r + 48, 8, 2);
  }
  // Units: the entry's identifier and expansion value, then both configurations. The drive
  // parameter table's four 16-bit values are converted in old_cfg only, and after the rest.
  for (u32 u = 0; u < ris_lu::UNITS; ++u) {
    const u32 L = ris_arr::LOGICAL + ris_lu::SIZE * u;
    b.add(L + ris_lu::volume_identifier::offset, 4, 1);
    b.add(L + ris_lu::expand_value::offset, 4, 1);
    for (u32 which = 0; which < 2; ++which) {
      const u32 c = L + (which == 0 ? ris_lu::CFG : ris_lu::OLD_CFG);
      b.add(c + ris_ld::spare_assignment_map::offset, 2, 16);
      b.add(c + ris_ld::replaced_marked_ok_map::offset, 2, 16);
      b.add(c + ris_ld::operating_system::offset, 2, 6);  // through no_write_yet_zones
      b.add(c + ris_ld::blocks_on_volume::offset, 8, 1);
      b.add(c + ris_ld::blocks_per_row::offset, 4, 1);
      b.add(c + ris_ld::offset_to_data::offset, 8, 2);  // and blocks_per_drive
      b.add(c + ris_ld::bytes_per_group::offset, 4, 1);
      b.add(c + ris_ld::configuration_signature::offset, 4, 1);
      b.add(c + ris_ld::roc_flag::offset, 2, 1);
      b.add(c + ris_ld::split_config_sig::offset, 4, 1);
      // The values at 5 and 9 start at odd record offsets, which is why reverse_each copies
      // through memcpy instead of dereferencing a typed pointer.
      if (which == 1) {
        const u32 dpt = c + ris_ld::drive_parameter_table::offset;
        b.add(dpt + 0, 2, 1);
        b.add(dpt + 5, 2, 1);
        b.add(dpt + 9, 2, 1);
        b.add(dpt + 12, 2, 1);
      }
      b.add(c + ris_ld::surface_position::offset, 8, 1);
      b.add(c + ris_ld::surface_values::offset, 4, 4);
    }
  }
  b.add(0, 0, 0);  // the terminator
  return b.t;
}

// Counts up to the first entry with count 0, as the conversion does, so an entry added with count
// 0 by mistake would shorten the result and fail the assertion on it.
constexpr u32 table_length(const table_t& t) {
  u32 n = 0;
  while (t[n].count != 0) ++n;
  return n;
}

constexpr bool table_fits(const table_t& t) {
  for (u32 i = 0; i < RIS_SHUFFLE_ENTRIES; ++i) {
    const auto& e = t[i];
    if (e.width != 2 && e.width != 4 && e.width != 8) return false;
    // Holds each element inside the bytes the check value can cover. The last entry ends at
    // 161,376 + 4 x 4 = 161,392, below the limit of 161,800.
    if (e.offset + u32{e.width} * e.count > RIS_VALID_LENGTH_MAX) return false;
  }
  return true;
}

}  // namespace

namespace {
constexpr table_t shuffle_table = build_shuffle_table();
static_assert(table_length(shuffle_table) == RIS_SHUFFLE_ENTRIES);
static_assert(table_fits(shuffle_table), "a listed element lies outside the covered record");
// Spot checks against the list's own offsets (a unit's first and last entries).
static_assert(shuffle_table[330].offset == 28680 + 64);
// 330 entries precede the units and each unit adds 30, so unit 0 fills 330 to 359 and the total is
// 330 + 64 x 30 = 2250. A field added or removed shifts these numbers and RIS_SHUFFLE_ENTRIES with
// them.
static_assert(shuffle_table[359].offset == 28680 + 1656 && shuffle_table[359].count == 4);
static_assert(shuffle_table[RIS_SHUFFLE_ENTRIES - 1].offset == 28680 + 63 * 2080 + 1656);
}  // namespace

constinit const table_t ris_shuffle_table = shuffle_table;

// The table is data, so there is nothing to allocate and no window in which a record would pass
// unconverted: it is in place before any start.
const ris_shuffle_entry* big_ris_shoff_arr = ris_shuffle_table.data();

void ris_shuffle_init() { big_ris_shoff_arr = ris_shuffle_table.data(); }

namespace {

// Reverses the bytes of `count` values of type T that lie one after another from p.
template <class T, T (*swap)(T)>
void reverse_each(u8* p, u32 count) {
  for (u32 i = 0; i < count; ++i, p += sizeof(T)) {
    T v;
    std::memcpy(&v, p, sizeof v);
    v = swap(v);
    std::memcpy(p, &v, sizeof v);
  }
}

u16 swap16(u16 v) { return __builtin_bswap16(v); }
u32 swap32(u32 v) { return __builtin_bswap32(v); }
u64 swap64(u64 v) { return __builtin_bswap64(v); }

}  // namespace

// Each listed element starts below RIS_SIZE, so this bound leaves none out.
void ris_shuffle_big(ris_record* record) { ris_shuffle_big_below(record, RIS_SIZE); }

// An entry is chosen by where it starts and is then converted whole, even if it runs past end.
// With end 95,240, unit 31's last entry (94,816) is converted and unit 32's first (95,304) is not.
void ris_shuffle_big_below(ris_record* record, u32 end) {
  if (!record || !big_ris_shoff_arr) return;
  for (const ris_shuffle_entry* e = big_ris_shoff_arr; e->count != 0; ++e) {
    // This must skip and not stop, since lower offsets can follow: with end 26,000 the entry at
    // 26,688 is passed over, yet remap_words at 25,656 comes after it and still needs converting.
    if (e->offset >= end) continue;
    u8* p = record->bytes + e->offset;
    // The table holds widths 2, 4 and 8 only (table_fits); any other is reversed byte by byte.
    switch (e->width) {
      case 2:
        reverse_each<u16, swap16>(p, e->count);
        break;
      case 4:
        reverse_each<u32, swap32>(p, e->count);
        break;
      case 8:
        reverse_each<u64, swap64>(p, e->count);
        break;
      default:
        for (u32 i = 0; i < e->count; ++i, p += e->width) std::reverse(p, p + e->width);
    }
  }
}

namespace {

// The count is clamped to the list's 64 elements, so a larger stored count cannot lengthen the
// search. Both fields are single bytes, so the answer is the same in either byte order.
bool unit_expansion_pending(ris_rec_cview r, u32 unit) {
  const u32 n =
      std::min<u32>(r.get<ris_arr::expand_pending_count>(), ris_arr::expand_pending_list::count);
  for (u32 i = 0; i < n; ++i)
    if (r.get<ris_arr::expand_pending_list>(i) == unit) return true;
  return false;
}

// drive_state entries 128..255 trade places with spare_map entries 0..127.
constexpr u32 EXCHANGE_HALF = 128;
static_assert(ris_ld::drive_state::count == 2 * EXCHANGE_HALF &&
              ris_ld::spare_map::count >= EXCHANGE_HALF);

// Swaps bytes 304..431 of the configuration with 612..739; afterwards drive_state[130] holds what
// spare_map[2] held, and the reverse. The ranges do not overlap, as swap_ranges requires.
void exchange_halves(ris_ld_view ld) {
  u8* hi = ld.at<ris_ld::drive_state>() + EXCHANGE_HALF;
  u8* lo = ld.at<ris_ld::spare_map>();
  std::swap_ranges(hi, hi + EXCHANGE_HALF, lo);
}

}  // namespace

// Reads and moves single bytes that the conversion table does not list, so it may run before or
// after ris_shuffle_big. A second call restores the record only if the volume states and the
// pending list have not changed in between.
void rearrange_sas_2_ris(ris_record* record) {
  if (!record) return;
  // The exchange is done in place, and on the live record it would put spare map bytes where
  // readers expect drive states.
  if (record == global_ris) sob_error("Unexpected ris received in rearrange_sas_2_ris!\n");
  const ris_rec_view r = ris_view_of(record);
  for (u32 u = 0; u < ris_lu::UNITS; ++u) {
    const ris_lu_view e = ris_unit(r, u);
    const ris_ld_view cfg = ris_cfg(e);
    if (cfg.get<ris_ld::volume_state>() == VOLUME_STATE_UNUSED) continue;
    exchange_halves(cfg);
    if (unit_expansion_pending(ris_view_of(static_cast<const ris_record*>(record)), u))
      exchange_halves(ris_old_cfg(e));
  }
}

// Unit 0 gives 28,680 + 2,080 = 30,760 and unit 31 gives 95,240; a number above 63 gives the full
// length.
u32 ris_valid_length_for(u8 last_unit_in_use) {
  if (last_unit_in_use >= ris_lu::UNITS) return RIS_VALID_LENGTH_MAX;
  return ris_arr::LOGICAL + (u32{last_unit_in_use} + 1) * ris_lu::SIZE;
}

u32 ris_covered_length(u16 version, u32 valid_length) {
  if (version <= RIS_VERSION_V24_LAST) return RIS_COVERED_V24;
  // A length below the check value's own start cannot be meant: it counts as none given.
  if (valid_length < ris_hdr::CRC_START || valid_length > RIS_VALID_LENGTH_MAX)
    return RIS_COVERED_FULL;
  // valid_length counts from byte 0 but the check value starts at byte 8: 95,240 covers 95,232
  // bytes.
  return valid_length - ris_hdr::CRC_START;
}

u32 ris_crc(const ris_record& record, u32 covered) {
  covered = std::min(covered, RIS_SIZE - ris_hdr::CRC_START);
  return crc32(record.bytes + ris_hdr::CRC_START, covered);
}

namespace {

// Only ever raises *v, so the order of the tests, and of the units passed in, does not affect the
// result.
void raise_for_layout(ris_ld_cview ld, u16* v) {
  const u8 ft = ld.get<ris_ld::fault_tolerance_mode>();
  // Nonzero from 2^32 blocks up; 0xFFFFFFFF blocks still shifts to 0.
  if (ld.get<ris_ld::blocks_on_volume>() >> 32) *v = std::max(*v, RIS_VERSION_BIG_VOLUME);
  if ((ft == RIS_FT_RAID4 || ft == RIS_FT_RAID5) &&
      ld.get<ris_ld::distribution_factor>() > RIS_WIDE_STRIP_BLOCKS)
    *v = std::max(*v, RIS_VERSION_WIDE);
  if (ld.get<ris_ld::data_distribution_mode>() == RIS_DDM_MULTI_GROUP)
    *v = std::max(*v, RIS_VERSION_ERASE);
  // Readers older than the N-way mirror refuse a record that holds one (and this system's own
  // validator accepts the version).
  if (ft == RIS_FT_NWAY) *v = std::max(*v, RIS_VERSION_NWAY);
}

}  // namespace

// The record must be in memory order, since multi-byte fields are read here. The starting value is
// 28 with last unit 31 and 70 with last unit 32; each later finding can only raise it, so a big
// volume (48) leaves 70 as it is.
u16 ris_version_for(const ris_record& record, const ris_version_facts& facts) {
  const ris_rec_cview r = ris_view_of(&record);
  u16 v = facts.erase_active                                   ? RIS_VERSION_ERASE
          : r.get<ris_arr::last_unit_in_use>() < RIS_UNITS_V24 ? RIS_VERSION_BASE
                                                               : RIS_VERSION_WIDE;
  // A running rebuild whose 32-bit count is full counts in the 64-bit fields.
  for (u32 k = 0; facts.rebuild_running && k < ris_arr::REBUILD_PROGRESS_ENTRIES; ++k)
    if (ris_rebuild_progress(r, k).get<ris_rbp::blocks_left_to_rebuild>() == RIS_REBUILD_32BIT_FULL)
      v = std::max(v, RIS_VERSION_REBUILD64);
  for (u32 u = 0; u < ris_lu::UNITS; ++u) {
    const ris_lu_cview e = ris_unit(r, u);
    const ris_ld_cview cfg = ris_cfg(e);
    if (cfg.get<ris_ld::volume_state>() == VOLUME_STATE_UNUSED) continue;
    raise_for_layout(cfg, &v);
    // The old layout counts only while the expansion is pending, the same condition under which
    // rearrange_sas_2_ris exchanges it.
    if (unit_expansion_pending(r, u)) raise_for_layout(ris_old_cfg(e), &v);
  }
  return v;
}

// For a record in the drives' byte order only: version 28 in memory order would read as 0x1C00,
// 7168.
u16 get_ris_version(const ris_record* record) {
  return record ? zbytes::be16(record->bytes + ris_hdr::version::offset) : 0;
}

void init_empty_ris(ris_record* record) {
  if (!record) return;
  // Everything not set below stays 0, including valid_length, which ris_covered_length treats as
  // full coverage for this version.
  std::memset(record->bytes, 0, RIS_SIZE);
  const ris_rec_view r = ris_view_of(record);
  std::memcpy(r.at<ris_hdr::signature>(), RIS_SIGNATURE_TEXT, RIS_SIGNATURE_LENGTH);
  r.set<ris_hdr::version>(RIS_VERSION_BASE);
  for (u32 u = 0; u < ris_lu::UNITS; ++u) {
    const ris_ld_view cfg = ris_cfg(ris_unit(r, u));
    cfg.set<ris_ld::volume_state>(VOLUME_STATE_UNUSED);
    for (u32 d = 0; d < ris_ld::spare_map::count; ++d) {
      cfg.set<ris_ld::spare_map>(d, static_cast<u8>(d));
      // Needed because the cleared byte means good, and absent drives would otherwise appear as
      // working members.
      cfg.set<ris_ld::drive_state>(d, member_state::failed);
    }
  }
  r.set<ris_ctlr::surface_delay>(30);
  r.set<ris_ctlr::mp_delay>(60);
  r.set<ris_ctlr::surface_setting>(4);
  r.set<ris_ctlr::max_drive_queue_depth>(0xFFFF);
  r.set<ris_ctlr::elevator_trend_count>(50);
  r.set<ris_ctlr::elevator_latency>(1);
}

// Call it once per copy: a second call would undo the exchange and the conversion.
void ris_encode_for_disk(ris_record* out) {
  if (!out) return;
  rearrange_sas_2_ris(out);
  ris_shuffle_big(out);
  // The conversion has already reversed these two fields, so they are read big-endian; a valid
  // length of 95,240 now lies as 00 01 74 08.
  const u32 valid_length = zbytes::be32(out->bytes + ris_hdr::valid_length::offset);
  const u16 version = zbytes::be16(out->bytes + ris_hdr::version::offset);
  // Computed last because it covers the converted bytes. The field itself, at bytes 4 to 7, lies
  // before the covered range, so storing it does not alter the value.
  zbytes::put_be32(out->bytes + ris_hdr::crc::offset,
                   ris_crc(*out, ris_covered_length(version, valid_length)));
}
