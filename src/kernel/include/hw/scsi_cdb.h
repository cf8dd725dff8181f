// The one codec of the SCSI commands that name a block range: READ and WRITE in their 6, 10, 12
// and 16-byte forms, and the VERIFY, WRITE AND VERIFY, WRITE SAME and SYNCHRONIZE CACHE forms that
// share the 10/12/16-byte layout. Every layer that builds such a CDB or reads one back (the
// kernel's disk helper, the firmware's host parser, mappers and internal commands, test doubles)
// goes through these functions, so the 6-byte form's 21-bit address and its "0 means 256" count
// are written down once.
//
// Header-only and constexpr. A decode reads a span and never past it: a CDB shorter than its
// opcode's form decodes as invalid.
#pragma once

#include <array>
#include <cstddef>
#include <span>

#include "hw/scsi.h"
#include "kernel/types.h"

namespace hw {

// Byte 1 of the 10, 12 and 16-byte READ/WRITE forms.
inline constexpr u8 SCSI_CDB_FUA = 0x08;  // force unit access
inline constexpr u8 SCSI_CDB_DPO = 0x10;  // disable page out

// The forms, by their length in bytes.
enum class scsi_cdb_form : u8 { none = 0, cdb6 = 6, cdb10 = 10, cdb12 = 12, cdb16 = 16 };

// Candidate forms for the builder that picks the smallest.
inline constexpr u8 SCSI_FORM_6 = 0x1;
inline constexpr u8 SCSI_FORM_10 = 0x2;
inline constexpr u8 SCSI_FORM_12 = 0x4;
inline constexpr u8 SCSI_FORM_16 = 0x8;

inline constexpr u64 SCSI_CDB6_LBA_MAX = 0x1FFFFF;
inline constexpr u32 SCSI_CDB6_COUNT_MAX = 256;  // sent as 0
inline constexpr u64 SCSI_CDB10_LBA_MAX = 0xFFFFFFFF;
inline constexpr u64 SCSI_CDB10_LBA_END = SCSI_CDB10_LBA_MAX + 1;  // first block it cannot reach
inline constexpr u32 SCSI_CDB10_COUNT_MAX = 0xFFFF;

// What an LBA+count CDB says.
struct scsi_rw_cdb {
  bool valid = false;  // an LBA+count opcode with every byte of its form present
  u8 opcode = 0;
  scsi_cdb_form form = scsi_cdb_form::none;
  u8 flags = 0;  // byte 1 of the 10/12/16-byte forms (FUA, DPO, protection bits); 0 for 6 bytes
  u64 lba = 0;
  u32 count = 0;  // blocks; the 6-byte form's 0 reads as 256

