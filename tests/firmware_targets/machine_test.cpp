// The SCSI targets on the booted default machine: the driver's bring-up INQUIRY of the
// controller LUN and its rescan, answered by the firmware; a fixture volume seen by the SCSI
// host, its capacity read through the disk helper, and gone again when it leaves the record.

#include <cstring>
#include <string>
#include <vector>

#include "firmware/ris/record/ris.h"
#include "glue/ioctl.h"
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
    r->bytes[RIS_LOGICAL + u * RIS_LOGICAL_SIZE + LOGICAL_CFG + LD_VOLUME_STATE] = VOLUME_STATE_UNUSED;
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

}  // namespace
