// The firmware memory the machine lays out: the SMBIOS entry point in the BIOS area, found and
// walked as a driver finds it, with the OEM records that locate the reserved regions.
#include <cstring>

#include "emu/firmware-tables/smbios.h"
#include "kernel/hostmem.h"
#include "kernel/io.h"
#include "ztest.h"

namespace {

using smbios_test = ztest::machine_test;

// Result of find_entry_point: the physical address where the entry point sits, then the address
// and byte length of the structure table it points to. The fields are written only when the search
// succeeds, so a failed search leaves old values in place.
struct found_table {
  u64 entry = 0;
  u32 address = 0;
  u16 length = 0;
};

// The search of the BIOS area a driver makes: 16-byte steps, pages claimed by others skipped.
bool find_entry_point(found_table* t) {
  // Each page is mapped and unmapped by itself, so a claimed page costs only its own 4096 bytes of
  // the search and the pages after it are still looked at.
  for (u64 page = BIOS_AREA_START; page < BIOS_AREA_END; page += 4096) {
    if (phys_page_claimed(page)) continue;
    auto* p = static_cast<const u8*>(ioremap(page, 4096));
    if (!p) continue;
    for (unsigned off = 0; off + 0x20 <= 4096; off += 16) {
      if (std::memcmp(p + off, "_SM_", 4) != 0 || std::memcmp(p + off + 16, "_DMI_", 5) != 0)
        continue;
      // The checksum byte makes all the bytes of the entry point, as many as byte 5 says, add up
      // to 0 modulo 256; two matching anchor strings alone are not enough.
      u8 sum = 0;
      for (unsigned i = 0; i < p[off + 5]; ++i) sum = static_cast<u8>(sum + p[off + i]);
      if (sum) continue;
      t->entry = page + off;
      // Stored low byte first: bytes 0x34 0x12 give 0x1234.
      t->length = static_cast<u16>(p[off + 0x16] | p[off + 0x17] << 8);
      std::memcpy(&t->address, p + off + 0x18, 4);
      // The fields were copied into t above, because p may not be read after this call.
      iounmap(p);
      return true;
    }
    iounmap(p);
  }
  return false;
}

// The structures of the table: (type, formatted bytes).
std::vector<std::pair<u8, std::vector<u8>>> walk(const u8* t, u16 len) {
  std::vector<std::pair<u8, std::vector<u8>>> out;
  // A structure needs at least its 4-byte header: type, formatted length and a two-byte handle.
  for (unsigned at = 0; at + 4 <= len;) {
    const u8 flen = t[at + 1];
    // A length below the header size, or one that runs past the table, ends the walk with the
    // structures found so far.
    if (flen < 4 || at + flen > len) break;
    out.push_back({t[at], std::vector<u8>(t + at, t + at + flen)});
    // Strings follow the formatted bytes and end with two zero bytes, which are there even without
    // strings. With 20 formatted bytes and no strings, s stays at 20 and the next structure starts
    // at 22; with the string "AB", s stops at 24 - 2 = 22 and the next starts at 24.
    unsigned s = at + flen;
    while (s + 1 < len && !(t[s] == 0 && t[s + 1] == 0)) ++s;
    at = s + 2;
  }
  return out;
}

TEST_F(smbios_test, EntryPointAndOemRecordsDescribeTheReservedRegions) {
  emu::machine_desc d;
  // These are added to the transfer buffer region that a fresh description already holds, which is
  // why that one comes out as entry 0 below.
  d.host_regions.push_back({"cache area", 0x50000000, 16 << 20, "$RAC", true});
  d.host_regions.push_back({"management window", 0x58000000, 8192, ""});
  d.smbios.cache_module_supported = true;
  boot(std::move(d));

  found_table ft;
  ASSERT_TRUE(find_entry_point(&ft));
  EXPECT_EQ(ft.entry % 16, 0u);
  auto* table = static_cast<const u8*>(ioremap(ft.address, ft.length));
  ASSERT_NE(table, nullptr);
  const auto recs = walk(table, ft.length);
  iounmap(table);
  ASSERT_GE(recs.size(), 5u);
  // Type 127 is the end-of-table structure, so seeing it last shows that the walk did not stop
  // early at a bad length.
  EXPECT_EQ(recs.back().first, 127);
  const std::vector<u8>* caps = nullptr;
  const std::vector<u8>* regions = nullptr;
  for (const auto& [type, bytes] : recs) {
    if (type == emu::SMBIOS_TYPE_OEM_CAPS && !caps) caps = &bytes;
    if (type == emu::SMBIOS_TYPE_OEM_REGIONS && !regions) regions = &bytes;
  }
  ASSERT_NE(caps, nullptr);
  ASSERT_EQ(caps->size(), 20u);
  EXPECT_TRUE((*caps)[16] & emu::SMBIOS_CAPS_CACHE_MODULE);
  ASSERT_NE(regions, nullptr);
  // The formatted length is 20 + 16 * n for n entries, so its upper bits give n + 1: two entries
  // make 52, 52 >> 4 is 3, less 1 is 2.
  const unsigned entries = ((*regions)[1] >> 4) - 1;
  ASSERT_EQ(entries, 2u);  // the window has no signature: not listed
  auto entry = [&](unsigned i, std::string* sig, u64* phys, u64* size) {
    // An entry is 16 bytes: a 4-byte signature, an 8-byte physical address and a 4-byte size. With
    // bit 31 set the size counts KiB, and the 32-bit shift by 10 pushes that flag out.
    const u8* e = regions->data() + 20 + 16 * i;
    sig->assign(reinterpret_cast<const char*>(e), 4);
    std::memcpy(phys, e + 4, 8);
    u32 sz;
    std::memcpy(&sz, e + 12, 4);
    *size = (sz & 0x80000000u) ? static_cast<u32>(sz << 10) : sz;
  };
  std::string sig;
  u64 phys = 0, size = 0;
  entry(0, &sig, &phys, &size);
  EXPECT_EQ(sig, "$XFB");
  EXPECT_EQ(phys, emu::DEFAULT_XFER_BUFFER_PHYS);
  EXPECT_EQ(size, emu::DEFAULT_XFER_BUFFER_SIZE);
  entry(1, &sig, &phys, &size);
  EXPECT_EQ(sig, "$RAC");
  EXPECT_EQ(size, 16u << 20);

  // Every region is memory of the machine; the space between them is not.
  EXPECT_TRUE(phys_addr_is_ram(0x50000000));
  // The last byte of the window and the first one past it pin down the exact end of the region.
  EXPECT_TRUE(phys_addr_is_ram(0x58000000 + 8191));
  EXPECT_FALSE(phys_addr_is_ram(0x58000000 + 8192));
  EXPECT_NE(machine_->host_memory(0x58000000, 8192), nullptr);

  // A page claimed by another driver is not searched.
  ASSERT_TRUE(request_mem_region(BIOS_AREA_START, 4096, "other"));
  // Claiming the first page alone is enough to make the search fail, so the entry point lies in
  // that page and no second one follows.
  EXPECT_FALSE(find_entry_point(&ft));
  release_mem_region(BIOS_AREA_START, 4096);
}

TEST(smbios_build, ChecksumsAndKiBSizesFollowTheStandardLayout) {
  emu::smbios_desc d;
  d.regions.push_back({"$XFB", 0x40000000, 64u << 20, true});
  const auto t = emu::smbios_build(d, 0xF1000);
  ASSERT_EQ(t.entry_point.size(), emu::SMBIOS_ENTRY_POINT_LENGTH);
  u8 sum = 0, mid = 0;
  for (u8 b : t.entry_point) sum = static_cast<u8>(sum + b);
  // The second checksum covers only the 15 bytes from "_DMI_" at 0x10 up to 0x1E, and must be zero
  // independently of the whole sum.
  for (unsigned i = 0x10; i < 0x1F; ++i) mid = static_cast<u8>(mid + t.entry_point[i]);
  EXPECT_EQ(sum, 0);
  EXPECT_EQ(mid, 0);
  EXPECT_EQ(t.entry_point[0x16] | t.entry_point[0x17] << 8, static_cast<int>(t.table.size()));
  const auto recs = walk(t.table.data(), static_cast<u16>(t.table.size()));
  // Without this flag a table lacking the regions record would pass, as the size check in the loop
  // would never run.
  bool seen = false;
  for (const auto& [type, bytes] : recs)
    if (type == emu::SMBIOS_TYPE_OEM_REGIONS) {
      u32 sz;
      std::memcpy(&sz, bytes.data() + 20 + 12, 4);
      EXPECT_EQ(sz, 0x80010000u);  // 65,536 KiB with bit 31: 64 MiB
      seen = true;
    }
  EXPECT_TRUE(seen);
}

}  // namespace

