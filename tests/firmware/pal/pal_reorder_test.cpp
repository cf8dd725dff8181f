// The table re-ordering after a discovery: management devices grouped by enclosure and placed
// internal-first from 26 down, parent indices and phy maps renumbered, end devices at the
// positions their parent phys name, drive records following their devices.
#include <cstring>
#include <map>

#include "pal_test.h"

namespace {

using paltest::pal_test;
using namespace scripted;

struct seen {
  u64 handle;
  u32 parent_phy;
  u64 parent_handle;  // 0: a management device hanging on the controller
};

// The test's own record of who is where: handle -> index, through the lookup the host path uses.
std::map<u64, pal_dev_index> where(const std::vector<seen>& all) {
  std::map<u64, pal_dev_index> m;
  for (const seen& s : all) m[s.handle] = PAL_API_DevHandleToIndex(s.handle, 0);
  return m;
}

TEST_F(pal_test, reordering_puts_internal_expanders_on_top_and_groups_an_enclosure) {
  boot();
  // Arrival order: external X (26), internal unrelated U (25), internal upstream A1 (24), then
  // A2 (23) of A1's enclosure, with another internal expander V (22) between nothing.
  auto x = expander(0, 0x5000000000000100, 12, 0x200, 0x01);
  auto u = expander(0, 0x5000000000000200, 12, 0x201, 0x02);
  auto a1 = expander(0, 0x5000000000000A10, 12, 0x202, 0x04);
  a1.Flags = DEVFLAG_UPSTREAM;
  a1.BoxID = 0x5000000000000A00;
  auto v = expander(0, 0x5000000000000300, 12, 0x203, 0x08);
  auto a2 = expander(0, 0x5000000000000A20, 12, 0x204, 0x10);
  a2.Flags = DEVFLAG_UPSTREAM;
  a2.BoxID = 0x5000000000000A00;
  for (const auto* e : {&x, &u, &a1, &v, &a2}) on_scan(0, *e);
  // One drive behind X on phy 2 and one behind A2 on phy 5.
  on_scan(0, sas_drive(0, 0x5000C50000000010, 0x200, 2, 0x300));
  on_scan(0, sas_drive(0, 0x5000C50000000020, 0x204, 5, 0x301));
  ASSERT_EQ(scan(), 0u);
  ASSERT_EQ(PAL_API_DevHandleToIndex(0x200, 0), 26);
  ASSERT_EQ(PAL_API_DevHandleToIndex(0x204, 0), 22);
  dev(26).External = 1;  // X came in through an external connector
  for (u32 i = 22; i <= 26; ++i) dev(i).External = i == 26 ? 1 : 0;
  const pal_dev_index d0 = PAL_API_DevHandleToIndex(0x300, 0);
  const pal_dev_index d1 = PAL_API_DevHandleToIndex(0x301, 0);
  std::memcpy(drive_params[d0].serial_number, "DRIVE-BEHIND-X", 14);
  std::memcpy(drive_params[d1].serial_number, "DRIVE-BEHIND-A2", 15);
  std::memcpy(drive_params[26].serial_number, "RECORD-OF-X", 11);
  const u32 count = PALMGR.DevCount;

  PAL_MGR_MoveDiscoveredDevToPersistentPos();

  // The model: grouping walks 26 down (X, U, A1 followed by A2, V), then the internal ones take
  // the top in that order and the external X the next position.
  const std::map<u64, pal_dev_index> expect_mgmt = {
      {0x201, 26}, {0x202, 25}, {0x204, 24}, {0x203, 23}, {0x200, 22}};
  for (const auto& [h, i] : expect_mgmt) {
    SCOPED_TRACE(h);
    EXPECT_EQ(PAL_API_DevHandleToIndex(h, 0), i);
    EXPECT_EQ(dev(i).DeviceType, PAL_DEV_EXPANDER);
  }
  EXPECT_EQ(std::memcmp(drive_params[22].serial_number, "RECORD-OF-X", 11), 0);
  EXPECT_TRUE(PALMGR.Flags & MGRFLAG_DISCOVERY_COMPLETE);
  EXPECT_EQ(PALMGR.DevCount, count);

  // The drives hang on their parents' new indices, their parents' phys name them, and their
  // records came along.
  const struct {
    u64 handle;
    u16 parent;
    u32 phy;
    const char* serial;
  } drives[] = {{0x300, 22, 2, "DRIVE-BEHIND-X"}, {0x301, 24, 5, "DRIVE-BEHIND-A2"}};
  for (const auto& d : drives) {
    SCOPED_TRACE(d.serial);
    const pal_dev_index i = PAL_API_DevHandleToIndex(d.handle, 0);
    ASSERT_LT(i, PALMGR.MgmtDevEndIndex);
    const pal_device_info& e = dev(i);
    EXPECT_EQ(e.Path[e.ActivePath].ParentDevIndex, d.parent);
    EXPECT_EQ(dev(d.parent).PhytoIndex[d.phy], i);
    EXPECT_EQ(std::memcmp(drive_params[i].serial_number, d.serial, std::strlen(d.serial)), 0);
    const u16 named = pal_exp(d.parent)->phy_to_index[d.phy];
    if (named < PALMGR.MgmtDevEndIndex) {
      EXPECT_EQ(i, named);
      EXPECT_TRUE(e.Flags & DEVFLAG_AT_PERSISTENT_POS);
    }
  }
  // A position nothing came back to holds no present drive record.
  for (u32 i = PALMGR.MaxDirectAttachDevices; i < PALMGR.MgmtDevEndIndex; ++i) {
    if (pal_present(&dev(i))) continue;
    SCOPED_TRACE(i);
    EXPECT_EQ(drive_params[i].drive_present, 0);
    EXPECT_NE(std::memcmp(drive_params[i].serial_number, "DRIVE-BEHIND", 12), 0);
  }
}

TEST_F(pal_test, reordering_a_table_already_in_order_keeps_every_index) {
  boot();
  on_scan(0, expander(0, 0x5000000000000100, 12, 0x200, 0x0F));
  on_scan(0, expander(0, 0x5000000000000200, 12, 0x201, 0xF0));
  on_scan(0, sata_drive(0, 0, 0x100));
  on_scan(0, sata_drive(0, 1, 0x101));
  ASSERT_EQ(scan(), 0u);
  const std::vector<seen> all = {{0x200, 0, 0}, {0x201, 0, 0}, {0x100, 0, 0}, {0x101, 0, 0}};
  const auto before = where(all);
  PAL_MGR_MoveDiscoveredDevToPersistentPos();
  EXPECT_EQ(where(all), before);
  EXPECT_FALSE(log_has("too big"));
  EXPECT_EQ(dev(0).Path[0].ParentDevIndex, PAL_PARENT_CTLR);
}

}  // namespace
