// The AHCI controller and SATA drive models driven from outside, register by register, as the
// AHCI standard tells software to drive them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "ahci_harness.h"
#include "emu/sata/atapi_device.h"
#include "kernel/time.h"
#include "ztest.h"

namespace {

using namespace hw;
using namespace ahci_test;

u16 word(const u8* page, unsigned w) {
  return static_cast<u16>(page[2 * w] | page[2 * w + 1] << 8);
}

std::string ata_string(const u8* page, unsigned w, unsigned chars) {
  std::string s;
  for (unsigned i = 0; i < chars; ++i) s += static_cast<char>(page[2 * w + (i ^ 1)]);
  return s;
}

void fill_pattern(u8* p, size_t n, u32 seed) {
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<u8>((i * 131 + seed * 7 + (i >> 9)) ^ seed);
}

class ahci_fixture : public ztest::virtual_clock_test {
 protected:
  void TearDown() override {
    h.reset();
    drive.reset();
    virtual_clock_test::TearDown();
  }

  void boot(emu::ahci_controller_config cfg = {}, emu::sata_drive_config dc = small_drive(),
            bool start = true) {
    std::string err;
    drive = emu::sata_drive_create(dc, &err);
    ASSERT_TRUE(drive) << err;
    h = std::make_unique<harness>(cfg);
    ASSERT_TRUE(emu::ahci_port_attach(h->hba(), 0, emu::sata_drive_device(drive.get())));
    h->reset_hba();
    if (start) {
      ASSERT_TRUE(h->start_port(0));
    }
  }

  // One non-queued DMA transfer of `sectors` at `lba` through slot 0's buffer.
  bool rw(bool write, u64 lba, u32 sectors, unsigned slot = 0) {
    const u8 op = write ? ATA_CMD_WRITE_DMA_EXT : ATA_CMD_READ_DMA_EXT;
    return h->run(0, slot, h2d(op, lba, static_cast<u16>(sectors)), sectors * 512, write) &&
           !(h->seen(0) & PORT_IS_TFES);
  }

