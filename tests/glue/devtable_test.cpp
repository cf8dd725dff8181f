// The device table: scan, reconciliation on rescans, clamped LUN lists, attributes.
#include <cstring>

#include "glue/devtable.h"
#include "glue_fixture.h"
#include "kernel/scsi.h"

namespace gtest_glue {
namespace {

using devtable_test = glue_test;

std::string host_attr(Scsi_Host* sh, const char* name) {
  std::string t;
  EXPECT_TRUE(scsi_host_attribute(sh, name, &t)) << name;
  return t;
}

std::string dev_attr(scsi_device* d, const char* name) {
  std::string t;
  EXPECT_TRUE(scsi_device_attribute(d, name, &t)) << name;
  return t;
}

// Builds a LUN report: a big-endian length in bytes 0 to 3, then the addresses from byte 8 on. The
// length is passed apart from the list so a test can claim more than the report holds. With 16 and
// two addresses the result starts 00 00 00 10 and is 24 bytes long.
std::vector<u8> lun_list(u32 length_field, const std::vector<std::array<u8, 8>>& luns) {
  std::vector<u8> r(8 + luns.size() * 8, 0);
  r[0] = static_cast<u8>(length_field >> 24);
  r[1] = static_cast<u8>(length_field >> 16);
  r[2] = static_cast<u8>(length_field >> 8);
  r[3] = static_cast<u8>(length_field);
  for (size_t i = 0; i < luns.size(); ++i) std::memcpy(&r[8 + i * 8], luns[i].data(), 8);
  return r;
}

TEST_F(devtable_test, DeviceAndHostAttributes) {
  boot_standard();
  scsi_device* v1 = device_at(0, 1, 0);
  scsi_device* v2 = device_at(0, 2, 0);
  scsi_device* dvd = device_at(0, 0, 0);
  ASSERT_TRUE(v1 && v2 && dvd);
  // The double stores level code 3 for volume 1 and 2 for volume 2; the attribute shows the
  // driver's text for those codes.
  EXPECT_EQ(dev_attr(v1, "raid_level"), "RAID 5\n");
  EXPECT_EQ(dev_attr(v2, "raid_level"), "RAID 1(1+0)\n");
  EXPECT_EQ(dev_attr(dvd, "raid_level"), "N/A\n");
  // The eight address bytes print in order, so {0, 0, 1, 0x40, 0, 0, 0, 0} becomes
  // 0000014000000000.
  EXPECT_EQ(dev_attr(v1, "lunid"), "0x0000014000000000\n");
  EXPECT_EQ(dev_attr(v1, "unique_id"), "A0A1A2A3A4A5A6A7A8A9AAABACADAEAF\n");
  // The optical drive has no identifier page: 16 blanks.
  EXPECT_EQ(dev_attr(dvd, "unique_id"), "20202020202020202020202020202020\n");
  Scsi_Host* sh = host();
  EXPECT_EQ(host_attr(sh, "firmware_revision").substr(0, 4), "1.50");
  EXPECT_EQ(host_attr(sh, "commands_outstanding"), "0\n");
  EXPECT_EQ(host_attr(sh, "transport_mode"), "performant\n");
  EXPECT_EQ(host_attr(sh, "resettable"), "0\n");
}

TEST_F(devtable_test, VanishedVolumeLeavesTheMidLayer) {
  boot_standard();
  ASSERT_NE(device_at(0, 2, 0), nullptr);
  // Index 1 is volume 2, so the double's next volume report lists volume 1 alone.
  fw.devices.erase(fw.devices.begin() + 1);
  EXPECT_EQ(zorva_update_disk_devices(disk_h_ptr, static_cast<int>(host()->host_no)), 0);
  EXPECT_TRUE(log_has("zorva0  Direct-Access +device removed \\[0000024000000000\\]"));
  EXPECT_TRUE(log_has("setting device b0t2l0 for removal"));
  EXPECT_EQ(device_at(0, 2, 0), nullptr);
  EXPECT_NE(device_at(0, 1, 0), nullptr);
  EXPECT_EQ(zorva_scsi[0].ndevices, 2);
}

TEST_F(devtable_test, ChangedTypeIsRemovedAndAddedAgain) {
  boot_standard();
  // The double reports type 0 devices under opcode 0xC2 and the others under 0xC3, so this change
  // also moves the address from one list to the other.
  fw.devices[1].devtype = 0x0E;  // no longer a disk: the rescan skips it
  zorva_update_disk_devices(disk_h_ptr, static_cast<int>(host()->host_no));
  EXPECT_EQ(device_at(0, 2, 0), nullptr);
  fw.devices[1].devtype = 0;
  zorva_update_disk_devices(disk_h_ptr, static_cast<int>(host()->host_no));
  EXPECT_NE(device_at(0, 2, 0), nullptr);
  EXPECT_TRUE(log_has("zorva0: Direct-Access +device added \\(b0t2l0\\)"));
  // Nothing changed: said so.
  zorva_update_disk_devices(disk_h_ptr, static_cast<int>(host()->host_no));
  EXPECT_TRUE(log_has("zorva0: No device changes detected"));
}

TEST_F(devtable_test, ConcurrentRescanIsRefused) {
  boot_standard();
  // Setting the flag by hand stands for a scan in progress, so the test needs no second thread.
  disk_h_ptr->configuring = 1;
  EXPECT_EQ(zorva_update_disk_devices(disk_h_ptr, -1), -1);
  EXPECT_TRUE(log_has("zorva0: already configuring devices."));
  disk_h_ptr->configuring = 0;
}

TEST_F(devtable_test, LunListLengthsAreClampedToTheirBuffers) {
  boot_standard();
  // A reply whose length claims far more than 4,096 bytes, and a list of 30 volumes.
  std::vector<std::array<u8, 8>> many;
  for (u8 t = 1; t <= 30; ++t) many.push_back({0, 0, t, 0x40, 0, 0, 0, 0});
  // The rule replaces the two LUN reports only. For other commands it returns false and the table
  // answers, so inquiries to the reported volumes still work.
  fw.reply_rule = [&](const fwd::seen_command& s, std::vector<u8>* r) {
    if (s.lun != fwd::CONTROLLER) return false;
    if (s.cdb[0] == 0xC3) {
      *r = lun_list(0xFFFFFFF8u, {});
      r->resize(4096, 0xEE);  // garbage after the header, none with byte 3 = 0
      return true;
    }
    if (s.cdb[0] == 0xC2) {
      *r = lun_list(0x7FFFFFF8u, many);
      return true;
    }
    return false;
  };
  // Each reported address needs a device behind it, because the double fails commands to an
  // unknown LUN. Targets 1 and 2 exist already; 3 to 30 are copies of volume 1 with their own
  // address.
  for (u8 t = 3; t <= 30; ++t) {
    fwd::device d = fw.devices[0];
    d.lun = {0, 0, t, 0x40, 0, 0, 0, 0};
    fw.devices.push_back(d);
  }
  zorva_update_disk_devices(disk_h_ptr, static_cast<int>(host()->host_no));
  EXPECT_TRUE(log_has("<4>zorva: too many luns|zorva: too many luns"));
  // The upper bound is the table's capacity, which the 30 reported volumes exceed.
  EXPECT_LE(zorva_scsi[0].ndevices, 22);
  EXPECT_GE(zorva_scsi[0].ndevices, 20);
}

TEST_F(devtable_test, MergedListKeepsVolumesThenDirectDevicesThenController) {
  std::vector<u8> logical = lun_list(16, {fwd::VOLUME_1, fwd::VOLUME_2});
  logical.resize(4096);
  // The second physical entry has 0xC0 in byte 3 and is left out of the merge. Two volumes, the
  // optical drive and the appended controller address make the four results.
  std::vector<u8> physical = lun_list(16, {fwd::OPTICAL, {0, 0, 0, 0xC0, 0, 0, 0, 0}});
  physical.resize(4096);
  u8 out[512][8];
  const int n = zorva_merge_lun_lists(logical.data(), physical.data(), out, 512, 0);
  ASSERT_EQ(n, 4);
  EXPECT_EQ(0, std::memcmp(out[0], fwd::VOLUME_1.data(), 8));
  EXPECT_EQ(0, std::memcmp(out[1], fwd::VOLUME_2.data(), 8));
  EXPECT_EQ(0, std::memcmp(out[2], fwd::OPTICAL.data(), 8));
  EXPECT_EQ(0, std::memcmp(out[3], fwd::CONTROLLER.data(), 8));
}

TEST_F(devtable_test, TwentyThirdDeviceIsRefused) {
  // No driver is loaded here. The table is global and may hold entries of an earlier test, so it
  // is emptied before the count starts.
  zorva_devtable_clear(0);
  zorva_ctlr_info h{};
  h.ctlr = 0;
  OS_InitializeSpinLock(&h.lock);
  zorva_btl added[22];
  int nadded = 0;
  const u8 id[16] = {};
  // Two luns on each of eleven targets: 22 entries fill the table.
  for (u8 i = 0; i < 22; ++i) {
    // Byte 0 carries the lun and byte 2 the target. For i = 13 this gives lun 1 on target 3, so
    // the 22 addresses are all different.
    const u8 addr[8] = {static_cast<u8>(i / 11), 0, static_cast<u8>(1 + i % 11), 0x40, 0, 0, 0, 0};
    ASSERT_EQ(zorva_scsi_add_entry(&h, -1, addr, id, 0, added, &nadded, 3), 0) << int(i);
  }
  // Lun 2 on target 1 is not in the table yet, so the refusal is due to the full table and not to
  // a duplicate address.
  const u8 addr[8] = {2, 0, 1, 0x40, 0, 0, 0, 0};
  EXPECT_EQ(zorva_scsi_add_entry(&h, -1, addr, id, 0, added, &nadded, 3), -1);
  EXPECT_TRUE(log_has("Too many devices, some will be inaccessible. \\(22\\)"));
}

}  // namespace
}  // namespace gtest_glue
