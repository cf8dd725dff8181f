// Volume commands that reach the drives, on the emulated server with the driver loaded
// in-process: a fixture configuration over SATA drive models, commands from the SCSI host and
// from the management pass-through, and what the drive models saw.
#include <cstring>
#include <string>
#include <vector>

#include "emu/machine/machine.h"
#include "emu/machine/machine_ahci.h"
#include "emu/sata/sata_drive.h"
#include "firmware/pal/drive_params.h"
#include "interface/ciss.h"
#include "firmware/io/io_tasks.h"
#include "firmware/ris/record/ris.h"
#include "firmware/runtime/rtos.h"
#include "glue/ioctl.h"
#include "kernel/chrdev.h"
#include "kernel/scsi.h"
#include "kernel/time.h"
#include "kernel/uaccess.h"
#include "driver_machine.h"
#include "target_harness.h"
#include "ztest.h"
#include "controller_access.h"

namespace {

using emu::sata_drive;
using emu::sata_drive_add_fault;
using emu::sata_drive_get_counters;
using emu::sata_fault_rule;
using emu::sata_parse_fault;

constexpr u8 SYNCHRONIZE_CACHE_10[10] = {0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0};
constexpr int SCSI_CHECK_CONDITION_RESULT = 0x02;  // status byte of the result

class volume_machine : public ztest::driver_machine_test {
 protected:
  void start(const std::vector<std::string>& lines) {
    boot_and_load(lines, "VOLUME_TEST_ECHO");
    if (HasFatalFailure()) return;
    (void)ztest::wait_for([] { return parse_ready_to_accept_cmd.load() != 0; }, 120 * HZ);
    ASSERT_TRUE(parse_ready_to_accept_cmd.load());
    // The driver's bring-up goes on after the firmware is ready: its character device and
    // SCSI host come last.
    dev_ = ztest::wait_for_controller_device();
    ASSERT_NE(dev_, nullptr) << "no character device";
  }

  void TearDown() override {
    if (dev_) chrdev_release(dev_);
    dev_ = nullptr;
    driver_machine_test::TearDown();
  }

  // The controller's character device: its number is the controller's.
  // A volume over drives 0..members-1, seen by the SCSI host.
  scsi_device* volume_over_first_drives(u32 members) {
    fixture_.volume(0, 1u << 20, members);
    fixture_.install();
    ztest::revalidate_volumes(ztest::first_scsi_host(), dev_);
    return ztest::first_disk(ztest::first_scsi_host());
  }

  // One pass-through through the character device, as the management tools send it: the CISS
  // request and its error information in the record, the data in a buffer of the caller's.
  struct passthru_result {
    int rc;
    u8 command_status;
    std::vector<u8> data;
  };
  passthru_result passthru(const std::vector<u8>& cdb, u16 length) {
    constexpr u64 REC = 0x10000, BUF = 0x20000;
    std::vector<u8> rec = ztest::passthru_record({}, cdb, CISS_XFER_READ, length, BUF);  // LUN 0
    std::vector<u8> buf(length, 0xEE);
    cred_scope admin(cred{0, 0, true});
    user_memory_scope mem(
        {{REC, rec.data(), rec.size(), true}, {BUF, buf.data(), buf.size(), true}});
    const int rc = chrdev_ioctl(dev_, ZORVA_IOCTL_PASSTHRU, REC, false);
    return {rc, rec[PT_ERROR + 2], buf};
  }

  sata_drive* drive(unsigned port) { return emu::machine_sata_drive(*machine_, 0, port); }
  u64 flushes(unsigned port) { return sata_drive_get_counters(drive(port)).flushes; }
  u64 fault_hits(unsigned port) { return sata_drive_get_counters(drive(port)).fault_hits; }

