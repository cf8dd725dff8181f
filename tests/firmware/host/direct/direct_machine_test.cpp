// The host's roads below the RAID layer on the emulated server with the driver loaded in-process:
// SCSI commands to a drive's physical LUN (INQUIRY, VPD pages, READ CAPACITY(16), ATA IDENTIFY
// through ATA PASS-THROUGH), the protection of configured drives, BMIC block access by drive
// number, device resets, the tape identification reply and the PCI Express link report.
//
// What the drives answer is checked against the drive models' own settings, decoded field by
// field from the standard layouts (and by sg3_utils' decoders where they are installed).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "controller_access.h"
#include "controller_machine.h"
#include "driver_machine.h"
#include "emu/machine/machine.h"
#include "emu/machine/machine_ahci.h"
#include "emu/sata/sata_drive.h"
#include "firmware/bkgnd/bkgnd_tasks.h"
#include "firmware/pal/drive_params.h"
#include "firmware/runtime/run_flags.h"
#include "glue/ioctl.h"
#include "interface/ciss.h"
#include "interface/ciss_codes.h"
#include "kernel/chrdev.h"
#include "kernel/log.h"
#include "kernel/procfs.h"
#include "kernel/time.h"
#include "kernel/uaccess.h"
#include "target_harness.h"
#include "ztest.h"
#include "firmware/io/io_tasks.h"