  std::unique_ptr<harness> h;
  emu::sata_drive_ptr drive{nullptr, emu::sata_drive_destroy};
};

TEST_F(ahci_fixture, HbaResetAndPortStartGiveTheStandardState) {
  emu::ahci_controller_config cfg;
  cfg.hba.ports = 6;
  cfg.subvendor = 0x103C;
  cfg.subdevice = 0x3381;
  boot(cfg, small_drive(), false);
  EXPECT_EQ(h->dev()->vendor, AHCI_PCI_VENDOR);
  EXPECT_EQ(h->dev()->device, AHCI_PCI_DEVICE_6PORT);
  EXPECT_EQ(h->dev()->class_, AHCI_PCI_CLASS);
  EXPECT_EQ(h->dev()->subsystem_device, 0x3381);
  const u32 cap = h->read(HBA_CAP);
  EXPECT_EQ(cap & CAP_NP_MASK, 5u);
  EXPECT_EQ((cap & CAP_NCS_MASK) >> CAP_NCS_SHIFT, 31u);
  EXPECT_TRUE(cap & CAP_SNCQ);
  EXPECT_TRUE(cap & CAP_S64A);
  EXPECT_EQ(h->read(HBA_VS), VS_AHCI_1_3);
  EXPECT_EQ(h->read(HBA_PI), 0x3Fu);
  EXPECT_EQ(h->read(HBA_GHC), GHC_AE | GHC_IE);
  // Read-only registers stay as they are.
  h->write(HBA_CAP, 0);
  EXPECT_EQ(h->read(HBA_CAP), cap);

  // After reset the drive's signature FIS arrives once FIS reception is on.
  EXPECT_EQ(h->pread(0, PORT_SSTS) & SSTS_DET_MASK, SSTS_DET_ESTABLISHED);
  EXPECT_EQ(h->pread(0, PORT_SIG), SIG_NONE);  // held: FRE is still clear
  ASSERT_TRUE(h->start_port(0));
  EXPECT_EQ(h->pread(0, PORT_SIG), SIG_ATA);
  EXPECT_EQ(h->pread(0, PORT_TFD) & 0xFF, 0x50u);
  EXPECT_EQ(h->fis_area(0)[RFIS_RFIS], FIS_TYPE_REG_D2H);
  const u32 cmd = h->pread(0, PORT_CMD);
  EXPECT_TRUE(cmd & PORT_CMD_CR);
  EXPECT_TRUE(cmd & PORT_CMD_FR);
  EXPECT_TRUE(cmd & PORT_CMD_HPCP);
  // Ports without a device show no link.
  EXPECT_EQ(h->pread(3, PORT_SSTS), 0u);

  // ST 1 -> 0 clears CI, SACT and CR; a command issued while stopped is ignored and counted.
  h->stop_port(0);
  EXPECT_FALSE(h->pread(0, PORT_CMD) & PORT_CMD_CR);
  h->pwrite(0, PORT_CI, 1);
  EXPECT_EQ(h->pread(0, PORT_CI), 0u);
  EXPECT_EQ(emu::ahci_port_get_counters(h->hba(), 0).protocol_errors, 1u);

  // GHC.HR: back to the reset state, and the link trains again.
  h->write(HBA_GHC, GHC_HR);
  EXPECT_EQ(h->read(HBA_GHC), 0u);
  EXPECT_EQ(h->pread(0, PORT_CMD) & (PORT_CMD_ST | PORT_CMD_FRE), 0u);
  EXPECT_EQ(h->pread(0, PORT_IE), 0u);
  EXPECT_EQ(emu::ahci_hba_get_counters(h->hba()).hba_resets, 2u);
}

TEST_F(ahci_fixture, PortsImplementedCanBeLeftToSoftwareOnce) {
  emu::ahci_controller_config cfg;
  cfg.hba.ports = 8;
  cfg.hba.pi_write_once = true;
  boot(cfg, small_drive(), false);
  EXPECT_EQ(h->dev()->device, AHCI_PCI_DEVICE_8PORT);
  EXPECT_EQ(h->read(HBA_PI), 0u);
  h->write(HBA_PI, 0x3F);
  EXPECT_EQ(h->read(HBA_PI), 0x3Fu);
  h->write(HBA_PI, 0xFF);
  EXPECT_EQ(h->read(HBA_PI), 0x3Fu);
}

TEST_F(ahci_fixture, IdentifyInSlotZeroReadsLikeAStandardDrive) {
  emu::sata_drive_config dc = small_drive(3907029168ull);  // 2 TB
  dc.model = "ZEMU ST2000 TEST MODEL";
  dc.serial = "SN0123456789";
  dc.firmware = "FW12ABCD";
  dc.wwn = 0x5000C500A1B2C3D4ull;
  dc.physical_sector_size = 4096;
  dc.rotation_rate = 7200;
  dc.ncq_depth = 31;
  boot({}, dc);
  ASSERT_TRUE(h->run(0, 0, h2d(ATA_CMD_IDENTIFY, 0, 0, 0, 0), 512));
  EXPECT_TRUE(h->seen(0) & PORT_IS_PSS);  // PIO data-in ends with a PIO setup FIS
  EXPECT_EQ(h->fis_area(0)[RFIS_PSFIS], FIS_TYPE_PIO_SETUP);
  const u8* id = h->buffer(0, 0);
  EXPECT_EQ(word(h->header(0, 0), 2) | word(h->header(0, 0), 3) << 16, 512u);  // PRDBC
  EXPECT_EQ(word(id, ATA_ID_CONFIG) & 0x8000, 0);                              // ATA device
  EXPECT_EQ(ata_string(id, ATA_ID_MODEL, 40), "ZEMU ST2000 TEST MODEL                  ");
  EXPECT_EQ(ata_string(id, ATA_ID_SERIAL, 20), "SN0123456789        ");
  EXPECT_EQ(ata_string(id, ATA_ID_FW_REV, 8), "FW12ABCD");
  EXPECT_TRUE(word(id, ATA_ID_CAPABILITY) & ATA_ID_CAP_LBA);
  EXPECT_TRUE(word(id, ATA_ID_CAPABILITY) & ATA_ID_CAP_DMA);
  EXPECT_EQ(word(id, ATA_ID_LBA_CAPACITY) | word(id, ATA_ID_LBA_CAPACITY + 1) << 16, 0x0FFFFFFFu);
  u64 cap48 = 0;
  for (unsigned i = 0; i < 4; ++i)
    cap48 |= static_cast<u64>(word(id, ATA_ID_LBA48_CAPACITY + i)) << (16 * i);
  EXPECT_EQ(cap48, 3907029168ull);
  EXPECT_TRUE(word(id, ATA_ID_COMMAND_SET_2) & ATA_ID_CS2_LBA48);
  EXPECT_TRUE(word(id, ATA_ID_CFS_ENABLE_2) & ATA_ID_CS2_LBA48);
  EXPECT_EQ(word(id, ATA_ID_QUEUE_DEPTH) & 0x1F, 30);
  EXPECT_TRUE(word(id, ATA_ID_SATA_CAPABILITY) & ATA_ID_SATA_NCQ);
  EXPECT_TRUE(word(id, ATA_ID_SATA_CAPABILITY) & ATA_ID_SATA_GEN3);
  EXPECT_TRUE(word(id, ATA_ID_COMMAND_SET_3) & ATA_ID_CS3_READ_LOG_DMA);
  EXPECT_TRUE(word(id, ATA_ID_COMMAND_SET_1) & ATA_ID_CS1_SMART);
  EXPECT_TRUE(word(id, ATA_ID_COMMAND_SET_1) & ATA_ID_CS1_WCACHE);
  EXPECT_TRUE(word(id, ATA_ID_CFS_ENABLE_1) & ATA_ID_CS1_WCACHE);
  EXPECT_EQ(word(id, ATA_ID_SECTOR_SIZE), 0x6003);  // 512e: 8 logical per physical
  EXPECT_EQ(word(id, ATA_ID_SECTOR_OFFSET), 0x4000);
  EXPECT_TRUE(word(id, ATA_ID_CFSSE) & ATA_ID_CSX_WWN);
  EXPECT_TRUE(word(id, ATA_ID_CSF_DEFAULT) & ATA_ID_CSX_WWN);
  EXPECT_EQ(word(id, ATA_ID_WWN), 0x5000);
  EXPECT_EQ(word(id, ATA_ID_WWN + 3), 0xC3D4);
  EXPECT_EQ(word(id, ATA_ID_ROT_SPEED), 7200);
  EXPECT_TRUE(word(id, ATA_ID_SCT_CMD_XPORT) & ATA_ID_SCT_SUPPORTED);
  EXPECT_EQ(id[510], ATA_ID_INTEGRITY_SIGNATURE);
  u8 sum = 0;
  for (int i = 0; i < 512; ++i) sum = static_cast<u8>(sum + id[i]);
  EXPECT_EQ(sum, 0);
}

TEST_F(ahci_fixture, ThirtyTwoQueuedWritesAndReadsCompleteOutOfOrderWithTheirData) {
  emu::ahci_controller_config cfg;
  cfg.hba.ncq_order = emu::ahci_ncq_order::issue;
  boot(cfg);
  // Later tags get shorter delays, so the drive finishes them first.
  for (unsigned t = 0; t < 32; ++t) {
    emu::sata_fault_rule slow;
    slow.kind = emu::sata_fault_kind::slow;
    slow.lba_first = t * 64;
    slow.lba_count = 16;
    slow.delay_ms = (32 - t) * 50;  // well apart from the 10 ms polling steps
    emu::sata_drive_add_fault(drive.get(), slow);
  }
  auto run_batch = [&](bool write) {
    for (unsigned t = 0; t < 32; ++t) {
      if (write)
        fill_pattern(h->buffer(0, t), 8192, t + 1);
      else
        std::memset(h->buffer(0, t), 0, 8192);
      h->prepare(0, t, fpdma(write, t * 64, 16, t), {h->slot_prd(0, t, 8192)}, write);
    }
    h->issue(0, 0xFFFFFFFF, true);
    EXPECT_TRUE(harness::wait([&] { return h->pread(0, PORT_CI) == 0; }, 100));
    std::vector<unsigned> order;
    u32 last = 0xFFFFFFFF;
    EXPECT_TRUE(harness::wait(
        [&] {
          const u32 now = h->pread(0, PORT_SACT);
          for (unsigned t = 0; t < 32; ++t)
            if ((last & ~now) & (1u << t)) order.push_back(t);
          last = now;
          return now == 0;
        },
        2000));
    EXPECT_EQ(order.size(), 32u);
    std::string seq;
    for (unsigned t : order) seq += std::to_string(t) + " ";
    EXPECT_TRUE(std::is_sorted(order.rbegin(), order.rend())) << "completion order: " << seq;
    EXPECT_FALSE(h->seen(0) & PORT_IS_TFES);
    EXPECT_TRUE(h->seen(0) & PORT_IS_SDBS);
  };
  run_batch(true);
  run_batch(false);
  std::vector<u8> want(8192);
  for (unsigned t = 0; t < 32; ++t) {
    fill_pattern(want.data(), want.size(), t + 1);
    EXPECT_EQ(std::memcmp(h->buffer(0, t), want.data(), want.size()), 0) << "tag " << t;
  }
  const auto pc = emu::ahci_port_get_counters(h->hba(), 0);
  EXPECT_EQ(pc.ncq_commands, 64u);
  EXPECT_EQ(pc.completions, 64u);
  EXPECT_EQ(emu::sata_drive_get_counters(drive.get()).slow_commands, 64u);
}

TEST_F(ahci_fixture, SerialSlowCommandsAreServedOneAfterAnotherAndOthersSideBySide) {
  // Eight queued reads that each take 40 ms of the drive: side by side they end together, served
  // one after another they take eight times as long.
  constexpr u32 DELAY_US = 40000;
  constexpr u64 DELAY_NS = u64{DELAY_US} * 1000;
  for (bool serial : {false, true}) {
    SCOPED_TRACE(serial ? "serial" : "side by side");
    h.reset();
    drive.reset();
    boot({});
    emu::sata_fault_rule slow;
    slow.kind = emu::sata_fault_kind::slow;
    slow.delay_us = DELAY_US;
    slow.serial = serial;
    emu::sata_drive_add_fault(drive.get(), slow);
    for (unsigned t = 0; t < 8; ++t)
      h->prepare(0, t, fpdma(false, t * 8, 8, t), {h->slot_prd(0, t, 4096)}, false);
    const u64 start = clock_now_ns();
    h->issue(0, 0xFF, true);
    ASSERT_TRUE(harness::wait(
        [&] { return h->pread(0, PORT_SACT) == 0 && h->pread(0, PORT_CI) == 0; }, 2000));
    const u64 took = clock_now_ns() - start;
    if (serial) {
      EXPECT_GE(took, 8 * DELAY_NS);
    } else {
      EXPECT_GE(took, DELAY_NS);
      EXPECT_LT(took, 4 * DELAY_NS);
    }
    EXPECT_EQ(emu::sata_drive_get_counters(drive.get()).slow_commands, 8u);
  }
}

TEST_F(ahci_fixture, QueuedCommandsWithoutDelaysFollowThePortPolicy) {
  for (auto order :
       {emu::ahci_ncq_order::lba, emu::ahci_ncq_order::reverse, emu::ahci_ncq_order::random}) {
    emu::ahci_controller_config cfg;
    cfg.hba.ncq_order = order;
    h.reset();
    drive.reset();
    boot(cfg);
    for (unsigned t = 0; t < 32; ++t) {
      fill_pattern(h->buffer(0, t), 4096, t + 100);
      h->prepare(0, t, fpdma(true, (31 - t) * 8, 8, t), {h->slot_prd(0, t, 4096)}, true);
    }
    h->issue(0, 0xFFFFFFFF, true);
    ASSERT_TRUE(
        harness::wait([&] { return h->pread(0, PORT_SACT) == 0 && h->pread(0, PORT_CI) == 0; }));
    std::vector<u8> got(4096), want(4096);
    for (unsigned t = 0; t < 32; ++t) {
      ASSERT_TRUE(emu::sata_drive_read_current(drive.get(), (31 - t) * 8, 8, got.data()));
      fill_pattern(want.data(), 4096, t + 100);
      EXPECT_EQ(got, want) << "tag " << t;
    }
  }
}

TEST_F(ahci_fixture, QueuedMediaErrorRaisesTfesAndLatchesTheNcqLog) {
  boot({}, small_drive(1 << 24));
  emu::sata_fault_rule unc;
  unc.kind = emu::sata_fault_kind::media_error;
  unc.lba_first = 0x123456 + 3;
  unc.lba_count = 1;
  emu::sata_drive_add_fault(drive.get(), unc);
  // Tag 5's read covers the bad sector; the others come later (slowly) so they are still queued.
  emu::sata_fault_rule slow;
  slow.kind = emu::sata_fault_kind::slow;
  slow.lba_first = 0x200000;
  slow.delay_ms = 50;
  emu::sata_drive_add_fault(drive.get(), slow);
  const u32 tags = (1u << 2) | (1u << 5) | (1u << 9);
  h->prepare(0, 2, fpdma(false, 0x200000, 8, 2), {h->slot_prd(0, 2, 4096)});
  h->prepare(0, 5, fpdma(false, 0x123456, 8, 5), {h->slot_prd(0, 5, 4096)});
  h->prepare(0, 9, fpdma(false, 0x200100, 8, 9), {h->slot_prd(0, 9, 4096)});
  h->issue(0, tags, true);
  ASSERT_TRUE(harness::wait([&] { return (h->seen(0) & PORT_IS_TFES) != 0; }));
  EXPECT_EQ(h->pread(0, PORT_SACT), tags);  // the drive aborted all: every tag stays
  EXPECT_EQ((h->pread(0, PORT_TFD) & PORT_TFD_ERR_MASK) >> PORT_TFD_ERR_SHIFT, ATA_ERR_UNC);
  EXPECT_TRUE(h->pread(0, PORT_TFD) & ATA_STS_ERR);
  EXPECT_EQ((h->pread(0, PORT_CMD) & PORT_CMD_CCS_MASK) >> PORT_CMD_CCS_SHIFT, 5u);
  EXPECT_EQ(h->fis_area(0)[RFIS_SDBFIS], FIS_TYPE_SET_DEVICE_BITS);
  msleep(100);  // the halted engine runs nothing more
  EXPECT_EQ(h->pread(0, PORT_SACT), tags);

  // Recovery as software does it: stop, restart, read log 10h in slot 0.
  h->stop_port(0);
  EXPECT_EQ(h->pread(0, PORT_SACT), 0u);
  EXPECT_EQ(h->pread(0, PORT_CI), 0u);
  ASSERT_TRUE(h->start_port(0));
  // Anything but the log is refused until it has been read.
  h->clear_seen(0);
  ASSERT_TRUE(h->run(0, 1, h2d(ATA_CMD_READ_DMA_EXT, 0, 8), 4096));
  EXPECT_TRUE(h->seen(0) & PORT_IS_TFES);
  EXPECT_EQ(h->fis_area(0)[RFIS_RFIS + D2H_ERROR], ATA_ERR_ABRT);
  h->stop_port(0);
  ASSERT_TRUE(h->start_port(0));
  h->clear_seen(0);
  ASSERT_TRUE(h->run(0, 0, h2d(ATA_CMD_READ_LOG_DMA_EXT, ATA_LOG_NCQ_ERROR, 1), 512));
  EXPECT_FALSE(h->seen(0) & PORT_IS_TFES);
  const u8* log = h->buffer(0, 0);
  EXPECT_EQ(log[0] & ATA_NCQ_LOG_TAG_MASK, 5);
  EXPECT_FALSE(log[0] & ATA_NCQ_LOG_NQ);
  EXPECT_EQ(log[3], ATA_ERR_UNC);
  const u64 lba = log[4] | log[5] << 8 | log[6] << 16 | static_cast<u64>(log[8]) << 24;
  EXPECT_EQ(lba, 0x123456u + 3);
  EXPECT_EQ(emu::sata_drive_get_counters(drive.get()).ncq_errors, 1u);
  EXPECT_EQ(emu::sata_drive_get_counters(drive.get()).ncq_log_reads, 1u);
  // The other two are issued again and succeed.
  h->clear_seen(0);
  h->issue(0, (1u << 2) | (1u << 9), true);
  EXPECT_TRUE(harness::wait([&] { return h->pread(0, PORT_SACT) == 0; }));
  EXPECT_FALSE(h->seen(0) & PORT_IS_TFES);
}

TEST_F(ahci_fixture, NonQueuedErrorsStopTheEngineAtTheFailedSlot) {
  boot();
  emu::sata_fault_rule idnf;
  idnf.kind = emu::sata_fault_kind::id_not_found;
  idnf.lba_first = 700;
  idnf.lba_count = 10;
  idnf.once = true;
  emu::sata_drive_add_fault(drive.get(), idnf);
  ASSERT_TRUE(h->run(0, 7, h2d(ATA_CMD_READ_DMA_EXT, 696, 8), 4096));
  EXPECT_TRUE(h->seen(0) & PORT_IS_TFES);
  EXPECT_EQ(h->pread(0, PORT_CI), 1u << 7);
  EXPECT_EQ((h->pread(0, PORT_CMD) & PORT_CMD_CCS_MASK) >> PORT_CMD_CCS_SHIFT, 7u);
  const u8* d2h = h->fis_area(0) + RFIS_RFIS;
  EXPECT_EQ(d2h[D2H_ERROR], ATA_ERR_IDNF);
  EXPECT_EQ(d2h[D2H_LBA0] | d2h[D2H_LBA1] << 8, 700);
  // Past the end of the drive is IDNF too; an unknown opcode is ABRT.
  h->stop_port(0);
  ASSERT_TRUE(h->start_port(0));
  h->clear_seen(0);
  ASSERT_TRUE(h->run(0, 0, h2d(ATA_CMD_READ_DMA_EXT, (1 << 20) - 4, 8), 4096));
  EXPECT_TRUE(h->seen(0) & PORT_IS_TFES);
  EXPECT_EQ(h->fis_area(0)[RFIS_RFIS + D2H_ERROR], ATA_ERR_IDNF);
  h->stop_port(0);
  ASSERT_TRUE(h->start_port(0));
  h->clear_seen(0);
  ASSERT_TRUE(h->run(0, 0, h2d(0xF5), 0));  // SECURITY FREEZE LOCK: no security feature set
  EXPECT_EQ(h->fis_area(0)[RFIS_RFIS + D2H_ERROR], ATA_ERR_ABRT);
  EXPECT_EQ(emu::sata_drive_get_counters(drive.get()).id_not_found, 2u);
}

TEST_F(ahci_fixture, ComresetDropsTheLinkAndTheSignatureReturns) {
  emu::ahci_controller_config cfg;
  cfg.hba.link_up_ms = 20;
  boot(cfg);
  h->pwrite(0, PORT_SCTL, SCTL_DET_COMRESET);
  EXPECT_EQ(h->pread(0, PORT_SSTS) & SSTS_DET_MASK, SSTS_DET_NONE);
  EXPECT_EQ(h->pread(0, PORT_TFD) & 0xFF, 0x7Fu);
  EXPECT_EQ(h->pread(0, PORT_SIG), SIG_NONE);
  udelay(999);
  h->pwrite(0, PORT_SCTL, SCTL_DET_NONE);
  EXPECT_EQ(h->pread(0, PORT_SSTS) & SSTS_DET_MASK, SSTS_DET_NONE);  // still training
  ASSERT_TRUE(harness::wait([&] { return (h->pread(0, PORT_SSTS) & SSTS_DET_MASK) == 3; }, 100));
  ASSERT_TRUE(harness::wait([&] { return h->pread(0, PORT_SIG) == SIG_ATA; }, 100));
  EXPECT_EQ(h->pread(0, PORT_TFD) & 0xFF, 0x50u);
  EXPECT_EQ((h->pread(0, PORT_SSTS) & SSTS_SPD_MASK) >> SSTS_SPD_SHIFT, 3u);
  EXPECT_TRUE(h->seen(0) & PORT_IS_PCS);
  EXPECT_TRUE(h->seen(0) & PORT_IS_PRCS);
  EXPECT_EQ(emu::ahci_port_get_counters(h->hba(), 0).comresets, 1u);
  EXPECT_EQ(emu::sata_drive_get_counters(drive.get()).resets, 2u);  // reset, then COMRESET

  // A speed limit in SCTL holds after the next COMRESET.
  h->pwrite(0, PORT_SCTL, SCTL_DET_COMRESET | 1u << SCTL_SPD_SHIFT);
  h->pwrite(0, PORT_SCTL, 1u << SCTL_SPD_SHIFT);
  ASSERT_TRUE(harness::wait([&] { return (h->pread(0, PORT_SSTS) & SSTS_DET_MASK) == 3; }, 100));
  EXPECT_EQ((h->pread(0, PORT_SSTS) & SSTS_SPD_MASK) >> SSTS_SPD_SHIFT, 1u);
}

TEST_F(ahci_fixture, LinkFaultsShowInDetAndTfd) {
  boot();
  // BSY stuck after reset: the link is up but the signature never comes.
  emu::sata_drive_set_bsy_after_reset(drive.get(), true);
  h->pwrite(0, PORT_SCTL, SCTL_DET_COMRESET);
  h->pwrite(0, PORT_SCTL, SCTL_DET_NONE);
  msleep(50);
  EXPECT_EQ(h->pread(0, PORT_SSTS) & SSTS_DET_MASK, SSTS_DET_ESTABLISHED);
  EXPECT_EQ(h->pread(0, PORT_TFD) & 0xFF, ATA_STS_BSY);
  // A dead link: presence without communication.
  emu::sata_drive_set_bsy_after_reset(drive.get(), false);
  emu::sata_drive_set_link_dead(drive.get(), true);
  h->pwrite(0, PORT_SCTL, SCTL_DET_COMRESET);
  h->pwrite(0, PORT_SCTL, SCTL_DET_NONE);
  msleep(50);  // the port's worker trains the link: let it settle before reading
  EXPECT_EQ(h->pread(0, PORT_SSTS) & SSTS_DET_MASK, SSTS_DET_PRESENT);
  emu::sata_drive_set_link_dead(drive.get(), false);
  h->pwrite(0, PORT_SCTL, SCTL_DET_COMRESET);
  h->pwrite(0, PORT_SCTL, SCTL_DET_NONE);
  msleep(50);
  EXPECT_EQ(h->pread(0, PORT_SSTS) & SSTS_DET_MASK, SSTS_DET_ESTABLISHED);
  // A link drop rule: the command never answers and PhyRdy changes.
  h->stop_port(0);
  ASSERT_TRUE(h->start_port(0));
  emu::sata_fault_rule drop;
  drop.kind = emu::sata_fault_kind::link_drop;
  drop.opcode = ATA_CMD_FLUSH_CACHE_EXT;
  drop.once = true;
  emu::sata_drive_add_fault(drive.get(), drop);
  h->clear_seen(0);
  h->prepare(0, 3, h2d(ATA_CMD_FLUSH_CACHE_EXT), {});
  h->issue(0, 1u << 3);
  ASSERT_TRUE(harness::wait([&] { return (h->seen(0) & PORT_IS_PRCS) != 0; }));
  EXPECT_EQ(h->pread(0, PORT_SSTS) & SSTS_DET_MASK, SSTS_DET_PRESENT);
  EXPECT_EQ(h->pread(0, PORT_CI), 1u << 3);
  EXPECT_EQ(emu::sata_drive_get_counters(drive.get()).link_drops, 1u);
}

TEST_F(ahci_fixture, HotRemovalAndInsertionRaisePrcsAndPcs) {
  boot();
  // A command that never completes is in flight when the drive is pulled.
  emu::sata_fault_rule hang;
  hang.kind = emu::sata_fault_kind::hang;
  hang.opcode = ATA_CMD_READ_FPDMA_QUEUED;
  emu::sata_drive_add_fault(drive.get(), hang);
  h->prepare(0, 4, fpdma(false, 0, 8, 4), {h->slot_prd(0, 4, 4096)});
  h->issue(0, 1u << 4, true);
  ASSERT_TRUE(harness::wait([&] { return h->pread(0, PORT_CI) == 0; }));
  msleep(100);
  EXPECT_EQ(h->pread(0, PORT_SACT), 1u << 4);
  EXPECT_EQ(emu::sata_drive_get_counters(drive.get()).hangs, 1u);
  const unsigned before = h->interrupts();
  h->clear_seen(0);
  emu::ahci_port_detach(h->hba(), 0);
  ASSERT_TRUE(harness::wait([&] { return h->interrupts() > before; }));
  EXPECT_TRUE(h->seen(0) & PORT_IS_PRCS);
  EXPECT_EQ(h->pread(0, PORT_SSTS), 0u);
  EXPECT_EQ(h->pread(0, PORT_SACT), 1u << 4);  // never completes
  EXPECT_EQ(emu::ahci_port_get_counters(h->hba(), 0).hot_removals, 1u);
  EXPECT_GE(emu::ahci_port_get_counters(h->hba(), 0).dropped_commands, 1u);

  h->stop_port(0);
  emu::sata_drive_clear_faults(drive.get());
  h->clear_seen(0);
  ASSERT_TRUE(emu::ahci_port_attach(h->hba(), 0, emu::sata_drive_device(drive.get())));
  ASSERT_TRUE(harness::wait(
      [&] { return (h->seen(0) & (PORT_IS_PCS | PORT_IS_PRCS)) == (PORT_IS_PCS | PORT_IS_PRCS); }));
  EXPECT_EQ(h->pread(0, PORT_SSTS) & SSTS_DET_MASK, SSTS_DET_ESTABLISHED);
  ASSERT_TRUE(h->start_port(0));
  EXPECT_EQ(h->pread(0, PORT_SIG), SIG_ATA);
  EXPECT_TRUE(rw(false, 0, 8));
}

TEST_F(ahci_fixture, PrdIntoUnmappedMemoryRaisesHostBusFatal) {
  boot();
  std::vector<u8> stray(4096);
  h->prepare(0, 2, h2d(ATA_CMD_READ_DMA_EXT, 0, 8),
             {{reinterpret_cast<uintptr_t>(stray.data()), 4096, false}});
  h->issue(0, 1u << 2);
  ASSERT_TRUE(harness::wait([&] { return (h->seen(0) & PORT_IS_HBFS) != 0; }));
  EXPECT_EQ(h->pread(0, PORT_CI), 1u << 2);
  EXPECT_EQ(emu::ahci_port_get_counters(h->hba(), 0).host_bus_fatal, 1u);
  // A command list itself in unmapped memory fails the same way.
  h->stop_port(0);
  h->pwrite(0, PORT_CLB,
            static_cast<u32>(reinterpret_cast<uintptr_t>(stray.data()) & PORT_CLB_MASK));
  h->pwrite(0, PORT_CLBU, static_cast<u32>(reinterpret_cast<uintptr_t>(stray.data()) >> 32));
  h->pwrite(0, PORT_CMD, h->pread(0, PORT_CMD) | PORT_CMD_ST);
  h->clear_seen(0);
  h->pwrite(0, PORT_CI, 1);
  ASSERT_TRUE(harness::wait([&] { return (h->seen(0) & PORT_IS_HBFS) != 0; }));
}

TEST_F(ahci_fixture, StrictCommandChecks) {
  boot();
  // More data than the PRDs hold: OFS, and nothing past the PRD is written.
  std::memset(h->buffer(0, 1), 0xAB, 8192);
  h->prepare(0, 1, h2d(ATA_CMD_READ_DMA_EXT, 0, 16), {h->slot_prd(0, 1, 4096)});
  h->issue(0, 1u << 1);
  ASSERT_TRUE(harness::wait([&] { return (h->seen(0) & PORT_IS_OFS) != 0; }));
  EXPECT_EQ(h->buffer(0, 1)[4096], 0xAB);
  EXPECT_EQ(h->buffer(0, 1)[4095], 0x00);
  // The command never ended: the device still shows BSY, which software clears with CLO.
  h->stop_port(0);
  EXPECT_TRUE(h->pread(0, PORT_TFD) & ATA_STS_BSY);
  EXPECT_FALSE(h->start_port(0, 10));
  h->pwrite(0, PORT_CMD, h->pread(0, PORT_CMD) | PORT_CMD_CLO);
  ASSERT_TRUE(h->start_port(0));
  // A command FIS length below a register FIS: interface fatal error.
  h->stop_port(0);
  ASSERT_TRUE(h->start_port(0));
  h->clear_seen(0);
  h->prepare(0, 0, h2d(ATA_CMD_FLUSH_CACHE_EXT), {}, false, false, nullptr, 2);
  h->issue(0, 1);
  ASSERT_TRUE(harness::wait([&] { return (h->seen(0) & PORT_IS_IFS) != 0; }));
  EXPECT_TRUE(h->pread(0, PORT_SERR) & SERR_ERR_P);
  // An odd PRD byte count: host bus data error.
  h->stop_port(0);
  ASSERT_TRUE(h->start_port(0));
  h->clear_seen(0);
  h->prepare(0, 0, h2d(ATA_CMD_READ_DMA_EXT, 0, 1), {{h->buffer_bus(0, 0), 511, false}});
  h->issue(0, 1);
  ASSERT_TRUE(harness::wait([&] { return (h->seen(0) & PORT_IS_HBDS) != 0; }));
  // A queued command whose PxSACT bit software forgot: refused with ABRT.
  h->stop_port(0);
  ASSERT_TRUE(h->start_port(0));
  h->clear_seen(0);
  h->prepare(0, 6, fpdma(false, 0, 8, 6), {h->slot_prd(0, 6, 4096)});
  h->issue(0, 1u << 6, false);
  ASSERT_TRUE(harness::wait([&] { return (h->seen(0) & PORT_IS_TFES) != 0; }));
  EXPECT_GE(emu::ahci_port_get_counters(h->hba(), 0).protocol_errors, 1u);
  // Narrow or misaligned register writes are refused and counted.
  const u64 bad = emu::ahci_hba_get_counters(h->hba()).bad_accesses;
  const u32 ie = h->pread(0, PORT_IE);
  emu::ahci_hba_write(h->hba(), ahci_port_base(0) + PORT_IE, 0, 1);
  emu::ahci_hba_write(h->hba(), ahci_port_base(0) + PORT_IE + 2, 0, 4);
  EXPECT_EQ(h->pread(0, PORT_IE), ie);
  EXPECT_EQ(emu::ahci_hba_get_counters(h->hba()).bad_accesses, bad + 2);
}

TEST_F(ahci_fixture, PrdInterruptBitRaisesDps) {
  boot();
  h->prepare(0, 0, h2d(ATA_CMD_READ_DMA_EXT, 0, 16),
             {{h->buffer_bus(0, 0), 4096, true}, {h->buffer_bus(0, 0) + 4096, 4096, false}});
  h->issue(0, 1);
  ASSERT_TRUE(harness::wait([&] { return h->pread(0, PORT_CI) == 0; }));
  EXPECT_TRUE(h->seen(0) & PORT_IS_DPS);
  EXPECT_TRUE(h->seen(0) & PORT_IS_DHRS);
}

TEST_F(ahci_fixture, UnflushedWritesAreLostOnPowerLossAndFlushedOnesKept) {
  boot();
  fill_pattern(h->buffer(0, 0), 4096, 1);
  ASSERT_TRUE(rw(true, 100, 8));
  ASSERT_TRUE(h->run(0, 0, h2d(ATA_CMD_FLUSH_CACHE_EXT), 0));
  fill_pattern(h->buffer(0, 0), 4096, 2);
  ASSERT_TRUE(rw(true, 200, 8));
  // A FUA write is durable without a flush.
  fill_pattern(h->buffer(0, 5), 4096, 3);
  h->prepare(0, 5, fpdma(true, 300, 8, 5, true), {h->slot_prd(0, 5, 4096)}, true);
  h->issue(0, 1u << 5, true);
  ASSERT_TRUE(harness::wait([&] { return h->pread(0, PORT_SACT) == 0; }));
  EXPECT_EQ(emu::sata_drive_cached_sectors(drive.get()), 8u);

  emu::ahci_port_set_power(h->hba(), 0, false);
  EXPECT_EQ(h->pread(0, PORT_SSTS), 0u);
  EXPECT_EQ(emu::sata_drive_get_counters(drive.get()).lost_cached_sectors, 8u);
  emu::ahci_port_set_power(h->hba(), 0, true);
  h->stop_port(0);
  ASSERT_TRUE(h->start_port(0));
  std::vector<u8> want(4096);
  ASSERT_TRUE(rw(false, 100, 8));
  fill_pattern(want.data(), 4096, 1);
  EXPECT_EQ(std::memcmp(h->buffer(0, 0), want.data(), 4096), 0) << "flushed data lost";
  ASSERT_TRUE(rw(false, 200, 8));
  EXPECT_TRUE(std::all_of(h->buffer(0, 0), h->buffer(0, 0) + 4096, [](u8 b) { return b == 0; }))
      << "unflushed data survived";
  ASSERT_TRUE(rw(false, 300, 8));
  fill_pattern(want.data(), 4096, 3);
  EXPECT_EQ(std::memcmp(h->buffer(0, 0), want.data(), 4096), 0) << "FUA data lost";
}

TEST_F(ahci_fixture, TwoTebibyteImageStaysSparse) {
  ztest::temp_dir dir;
  emu::sata_drive_config dc;
  dc.capacity_sectors = (2ull << 40) / 512;
  dc.image_path = dir.path() + "/big.img";
  boot({}, dc);
  struct stat st {};
  ASSERT_EQ(stat(dc.image_path.c_str(), &st), 0);
  EXPECT_EQ(static_cast<u64>(st.st_size), 2ull << 40);
  const u64 last = dc.capacity_sectors - 8;
  fill_pattern(h->buffer(0, 0), 4096, 9);
  ASSERT_TRUE(rw(true, last, 8));
  ASSERT_TRUE(rw(true, 0, 8));
  ASSERT_TRUE(h->run(0, 0, h2d(ATA_CMD_FLUSH_CACHE_EXT), 0));
  std::memset(h->buffer(0, 0), 0, 4096);
  ASSERT_TRUE(rw(false, last, 8));
  std::vector<u8> want(4096);
  fill_pattern(want.data(), 4096, 9);
  EXPECT_EQ(std::memcmp(h->buffer(0, 0), want.data(), 4096), 0);
  ASSERT_EQ(stat(dc.image_path.c_str(), &st), 0);
  EXPECT_LT(static_cast<u64>(st.st_blocks) * 512, 16ull << 20);
  // The first LBA past the end is refused.
  EXPECT_FALSE(rw(false, dc.capacity_sectors, 8));
  EXPECT_EQ(h->fis_area(0)[RFIS_RFIS + D2H_ERROR], ATA_ERR_IDNF);
}

TEST_F(ahci_fixture, InterruptStatusIsLevelLike) {
  boot();
  h->handler_enabled = false;
  h->write(HBA_GHC, GHC_AE);  // interrupts off while a cause latches
  h->pwrite(0, PORT_IE, 0);
  ASSERT_TRUE(h->run(0, 0, h2d(ATA_CMD_FLUSH_CACHE_EXT), 0));
  EXPECT_TRUE(h->pread(0, PORT_IS) & PORT_IS_DHRS);
  EXPECT_EQ(h->read(HBA_IS), 0u);  // not enabled on the port: no IS bit
  h->pwrite(0, PORT_IE, PORT_IS_DHRS);
  EXPECT_EQ(h->read(HBA_IS), 1u);
  // Clearing IS while the port still has its cause leaves the bit set.
  h->write(HBA_IS, 1);
  EXPECT_EQ(h->read(HBA_IS), 1u);
  const auto before = emu::ahci_hba_get_counters(h->hba()).irq_messages;
  h->handler_enabled = true;
  h->write(HBA_GHC, GHC_AE | GHC_IE);  // the cause latched before enabling raises a message
  ASSERT_TRUE(harness::wait([&] { return h->interrupts() > 0; }));
  EXPECT_GT(emu::ahci_hba_get_counters(h->hba()).irq_messages, before);
  EXPECT_EQ(h->read(HBA_IS), 0u);
}

// Under MSI-X each port interrupts on its own table entry, and ports past the entries the driver
// set up share the last of them; with one entry set up, everything comes on it.
TEST_F(ahci_fixture, MsixSendsEachPortOnItsOwnEntryAndTheRestOnTheLast) {
  struct table_case {
    unsigned entries;         // set up by the driver (the table has 2)
    unsigned expected[3][2];  // interrupts on entry 0 and 1 after a command on port 0, 1, 2
  };
  const table_case cases[] = {
      {2, {{1, 0}, {1, 1}, {1, 2}}},
      {1, {{1, 0}, {2, 0}, {3, 0}}},
  };
  for (const table_case& tc : cases) {
    SCOPED_TRACE(tc.entries);
    std::string err;
    std::vector<emu::sata_drive_ptr> drives;
    emu::ahci_controller_config cfg;
    cfg.hba.ports = 3;
    cfg.msix_vectors = 2;
    h = std::make_unique<harness>(cfg, false, tc.entries);
    for (unsigned p = 0; p < 3; ++p) {
      drives.emplace_back(emu::sata_drive_create(small_drive(), &err));
      ASSERT_TRUE(drives.back()) << err;
      ASSERT_TRUE(emu::ahci_port_attach(h->hba(), p, emu::sata_drive_device(drives.back().get())));
    }
    h->reset_hba();
    for (unsigned p = 0; p < 3; ++p) ASSERT_TRUE(h->start_port(p));
    // The link-up causes of the start are taken and cleared; count from here.
    (void)h->seen(0);
    const unsigned base[2] = {h->interrupts_on(0), tc.entries > 1 ? h->interrupts_on(1) : 0};
    for (unsigned p = 0; p < 3; ++p) {
      SCOPED_TRACE(p);
      h->clear_seen(p);
      ASSERT_TRUE(h->run(p, 0, h2d(ATA_CMD_FLUSH_CACHE_EXT), 0));
      ASSERT_TRUE(harness::wait([&] { return (h->seen(p) & PORT_IS_DHRS) != 0; }));
      EXPECT_EQ(h->interrupts_on(0) - base[0], tc.expected[p][0]);
      if (tc.entries > 1) {
        EXPECT_EQ(h->interrupts_on(1) - base[1], tc.expected[p][1]);
      }
    }
    h.reset();
  }
}

TEST_F(ahci_fixture, LegacyLineFollowsTheCondition) {
  std::string err;
  drive = emu::sata_drive_create(small_drive(), &err);
  h = std::make_unique<harness>(emu::ahci_controller_config{}, true);
  ASSERT_TRUE(emu::ahci_port_attach(h->hba(), 0, emu::sata_drive_device(drive.get())));
  h->reset_hba();
  ASSERT_TRUE(h->start_port(0));
  ASSERT_TRUE(h->run(0, 0, h2d(ATA_CMD_FLUSH_CACHE_EXT), 0));
  ASSERT_TRUE(harness::wait([&] { return h->interrupts() > 0; }));
  EXPECT_TRUE(h->seen(0) & PORT_IS_DHRS);
  EXPECT_GE(emu::ahci_hba_get_counters(h->hba()).irq_line_changes, 2u);  // up, then down
  EXPECT_EQ(h->read(HBA_IS), 0u);
}

TEST_F(ahci_fixture, StaggeredSpinUpWaitsForSud) {
  emu::ahci_controller_config cfg;
  cfg.hba.sss = true;
  boot(cfg, small_drive(), false);
  EXPECT_TRUE(h->read(HBA_CAP) & CAP_SSS);
  EXPECT_EQ(h->pread(0, PORT_SSTS), 0u);
  h->pwrite(0, PORT_CMD, h->pread(0, PORT_CMD) | PORT_CMD_SUD);
  EXPECT_EQ(h->pread(0, PORT_SSTS) & SSTS_DET_MASK, SSTS_DET_ESTABLISHED);
  ASSERT_TRUE(h->start_port(0));
}

TEST_F(ahci_fixture, TaskFileShowsBusyWhileACommandIsOutstanding) {
  boot();
  // A slow non-queued command: BSY from the command FIS until the device's register FIS.
  emu::sata_fault_rule slow;
  slow.kind = emu::sata_fault_kind::slow;
  slow.opcode = ATA_CMD_FLUSH_CACHE_EXT;
  slow.delay_ms = 50;
  slow.once = true;
  emu::sata_drive_add_fault(drive.get(), slow);
  h->prepare(0, 2, h2d(ATA_CMD_FLUSH_CACHE_EXT), {});
  h->issue(0, 1u << 2);
  msleep(10);
  EXPECT_EQ(h->pread(0, PORT_CI), 1u << 2);
  EXPECT_EQ(h->pread(0, PORT_TFD) & PORT_TFD_STS_MASK, ATA_STS_BSY | ATA_STS_GOOD);
  ASSERT_TRUE(harness::wait([&] { return h->pread(0, PORT_CI) == 0; }));
  EXPECT_EQ(h->pread(0, PORT_TFD) & PORT_TFD_STS_MASK, ATA_STS_GOOD);

  // A command the device never answers stays busy.
  emu::sata_fault_rule hang;
  hang.kind = emu::sata_fault_kind::hang;
  hang.opcode = ATA_CMD_FLUSH_CACHE;
  hang.once = true;
  emu::sata_drive_add_fault(drive.get(), hang);
  h->prepare(0, 3, h2d(ATA_CMD_FLUSH_CACHE), {});
  h->issue(0, 1u << 3);
  msleep(100);
  EXPECT_EQ(h->pread(0, PORT_CI), 1u << 3);
  EXPECT_EQ(h->pread(0, PORT_TFD) & PORT_TFD_STS_MASK, ATA_STS_BSY | ATA_STS_GOOD);

  // A queued command the device accepted leaves BSY clear: only PxSACT shows it outstanding.
  h->stop_port(0);
  h->pwrite(0, PORT_CMD, h->pread(0, PORT_CMD) | PORT_CMD_CLO);
  ASSERT_TRUE(h->start_port(0));
  hang.opcode = ATA_CMD_READ_FPDMA_QUEUED;
  emu::sata_drive_add_fault(drive.get(), hang);
  h->prepare(0, 4, fpdma(false, 0, 8, 4), {h->slot_prd(0, 4, 4096)});
  h->issue(0, 1u << 4, true);
  ASSERT_TRUE(harness::wait([&] { return h->pread(0, PORT_CI) == 0; }));
  msleep(50);
  EXPECT_EQ(h->pread(0, PORT_SACT), 1u << 4);
  EXPECT_EQ(h->pread(0, PORT_TFD) & PORT_TFD_STS_MASK, ATA_STS_GOOD);
}

// A busy rule: the drive takes a queued read and stays busy on it without accepting it, so the
// slot stays in PxCI, BSY stays in the task file and nothing more is fetched. Stopping the engine
// forgets the slots but leaves BSY; only a COMRESET brings the drive back.
TEST_F(ahci_fixture, ABusyDriveKeepsBsyUntilAComreset) {
  boot();
  emu::sata_fault_rule busy;
  std::string error;
  ASSERT_TRUE(emu::sata_parse_fault("busy lba=64+8 once", &busy, &error)) << error;
  emu::sata_drive_add_fault(drive.get(), busy);
  h->prepare(0, 4, fpdma(false, 64, 8, 4), {h->slot_prd(0, 4, 4096)});
  h->issue(0, 1u << 4, true);
  h->prepare(0, 5, fpdma(false, 0, 8, 5), {h->slot_prd(0, 5, 4096)});
  h->issue(0, 1u << 5, true);
  msleep(100);
  EXPECT_EQ(h->pread(0, PORT_CI), (1u << 4) | (1u << 5));
  EXPECT_EQ(h->pread(0, PORT_TFD) & PORT_TFD_STS_MASK, ATA_STS_BSY | ATA_STS_GOOD);
  EXPECT_EQ(emu::sata_drive_get_counters(drive.get()).busy_hangs, 1u);
  EXPECT_EQ(emu::sata_drive_get_counters(drive.get()).hangs, 0u);

  h->stop_port(0);
  EXPECT_EQ(h->pread(0, PORT_CI), 0u);
  EXPECT_EQ(h->pread(0, PORT_TFD) & PORT_TFD_STS_MASK, ATA_STS_BSY | ATA_STS_GOOD);
  const u64 resets = emu::sata_drive_get_counters(drive.get()).resets;
  h->pwrite(0, PORT_SCTL, SCTL_DET_COMRESET);
  h->pwrite(0, PORT_SCTL, SCTL_DET_NONE);
  ASSERT_TRUE(harness::wait([&] { return (h->pread(0, PORT_TFD) & 0xFF) == 0x50u; }, 100));
  EXPECT_EQ(emu::sata_drive_get_counters(drive.get()).resets, resets + 1);
  ASSERT_TRUE(h->start_port(0));
  EXPECT_TRUE(rw(false, 64, 8));  // the rule was spent
}

TEST_F(ahci_fixture, UnreachableReceivedFisAreaRaisesHostBusFatal) {
  boot({}, small_drive(), false);
  // The drive's signature waits for FIS reception, which points at memory no mapping covers.
  std::vector<u8> stray(1024);
  const u64 fb = (reinterpret_cast<uintptr_t>(stray.data()) + 255) & ~u64{255};
  const u64 clb = reinterpret_cast<uintptr_t>(h->header(0, 0));
  h->pwrite(0, PORT_CLB, static_cast<u32>(clb));
  h->pwrite(0, PORT_CLBU, static_cast<u32>(clb >> 32));
  h->pwrite(0, PORT_FB, static_cast<u32>(fb));
  h->pwrite(0, PORT_FBU, static_cast<u32>(fb >> 32));
  h->pwrite(0, PORT_IS, ~0u);
  h->pwrite(0, PORT_CMD, h->pread(0, PORT_CMD) | PORT_CMD_FRE);
  EXPECT_TRUE(h->pread(0, PORT_IS) & PORT_IS_HBFS);
  EXPECT_EQ(emu::ahci_port_get_counters(h->hba(), 0).host_bus_fatal, 1u);

  // The register FIS that accepts a queued command: HBFS, and the slot stays in PxCI.
  h->pwrite(0, PORT_CMD, h->pread(0, PORT_CMD) & ~PORT_CMD_FRE);
  ASSERT_TRUE(h->start_port(0));
  h->stop_port(0);
  h->pwrite(0, PORT_CMD, h->pread(0, PORT_CMD) & ~PORT_CMD_FRE);
  h->pwrite(0, PORT_FB, static_cast<u32>(fb));
  h->pwrite(0, PORT_FBU, static_cast<u32>(fb >> 32));
  h->pwrite(0, PORT_IS, ~0u);
  h->pwrite(0, PORT_CMD, h->pread(0, PORT_CMD) | PORT_CMD_FRE);
  h->pwrite(0, PORT_CMD, h->pread(0, PORT_CMD) | PORT_CMD_ST);
  h->prepare(0, 5, fpdma(false, 0, 8, 5), {h->slot_prd(0, 5, 4096)});
  h->clear_seen(0);
  h->issue(0, 1u << 5, true);
  ASSERT_TRUE(harness::wait([&] { return (h->seen(0) & PORT_IS_HBFS) != 0; }));
  msleep(20);
  EXPECT_EQ(h->pread(0, PORT_CI), 1u << 5);
  EXPECT_EQ(emu::ahci_port_get_counters(h->hba(), 0).host_bus_fatal, 2u);
  EXPECT_EQ(emu::sata_drive_get_counters(drive.get()).sectors_read, 0u);
}

TEST_F(ahci_fixture, WithoutNcqSupportQueuedCommandsAreRefused) {
  emu::ahci_controller_config cfg;
  cfg.hba.ncq = false;
  boot(cfg);  // the drive itself queues
  EXPECT_FALSE(h->read(HBA_CAP) & CAP_SNCQ);
  std::memset(h->buffer(0, 3), 0xAB, 4096);
  const u64 before = emu::ahci_port_get_counters(h->hba(), 0).protocol_errors;
  h->prepare(0, 3, fpdma(false, 0, 8, 3), {h->slot_prd(0, 3, 4096)});
  h->issue(0, 1u << 3, true);
  ASSERT_TRUE(harness::wait([&] { return (h->seen(0) & PORT_IS_TFES) != 0; }));
  EXPECT_EQ(h->pread(0, PORT_SACT), 0u);
  EXPECT_EQ(h->fis_area(0)[RFIS_RFIS + D2H_ERROR], ATA_ERR_ABRT);
  EXPECT_EQ(h->buffer(0, 3)[0], 0xAB);
  EXPECT_EQ(emu::sata_drive_get_counters(drive.get()).sectors_read, 0u);
  EXPECT_GE(emu::ahci_port_get_counters(h->hba(), 0).protocol_errors, before + 2);  // SACT, issue
  // Non-queued commands still work.
  h->stop_port(0);
  ASSERT_TRUE(h->start_port(0));
  h->clear_seen(0);
  EXPECT_TRUE(rw(false, 0, 8));
}

TEST_F(ahci_fixture, CapabilitiesAdvertiseOnlyTheActiveLinkState) {
  boot();
  const u32 cap = h->read(HBA_CAP);
  EXPECT_EQ(cap & (CAP_PSC | CAP_SSC | CAP_SALP), 0u);
  EXPECT_EQ(h->pread(0, PORT_SSTS) & SSTS_IPM_MASK, SSTS_IPM_ACTIVE);
  // Aggressive link power management does not exist here: its enable bits stay clear.
  const u64 before = emu::ahci_port_get_counters(h->hba(), 0).protocol_errors;
  h->pwrite(0, PORT_CMD, h->pread(0, PORT_CMD) | PORT_CMD_ALPE | PORT_CMD_ASP);
  EXPECT_EQ(h->pread(0, PORT_CMD) & (PORT_CMD_ALPE | PORT_CMD_ASP), 0u);
  EXPECT_EQ(emu::ahci_port_get_counters(h->hba(), 0).protocol_errors, before + 1);
  EXPECT_EQ(h->pread(0, PORT_SSTS) & SSTS_IPM_MASK, SSTS_IPM_ACTIVE);
}

TEST_F(ahci_fixture, PioSetupFisCarriesTheDataPhaseStatus) {
  boot();
  // PIO data-in: the FIS's status is the DRQ status, E_Status the ending one; TFD ends with it.
  ASSERT_TRUE(h->run(0, 0, h2d(ATA_CMD_IDENTIFY, 0, 0, 0, 0), 512));
  const u8* ps = h->fis_area(0) + RFIS_PSFIS;
  EXPECT_EQ(ps[D2H_TYPE], FIS_TYPE_PIO_SETUP);
  EXPECT_EQ(ps[D2H_STATUS], ATA_STS_GOOD | ATA_STS_DRQ);
  EXPECT_EQ(ps[PIO_E_STATUS], ATA_STS_GOOD);
  EXPECT_TRUE(ps[D2H_FLAGS] & FIS_D);
  EXPECT_EQ(ps[PIO_XFER_COUNT] | ps[PIO_XFER_COUNT + 1] << 8, 512);
  EXPECT_EQ(h->pread(0, PORT_TFD) & PORT_TFD_STS_MASK, ATA_STS_GOOD);

  // PIO data-out: the FIS points to the device, and a register FIS brings the ending status.
  fill_pattern(h->buffer(0, 1), 1024, 9);
  std::memset(h->fis_area(0), 0, RFIS_SIZE);
  h->clear_seen(0);
  ASSERT_TRUE(h->run(0, 1, h2d(ATA_CMD_WRITE_SECTORS_EXT, 40, 2), 1024, true));
  EXPECT_FALSE(h->seen(0) & PORT_IS_TFES);
  EXPECT_TRUE(h->seen(0) & PORT_IS_PSS);
  EXPECT_TRUE(h->seen(0) & PORT_IS_DHRS);
  EXPECT_EQ(ps[D2H_STATUS], ATA_STS_GOOD | ATA_STS_DRQ);
  EXPECT_FALSE(ps[D2H_FLAGS] & FIS_D);
  EXPECT_EQ(h->fis_area(0)[RFIS_RFIS + D2H_STATUS], ATA_STS_GOOD);
  std::vector<u8> back(1024);
  ASSERT_TRUE(emu::sata_drive_read_current(drive.get(), 40, 2, back.data()));
  std::vector<u8> expect(1024);
  fill_pattern(expect.data(), expect.size(), 9);
  EXPECT_EQ(back, expect);

  // A PIO command the device refuses: a register FIS with the error, no PIO setup.
  std::memset(h->fis_area(0), 0, RFIS_SIZE);
  h->clear_seen(0);
  ASSERT_TRUE(h->run(0, 2, h2d(ATA_CMD_READ_LOG_EXT, 0x42, 1), 512));
  EXPECT_TRUE(h->seen(0) & PORT_IS_TFES);
  EXPECT_FALSE(h->seen(0) & PORT_IS_PSS);
  EXPECT_EQ(ps[D2H_TYPE], 0);
  EXPECT_EQ(h->fis_area(0)[RFIS_RFIS + D2H_ERROR], ATA_ERR_ABRT);
}

TEST_F(ahci_fixture, AtapiDeviceAnswersPacketCommands) {
  std::string err;
  emu::atapi_config ac;
  ac.peripheral_type = SCSI_PERIPHERAL_TAPE;
  auto atapi = emu::atapi_create(ac, &err);
  ASSERT_TRUE(atapi) << err;
  h = std::make_unique<harness>(emu::ahci_controller_config{});
  ASSERT_TRUE(emu::ahci_port_attach(h->hba(), 1, emu::atapi_device_handle(atapi.get())));
  h->reset_hba();
  ASSERT_TRUE(h->start_port(1));
  EXPECT_EQ(h->pread(1, PORT_SIG), SIG_ATAPI);
  // IDENTIFY DEVICE is aborted with the signature in the task file.
  ASSERT_TRUE(h->run(1, 0, h2d(ATA_CMD_IDENTIFY, 0, 0, 0, 0), 512));
  EXPECT_TRUE(h->seen(1) & PORT_IS_TFES);
  const u8* d2h = h->fis_area(1) + RFIS_RFIS;
  EXPECT_EQ(d2h[D2H_LBA1], 0x14);
  EXPECT_EQ(d2h[D2H_LBA2], 0xEB);
  h->stop_port(1);
  ASSERT_TRUE(h->start_port(1));
  h->clear_seen(1);
  ASSERT_TRUE(h->run(1, 0, h2d(ATA_CMD_IDENTIFY_PACKET, 0, 0, 0, 0), 512));
  EXPECT_FALSE(h->seen(1) & PORT_IS_TFES);
  EXPECT_EQ(word(h->buffer(1, 0), 0) & 0xC000, 0x8000);
  EXPECT_EQ((word(h->buffer(1, 0), 0) >> 8) & 0x1F, SCSI_PERIPHERAL_TAPE);
  // PACKET carrying INQUIRY, by DMA.
  u8 cdb[16] = {SCSI_INQUIRY, 0, 0, 0, 36};
  std::memset(h->buffer(1, 2), 0, 64);
  h->prepare(1, 2, h2d(ATA_CMD_PACKET, 36u << 8, 0, 1, 0), {h->slot_prd(1, 2, 512)}, false, true,
             cdb);
  h->issue(1, 1u << 2);
  ASSERT_TRUE(harness::wait([&] { return h->pread(1, PORT_CI) == 0; }));
  EXPECT_EQ(h->buffer(1, 2)[0], SCSI_PERIPHERAL_TAPE);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(h->buffer(1, 2)) + 8, 4), "ZEMU");
  EXPECT_TRUE(h->seen(1) & PORT_IS_DHRS);
  // An unknown CDB: CHECK CONDITION with ILLEGAL REQUEST in the error register, then REQUEST SENSE.
  u8 bad[16] = {0xEE};
  h->clear_seen(1);
  h->prepare(1, 3, h2d(ATA_CMD_PACKET, 0, 0, 0, 0), {}, false, true, bad);
  h->issue(1, 1u << 3);
  ASSERT_TRUE(harness::wait([&] { return (h->seen(1) & PORT_IS_TFES) != 0; }));
  EXPECT_EQ(h->fis_area(1)[RFIS_RFIS + D2H_ERROR] >> 4, SK_ILLEGAL_REQUEST);
  h->stop_port(1);
  ASSERT_TRUE(h->start_port(1));
  u8 rs[16] = {SCSI_REQUEST_SENSE, 0, 0, 0, 18};
  h->prepare(1, 0, h2d(ATA_CMD_PACKET, 18u << 8, 0, 1, 0), {h->slot_prd(1, 0, 512)}, false, true,
             rs);
  h->issue(1, 1);
  ASSERT_TRUE(harness::wait([&] { return h->pread(1, PORT_CI) == 0; }));
  EXPECT_EQ(h->buffer(1, 0)[2], SK_ILLEGAL_REQUEST);
  EXPECT_EQ(h->buffer(1, 0)[12], 0x20);
  h.reset();
}

