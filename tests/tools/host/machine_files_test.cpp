// The machine's kept state in-process: NVRAM parts that follow every acknowledged write to their
// files, and the run-time control (hot plug, power, faults) with its administrator rule.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "emu/adapter/adapter.h"
#include "emu/machine/control.h"
#include "emu/machine/machine.h"
#include "hw/i2c_addresses.h"
#include "server_process.h"
#include "ztest.h"

namespace host_test {
namespace {

namespace fs = std::filesystem;

class nvram_files_test : public ztest::machine_test {
 protected:
  emu::machine& boot_persisted() {
    emu::machine_desc d;
    d.var_dir = tmp_.path();
    d.i2c.persist = true;
    return boot(d);
  }
  // One page write through the chip's I2C master, as the firmware makes it: acknowledge polling
  // through the part's write cycle, two offset bytes (high first), the data, a stop.
  static bool write_local(emu::machine& m, u16 offset, const std::vector<u8>& data) {
    emu::i2c_fabric& f = m.adapter()->fabric;
    bool ok = false;
    for (int probe = 0; probe < 10 && !ok; ++probe) {
      ok = f.start(hw::I2C_ADDR_LOCAL_NVRAM).ack;
      if (!ok) f.stop();
    }
    ok = ok && f.write(static_cast<u8>(offset >> 8)).ack && f.write(static_cast<u8>(offset)).ack;
    for (u8 b : data) ok = ok && f.write(b).ack;
    f.stop();
    return ok;
  }
  std::string file(const char* name) const { return tmp_.path() + "/nvram/" + name; }
  ztest::temp_dir tmp_;
};

// A write the part acknowledged is in its file at once, not only after an orderly stop: a kill
// right after it loses nothing.
TEST_F(nvram_files_test, AnAcknowledgedWriteIsInItsFileBeforeTheStop) {
  emu::machine& m = boot_persisted();
  ASSERT_NE(m.adapter(), nullptr);
  ASSERT_TRUE(write_local(m, 0x0110, {0xA5, 0x5A, 0x3C}));
  const std::string img = read_file(file("local.bin"));
  ASSERT_EQ(img.size(), 8192u);
  EXPECT_EQ(static_cast<u8>(img[0x110]), 0xA5);
  EXPECT_EQ(static_cast<u8>(img[0x111]), 0x5A);
  EXPECT_EQ(static_cast<u8>(img[0x112]), 0x3C);
  EXPECT_FALSE(fs::exists(file("local.bin.tmp")));
  // A second write replaces the whole file: both writes are in it.
  ASSERT_TRUE(write_local(m, 0x0200, {0x11}));
  const std::string img2 = read_file(file("local.bin"));
  EXPECT_EQ(static_cast<u8>(img2[0x110]), 0xA5);
  EXPECT_EQ(static_cast<u8>(img2[0x200]), 0x11);
}

// When the file cannot be replaced the write is reported, not dropped silently.
TEST_F(nvram_files_test, AFailedReplacementIsReported) {
  fs::create_directories(file("local.bin"));  // a folder in the file's place: rename fails
  std::ofstream(file("local.bin") + "/keep") << "x";
  emu::machine& m = boot_persisted();
  const u64 mark = klog_last_seq();
  ASSERT_TRUE(write_local(m, 0x0010, {0x42}));
  EXPECT_TRUE(klog_contains("NVRAM write not kept: cannot replace .*local\\.bin", mark));
  EXPECT_FALSE(fs::exists(file("local.bin.tmp")));
}

class machine_control_test : public ztest::machine_test {
 protected:
  emu::machine& boot_drives() {
    emu::machine_desc d;
    d.var_dir = tmp_.path();
    std::string err;
    for (const char* line : {"drive = 0:0 size=64M memory", "drive = 0:2 size=64M memory",
                             "fault = 0:2 slow delay=5", "fault = 0:2 bsy"})
      EXPECT_TRUE(emu::parse_machine_line(line, &d, &err)) << err;
    return boot(d);
  }
  ztest::temp_dir tmp_;
};

TEST_F(machine_control_test, HotPlugPowerAndFaultsByDriveNumber) {
  emu::machine& m = boot_drives();
  emu::machine_control ctl(m);
  std::string out;
  // Drive 1 is the second drive line: port 2.
  EXPECT_EQ(ctl.run("pull 1", true, &out), 0) << out;
  EXPECT_FALSE(emu::machine_ahci_attached(m, 0, 2));
  EXPECT_TRUE(emu::machine_ahci_attached(m, 0, 0));
  EXPECT_EQ(ctl.run("pull 1", true, &out), -EALREADY);
  EXPECT_EQ(ctl.run("power-off 1", true, &out), -ENODEV) << "a pulled drive has no power to cut";
  EXPECT_EQ(ctl.run("insert 1", true, &out), 0) << out;
  EXPECT_TRUE(emu::machine_ahci_attached(m, 0, 2));
  emu::sata_drive* d1 = emu::machine_sata_drive(m, 0, 2);
  EXPECT_EQ(ctl.run("power-off 1", true, &out), 0);
  EXPECT_FALSE(emu::sata_drive_powered(d1));
  EXPECT_EQ(ctl.run("power-on 1", true, &out), 0);
  EXPECT_TRUE(emu::sata_drive_powered(d1));

  // The description's rules come first, then the added ones, each with its hit counter.
  EXPECT_EQ(ctl.run("fault add 0 unc lba=100+8 once", true, &out), 0) << out;
  EXPECT_EQ(ctl.run("fault list", false, &out), 0);
  EXPECT_EQ(out,
            "0\t0:0\tunc lba=100+8 once\t0\n"
            "1\t0:2\tslow delay=5\t0\n"
            "1\t0:2\tbsy\t-\n");
  EXPECT_EQ(ctl.run("fault clear 1", true, &out), 0);
  EXPECT_EQ(ctl.run("fault list", true, &out), 0);
  EXPECT_EQ(out, "0\t0:0\tunc lba=100+8 once\t0\n");

  struct refused {
    const char* line;
    bool admin;
    int status;
  };
  for (const refused& r : std::vector<refused>{
           {"pull 0", false, -EPERM},
           {"fault add 0 hang", false, -EPERM},
           {"fault clear 0", false, -EPERM},
           {"pull 2", true, -ENODEV},
           {"pull x", true, -EINVAL},
           {"pull", true, -EINVAL},
           {"pull 0 1", true, -EINVAL},
           {"fault add 0 frobnicate", true, -EINVAL},
           {"fault add 0 unc lba=9-3", true, -EINVAL},
           {"fault add 0", true, -EINVAL},
           {"fault add 0 temp=300", true, -EINVAL},
           {"shake 0", true, -EINVAL},
       }) {
    SCOPED_TRACE(r.line);
    EXPECT_EQ(ctl.run(r.line, r.admin, &out), r.status) << out;
    EXPECT_FALSE(out.empty());
  }
  EXPECT_TRUE(emu::machine_ahci_attached(m, 0, 0)) << "a refused pull changed the machine";
  EXPECT_EQ(ctl.run("fault list", false, &out), 0);
  EXPECT_EQ(out, "0\t0:0\tunc lba=100+8 once\t0\n");
}

// The serial number in IDENTIFY words 10-19: twenty ATA characters, each word's two bytes
// swapped, padded with spaces.
std::string identify_serial(const u8 id[512]) {
  std::string out;
  for (int w = 10; w < 20; ++w) {
    out += static_cast<char>(id[2 * w + 1]);
    out += static_cast<char>(id[2 * w]);
  }
  return out.substr(0, out.find_last_not_of(' ') + 1);
}

class drive_serial_test : public ztest::machine_test {
 protected:
  std::vector<std::string> serials(emu::machine& m,
                                   const std::vector<std::pair<unsigned, unsigned>>& slots) {
    std::vector<std::string> out;
    for (auto [c, p] : slots) {
      emu::sata_drive* d = emu::machine_sata_drive(m, c, p);
      if (!d) {
        ADD_FAILURE() << "no drive at " << c << ":" << p;
        continue;
      }
      u8 id[512];
      emu::sata_drive_identify(d, id);
      out.push_back(identify_serial(id));
    }
    return out;
  }
  ztest::temp_dir tmp_;
};

// Drives whose lines name no serial each get their own, from their slot: the same after a
// restart of the same description, and a line's own serial is kept.
TEST_F(drive_serial_test, DrivesWithoutASerialGetUniqueSerialsThatSurviveARestart) {
  const std::vector<std::pair<unsigned, unsigned>> slots = {{0, 0}, {0, 1}, {0, 3}, {1, 0}, {1, 2}};
  auto desc = [&] {
    emu::machine_desc d;
    d.var_dir = tmp_.path();
    std::string err;
    for (const char* line :
         {"drive = 0:0 size=64M memory", "drive = 0:1 size=64M image=drives/b.img",
          "drive = 0:3 size=64M memory", "drive = 1:0 size=64M memory",
          "drive = 1:2 size=64M memory serial=MINE-0042"})
      EXPECT_TRUE(emu::parse_machine_line(line, &d, &err)) << err;
    return d;
  };
  const std::vector<std::string> first = serials(boot(desc()), slots);
  ASSERT_EQ(first.size(), slots.size());
  EXPECT_EQ(first[4], "MINE-0042");
  for (size_t i = 0; i < first.size(); ++i) {
    EXPECT_FALSE(first[i].empty());
    for (size_t j = i + 1; j < first.size(); ++j)
      EXPECT_NE(first[i], first[j]) << "drives " << i << " and " << j;
  }
  shutdown_machine();
  EXPECT_EQ(serials(boot(desc()), slots), first);
}

}  // namespace
}  // namespace host_test
