// AHCI controllers and drives in a machine description, built at boot.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "emu/machine/machine.h"
#include "hw/ahci_regs.h"
#include "kernel/pci.h"
#include "ztest.h"

namespace {

using namespace hw;

class machine_ahci_test : public ztest::machine_test {};

TEST_F(machine_ahci_test, DescriptionBuildsControllersDrivesAndFaults) {
  ztest::temp_dir var;
  emu::machine_desc d;
  // The image path in the first drive line is relative, and the stat call below expects the file
  // under this directory.
  d.var_dir = var.path();
  const char* lines[] = {
      "ahci = ports=6 subsystem=0x103C:0x3381 slot=31 func=2",
      "drive = 0:0 size=64M image=drives/d0.img model=\"ZEMU DISK 0\" serial=S0",
      "drive = 0:2 sectors=100000 ssd",
      "fault = 0:2 unc lba=10+2 once",
      "fault = 0:2 trip",
      "atapi = 0:5 cd",
      "ahci = ports=4 slot=31 func=5",
  };
  std::string err;
  // All lines fill one description, so order matters: a drive names its port as controller:port,
  // and a fault is accepted only for a port that already has a drive.
  for (const char* l : lines) ASSERT_TRUE(emu::parse_machine_line(l, &d, &err)) << l << ": " << err;
  emu::machine& m = boot(d);
  ASSERT_NE(emu::machine_ahci_controller(m, 0), nullptr);
  ASSERT_NE(emu::machine_ahci_controller(m, 1), nullptr);
  pci_dev* dev =
      pci_function_dev(emu::ahci_controller_function(emu::machine_ahci_controller(m, 0)));
  EXPECT_EQ(dev->device, AHCI_PCI_DEVICE_6PORT);
  EXPECT_EQ(dev->subsystem_vendor, 0x103C);
  EXPECT_EQ(dev->subsystem_device, 0x3381);
  // Slot 31, function 2 packs into one byte as 31 * 8 + 2 = 250.
  EXPECT_EQ(dev->devfn, PCI_DEVFN(31, 2));
  EXPECT_EQ(
      pci_function_dev(emu::ahci_controller_function(emu::machine_ahci_controller(m, 1)))->device,
      AHCI_PCI_DEVICE_4PORT);
  struct stat st {};
  EXPECT_EQ(stat((var.path() + "/drives/d0.img").c_str(), &st), 0);
  // The M suffix is binary: 64M gives 67108864 bytes, and the file has that full size once boot
  // returns.
  EXPECT_EQ(st.st_size, 64 << 20);
  emu::ahci_hba* hba = emu::ahci_controller_hba(emu::machine_ahci_controller(m, 0));
  // Reads the port's status register afresh on each call, so the same helper shows link changes
  // after pull, insert and power steps.
  auto det = [&](unsigned p) {
    return emu::ahci_hba_read(hba, ahci_port_base(p) + PORT_SSTS, 4) & SSTS_DET_MASK;
  };
  EXPECT_EQ(det(0), SSTS_DET_ESTABLISHED);
  // No line names port 1, so it has no link, while the ATAPI device on port 5 links just as a disk
  // does.
  EXPECT_EQ(det(1), SSTS_DET_NONE);
  EXPECT_EQ(det(2), SSTS_DET_ESTABLISHED);
  EXPECT_EQ(det(5), SSTS_DET_ESTABLISHED);
  ASSERT_NE(emu::machine_sata_drive(m, 0, 2), nullptr);
  // A rotation rate of 1 is how ATA marks non-rotating media; here it comes from the ssd word.
  EXPECT_EQ(emu::sata_drive_get_config(emu::machine_sata_drive(m, 0, 2)).rotation_rate, 1);
  EXPECT_NE(emu::machine_atapi(m, 0, 5), nullptr);

  // Hot plug and power through the machine.
  EXPECT_TRUE(emu::machine_ahci_pull(m, 0, 2));
  EXPECT_EQ(det(2), SSTS_DET_NONE);
  // The port is already empty, so a second pull reports false.
  EXPECT_FALSE(emu::machine_ahci_pull(m, 0, 2));
  EXPECT_TRUE(emu::machine_ahci_insert(m, 0, 2));
  EXPECT_EQ(det(2), SSTS_DET_ESTABLISHED);
  emu::machine_ahci_power(m, false);
  EXPECT_EQ(det(0), SSTS_DET_NONE);
  EXPECT_FALSE(emu::sata_drive_powered(emu::machine_sata_drive(m, 0, 0)));
  emu::machine_ahci_power(m, true);
  EXPECT_EQ(det(0), SSTS_DET_ESTABLISHED);
  // Pull and insert touched only port 2, so this drive has seen a single loss, from the power-off
  // above.
  EXPECT_EQ(emu::sata_drive_get_counters(emu::machine_sata_drive(m, 0, 0)).power_losses, 1u);
}

TEST_F(machine_ahci_test, BadLinesAreRefusedWithTheirReason) {
  const char* bad[] = {
      "drive = 2:0 size=1G",  // the default board has controllers 0 and 1 only
      "ahci = ports=40",
      "ahci = ports=6 order=sideways",
  };
  for (const char* l : bad) {
    // A fresh description for each line keeps one refusal from influencing the next.
    emu::machine_desc d;
    std::string err;
    EXPECT_FALSE(emu::parse_machine_line(l, &d, &err)) << l;
    EXPECT_FALSE(err.empty());
  }
  {
    // Without ahci lines, drives go on the board's own functions: 6 + 4 ports by default.
    emu::machine_desc b;
    std::string e;
    ASSERT_TRUE(emu::parse_machine_line("drive = 0:5 size=1G", &b, &e)) << e;
    ASSERT_TRUE(emu::parse_machine_line("drive = 1:3 size=1G", &b, &e)) << e;
    // Ports count from 0, so 1:3 is the last of four and 1:4 is one past the end.
    EXPECT_FALSE(emu::parse_machine_line("drive = 1:4 size=1G", &b, &e));
    ASSERT_EQ(b.ahci.size(), 2u);
    EXPECT_EQ(b.ahci[0].cfg.hba.ports, 6u);
    EXPECT_EQ(b.ahci[1].cfg.hba.ports, 4u);
    EXPECT_NE(b.ahci[0].cfg.devfn, b.ahci[1].cfg.devfn);
  }
  emu::machine_desc d;
  std::string err;
  // An explicit ahci line takes the place of the default board: controller 0 now has ports 0 to 3,
  // so 0:4, valid on the six-port default, is refused.
  ASSERT_TRUE(emu::parse_machine_line("ahci = ports=4", &d, &err));
  EXPECT_FALSE(emu::parse_machine_line("drive = 0:4 size=1G", &d, &err));  // port 4 of 4
  EXPECT_FALSE(emu::parse_machine_line("drive = 0:1 model=X", &d, &err));  // no size
  // Succeeds only if the refused line before it left port 1 unclaimed.
  ASSERT_TRUE(emu::parse_machine_line("drive = 0:1 size=1G", &d, &err));
  EXPECT_FALSE(emu::parse_machine_line("drive = 0:1 size=1G", &d, &err));  // taken
  EXPECT_FALSE(emu::parse_machine_line("fault = 0:0 unc", &d, &err));      // no drive there
  // Port 1 has a drive by now, so the refusal comes from the unknown fault word.
  EXPECT_FALSE(emu::parse_machine_line("fault = 0:1 melt", &d, &err));
  EXPECT_TRUE(emu::parse_machine_line("fault = 0:1 slow delay=100 op=0x25", &d, &err)) << err;
}

}  // namespace
