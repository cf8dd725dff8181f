// Host memory resources: the SMBIOS OEM records the machine builds, the resource record, and the
// bounded walk over odd tables.
#include <cstring>

#include "emu/firmware-tables/smbios.h"
#include "glue/resources.h"
#include "ztest.h"

namespace gtest_glue {
namespace {

// XFER is 1 GiB, the same address as the driver's default transfer buffer. The test with a small
// buffer uses another address for that reason.
constexpr u64 XFER = 0x40000000;
constexpr u64 CACHE = 0x50000000;
constexpr u64 MGMT = 0x60000000;
constexpr u64 SENSOR = 0x60010000;

class resources_test : public ztest::machine_test {
 protected:
  // The driver's mappings refer to the machine's host memory, so they are released before the
  // machine goes away.
  void TearDown() override {
    zorva_release_resources();
    ztest::machine_test::TearDown();
  }
  emu::machine& boot_regions(std::vector<emu::host_region_desc> regions) {
    emu::machine_desc d;
    d.host_regions = std::move(regions);
    d.regions_set = true;
    return boot(d);
  }
  // memcpy lets the helpers write at any offset of the header, whatever its alignment.
  static void put32(u8* p, u32 v) { std::memcpy(p, &v, 4); }
  static void put64(u8* p, u64 v) { std::memcpy(p, &v, 8); }
};

TEST_F(resources_test, RecordFromTheMachinesRegionsAndHandOffBlock) {
  emu::machine& m = boot_regions({{"transfer buffer", XFER, 64ull << 20, "$XFB"},
                                  {"cache", CACHE, 16ull << 20, "$RAC", true},
                                  {"mgmt", MGMT, 0x8000, ""},
                                  {"sensor", SENSOR, 0x1000, ""}});
  // The hand-off block sits at the start of the transfer buffer. It has to be filled in before
  // drvr_get_raid_resource_info runs, which reads it to find the other two regions.
  u8* hdr = m.host_memory(XFER, 128);
  ASSERT_NE(hdr, nullptr);
  put32(hdr, OROM_SIGNATURE);
  // Each region takes an address and a length: management at offsets 32 and 40, sensor at 64 and
  // 72. The length 32767 is the largest below the 32768 that the next test sees skipped.
  put64(hdr + 32, MGMT);
  put32(hdr + 40, 32767);
  put64(hdr + 64, SENSOR);
  put32(hdr + 72, 255);
  raid_resource_info r{};
  drvr_get_raid_resource_info(&r);
  // Regions come out in a fixed order: transfer buffer, cache, management, sensor. The checks
  // below index them by that order.
  ASSERT_EQ(r.region_count, 4);
  EXPECT_EQ(r.regions[0].phys, XFER);
  EXPECT_EQ(r.regions[0].size, 64u << 20);
  EXPECT_EQ(r.regions[0].type, RAID_REGION_TYPE_HOST);
  EXPECT_NE(r.regions[0].virt, 0u);
  // The cache area's size was stated in KiB with bit 31 set.
  EXPECT_EQ(r.regions[1].phys, CACHE);
  // 16 MiB is 16384 KiB, so the stated value is 0x80004000. The driver has to clear the top bit
  // before it multiplies by 1024.
  EXPECT_EQ(r.regions[1].size, 16u << 20);
  EXPECT_EQ(r.regions[2].type, RAID_REGION_TYPE_MGMT);
  // The size is the one from the hand-off block, not the 0x8000 bytes the machine reserved.
  EXPECT_EQ(r.regions[2].size, 32767u);
  EXPECT_EQ(r.regions[3].type, RAID_REGION_TYPE_SENSOR);
  EXPECT_EQ(r.flags & RAID_RESOURCE_FLAG_NO_CACHE_REGION, 0u);
  // The region's mapping is the reserved memory itself.
  EXPECT_EQ(std::memcmp(reinterpret_cast<void*>(r.regions[0].virt), hdr, 128), 0);
  // The driver keeps its own copy of the result in this global, and it must agree with what the
  // caller was given.
  EXPECT_EQ(drvr_raid_resource_inf.region_count, 4);
}

TEST_F(resources_test, HeaderRegionsWithBadLengthsAreSkipped) {
  emu::machine& m =
      boot_regions({{"transfer buffer", XFER, 64ull << 20, "$XFB"}, {"mgmt", MGMT, 0x8000, ""}});
  u8* hdr = m.host_memory(XFER, 128);
  // The signature is valid, so the block is read and each region is judged by its own length.
  put32(hdr, OROM_SIGNATURE);
  put64(hdr + 32, MGMT);
  // 32768 is one byte too long for the management region, and the 0 further down leaves the sensor
  // region empty. Both are dropped without affecting the transfer buffer.
  put32(hdr + 40, 32768);
  put64(hdr + 64, SENSOR);
  put32(hdr + 72, 0);
  raid_resource_info r{};
  drvr_get_raid_resource_info(&r);
  EXPECT_EQ(r.region_count, 1);
  // No cache record was built, so the flag that is clear in the test above must be set here.
  EXPECT_NE(r.flags & RAID_RESOURCE_FLAG_NO_CACHE_REGION, 0u);
}

TEST_F(resources_test, NoTransferBufferRecordMapsNothing) {
  // The mark is taken before the machine boots, so messages from earlier tests cannot satisfy the
  // check below.
  const u64 mark = klog_last_seq();
  boot_regions({{"something", XFER, 64ull << 20, ""}});
  raid_resource_info r{};
  drvr_get_raid_resource_info(&r);
  EXPECT_TRUE(klog_contains("xfer buffer is not available!!!", mark));
  // Entry 0 belongs to the transfer buffer and is counted even when nothing was mapped. A zero
  // virt, not the count, tells a caller that it is missing.
  EXPECT_EQ(r.region_count, 1);
  EXPECT_EQ(r.regions[0].virt, 0u);
  EXPECT_EQ(r.regions[0].phys, 0u);
}

TEST_F(resources_test, SmallTransferBufferWithoutReservedDefaultIsRefused) {
  const u64 mark = klog_last_seq();
  // A 1 MiB buffer elsewhere: the record would replace it by the 64 MiB default at 1 GiB, which
  // no reserved region describes here.
  boot_regions({{"small", 0x70000000, 1ull << 20, "$XFB"}});
  raid_resource_info r{};
  drvr_get_raid_resource_info(&r);
  // The address in the message is the default, not 0x70000000: the small buffer was already given
  // up when the mapping failed.
  EXPECT_TRUE(klog_contains("Invalid address for xfer buffer 40000000", mark));
  EXPECT_EQ(r.regions[0].virt, 0u);
}

// Builds one resource structure with an entry per signature. length_override changes just the
// length byte, so the structure can state fewer entries than its bytes hold.
std::vector<u8> region_record(const std::vector<std::string>& sigs, u8 length_override = 0) {
  // The tail starts after the four-byte SMBIOS header, which smbios_record supplies, hence the - 4
  // here and in the entry offsets.
  std::vector<u8> tail(SMBIOS_229_HEAD - 4 + sigs.size() * SMBIOS_229_ENTRY, 0);
  for (size_t i = 0; i < sigs.size(); ++i) {
    u8* e = &tail[SMBIOS_229_HEAD - 4 + i * SMBIOS_229_ENTRY];
    std::memcpy(e, sigs[i].data(), 4);
    // Each entry gets its own address, 0x1000 for the first and 0x4000 for the fourth, so a test
    // can tell which one was copied out.
    const u64 loc = 0x1000 * (i + 1);
    std::memcpy(e + 4, &loc, 8);
  }
  std::vector<u8> rec = emu::smbios_record(SMBIOS_TYPE_RESOURCES, 7, tail, {});
  if (length_override) rec[1] = length_override;
  return rec;
}

TEST(smbios_walk_test, EntriesCountFromTheRecordLength) {
  // Length 84: four entries; a signature in a fifth place is not seen.
  std::vector<u8> t = region_record({"$AAA", "$BBB", "$CCC", "$XFB", "$RAC"}, 84);
  u8 e[16] = {};
  EXPECT_EQ(smbios_find_in_table(t.data(), static_cast<u32>(t.size()), SMBIOS_TYPE_RESOURCES,
                                 "$XFB", e, 16),
            1);
  // The found entry was copied to e with its address after the four signature bytes.
  u64 loc;
  std::memcpy(&loc, e + 4, 8);
  EXPECT_EQ(loc, 0x4000u);
  // The bytes of $RAC are still in the table, so finding it would mean that the walk went past the
  // stated length.
  EXPECT_EQ(smbios_find_in_table(t.data(), static_cast<u32>(t.size()), SMBIOS_TYPE_RESOURCES,
                                 "$RAC", e, 16),
            0);
}

TEST(smbios_walk_test, OnlyTheFirstStructureOfTheTypeIsLookedAt) {
  std::vector<u8> t = region_record({"$AAA"});
  std::vector<u8> second = region_record({"$XFB"});
  // The second structure directly follows the first one's string set, as in a real table, so it is
  // reachable but must be ignored.
  t.insert(t.end(), second.begin(), second.end());
  u8 e[16] = {};
  EXPECT_EQ(smbios_find_in_table(t.data(), static_cast<u32>(t.size()), SMBIOS_TYPE_RESOURCES,
                                 "$XFB", e, 16),
            0);
}

TEST(smbios_walk_test, BrokenTablesEndTheWalk) {
  u8 e[16] = {};
  // A structure that claims more than the table holds.
  std::vector<u8> t = region_record({"$XFB"});
  t[1] = 200;
  EXPECT_EQ(smbios_find_in_table(t.data(), static_cast<u32>(t.size()), SMBIOS_TYPE_RESOURCES,
                                 "$XFB", e, 16),
            0);
  // A string set without its terminator before the table ends.
  std::vector<u8> u = emu::smbios_record(1, 1, std::vector<u8>(4, 0), {"abc"});
  // A string set ends with the zero of its last string and one more zero. Cutting both leaves
  // "abc" running up to the end of the table, where the search for the terminator has to stop.
  u.resize(u.size() - 2);
  std::vector<u8> x = region_record({"$XFB"});
  EXPECT_EQ(smbios_find_in_table(u.data(), static_cast<u32>(u.size()), SMBIOS_TYPE_RESOURCES,
                                 "$XFB", e, 16),
            0);
  // A formatted length below the header size.
  std::vector<u8> w = {SMBIOS_TYPE_RESOURCES, 2, 0, 0, 0, 0};
  // The header alone takes four bytes, so a stated length of 2 cannot be right. The walk must end
  // here instead of stepping on by it.
  EXPECT_EQ(smbios_find_in_table(w.data(), static_cast<u32>(w.size()), SMBIOS_TYPE_RESOURCES,
                                 "$XFB", e, 16),
            0);
  // The wanted record after a well-formed one is found.
  std::vector<u8> ok = emu::smbios_record(1, 1, std::vector<u8>(4, 0), {"abc"});
  // This is the counterpart to the cases above: the walk has to step over the first structure's
  // formatted part and its strings to land exactly on x.
  ok.insert(ok.end(), x.begin(), x.end());
  EXPECT_EQ(smbios_find_in_table(ok.data(), static_cast<u32>(ok.size()), SMBIOS_TYPE_RESOURCES,
                                 "$XFB", e, 16),
            1);
}

}  // namespace
}  // namespace gtest_glue
