// SMBIOS entry point and structure table, serialised field by field (little-endian).
#include "emu/firmware-tables/smbios.h"

#include <algorithm>
#include <cstring>

namespace emu {
namespace {

// The low byte goes first: 0x1234 at offset 8 stores 0x34 at 8 and 0x12 at 9. The vector must
// already reach past `at + 1`, as nothing here grows it or checks the offset.
void put16(std::vector<u8>& v, size_t at, u16 x) {
  v[at] = static_cast<u8>(x);
  v[at + 1] = static_cast<u8>(x >> 8);
}
void put32(std::vector<u8>& v, size_t at, u32 x) {
  put16(v, at, static_cast<u16>(x));
  put16(v, at + 2, static_cast<u16>(x >> 16));
}
void put64(std::vector<u8>& v, size_t at, u64 x) {
  put32(v, at, static_cast<u32>(x));
  put32(v, at + 4, static_cast<u32>(x >> 32));
}

// Gives the byte that brings the sum of the range to zero modulo 256: a sum of 0xF0 yields 0x10,
// and a sum of 0 yields 0x100, cut to 0. The slot for the result must still hold zero when it lies
// inside the range.
u8 checksum_of(const u8* p, size_t n) {
  u8 s = 0;
  for (size_t i = 0; i < n; ++i) s = static_cast<u8>(s + p[i]);
  return static_cast<u8>(0x100 - s);
}

std::vector<u8> caps_record(const smbios_desc& d, u16 handle) {
  std::vector<u8> tail(SMBIOS_OEM_CAPS_LENGTH - 4, 0);
  // Record offsets count from the four-byte header, which `tail` leaves out, so offset 16 of the
  // record is index 12 here.
  tail[16 - 4] = d.cache_module_supported ? SMBIOS_CAPS_CACHE_MODULE : 0;
  return smbios_record(SMBIOS_TYPE_OEM_CAPS, handle, tail, {});
}

std::vector<u8> regions_record(const smbios_desc& d, u16 handle) {
  const size_t n = d.regions.size();
  std::vector<u8> tail(SMBIOS_REGIONS_HEAD - 4 + n * SMBIOS_REGION_ENTRY, 0);
  tail[0] = 1;  // record version
  for (size_t i = 0; i < n; ++i) {
    const smbios_oem_region& r = d.regions[i];
    const size_t at = SMBIOS_REGIONS_HEAD - 4 + i * SMBIOS_REGION_ENTRY;
    // A signature shorter than four characters is padded with spaces, and a longer one is cut.
    for (size_t c = 0; c < 4; ++c)
      tail[at + c] = c < r.signature.size() ? static_cast<u8>(r.signature[c]) : ' ';
    put64(tail, at + 4, r.phys);
    // The flag tells the reader which unit the field uses: 1 MiB is stored as 0x400 with the flag
    // set, or as 0x100000 without it.
    const u32 size = r.size_in_kib ? (static_cast<u32>(r.size_bytes >> 10) | SMBIOS_SIZE_IN_KIB)
                                   : static_cast<u32>(r.size_bytes);
    put32(tail, at + 12, size);
  }
  return smbios_record(SMBIOS_TYPE_OEM_REGIONS, handle, tail, {});
}

}  // namespace

// Puts the header before the tail and the strings after it. The length byte counts header and tail
// but not the strings, so a tail may hold at most 251 bytes.
std::vector<u8> smbios_record(u8 type, u16 handle, const std::vector<u8>& tail,
                              const std::vector<std::string>& strings) {
  std::vector<u8> r(4 + tail.size(), 0);
  r[0] = type;
  r[1] = static_cast<u8>(4 + tail.size());
  put16(r, 2, handle);
  if (!tail.empty()) std::memcpy(r.data() + 4, tail.data(), tail.size());
  for (const std::string& s : strings) {
    r.insert(r.end(), s.begin(), s.end());
    r.push_back(0);
  }
  // The string area ends with an empty string. "A" and "B" become 41 00 42 00 00, and a record
  // with no strings still needs two zeros.
  if (strings.empty()) r.push_back(0);
  r.push_back(0);
  return r;
}

smbios_tables smbios_build(const smbios_desc& d, u32 table_phys) {
  std::vector<std::vector<u8>> recs;
  u16 handle = 0;
  // Type 0, BIOS information: vendor (1), version (2), start segment 0xF000, ROM size 64 KiB.
  recs.push_back(smbios_record(0, handle++, {1, 2, 0x00, 0xF0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                               {d.bios_vendor, d.bios_version}));
  // Type 1, system information: maker (1), product (2).
  recs.push_back(
      smbios_record(1, handle++, std::vector<u8>{1, 2, 0, 0}, {d.system_maker, d.system_product}));
  // A handle is used up only when its record is emitted: without the capabilities record, the
  // regions record gets handle 2 instead of 3.
  if (d.oem_caps) recs.push_back(caps_record(d, handle++));
  if (d.oem_regions) recs.push_back(regions_record(d, handle++));
  // Extra records go in unchanged, so they must be complete, with their own handles and closing
  // zeros. The counter does not move for them.
  for (const auto& e : d.extra) recs.push_back(e);
  // Type 127 marks the end of the table, so it has to stay last.
  recs.push_back(smbios_record(127, handle++, {}, {}));

  smbios_tables t;
  size_t largest = 0;
  for (const auto& r : recs) {
    t.table.insert(t.table.end(), r.begin(), r.end());
    largest = std::max(largest, r.size());
  }
  std::vector<u8>& e = t.entry_point;
  e.assign(SMBIOS_ENTRY_POINT_LENGTH, 0);
  std::memcpy(e.data(), "_SM_", 4);
  e[5] = SMBIOS_ENTRY_POINT_LENGTH;
  e[6] = 2;
  e[7] = 7;
  put16(e, 8, static_cast<u16>(largest));
  std::memcpy(e.data() + 0x10, "_DMI_", 5);
  put16(e, 0x16, static_cast<u16>(t.table.size()));
  put32(e, 0x18, table_phys);
  put16(e, 0x1C, static_cast<u16>(recs.size()));
  e[0x1E] = 0x27;
  // This sum covers bytes 0x10 to 0x1E and is itself covered by the one at offset 4, so it must be
  // stored first. A field changed after either sum would invalidate it.
  e[0x15] = checksum_of(e.data() + 0x10, 0x0F);
  e[4] = checksum_of(e.data(), SMBIOS_ENTRY_POINT_LENGTH);
  return t;
}

// `bios_area` must span 64 KiB and `bios_phys` must be the guest address of its first byte,
// because the entry point records the table's physical address. On false nothing has been written.
bool smbios_install(const smbios_desc& d, u8* bios_area, u32 bios_phys, u32 entry_offset,
                    u32 table_offset) {
  constexpr u32 AREA = 0x10000;
  // Firmware and systems look for the anchor on 16-byte boundaries, so an entry point elsewhere
  // would not be found.
  if (!d.present || !bios_area || entry_offset % 16) return false;
  const smbios_tables t = smbios_build(d, bios_phys + table_offset);
  if (entry_offset + t.entry_point.size() > AREA || table_offset + t.table.size() > AREA)
    return false;
  // Two ranges overlap when each starts before the other ends. With a table at 0x100 of 0x80
  // bytes, an entry point at 0x180 passes and one at 0x170 is refused.
  if (entry_offset < table_offset + t.table.size() &&
      table_offset < entry_offset + t.entry_point.size())
    return false;
  std::memcpy(bios_area + entry_offset, t.entry_point.data(), t.entry_point.size());
  std::memcpy(bios_area + table_offset, t.table.data(), t.table.size());
  return true;
}

}  // namespace emu
