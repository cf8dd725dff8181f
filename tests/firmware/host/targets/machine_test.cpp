// The SCSI targets on the booted default machine: the driver's bring-up INQUIRY of the
// controller LUN and its rescan, answered by the firmware; a fixture volume seen by the SCSI
// host, its capacity read through the disk helper, and gone again when it leaves the record.

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "firmware/ris/record/ris.h"
#include "glue/ioctl.h"
#include "interface/byteorder.h"
#include "kernel/chrdev.h"
#include "kernel/scsi.h"
#include "kernel/time.h"
#include "kernel/uaccess.h"
#include "ztest.h"
#include "controller_access.h"

namespace {

using ztest::module_symbol;

class targets_machine : public ztest::machine_test {
 protected:
  void SetUp() override {
    ztest::machine_test::SetUp();
    emu::machine_desc d;
    d.module_path = ztest::module_path("zorva.so");
    d.var_dir = dir_.path();
    boot(d);
  }

  Scsi_Host* host() { return ztest::first_scsi_host(); }
  std::vector<scsi_device*> devices() { return ztest::scsi_devices_of(host()); }
  scsi_device* disk() { return ztest::first_disk(host()); }

  void rescan() {
    file* f = nullptr;
    ASSERT_EQ(chrdev_open("zorva0", &f), 0);
    ztest::revalidate_volumes(host(), f);
    chrdev_release(f);
  }