  constexpr bool fua() const { return (flags & SCSI_CDB_FUA) != 0; }
  constexpr bool dpo() const { return (flags & SCSI_CDB_DPO) != 0; }
  constexpr u8 length() const { return static_cast<u8>(form); }
};

// The families whose opcodes the builders choose between forms.
enum class scsi_rw_kind : u8 { read, write, verify, write_verify };

// The form of an LBA+count opcode; none for every other opcode.
constexpr scsi_cdb_form scsi_rw_form(u8 opcode) {
  switch (opcode) {
    case SCSI_READ_6:
    case SCSI_WRITE_6:
      return scsi_cdb_form::cdb6;
    case SCSI_READ_10:
    case SCSI_WRITE_10:
    case SCSI_VERIFY_10:
    case SCSI_WRITE_VERIFY_10:
    case SCSI_WRITE_SAME_10:
    case SCSI_SYNCHRONIZE_CACHE_10:
      return scsi_cdb_form::cdb10;
    case SCSI_READ_12:
    case SCSI_WRITE_12:
    case SCSI_VERIFY_12:
    case SCSI_WRITE_VERIFY_12:
      return scsi_cdb_form::cdb12;
    case SCSI_READ_16:
    case SCSI_WRITE_16:
    case SCSI_VERIFY_16:
    case SCSI_WRITE_VERIFY_16:
    case SCSI_WRITE_SAME_16:
    case SCSI_SYNCHRONIZE_CACHE_16:
      return scsi_cdb_form::cdb16;
    default:
      return scsi_cdb_form::none;
  }
}

constexpr bool scsi_rw_is_read(u8 op) {
  return op == SCSI_READ_6 || op == SCSI_READ_10 || op == SCSI_READ_12 || op == SCSI_READ_16;
}
constexpr bool scsi_rw_is_write(u8 op) {
  return op == SCSI_WRITE_6 || op == SCSI_WRITE_10 || op == SCSI_WRITE_12 || op == SCSI_WRITE_16;
}

// The opcode of a family in a form; 0 where the family has no such form (no 6-byte VERIFY).
constexpr u8 scsi_rw_opcode(scsi_rw_kind kind, scsi_cdb_form form) {
  constexpr u8 rows[4][4] = {
      {SCSI_READ_6, SCSI_READ_10, SCSI_READ_12, SCSI_READ_16},
      {SCSI_WRITE_6, SCSI_WRITE_10, SCSI_WRITE_12, SCSI_WRITE_16},
      {0, SCSI_VERIFY_10, SCSI_VERIFY_12, SCSI_VERIFY_16},
      {0, SCSI_WRITE_VERIFY_10, SCSI_WRITE_VERIFY_12, SCSI_WRITE_VERIFY_16},
  };
  int column = -1;
  switch (form) {
    case scsi_cdb_form::cdb6:
      column = 0;
      break;
    case scsi_cdb_form::cdb10:
      column = 1;
      break;
    case scsi_cdb_form::cdb12:
      column = 2;
      break;
    case scsi_cdb_form::cdb16:
      column = 3;
      break;
    case scsi_cdb_form::none:
      break;
  }
  return column < 0 ? u8{0} : rows[static_cast<u8>(kind)][column];
}

namespace cdb_detail {
constexpr u64 get_be(std::span<const u8> c, size_t at, size_t n) {
  u64 v = 0;
  for (size_t i = 0; i < n; ++i) v = v << 8 | c[at + i];
  return v;
}
constexpr void put_be(std::span<u8> c, size_t at, size_t n, u64 v) {
  for (size_t i = n; i-- > 0; v >>= 8) c[at + i] = static_cast<u8>(v);
}
constexpr u64 lba_max(scsi_cdb_form f) {
  switch (f) {
    case scsi_cdb_form::cdb6:
      return SCSI_CDB6_LBA_MAX;
    case scsi_cdb_form::cdb10:
    case scsi_cdb_form::cdb12:
      return SCSI_CDB10_LBA_MAX;
    case scsi_cdb_form::cdb16:
      return ~u64{0};
    case scsi_cdb_form::none:
      break;
  }
  return 0;
}
constexpr u32 count_max(scsi_cdb_form f) {
  switch (f) {
    case scsi_cdb_form::cdb6:
      return SCSI_CDB6_COUNT_MAX;
    case scsi_cdb_form::cdb10:
      return SCSI_CDB10_COUNT_MAX;
    case scsi_cdb_form::cdb12:
    case scsi_cdb_form::cdb16:
      return ~u32{0};
    case scsi_cdb_form::none:
      break;
  }
  return 0;
}
}  // namespace cdb_detail

// The address and transfer-length fields where the layout of a CDB of this many bytes (6, 10, 12
// or 16) puts them, read raw whatever the opcode (the 6-byte count 0 stays 0): for the commands
// outside the block-range family that share the layouts. 0 for any other length.
constexpr u64 scsi_cdb_lba_field(std::span<const u8> cdb) {
  using cdb_detail::get_be;
  switch (cdb.size()) {
    case 6:
      return (u64{cdb[1]} & 0x1F) << 16 | get_be(cdb, 2, 2);
    case 10:
    case 12:
      return get_be(cdb, 2, 4);
    case 16:
      return get_be(cdb, 2, 8);
    default:
      return 0;
  }
}
constexpr u32 scsi_cdb_count_field(std::span<const u8> cdb) {
  using cdb_detail::get_be;
  switch (cdb.size()) {
    case 6:
      return cdb[4];
    case 10:
      return static_cast<u32>(get_be(cdb, 7, 2));
    case 12:
      return static_cast<u32>(get_be(cdb, 6, 4));
    case 16:
      return static_cast<u32>(get_be(cdb, 10, 4));
    default:
      return 0;
  }
}

// Reads an LBA+count CDB. Not valid: another opcode, or fewer bytes than its form.
constexpr scsi_rw_cdb scsi_rw_decode(std::span<const u8> cdb) {
  scsi_rw_cdb r;
  if (cdb.empty()) return r;
  r.opcode = cdb[0];
  const scsi_cdb_form form = scsi_rw_form(r.opcode);
  const size_t length = static_cast<size_t>(form);
  if (form == scsi_cdb_form::none || cdb.size() < length) return r;
  const std::span<const u8> own = cdb.first(length);
  r.form = form;
  r.valid = true;
  r.flags = form == scsi_cdb_form::cdb6 ? u8{0} : cdb[1];
  r.lba = scsi_cdb_lba_field(own);
  r.count = scsi_cdb_count_field(own);
  if (form == scsi_cdb_form::cdb6 && r.count == 0) r.count = SCSI_CDB6_COUNT_MAX;
  return r;
}

// Whether lba and count can be written in a form: the 6-byte form holds 1..256 blocks (it sends
// 256 as 0, so it cannot say 0) and no byte-1 flags.
constexpr bool scsi_rw_fits(scsi_cdb_form form, u64 lba, u32 count, u8 flags = 0) {
  if (form == scsi_cdb_form::none) return false;
  if (form == scsi_cdb_form::cdb6 && (count == 0 || flags != 0)) return false;
  return lba <= cdb_detail::lba_max(form) && count <= cdb_detail::count_max(form);
}

// Writes an LBA+count CDB for opcode into out, clearing every byte of out first. Returns the CDB's
// length, or 0 (out untouched) when the opcode names no block range, out is shorter than its form
// or the values do not fit it.
constexpr u8 scsi_rw_build(std::span<u8> out, u8 opcode, u64 lba, u32 count, u8 flags = 0) {
  using namespace cdb_detail;
  const scsi_cdb_form form = scsi_rw_form(opcode);
  if (form == scsi_cdb_form::none || out.size() < static_cast<size_t>(form) ||
      !scsi_rw_fits(form, lba, count, flags))
    return 0;
  for (u8& b : out) b = 0;
  out[0] = opcode;
  switch (form) {
    case scsi_cdb_form::cdb6:
      out[1] = static_cast<u8>(lba >> 16);
      put_be(out, 2, 2, lba);
      out[4] = static_cast<u8>(count);  // 256 goes out as 0
      break;
    case scsi_cdb_form::cdb10:
      out[1] = flags;
      put_be(out, 2, 4, lba);
      put_be(out, 7, 2, count);
      break;
    case scsi_cdb_form::cdb12:
      out[1] = flags;
      put_be(out, 2, 4, lba);
      put_be(out, 6, 4, count);
      break;
    case scsi_cdb_form::cdb16:
      out[1] = flags;
      put_be(out, 2, 8, lba);
      put_be(out, 10, 4, count);
      break;
    case scsi_cdb_form::none:
      break;
  }
  return static_cast<u8>(form);
}

// The smallest of the candidate forms (SCSI_FORM_* bits) that holds the range, where a range fits
// a form whose address field can also name the block after its last; the 16-byte form, when it is
// a candidate, takes whatever the smaller ones cannot. none when no candidate fits.
constexpr scsi_cdb_form scsi_rw_smallest_form(u8 forms, u64 lba, u32 count, u8 flags = 0) {
  constexpr struct {
    u8 bit;
    scsi_cdb_form form;
  } order[] = {{SCSI_FORM_6, scsi_cdb_form::cdb6},
               {SCSI_FORM_10, scsi_cdb_form::cdb10},
               {SCSI_FORM_12, scsi_cdb_form::cdb12}};
  for (const auto& o : order) {
    if (!(forms & o.bit) || !scsi_rw_fits(o.form, lba, count, flags)) continue;
    if (count <= cdb_detail::lba_max(o.form) - lba) return o.form;
  }
  return (forms & SCSI_FORM_16) ? scsi_cdb_form::cdb16 : scsi_cdb_form::none;
}

// Builds a family's CDB in the smallest candidate form that holds the range and has an opcode for
// the family. Returns the CDB's length, 0 when none fits.
constexpr u8 scsi_rw_build_smallest(std::span<u8> out, scsi_rw_kind kind, u8 forms, u64 lba,
                                    u32 count, u8 flags = 0) {
  if (scsi_rw_opcode(kind, scsi_cdb_form::cdb6) == 0) forms &= static_cast<u8>(~SCSI_FORM_6);
  const scsi_cdb_form form = scsi_rw_smallest_form(forms, lba, count, flags);
  return form == scsi_cdb_form::none
             ? u8{0}
             : scsi_rw_build(out, scsi_rw_opcode(kind, form), lba, count, flags);
}

}  // namespace hw