  tgt::fixture_ris fixture_;
  file* dev_ = nullptr;
};

const std::vector<std::string> kFourDrives = {
    "board = ahci-6",
    "drive = 0:0 size=1G memory",
    "drive = 0:1 size=1G memory",
    "drive = 0:2 size=1G memory",
    "drive = 0:3 size=1G memory",
};

TEST_F(volume_machine, synchronize_cache_flushes_every_member_and_reports_a_failed_flush) {
  start(kFourDrives);
  if (HasFatalFailure()) return;
  // Every drive's write cache on, as the cache settings of a loaded configuration leave it: the
  // configuration asks for it (drive configuration flag 0x01), so that a reset of a drive, after
  // which the firmware applies the setting again, leaves it on.
  fixture_.r->bytes[RIS_CTLR_DRIVE_CFG_FLAGS] |= 0x01;
  scsi_device* v = volume_over_first_drives(3);
  {
    mrv_guard lock;
    for (u32 d = 0; d < 4; ++d) drive_params[d].write_cache_is_enabled = 1;
  }
  ASSERT_NE(v, nullptr);

  u64 before[4];
  for (unsigned p = 0; p < 4; ++p) before[p] = flushes(p);
  u8 sense[96] = {};
  EXPECT_EQ(scsi_execute(v, SYNCHRONIZE_CACHE_10, 10, DMA_NONE, nullptr, 0, 0, sense, nullptr,
                         SCSI_DEFAULT_TIMEOUT_TICKS, 0),
            0);
  for (unsigned p = 0; p < 3; ++p) EXPECT_EQ(flushes(p), before[p] + 1) << "member " << p;
  EXPECT_EQ(flushes(3), before[3]) << "drive 3 is no member";

  // A member whose flush keeps failing: the others are still flushed, it is tried twice, and
  // the host hears of it.
  sata_fault_rule rule;
  std::string error;
  ASSERT_TRUE(sata_parse_fault("abort op=0xEA", &rule, &error)) << error;
  sata_drive_add_fault(drive(1), rule);
  for (unsigned p = 0; p < 4; ++p) before[p] = flushes(p);
  const u64 hits_before = fault_hits(1);
  std::memset(sense, 0, sizeof sense);
  const int result = scsi_execute(v, SYNCHRONIZE_CACHE_10, 10, DMA_NONE, nullptr, 0, 0, sense,
                                  nullptr, SCSI_DEFAULT_TIMEOUT_TICKS, 0);
  EXPECT_EQ(result & 0xFF, SCSI_CHECK_CONDITION_RESULT);
  EXPECT_EQ(sense[0] & 0x7F, 0x70);
  EXPECT_EQ(sense[2] & 0x0F, 0x03) << "MEDIUM ERROR";
  EXPECT_EQ(sense[12], 0x0C) << "WRITE ERROR";
  EXPECT_EQ(sense[13], 0x00);
  EXPECT_EQ(flushes(0), before[0] + 1);
  // Sent once more after the failure; the drive layer retries each of the two twice itself.
  EXPECT_EQ(fault_hits(1), hits_before + 2 * 3);
  EXPECT_EQ(flushes(2), before[2] + 1);
}

TEST_F(volume_machine, read_capacity_16_reports_the_largest_physical_block_of_the_members) {
  start({"board = ahci-6", "drive = 0:0 size=1G memory", "drive = 0:1 size=1G memory 512e",
         "drive = 0:2 size=1G memory"});
  if (HasFatalFailure()) return;
  scsi_device* v = volume_over_first_drives(3);
  ASSERT_NE(v, nullptr);
  const u8 cdb[16] = {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0};
  std::vector<u8> reply(32, 0xEE);
  scatterlist sg{};
  sg_set_buf(&sg, reply.data(), static_cast<u32>(reply.size()));
  ASSERT_EQ(scsi_execute(v, cdb, 16, DMA_FROM_DEVICE, &sg, 1, 32, nullptr, nullptr,
                         SCSI_DEFAULT_TIMEOUT_TICKS, 0),
            0);
  // 4,096-byte physical blocks on a 512-byte logical drive: 2^3 logical blocks per physical.
  EXPECT_EQ(reply[13] & 0x0F, 3);
  EXPECT_EQ(reply[8], 0);
  EXPECT_EQ(reply[10], 0x02) << "512-byte logical blocks";
}

}  // namespace

namespace {

u32 be32_at(const std::vector<u8>& b, size_t at) {
  return static_cast<u32>(b[at]) << 24 | static_cast<u32>(b[at + 1]) << 16 |
         static_cast<u32>(b[at + 2]) << 8 | b[at + 3];
}
u64 be64_at(const std::vector<u8>& b, size_t at) {
  return static_cast<u64>(be32_at(b, at)) << 32 | be32_at(b, at + 4);
}

// The default server's drives: four on the first controller of the virtual board.
TEST_F(volume_machine, report_physical_luns_lists_the_discovered_drives) {
  std::vector<std::string> lines;
  for (unsigned p = 0; p < 4; ++p)
    lines.push_back("drive = 0:" + std::to_string(p) + " size=1G memory serial=ZD000" +
                    std::to_string(p) + " wwn=0x50E7A0000000100" + std::to_string(p));
  start(lines);
  if (HasFatalFailure()) return;

  // Basic list: one 8-byte entry per drive; drives in RAID mode are masked from the host.
  const passthru_result basic = passthru({0xC3, 0, 0, 0, 0, 0, 0, 0, 0x04, 0, 0, 0}, 1024);
  ASSERT_EQ(basic.rc, 0);
  EXPECT_EQ(be32_at(basic.data, 0), 4u * 8) << "list length";
  EXPECT_EQ(basic.data[4], 0);
  for (u32 i = 0; i < 4; ++i) {
    const size_t e = 8 + 8 * i;
    EXPECT_EQ(basic.data[e + 3], 0xC0) << "entry " << i << ": masked";
    EXPECT_EQ(basic.data[e + 6], i) << "entry " << i << ": device index";
    EXPECT_EQ(basic.data[e + 7], 1) << "entry " << i;
  }

  // Extended list, format 2: SATA type, one path each. The AHCI layer reports a directly
  // attached SATA drive without a SAS address, so its WWID is zero whatever the drive's own
  // world wide name.
  const passthru_result ext = passthru({0xC3, 2, 0, 0, 0, 0, 0, 0, 0x04, 0, 0, 0}, 1024);
  ASSERT_EQ(ext.rc, 0);
  EXPECT_EQ(be32_at(ext.data, 0), 4u * 24);
  EXPECT_EQ(ext.data[4], 2);
  for (u32 i = 0; i < 4; ++i) {
    const size_t e = 8 + 24 * i;
    EXPECT_EQ(be64_at(ext.data, e + 8), 0u) << "entry " << i << ": WWID";
    EXPECT_EQ(ext.data[e + 6], i) << "entry " << i << ": device index";
    EXPECT_EQ(ext.data[e + 16], 1) << "entry " << i << ": SATA";
    EXPECT_EQ(ext.data[e + 17], 0x06) << "entry " << i << ": a disk in no unit";
    EXPECT_EQ(ext.data[e + 19], 0x01) << "entry " << i << ": path 0";
  }
}

}  // namespace