  ztest::temp_dir dir_;
};

TEST_F(targets_machine, bring_up_logs_the_revision_from_the_controller_inquiry) {
  // Firmware 3.02 on the revision-2 ASIC: the revision text and the ASIC letter of the
  // controller LUN's INQUIRY.
  EXPECT_TRUE(klog_contains("zorva - raidstack version:3.02C", log_mark_));
  EXPECT_TRUE(klog_contains(" Rev=C", log_mark_)) << "the start-up banner names the same letter";
}

TEST_F(targets_machine, a_fixture_volume_appears_on_rescan_with_its_capacity_and_leaves_again) {
  EXPECT_EQ(disk(), nullptr) << "no configuration, no volume";
  using install_fn = bool(const ris_record*);
  using uninstall_fn = void();
  auto* install = module_symbol<install_fn>("_Z11ris_installPK10ris_record");
  auto* uninstall = module_symbol<uninstall_fn>("_Z13ris_uninstallv");
  ASSERT_NE(install, nullptr);
  ASSERT_NE(uninstall, nullptr);

  auto r = std::make_unique<ris_record>();
  for (u32 u = 0; u < RIS_UNITS; ++u)
    r->bytes[RIS_LOGICAL + u * RIS_LOGICAL_SIZE + LOGICAL_CFG + LD_VOLUME_STATE] =
        VOLUME_STATE_UNUSED;
  u8* ld = r->bytes + RIS_LOGICAL + LOGICAL_CFG;
  ld[LD_VOLUME_STATE] = VOLUME_STATE_OK;
  ld[LD_DATA_DISTRIBUTION_MODE] = 2;
  ld[LD_FAULT_TOLERANCE_MODE] = 3;
  ld[LD_PAGE_83_DATA] = 0x60;
  zbytes::put_le64(ld + LD_BLOCKS_ON_VOLUME, 2097152);
  r->bytes[RIS_LOGICAL_UNIT_COUNT] = 1;
  ASSERT_TRUE(install(r.get()));

  rescan();
  scsi_device* d = disk();
  ASSERT_NE(d, nullptr) << "the volume joined the device table";
  EXPECT_STREQ(d->vendor, "QX      ");
  EXPECT_STREQ(d->model, "LOGICAL VOLUME  ");
  scsi_disk_capacity cap{};
  EXPECT_EQ(scsi_disk_read_capacity(d, &cap), 0);
  EXPECT_EQ(cap.blocks, 2097152u);
  EXPECT_EQ(cap.block_size, 512u);

  uninstall();
  rescan();
  EXPECT_EQ(disk(), nullptr) << "the volume left the device table";
}

// The host's error information of consecutive commands: the firmware reuses one list buffer
// for commands that follow each other, and each answer must carry its own fields only: no residual,
// offending field or sense bytes of the command before it.
TEST_F(targets_machine, each_error_information_carries_only_its_own_command_fields) {
  Scsi_Host* h = host();
  ASSERT_NE(h, nullptr);
  (void)ztest::wait_for([h] { return scsi_scan_done(h); }, 10 * HZ);
  file* f = nullptr;
  ASSERT_EQ(chrdev_open("zorva0", &f), 0);
  constexpr u64 rec_uaddr = 0x10000000, buf_uaddr = 0x20000000;
  // One pass-through command; answers the 48-byte error record the driver hands back.
  auto passthru = [&](const std::array<u8, 8>& lun, std::vector<u8> cdb, u8 dir, u16 size) {
    std::vector<u8> rec = ztest::passthru_record(lun, cdb, dir, size, size ? buf_uaddr : 0);
    std::vector<u8> buf(size ? size : 1, 0);
    cred_scope admin(cred{0, 0, true});
    user_memory_scope mem(
        {{rec_uaddr, rec.data(), rec.size(), true}, {buf_uaddr, buf.data(), buf.size(), true}});
    EXPECT_EQ(chrdev_ioctl(f, ZORVA_IOCTL_PASSTHRU, rec_uaddr, false), 0);
    return std::vector<u8>(rec.begin() + PT_ERROR, rec.begin() + PT_ERROR + 40);
  };
  const std::array<u8, 8> controller{};
  const std::array<u8, 8> invalid_lun{0x41, 0x02, 0x00, 0x40, 0, 0, 0, 0};
  // Error record offsets: 0 SCSI status, 1 sense length, 2 command status, 4 residual,
  // 8-15 more error information, 16-39 the sense bytes that reach the host.
  auto residual = [](const std::vector<u8>& e) { return zbytes::le32(e.data() + 4); };
  auto zero = [](const std::vector<u8>& e, size_t from, size_t to) {
    for (size_t i = from; i < to; ++i)
      if (e[i] != 0) return false;
    return true;
  };

  // 1. INQUIRY of the controller with more room than the answer: underrun, residual set.
  const std::vector<u8> a = passthru(controller, {0x12, 0, 0, 0, 0xFF, 0}, CISS_XFER_READ, 0xFF);
  ASSERT_EQ(zbytes::le16(a.data() + 2), 2) << "data underrun";
  ASSERT_GT(residual(a), 0u);

  // 2. An invalid LUN: command status 4 with the offending field, and nothing of command 1.
  const std::vector<u8> b = passthru(invalid_lun, {0x00, 0, 0, 0, 0, 0}, CISS_XFER_NONE, 0);
  EXPECT_EQ(zbytes::le16(b.data() + 2), 4) << "invalid command";
  EXPECT_EQ(residual(b), 0u);
  EXPECT_EQ(b[0], 0);
  EXPECT_EQ(b[1], 0);
  EXPECT_EQ(b[10], 8);   // offense size: the 8-byte LUN
  EXPECT_EQ(b[11], 12);  // its offset in the command list
  EXPECT_EQ(zbytes::le32(b.data() + 12), 0x40000241u);
  EXPECT_TRUE(zero(b, 16, 40));

  // 3. An opcode the controller does not know: CHECK CONDITION with sense, no offending field.
  const std::vector<u8> c = passthru(controller, {0xE7, 0, 0, 0, 0, 0}, CISS_XFER_NONE, 0);
  EXPECT_EQ(zbytes::le16(c.data() + 2), 1) << "target status";
  EXPECT_EQ(c[0], 0x02);
  EXPECT_EQ(c[1], 18);
  EXPECT_EQ(residual(c), 0u);
  EXPECT_TRUE(zero(c, 8, 16)) << "the offending field of command 2";
  EXPECT_EQ(c[16], 0x70);
  EXPECT_EQ(c[16 + 2], 0x05);  // ILLEGAL REQUEST

  // 4. The invalid LUN again: no sense bytes of command 3 behind a sense length of 0.
  const std::vector<u8> d = passthru(invalid_lun, {0x00, 0, 0, 0, 0, 0}, CISS_XFER_NONE, 0);
  EXPECT_EQ(zbytes::le16(d.data() + 2), 4);
  EXPECT_EQ(d[1], 0);
  EXPECT_TRUE(zero(d, 16, 40)) << "the sense bytes of command 3";
  chrdev_release(f);
}

}  // namespace