namespace {

constexpr u64 DRIVE_SECTORS = 2097152;  // size=1G
constexpr u32 DIAGS_MEMBER_WRITES_BIT = 1u << 17;

const std::vector<std::string> kMachine = {
    "board = ahci-6",
    "drive = 0:0 size=1G memory",
    "drive = 0:1 size=1G memory",
    "drive = 0:2 size=1G memory",
    // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one line, split to fit
    "drive = 0:3 size=1G memory model=\"ZEMU TEST DISK 3 LONG MODEL NAME\" "
    "serial=ZS3SERIAL0000000042 "
    "fw=ZF03ABCD wwn=0x5000C500A1B2C3D4",
};

using answer = ztest::passthru_answer;

std::array<u8, 8> physical_lun(u32 index, u8 byte3 = 0, u8 byte5 = 0) {
  return {
      0, 0, 0, byte3, 0, byte5, static_cast<u8>(index & 0xFF), static_cast<u8>((index >> 8) + 1)};
}

// ATA strings: two characters a word, the first in the high byte.
std::string ata_string(const std::vector<u8>& id, unsigned word, unsigned words) {
  std::string s;
  for (unsigned w = word; w < word + words; ++w) {
    s += static_cast<char>(id[2 * w + 1]);
    s += static_cast<char>(id[2 * w]);
  }
  return s;
}
u16 ata_word(const std::vector<u8>& id, unsigned w) {
  return static_cast<u16>(id[2 * w] | id[2 * w + 1] << 8);
}
std::string padded(const std::string& s, size_t n) {
  std::string p = s.substr(0, n);
  p.resize(n, ' ');
  return p;
}
std::string text(const std::vector<u8>& b, size_t from, size_t n) {
  return std::string(b.begin() + from, b.begin() + from + n);
}

bool have_tool(const char* name) {
  const std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// Runs a decoder over bytes written to a file; answers its output.
std::string decode_with(const std::string& dir, const std::string& command,
                        const std::vector<u8>& bytes) {
  const std::string path = dir + "/reply.bin";
  {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  }
  std::string out;
  FILE* p = popen((command + " --raw --inhex=" + path + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[512];
  while (fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  return out;
}

class direct_machine : public ztest::controller_machine_test {
 protected:
  void start(std::vector<std::string> lines = kMachine) {
    start_controller(lines, "DIRECT_TEST_ECHO");
  }

  answer send(const std::array<u8, 8>& lun, const std::vector<u8>& cdb, u8 dir,
              std::vector<u8> data, u16 timeout = 0) {
    answer a = ztest::passthru(dev_, lun, cdb, dir, std::move(data), timeout);
    EXPECT_EQ(a.rc, 0) << "the driver took the pass-through";
    return a;
  }
  answer read_from(u32 index, const std::vector<u8>& cdb, u16 length, u8 byte3 = 0, u8 byte5 = 0) {
    return send(physical_lun(index, byte3, byte5), cdb, length ? CISS_XFER_READ : CISS_XFER_NONE,
                std::vector<u8>(length, 0xEE));
  }
  // A BMIC command to the controller: unit, opcode, block and count as the CDB carries them.
  answer bmic(u8 unit, u8 opcode, u32 block, u16 count, u8 dir, std::vector<u8> data) {
    const u8 op = dir == CISS_XFER_WRITE ? CISS_OP_BMIC_WRITE : CISS_OP_BMIC_READ;
    const std::vector<u8> cdb = {op,
                                 unit,
                                 static_cast<u8>(block >> 24),
                                 static_cast<u8>(block >> 16),
                                 static_cast<u8>(block >> 8),
                                 static_cast<u8>(block),
                                 opcode,
                                 static_cast<u8>(count >> 8),
                                 static_cast<u8>(count),
                                 0};
    return send({}, cdb, dir, std::move(data));
  }

  emu::sata_drive* drive(unsigned port) { return emu::machine_sata_drive(*machine_, 0, port); }

  // Drives 0 and 1 become the members of a volume.
  void configure_first_two() {
    fixture_.volume(0, 1u << 20, 2);
    fixture_.install();
  }

  static std::vector<u8> read10(u32 lba, u16 blocks) {
    return {0x28,
            0,
            static_cast<u8>(lba >> 24),
            static_cast<u8>(lba >> 16),
            static_cast<u8>(lba >> 8),
            static_cast<u8>(lba),
            0,
            static_cast<u8>(blocks >> 8),
            static_cast<u8>(blocks),
            0};
  }
  static std::vector<u8> write10(u32 lba, u16 blocks) {
    std::vector<u8> c = read10(lba, blocks);
    c[0] = 0x2A;
    return c;
  }
  // ATA PASS-THROUGH(16) IDENTIFY DEVICE: PIO data-in, one sector, the length in the count.
  static std::vector<u8> ata_identify() {
    return {0x85, 4 << 1, 0x0E, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0xEC, 0};
  }
  // ATA PASS-THROUGH(16) WRITE DMA EXT of one sector at `lba`: data out.
  static std::vector<u8> ata_write_dma(u8 lba) {
    return {0x85, (6 << 1) | 1, 0x06, 0, 0, 0, 1, 0, 0, 0, 0, 0, lba, 0x40, 0x35, 0};
  }

  tgt::fixture_ris fixture_;
};

// ---- information commands to an unconfigured drive ---------------------------------------------

TEST_F(direct_machine, an_unconfigured_drive_answers_inquiry_vpd_capacity_and_identify) {
  start();
  if (HasFatalFailure()) return;
  const emu::sata_drive_config& cfg = emu::sata_drive_get_config(drive(3));

  // Standard INQUIRY, decoded as the translation standard lays it out: direct access, "ATA"
  // as vendor, the first 16 model characters, the revision from the firmware's last four.
  answer inq = read_from(3, {0x12, 0, 0, 0, 36, 0}, 36);
  ASSERT_EQ(inq.rc, 0);
  EXPECT_EQ(inq.command_status, CISS_CMD_SUCCESS);
  EXPECT_EQ(inq.data[0] & 0x1F, 0) << "direct-access device";
  EXPECT_EQ(inq.data[0] >> 5, 0) << "peripheral connected";
  EXPECT_GE(inq.data[4] + 5, 36);
  EXPECT_EQ(text(inq.data, 8, 8), "ATA     ");
  EXPECT_EQ(text(inq.data, 16, 16), padded(cfg.model, 16));
  EXPECT_EQ(text(inq.data, 32, 4), cfg.firmware.substr(4, 4));

  // Unit serial number page: the drive's 20 serial characters.
  answer vpd80 = read_from(3, {0x12, 1, 0x80, 0, 24, 0}, 24);
  ASSERT_EQ(vpd80.command_status, CISS_CMD_SUCCESS);
  EXPECT_EQ(vpd80.data[1], 0x80);
  const u16 serial_length = static_cast<u16>(vpd80.data[2] << 8 | vpd80.data[3]);
  ASSERT_EQ(serial_length, 20);
  EXPECT_EQ(text(vpd80.data, 4, 20), padded(cfg.serial, 20));

  // Device identification page: one NAA designator holding the drive's world wide name.
  answer vpd83 = read_from(3, {0x12, 1, 0x83, 0, 32, 0}, 32);
  ASSERT_EQ(vpd83.command_status, CISS_CMD_SUCCESS);
  EXPECT_EQ(vpd83.data[1], 0x83);
  EXPECT_EQ(vpd83.data[4] & 0x0F, 1) << "binary code set";
  EXPECT_EQ(vpd83.data[5] & 0x0F, 3) << "NAA designator";
  ASSERT_EQ(vpd83.data[7], 8);
  u64 naa = 0;
  for (int i = 0; i < 8; ++i) naa = naa << 8 | vpd83.data[8 + i];
  EXPECT_EQ(naa, cfg.wwn);

  // READ CAPACITY(16): the last block and 512-byte blocks.
  answer cap = read_from(3, {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0}, 32);
  ASSERT_EQ(cap.command_status, CISS_CMD_SUCCESS);
  u64 last = 0;
  for (int i = 0; i < 8; ++i) last = last << 8 | cap.data[i];
  EXPECT_EQ(last, cfg.capacity_sectors - 1);
  EXPECT_EQ(cfg.capacity_sectors, DRIVE_SECTORS);
  EXPECT_EQ(
      static_cast<u32>(cap.data[8] << 24 | cap.data[9] << 16 | cap.data[10] << 8 | cap.data[11]),
      512u);

  // ATA IDENTIFY through ATA PASS-THROUGH: the model's strings, its capacity in words 100-103,
  // and the integrity word.
  answer id = read_from(3, ata_identify(), 512);
  ASSERT_EQ(id.command_status, CISS_CMD_SUCCESS) << "sense key " << (id.sense[1] & 0xF);
  EXPECT_EQ(ata_string(id.data, 10, 10), padded(cfg.serial, 20));
  EXPECT_EQ(ata_string(id.data, 23, 4), padded(cfg.firmware, 8));
  EXPECT_EQ(ata_string(id.data, 27, 20), padded(cfg.model, 40));
  u64 lba48 = 0;
  for (int w = 3; w >= 0; --w) lba48 = lba48 << 16 | ata_word(id.data, 100 + w);
  EXPECT_EQ(lba48, cfg.capacity_sectors);
  u64 wwn = 0;
  for (int w = 0; w < 4; ++w) wwn = wwn << 16 | ata_word(id.data, 108 + w);
  EXPECT_EQ(wwn, cfg.wwn);
  EXPECT_EQ(id.data[510], 0xA5);
  u8 sum = 0;
  for (u8 b : id.data) sum = static_cast<u8>(sum + b);
  EXPECT_EQ(sum, 0) << "checksum";

  // sg3_utils' decoders read the same replies.
  if (have_tool("sg_inq")) {
    const std::string out = decode_with(dir_.path(), "sg_inq", inq.data);
    EXPECT_NE(out.find("ATA"), std::string::npos) << out;
    EXPECT_NE(out.find(cfg.model.substr(0, 16)), std::string::npos) << out;
  }
  if (have_tool("sg_vpd")) {
    const std::string out80 = decode_with(dir_.path(), "sg_vpd", vpd80.data);
    EXPECT_NE(out80.find(cfg.serial), std::string::npos) << out80;
    const std::string out83 = decode_with(dir_.path(), "sg_vpd", vpd83.data);
    EXPECT_NE(out83.find("5000c500a1b2c3d4"), std::string::npos) << out83;
  }
}

TEST_F(direct_machine, physical_lun_addresses_and_paths_are_checked) {
  start();
  if (HasFatalFailure()) return;
  const std::vector<u8> tur = {0, 0, 0, 0, 0, 0};
  // Path 0 named explicitly is the drive's only path; path 2 is not present.
  EXPECT_EQ(read_from(3, tur, 0, 0, 0x80).command_status, CISS_CMD_SUCCESS);
  EXPECT_EQ(read_from(3, tur, 0, 0, 0x82).command_status, CISS_CMD_INVALID);
  EXPECT_EQ(read_from(3, tur, 0, 0, 0x87).command_status, CISS_CMD_INVALID);
  // Addressing mode 3 is accepted, other bits of byte 3 are not.
  EXPECT_EQ(read_from(3, tur, 0, 0xC0).command_status, CISS_CMD_SUCCESS);
  EXPECT_NE(read_from(3, tur, 0, 0x40).command_status, CISS_CMD_SUCCESS) << "volume addressing";
  // An index without a device is a LUN not supported; 31 is the last index (the controller's
  // own), 32 and beyond are refused.
  answer absent = read_from(10, tur, 0);
  EXPECT_EQ(absent.command_status, CISS_CMD_TARGET_STATUS);
  EXPECT_EQ(absent.scsi_status, 0x02);
  EXPECT_EQ(absent.sense_length, 18);
  EXPECT_EQ(absent.sense[2] & 0x0F, 0x05);
  EXPECT_EQ(absent.sense[12], 0x25);
  EXPECT_EQ(absent.sense[13], 0x00);
  EXPECT_EQ(read_from(32, tur, 0).command_status, CISS_CMD_INVALID);
  EXPECT_EQ(read_from(256, tur, 0).command_status, CISS_CMD_INVALID);
  std::array<u8, 8> high = physical_lun(3);
  high[7] |= 0x40;  // byte 7 bits 7-6 must be 0
  EXPECT_EQ(send(high, tur, CISS_XFER_NONE, {}).command_status, CISS_CMD_INVALID);
  // Byte 0 must be 0 (a non-zero byte 0 with the physical bits is not a volume address either).
  std::array<u8, 8> lun = physical_lun(3);
  lun[0] = 1;
  EXPECT_EQ(send(lun, tur, CISS_XFER_NONE, {}).command_status, CISS_CMD_INVALID);
}

// ---- configured drives ------------------------------------------------------------------------

TEST_F(direct_machine, a_member_refuses_media_writes_and_serves_reads_and_information) {
  start();
  if (HasFatalFailure()) return;
  configure_first_two();
  // The member's medium holds a known block at 100.
  std::vector<u8> block(512);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<u8>(i * 7 + 3);
  ASSERT_TRUE(emu::sata_drive_write_medium(drive(0), 100, 1, block.data()));

  answer r = read_from(0, read10(100, 1), 512);
  EXPECT_EQ(r.command_status, CISS_CMD_SUCCESS);
  EXPECT_EQ(r.data, block) << "the member's block read through its physical LUN";
  EXPECT_EQ(read_from(0, {0x12, 0, 0, 0, 36, 0}, 36).command_status, CISS_CMD_SUCCESS);
  EXPECT_EQ(read_from(0, ata_identify(), 512).command_status, CISS_CMD_SUCCESS);

  // The start-up monitor-and-performance pass writes the members' blocks: it ends before the
  // drive's writes are counted.
  ASSERT_TRUE(ztest::wait_for(
      [] { return mon_perf_passes.load() != 0 && mon_perf_running.load() == 0; }, 120 * HZ))
      << "the start-up monitor-and-performance pass never ended";
  const u64 writes = emu::sata_drive_get_counters(drive(0)).sectors_written;
  std::vector<u8> junk(512, 0x5A);
  EXPECT_EQ(send(physical_lun(0), write10(100, 1), CISS_XFER_WRITE, junk).command_status,
            CISS_CMD_INVALID);
  EXPECT_EQ(send(physical_lun(1), write10(7, 1), CISS_XFER_WRITE, junk).command_status,
            CISS_CMD_INVALID);
  EXPECT_EQ(send(physical_lun(0), ata_write_dma(100), CISS_XFER_WRITE, junk).command_status,
            CISS_CMD_INVALID);
  EXPECT_EQ(send(physical_lun(0), {0x04, 0, 0, 0, 0, 0}, CISS_XFER_NONE, {}).command_status,
            CISS_CMD_INVALID)
      << "FORMAT UNIT";
  EXPECT_EQ(emu::sata_drive_get_counters(drive(0)).sectors_written, writes)
      << "nothing reached the medium";
  std::vector<u8> now(512);
  ASSERT_TRUE(emu::sata_drive_read_medium(drive(0), 100, 1, now.data()));
  EXPECT_EQ(now, block);

  // The same write to an unconfigured drive lands.
  EXPECT_EQ(send(physical_lun(3), write10(100, 1), CISS_XFER_WRITE, junk).command_status,
            CISS_CMD_SUCCESS);
  ASSERT_TRUE(emu::sata_drive_read_medium(drive(3), 100, 1, now.data()));
  EXPECT_EQ(now, junk);

  // The diagnostic option opens members to writes.
  RunFlags.diags_options.store(DIAGS_MEMBER_WRITES_BIT);
  EXPECT_EQ(send(physical_lun(0), write10(100, 1), CISS_XFER_WRITE, junk).command_status,
            CISS_CMD_SUCCESS);
  ASSERT_TRUE(emu::sata_drive_read_medium(drive(0), 100, 1, now.data()));
  EXPECT_EQ(now, junk);
}

// ATA PASS-THROUGH carrying a command that writes, whatever its CDB's direction bits say. The
// translation sends the ATA command with T_DIR "in" as it stands, so a WRITE DMA EXT that says
// "in" would land; the member's data block and the first sector of each record copy (the
// reserved area's sectors 2048 and 2724 at the drive's end) must come through unchanged.
TEST_F(direct_machine, ata_pass_through_to_a_member_is_refused_by_the_ata_command_it_carries) {
  start();
  if (HasFatalFailure()) return;
  configure_first_two();
  // The start-up monitor-and-performance pass writes the members' blocks: it ends before the
  // drive's commands are counted.
  ASSERT_TRUE(ztest::wait_for(
      [] { return mon_perf_passes.load() != 0 && mon_perf_running.load() == 0; }, 120 * HZ))
      << "the start-up monitor-and-performance pass never ended";
  constexpr u64 AREA_START = DRIVE_SECTORS - 65536;
  const u64 watched[] = {100, AREA_START + 2048, AREA_START + 2724};
  std::vector<std::vector<u8>> before;
  for (u64 lba : watched) {
    std::vector<u8> b(512);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<u8>(lba * 31 + i * 7);
    ASSERT_TRUE(emu::sata_drive_write_medium(drive(0), lba, 1, b.data()));
    before.push_back(b);
  }
  // PT16: protocol 4 (DMA), T_DIR in with the length in the count (byte 2 = 0x0E), command and
  // features as the translation copies them into the FIS.
  auto pt16 = [](u8 command, u64 lba, u16 features = 0) {
    return std::vector<u8>{0x85,
                           4 << 1,
                           0x0E,
                           static_cast<u8>(features >> 8),
                           static_cast<u8>(features),
                           0,
                           1,
                           static_cast<u8>(lba >> 24),
                           static_cast<u8>(lba),
                           static_cast<u8>(lba >> 32),
                           static_cast<u8>(lba >> 8),
                           static_cast<u8>(lba >> 40),
                           static_cast<u8>(lba >> 16),
                           0x40,
                           command,
                           0};
  };
  auto pt12 = [](u8 command, u32 lba) {
    return std::vector<u8>{0xA1,
                           4 << 1,
                           0x0E,
                           0,
                           1,
                           static_cast<u8>(lba),
                           static_cast<u8>(lba >> 8),
                           static_cast<u8>(lba >> 16),
                           static_cast<u8>(0x40 | ((lba >> 24) & 0x0F)),
                           command,
                           0,
                           0};
  };
  struct refused_case {
    const char* what;
    std::vector<u8> cdb;
    u8 ata;
  };
  const refused_case refused[] = {
      {"WRITE DMA EXT, data block", pt16(0x35, watched[0]), 0x35},
      {"WRITE DMA EXT, first record copy", pt16(0x35, watched[1]), 0x35},
      {"WRITE DMA EXT, second record copy", pt16(0x35, watched[2]), 0x35},
      {"WRITE DMA FUA EXT", pt16(0x3D, watched[1]), 0x3D},
      {"WRITE FPDMA QUEUED", pt16(0x61, watched[2]), 0x61},
      {"WRITE UNCORRECTABLE EXT", pt16(0x45, watched[0]), 0x45},
      {"DATA SET MANAGEMENT (trim)", pt16(0x06, 0, 1), 0x06},
      {"WRITE LOG EXT", pt16(0x3F, 0x80), 0x3F},
      {"SMART WRITE LOG", pt16(0xB0, 0xC24F80, 0xD6), 0xB0},
      {"SET FEATURES disable write cache", pt16(0xEF, 0, 0x82), 0xEF},
      {"SECURITY ERASE UNIT", pt16(0xF4, 0), 0xF4},
      {"SANITIZE BLOCK ERASE", pt16(0xB4, 0x426B4561, 0x12), 0xB4},
      {"SET MAX ADDRESS EXT", pt16(0x37, 1000), 0x37},
      {"(12) WRITE DMA, data block", pt12(0xCA, static_cast<u32>(watched[0])), 0xCA},
      {"(12) WRITE DMA, first record copy", pt12(0xCA, static_cast<u32>(watched[1])), 0xCA},
  };
  const emu::sata_drive_counters c0 = emu::sata_drive_get_counters(drive(0));
  std::vector<u8> junk(512, 0x5A);
  for (const refused_case& c : refused) {
    answer a = send(physical_lun(0), c.cdb, CISS_XFER_WRITE, junk);
    EXPECT_EQ(a.command_status, CISS_CMD_INVALID) << c.what << ": refused as a SCSI write is";
  }
  const emu::sata_drive_counters c1 = emu::sata_drive_get_counters(drive(0));
  for (const refused_case& c : refused)
    EXPECT_EQ(c1.by_opcode[c.ata], c0.by_opcode[c.ata]) << c.what << " reached the drive";
  EXPECT_EQ(c1.sectors_written, c0.sectors_written);
  for (size_t i = 0; i < std::size(watched); ++i) {
    std::vector<u8> now(512);
    ASSERT_TRUE(emu::sata_drive_read_current(drive(0), watched[i], 1, now.data()));
    EXPECT_EQ(now, before[i]) << "sector " << watched[i];
  }
  EXPECT_TRUE(emu::sata_drive_get_config(drive(0)).write_cache);

  // Reads through ATA PASS-THROUGH still serve the member: READ DMA EXT of the data block, a SMART
  // read and a sanitize status.
  answer r = read_from(0, pt16(0x25, watched[0]), 512);
  EXPECT_EQ(r.command_status, CISS_CMD_SUCCESS);
  EXPECT_EQ(r.data, before[0]);
  answer r12 = read_from(0, pt12(0xC8, static_cast<u32>(watched[1])), 512);
  EXPECT_EQ(r12.command_status, CISS_CMD_SUCCESS);
  EXPECT_EQ(r12.data, before[1]);

  // The same write to a drive in no volume lands.
  answer w = send(physical_lun(3), pt16(0x35, 100), CISS_XFER_WRITE, junk);
  EXPECT_EQ(w.command_status, CISS_CMD_SUCCESS);
  std::vector<u8> now(512);
  ASSERT_TRUE(emu::sata_drive_read_current(drive(3), 100, 1, now.data()));
  EXPECT_EQ(now, junk);
}

// The command list's CDB length says how many of the 16 CDB bytes the host gave: none, or more
// than there are, is refused before any road acts on the bytes.
TEST_F(direct_machine, a_cdb_length_of_zero_or_above_sixteen_is_refused_on_every_road) {
  start();
  if (HasFatalFailure()) return;
  configure_first_two();
  auto send_length = [&](const std::array<u8, 8>& lun, const std::vector<u8>& cdb, u8 length,
                         u8 dir, std::vector<u8> data) {
    constexpr u64 REC = 0x10000, BUF = 0x200000;
    std::vector<u8> rec = ztest::passthru_record(lun, cdb, dir, static_cast<u16>(data.size()), BUF);
    rec[PT_REQUEST] = length;
    cred_scope admin(cred{0, 0, true});
    user_memory_scope mem(
        {{REC, rec.data(), rec.size(), true}, {BUF, data.data(), data.size(), true}});
    EXPECT_EQ(chrdev_ioctl(dev_, ZORVA_IOCTL_PASSTHRU, REC, false), 0);
    return static_cast<u16>(rec[PT_ERROR + 2] | rec[PT_ERROR + 3] << 8);
  };
  std::vector<u8> junk(512, 0x5A);
  std::vector<u8> before(512);
  ASSERT_TRUE(emu::sata_drive_read_current(drive(3), 100, 1, before.data()));
  const std::array<u8, 8> volume = {0, 0, 0, 0x40, 0, 0, 0, 0};
  for (u8 length : {u8{0}, u8{17}, u8{255}}) {
    SCOPED_TRACE("CDB length " + std::to_string(length));
    EXPECT_EQ(send_length(physical_lun(3), write10(100, 1), length, CISS_XFER_WRITE, junk),
              CISS_CMD_INVALID);
    EXPECT_EQ(send_length(physical_lun(3), {0x12, 0, 0, 0, 36, 0}, length, CISS_XFER_READ,
                          std::vector<u8>(36)),
              CISS_CMD_INVALID);
    EXPECT_EQ(send_length(volume, read10(0, 1), length, CISS_XFER_READ, std::vector<u8>(512)),
              CISS_CMD_INVALID);
    EXPECT_EQ(send_length({}, {0x12, 0, 0, 0, 36, 0}, length, CISS_XFER_READ, std::vector<u8>(36)),
              CISS_CMD_INVALID)
        << "the controller LUN";
  }
  std::vector<u8> now(512);
  ASSERT_TRUE(emu::sata_drive_read_current(drive(3), 100, 1, now.data()));
  EXPECT_EQ(now, before) << "no refused write landed";
  // The lengths at the edges are taken.
  EXPECT_EQ(send_length(physical_lun(3), write10(100, 1), 10, CISS_XFER_WRITE, junk),
            CISS_CMD_SUCCESS);
  EXPECT_EQ(send_length(physical_lun(3), read10(100, 1), 16, CISS_XFER_READ, std::vector<u8>(512)),
            CISS_CMD_SUCCESS);
}

// ---- BMIC block access by drive number --------------------------------------------------------

TEST_F(direct_machine, bmic_block_access_by_drive_number_reads_writes_and_bounds_its_buffer) {
  start();
  if (HasFatalFailure()) return;
  configure_first_two();
  constexpr u8 READ = 0x20, WRITE = 0x30;
  std::vector<u8> data(4 * 512);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<u8>(i ^ (i >> 9));

  // Unit 0x83: drive 3, outside any volume.
  EXPECT_EQ(bmic(0x83, WRITE, 2000, 4, CISS_XFER_WRITE, data).command_status, CISS_CMD_SUCCESS);
  std::vector<u8> medium(data.size());
  ASSERT_TRUE(emu::sata_drive_read_medium(drive(3), 2000, 4, medium.data()));
  EXPECT_EQ(medium, data) << "the blocks landed at 2000 of drive 3";
  answer back = bmic(0x83, READ, 2000, 4, CISS_XFER_READ, std::vector<u8>(data.size()));
  EXPECT_EQ(back.command_status, CISS_CMD_SUCCESS);
  EXPECT_EQ(back.data, data);

  // A buffer one block short of the count is refused, and nothing is read or written past it.
  std::vector<u8> short_buffer(3 * 512, 0xEE);
  answer s = bmic(0x83, READ, 2000, 4, CISS_XFER_READ, short_buffer);
  EXPECT_NE(s.command_status, CISS_CMD_SUCCESS);
  for (size_t i = 0; i < s.data.size(); ++i)
    ASSERT_TRUE(s.data[i] == 0xEE || s.data[i] == 0) << "no drive data reached the buffer, " << i;
  const u64 writes = emu::sata_drive_get_counters(drive(3)).sectors_written;
  EXPECT_NE(bmic(0x83, WRITE, 3000, 4, CISS_XFER_WRITE, short_buffer).command_status,
            CISS_CMD_SUCCESS);
  EXPECT_EQ(emu::sata_drive_get_counters(drive(3)).sectors_written, writes);

  // Members are refused both ways unless the diagnostic option is set; drive 32 does not exist.
  EXPECT_NE(bmic(0x80, READ, 0, 1, CISS_XFER_READ, std::vector<u8>(512)).command_status,
            CISS_CMD_SUCCESS);
  EXPECT_NE(bmic(0x81, WRITE, 0, 1, CISS_XFER_WRITE, std::vector<u8>(512)).command_status,
            CISS_CMD_SUCCESS);
  EXPECT_NE(bmic(0xA0, READ, 0, 1, CISS_XFER_READ, std::vector<u8>(512)).command_status,
            CISS_CMD_SUCCESS);
  RunFlags.diags_options.store(DIAGS_MEMBER_WRITES_BIT);
  std::vector<u8> member(512);
  ASSERT_TRUE(emu::sata_drive_read_medium(drive(0), 5, 1, member.data()));
  answer m = bmic(0x80, READ, 5, 1, CISS_XFER_READ, std::vector<u8>(512));
  EXPECT_EQ(m.command_status, CISS_CMD_SUCCESS);
  EXPECT_EQ(m.data, member);
}

// ---- device resets ----------------------------------------------------------------------------

TEST_F(direct_machine, reset_device_resets_one_drive_or_the_adapter_and_refuses_bad_indexes) {
  start();
  if (HasFatalFailure()) return;
  constexpr u8 RESET_DEVICE = 0x94;
  auto reset = [&](u8 adapter, u16 index) {
    return bmic(0, RESET_DEVICE, 0, 4, CISS_XFER_WRITE,
                {adapter, static_cast<u8>(index), static_cast<u8>(index >> 8), 0});
  };
  EXPECT_EQ(reset(0, 3).command_status, CISS_CMD_SUCCESS);
  // The drive answers again after its reset.
  (void)ztest::wait_for(
      [&] {
        return read_from(3, {0, 0, 0, 0, 0, 0}, 0).command_status == CISS_CMD_SUCCESS;
      },
      10 * HZ, 100);
  EXPECT_EQ(read_from(3, {0x12, 0, 0, 0, 36, 0}, 36).command_status, CISS_CMD_SUCCESS);
  EXPECT_EQ(reset(0, 10).command_status, CISS_CMD_INVALID) << "no device at 10";
  EXPECT_EQ(reset(0, 32).command_status, CISS_CMD_INVALID);
  EXPECT_EQ(reset(0, 0xFFFE).command_status, CISS_CMD_INVALID);
  // Three bytes of the four: refused, no device is picked from a short buffer.
  EXPECT_EQ(bmic(0, RESET_DEVICE, 0, 3, CISS_XFER_WRITE, {0, 3, 0}).command_status,
            CISS_CMD_INVALID);

  // The whole adapter: the message names it; the only adapter with ports is 0, so adapter 1
  // fails (the AHCI adapter 0 answers an all-ports reset by waiting for adapter recovery).
  const u64 mark = klog_last_seq();
  EXPECT_NE(reset(1, 0xFFFF).command_status, CISS_CMD_SUCCESS);
  EXPECT_TRUE(
      klog_wait_for(ztest::log_literal("Adapter 1 bus reset on SCSI_RESET_DEVICE"), 100, mark));
  EXPECT_EQ(read_from(3, {0x12, 0, 0, 0, 36, 0}, 36).command_status, CISS_CMD_SUCCESS);
}

// ---- PCI Express link -------------------------------------------------------------------------

TEST_F(direct_machine, pci_show_prints_the_host_link_and_the_speed_table) {
  std::vector<std::string> lines = kMachine;
  lines[0] = "board = virtual-6";  // the software-RAID adapter's PCI Express link
  start(lines);
  if (HasFatalFailure()) return;
  // The adapter model's link: speed code 2 (5.0 GT/s), 4 lanes, -3.5 dB de-emphasis. Raw is
  // 4 x 500 MB/s, the usable bandwidth 4 x 400.
  EXPECT_TRUE(klog_contains(
      ztest::log_literal("lanes=4 rate=5.0 GT/s (2000 MB/sec) de-emphasis=-3.5dB"), log_mark_))
      << "discovery reported the link";
  EXPECT_TRUE(klog_contains(ztest::log_literal("pci_bandwidth_MBs = 1600"), log_mark_));
  const u64 mark = klog_last_seq();
  ASSERT_EQ(proc_write("driver/zorva/zorva0", "pci show\n"), 9);
  EXPECT_TRUE(klog_wait_for(
      ztest::log_literal("lanes=4 rate=5.0 GT/s (2000 MB/sec) de-emphasis=-3.5dB"), 300, mark));
  EXPECT_TRUE(klog_wait_for(ztest::log_literal("pci_bandwidth_MBs = 1600"), 300, mark));
  const u64 mark2 = klog_last_seq();
  // The console takes the next line once it is done with the one before.
  long written = -1;
  (void)ztest::wait_for(
      [&] { return (written = proc_write("driver/zorva/zorva0", "pci show_speed_table\n")) >= 0; },
      5 * HZ, 50);
  ASSERT_EQ(written, 21);
  EXPECT_TRUE(klog_wait_for(
      ztest::log_literal("Gen | Link (MT/s) | Raw (MB/s) | Data (MiB/s) | Data (MB/s)"), 300,
      mark2));
  EXPECT_TRUE(klog_wait_for(
      ztest::log_literal("4   |       16000 |       1970 |         1500 |        1580"), 300,
      mark2));
  EXPECT_TRUE(klog_wait_for(
      ztest::log_literal("1   |        2500 |        250 |          190 |         200"), 300,
      mark2));
}

// ---- tape drives ------------------------------------------------------------------------------

TEST_F(direct_machine, tape_inquiry_returns_the_three_sections_of_the_tape) {
  std::vector<std::string> lines = kMachine;
  lines.push_back(
      "atapi = 0:5 tape vendor=ZTAPE model=\"ZEMU LTO TAPE\" serial=TAPESERIAL0007 fw=T1234567");
  start(lines);
  if (HasFatalFailure()) return;
  u32 tape = 32;
  (void)ztest::wait_for(
      [&] {
        for (u32 d = 0; d < 32; ++d)
          if (drive_params[d].non_disk_device_present &&
              (drive_params[d].inquiry_data[0] & 0x1F) == 1)
            tape = d;
        return tape != 32;
      },
      30 * HZ, 100);
  ASSERT_LT(tape, 32u) << "the tape was found";
  EXPECT_EQ(std::string(drive_params[tape].serial_number, 14), "TAPESERIAL0007");

  constexpr u8 TAPE_INQ = 0x92;
  answer a = bmic(0, TAPE_INQ, tape << 24, 0, CISS_XFER_READ, std::vector<u8>(802, 0xEE));
  ASSERT_EQ(a.command_status, CISS_CMD_SUCCESS);
  const std::vector<u8>& r = a.data;
  EXPECT_EQ(r[0] | r[1] << 8 | r[2] << 16 | r[3] << 24, 3) << "three sections";
  // Section 1 at 4: a clean status header, then the standard INQUIRY data.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(r[4 + i], 0) << "status byte " << i;
  const size_t inq = 14;
  EXPECT_EQ(r[inq] & 0x1F, 1) << "sequential-access device";
  EXPECT_EQ(text(r, inq + 8, 8), padded("ZTAPE", 8));
  EXPECT_EQ(text(r, inq + 16, 16), padded("ZEMU LTO TAPE", 16));
  EXPECT_EQ(text(r, inq + 32, 4), "T123");
  for (size_t i = inq + 68; i < 270; ++i) ASSERT_EQ(r[i], 0) << "past the 68 INQUIRY bytes, " << i;
  // Section 2 at 270: the serial number page.
  const size_t serial = 280;
  EXPECT_EQ(r[serial + 1], 0x80);
  EXPECT_EQ(r[serial + 3], 14);
  EXPECT_EQ(text(r, serial + 4, 14), "TAPESERIAL0007");
  for (size_t i = serial + 44; i < 536; ++i) ASSERT_EQ(r[i], 0) << i;
  // Section 3 at 536: the vendor page 0xCC.
  const size_t vendor = 546;
  EXPECT_EQ(r[vendor + 1], 0xCC);
  EXPECT_EQ(r[vendor + 3], 32);
  EXPECT_EQ(text(r, vendor + 4, 8), "T1234567");
  EXPECT_EQ(text(r, vendor + 12, 13), "ZEMU LTO TAPE");
  for (size_t i = vendor + 36; i < 802; ++i) ASSERT_EQ(r[i], 0) << i;

  // A 512-byte buffer gets the first 512 bytes of the reply.
  answer part = bmic(0, TAPE_INQ, tape << 24, 0, CISS_XFER_READ, std::vector<u8>(512, 0xEE));
  EXPECT_EQ(part.command_status, CISS_CMD_SUCCESS);
  EXPECT_TRUE(std::equal(part.data.begin(), part.data.end(), r.begin()));

  // A disk: its three sections are fetched now (sequential type check aside, the data is its own).
  answer disk = bmic(0, TAPE_INQ, 3u << 24, 0, CISS_XFER_READ, std::vector<u8>(802));
  EXPECT_EQ(disk.command_status, CISS_CMD_SUCCESS);
  EXPECT_EQ(text(disk.data, inq + 8, 8), "ATA     ");
  // No device at 10: no data, 5/3A/00; above 31 refused.
  answer none = bmic(0, TAPE_INQ, 10u << 24, 0, CISS_XFER_READ, std::vector<u8>(802, 0xEE));
  EXPECT_EQ(none.command_status, CISS_CMD_TARGET_STATUS);
  EXPECT_EQ(none.sense[2] & 0x0F, 0x05);
  EXPECT_EQ(none.sense[12], 0x3A);
  for (size_t i = 0; i < none.data.size(); ++i)
    ASSERT_TRUE(none.data[i] == 0xEE || none.data[i] == 0) << "no reply bytes, " << i;
  EXPECT_EQ(bmic(0, TAPE_INQ, 32u << 24, 0, CISS_XFER_READ, std::vector<u8>(802)).command_status,
            CISS_CMD_INVALID);
}

}  // namespace