// An interrupt handed to the bus while another thread's delivery is still inside the bus: the
// register write that changed the condition returns at once, and the delivering thread carries the
// new state out when its own delivery ends, so nothing is lost and no writer waits.
struct held_bus {
  std::mutex m;
  std::condition_variable cv;
  bool entered = false;
  bool released = false;
  std::vector<bool> levels;  // `asserted` of every delivery, in order
};

void held_interrupt(void* ctx, bool asserted, u32) {
  auto* b = static_cast<held_bus*>(ctx);
  std::unique_lock<std::mutex> g(b->m);
  b->levels.push_back(asserted);
  b->entered = true;
  b->cv.notify_all();
  b->cv.wait(g, [b] { return b->released; });
}

int no_dma(void*, u64, void*, size_t) { return -1; }
int no_dma_write(void*, u64, const void*, size_t) { return -1; }

TEST(ahci_interrupt_delivery, AWriteDuringADeliveryNeitherWaitsNorIsLost) {
  held_bus bus;
  std::string err;
  auto drive = emu::sata_drive_create(small_drive(), &err);
  ASSERT_TRUE(drive) << err;
  emu::ahci_hba_config cfg;
  cfg.ports = 1;
  cfg.link_up_ms = 1;  // the port's worker brings the link up, so it is the one delivering
  emu::ahci_hba_ptr h =
      emu::ahci_hba_create(cfg, {no_dma, no_dma_write, held_interrupt, &bus}, &err);
  ASSERT_TRUE(h) << err;
  emu::ahci_hba_write(h.get(), HBA_GHC, GHC_AE | GHC_IE, 4);
  emu::ahci_hba_write(h.get(), ahci_port_base(0) + PORT_IE, PORT_IS_PCS, 4);
  // The device's arrival raises the port-connect cause; its delivery stops inside the bus.
  ASSERT_TRUE(emu::ahci_port_attach(h.get(), 0, emu::sata_drive_device(drive.get())));
  {
    std::unique_lock<std::mutex> g(bus.m);
    ASSERT_TRUE(bus.cv.wait_for(g, std::chrono::seconds(10), [&] { return bus.entered; }));
  }
  // Turning interrupts off lowers the condition while the first delivery is held.
  auto write =
      std::async(std::launch::async, [&] { emu::ahci_hba_write(h.get(), HBA_GHC, GHC_AE, 4); });
  const bool returned = write.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  {
    std::lock_guard<std::mutex> g(bus.m);
    bus.released = true;
    bus.cv.notify_all();
  }
  write.wait();
  EXPECT_TRUE(returned) << "the register write waited for another thread's delivery";
  // The held delivery's thread delivers the lowered line once its own call ends.
  std::vector<bool> levels;
  {
    std::unique_lock<std::mutex> g(bus.m);
    (void)bus.cv.wait_for(g, std::chrono::seconds(10), [&] { return bus.levels.size() >= 2; });
    levels = bus.levels;
  }
  emu::ahci_port_detach(h.get(), 0);
  ASSERT_GE(levels.size(), 2u);
  EXPECT_TRUE(levels.front());
  EXPECT_FALSE(levels.back());
}

}  // namespace