namespace {

// All lines go into the same description, so the counts checked here build on the lines parsed
// before.
TEST(machine_description, RegionsDevicesAndCpusFromLines) {
  emu::machine_desc d;
  std::string err;
  ASSERT_TRUE(emu::parse_machine_line("region = xfer 0x40000000 0x8000000 $XFB", &d, &err)) << err;
  // Sizes may be decimal as well as hexadecimal, and the signature may be left out.
  ASSERT_TRUE(emu::parse_machine_line("region = window 0x58000000 8192", &d, &err)) << err;
  ASSERT_EQ(d.host_regions.size(), 2u);  // the first line replaced the default
  EXPECT_EQ(d.host_regions[0].size, 0x8000000u);
  EXPECT_EQ(d.host_regions[1].signature, "");
  ASSERT_TRUE(emu::parse_machine_line("device = ahci ports=6 bus=0", &d, &err)) << err;
  ASSERT_EQ(d.devices.size(), 1u);
  EXPECT_EQ(d.devices[0].options.at("ports"), "6");
  ASSERT_TRUE(emu::parse_machine_line("cpus = 4", &d, &err));
  EXPECT_EQ(d.online_cpus, 4);
  ASSERT_TRUE(emu::parse_machine_line("cache_module = yes", &d, &err));
  EXPECT_TRUE(d.smbios.cache_module_supported);
  // Refused lines: a region without a size, a signature longer than the 4 bytes a table entry has
  // for it, zero CPUs, and a word that is no valid setting.
  EXPECT_FALSE(emu::parse_machine_line("region = bad 0x1000", &d, &err));
  EXPECT_FALSE(emu::parse_machine_line("region = bad 0x1000 0x1000 $TOOLONG", &d, &err));
  EXPECT_FALSE(emu::parse_machine_line("cpus = 0", &d, &err));
  EXPECT_FALSE(emu::parse_machine_line("smbios = maybe", &d, &err));
}

}  // namespace
