// The SATA and ATAPI device models at their link boundary: commands in, data and task file out.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "ata_host_buffer.h"
#include "emu/sata/sata_drive.h"
#include "hw/ahci_regs.h"
#include "hw/ata.h"
#include "kernel/time.h"
#include "ztest.h"

namespace {

using namespace hw;

using ztest::host_buffer;

// Commands go through exec() or its wrappers. The task file comes back as the ata_result and any
// data lands in host.in, so a test looks at host.in before it sends the next command.
class drive_test : public ztest::virtual_clock_test {
 protected:
  // A capacity of zero becomes 1 << 16 = 65536 sectors, so a default config gives a usable drive;
  // the other settings pass through unchanged.
  void make(emu::sata_drive_config c = {}) {
    if (!c.capacity_sectors) c.capacity_sectors = 1 << 16;
    std::string err;
    d = emu::sata_drive_create(c, &err);
    ASSERT_TRUE(d) << err;
    // The device handle comes from the drive d now owns, so the two must be replaced together.
    dev = emu::sata_drive_device(d.get());
  }
  emu::ata_result exec(u8 op, u64 lba = 0, u16 count = 0, u16 features = 0,
                       std::vector<u8> out = {}) {
    return ztest::ata_exec(dev, host, op, lba, count, features, std::move(out));
  }
  // The subcommand travels in the features field. The SMART key fills LBA bits 23:8, which leaves
  // the low byte for an argument such as a log address.
  emu::ata_result smart(u8 sub, u8 lba_low = 0, u16 count = 0) {
    return exec(ATA_CMD_SMART,
                lba_low | u64{ATA_SMART_LBA_MID} << 8 | u64{ATA_SMART_LBA_HIGH} << 16, count, sub);
  }
  // The log address is LBA bits 7:0 and the page number starts at bit 8: page 1 of log 0x30 gives
  // lba 0x130.
  emu::ata_result read_log(u8 log, u16 page = 0, u16 pages = 1) {
    return exec(ATA_CMD_READ_LOG_EXT, log | u64{page} << 8, pages);
  }
  // The end check comes first because a command that hangs has no completed status to judge. The
  // device fault bit is not part of this test, so a case that expects one reads the status itself.
  static bool ok(const emu::ata_result& r) {
    return r.end == emu::ata_end::done && !(r.status & ATA_STS_ERR);
  }

  // Empty until make() runs. The deleter is given here because the handle is released through the
  // emulator's own destroy function.
  emu::sata_drive_ptr d{nullptr, emu::sata_drive_destroy};
  emu::ata_device dev;
  host_buffer host;
};

TEST_F(drive_test, SmartDataThresholdsAndReturnStatus) {
  emu::sata_drive_config c;
  c.power_on_hours = 4321;
  c.temperature_c = 41;
  make(c);
  ASSERT_TRUE(ok(smart(ATA_SMART_READ_DATA)));
  ASSERT_EQ(host.in.size(), 512u);
  bool found_hours = false;
  for (unsigned i = 0; i < ATA_SMART_ATTRIBUTES; ++i) {
    // The table starts at byte 2. In an entry, byte 0 is the attribute id and the raw value starts
    // at byte 5, low byte first: 4321 is 0x10E1, so e[5] is 0xE1 and e[6] is 0x10.
    const u8* e = host.in.data() + 2 + i * ATA_SMART_ATTRIBUTE_SIZE;
    if (e[0] == ATA_ATTR_POWER_ON_HOURS) found_hours = (e[5] | e[6] << 8) == 4321;
    if (e[0] == ATA_ATTR_TEMPERATURE) {
      EXPECT_EQ(e[5], 41);
    }
  }
  EXPECT_TRUE(found_hours);
  // The last byte of the page is chosen so that the 512 bytes add up to 0 modulo 256; the cast
  // back to u8 does the modulo.
  u8 sum = 0;
  for (u8 b : host.in) sum = static_cast<u8>(sum + b);
  EXPECT_EQ(sum, 0);
  ASSERT_TRUE(ok(smart(ATA_SMART_READ_THRESHOLDS)));

  auto st = smart(ATA_SMART_RETURN_STATUS);
  ASSERT_TRUE(ok(st));
  // A healthy drive hands back the key bytes as they were sent. A tripped one replaces both, and
  // that is the whole verdict: the command succeeds either way.
  EXPECT_EQ((st.lba >> 8) & 0xFF, ATA_SMART_LBA_MID);
  EXPECT_EQ((st.lba >> 16) & 0xFF, ATA_SMART_LBA_HIGH);
  emu::sata_drive_set_smart_trip(d.get(), true);
  st = smart(ATA_SMART_RETURN_STATUS);
  EXPECT_EQ((st.lba >> 8) & 0xFF, ATA_SMART_TRIP_LBA_MID);
  EXPECT_EQ((st.lba >> 16) & 0xFF, ATA_SMART_TRIP_LBA_HIGH);
  // RETURN STATUS ran twice, but just the answer given after the trip counts.
  EXPECT_EQ(emu::sata_drive_get_counters(d.get()).smart_trips_reported, 1u);

  // SCT status carries the temperature; SMART without its key aborts.
  emu::sata_drive_set_temperature(d.get(), 58);
  ASSERT_TRUE(ok(smart(ATA_SMART_READ_LOG, ATA_LOG_SCT_STATUS, 1)));
  EXPECT_EQ(host.in[ATA_SCT_TEMP_CURRENT], 58);
  // The drive started at 41, so the new reading of 58 also raises the lifetime maximum.
  EXPECT_EQ(host.in[ATA_SCT_TEMP_LIFE_MAX], 58);
  // Sent through exec() with lba 0, so the key is absent though the subcommand is valid.
  EXPECT_EQ(exec(ATA_CMD_SMART, 0, 0, ATA_SMART_READ_DATA).error, ATA_ERR_ABRT);
  ASSERT_TRUE(ok(smart(ATA_SMART_DISABLE)));
  // The key is right this time; the abort comes from SMART being disabled. ENABLE must still be
  // accepted in that state, or there would be no way back.
  EXPECT_EQ(smart(ATA_SMART_READ_DATA).error, ATA_ERR_ABRT);
  ASSERT_TRUE(ok(smart(ATA_SMART_ENABLE)));
}

TEST_F(drive_test, LogsTheFirmwareReads) {
  emu::sata_drive_config c;
  c.rotation_rate = 1;
  // 9600 is 0x2580, which needs two bytes, so the workload log check below would notice a value
  // cut to one byte or stored in the other order.
  c.ssd_percent_used = 9600;
  c.power_on_hours = 777;
  c.vendor_feature_byte = 0x86;
  make(c);
  ASSERT_TRUE(ok(read_log(ATA_LOG_DIRECTORY)));
  // Little-endian word i of whatever the last command left in host.in. In the log directory, word
  // 0 is the version and word n is the number of pages in log n.
  auto w = [&](unsigned i) { return host.in[2 * i] | host.in[2 * i + 1] << 8; };
  EXPECT_EQ(w(0), 1);
  // Eight pages means 0 to 7, which is why the read of page 8 further down is the first to be
  // refused.
  EXPECT_EQ(w(ATA_LOG_DEVICE_STATISTICS), 8);
  EXPECT_EQ(w(ATA_LOG_NCQ_ERROR), 1);
  EXPECT_EQ(w(ATA_LOG_WORKLOAD), 1);
  EXPECT_EQ(w(ATA_LOG_SCT_STATUS), 1);
  // Device statistics: the supported list holds the transport page.
  ASSERT_TRUE(ok(read_log(ATA_LOG_DEVICE_STATISTICS, 0)));
  // Byte 8 holds the number of entries and the page numbers follow from byte 9, so a count of 3
  // takes bytes 9 to 11.
  const std::vector<u8> list(host.in.begin() + 9, host.in.begin() + 9 + host.in[8]);
  EXPECT_NE(std::find(list.begin(), list.end(), ATA_DEVSTAT_TRANSPORT), list.end());
  // Interface CRC errors are counted where the transport statistics keep them.
  emu::sata_fault_rule crc;
  crc.kind = emu::sata_fault_kind::icrc;
  // The rule is spent on the DMA read below, which leaves exactly one CRC error for the statistics
  // page to show.
  crc.once = true;
  emu::sata_drive_add_fault(d.get(), crc);
  auto r = exec(ATA_CMD_READ_DMA_EXT, 0, 8);
  EXPECT_EQ(r.error, ATA_ERR_ICRC | ATA_ERR_ABRT);
  ASSERT_TRUE(ok(read_log(ATA_LOG_DEVICE_STATISTICS, ATA_DEVSTAT_TRANSPORT)));
  // The statistic is an eight-byte field at offset 24: the value starts in its low byte, and the
  // top byte, 31, holds the flags. 0xC0 is the supported and valid bits together.
  EXPECT_EQ(host.in[24], 1);
  EXPECT_EQ(host.in[31] & 0xC0, 0xC0);
  // The SSD workload log, as the wear check reads it.
  ASSERT_TRUE(ok(read_log(ATA_LOG_WORKLOAD)));
  EXPECT_EQ(host.in[0], ATA_LOG_WORKLOAD);
  // Fields in this log are big-endian, unlike the directory words above: 777 is 0x0309, so byte 18
  // is 0x03 and byte 19 is 0x09.
  EXPECT_EQ(host.in[18] << 8 | host.in[19], 777);
  EXPECT_EQ(host.in[26] << 8 | host.in[27], 9600);
  ASSERT_TRUE(ok(read_log(ATA_LOG_VENDOR_D0)));
  EXPECT_EQ(host.in[53], 0x86);
  // Past a log's pages, or a log that does not exist: ABRT.
  EXPECT_EQ(read_log(ATA_LOG_DEVICE_STATISTICS, 8).error, ATA_ERR_ABRT);
  EXPECT_EQ(read_log(0x42).error, ATA_ERR_ABRT);
  // The directory exists, but a transfer of zero pages is refused too.
  EXPECT_EQ(read_log(ATA_LOG_DIRECTORY, 0, 0).error, ATA_ERR_ABRT);
}

// Builds an image with the header the drive model accepts: four tag bytes, the total size in bytes
// as a little-endian u32, then eight revision characters, with filler after them. Four blocks are
// 2048 bytes, stored as 00 08 00 00. rev must supply at least eight characters, because exactly
// eight are copied and no terminator is written. blocks must be at least 1 to hold the header.
std::vector<u8> firmware_image(const char* rev, size_t blocks) {
  std::vector<u8> img(blocks * 512, 0x5A);
  std::memcpy(img.data(), "ZDFW", 4);
  const u32 n = static_cast<u32>(img.size());
  for (int i = 0; i < 4; ++i) img[4 + i] = static_cast<u8>(n >> (8 * i));
  std::memcpy(img.data() + 8, rev, 8);
  return img;
}

TEST_F(drive_test, DownloadedFirmwareShowsAfterTheActivatingReset) {
  make();
  const auto img = firmware_image("NEWREV01", 4);
  // Deferred download in two segments, then activation.
  auto seg = [&](size_t first, size_t n) {
    // Lengths and offsets are in 512-byte blocks. The length is split, low byte in count and the
    // rest in LBA bits 7:0, while the offset starts at LBA bit 8: seg(2, 2) sends count 2 and lba
    // 0x200 with bytes 1024 to 2047 of the image.
    return exec(ATA_CMD_DOWNLOAD_MICROCODE, (n >> 8) | (first << 8), static_cast<u16>(n & 0xFF),
                ATA_DM_OFFSETS_DEFERRED,
                std::vector<u8>(img.begin() + first * 512, img.begin() + (first + n) * 512));
  };
  auto r = seg(0, 2);
  ASSERT_TRUE(ok(r));
  // The count field reports the download's state: two of four blocks have arrived here, and the
  // second segment turns it into "saved".
  EXPECT_EQ(r.count, ATA_DM_MORE_EXPECTED);
  r = seg(2, 2);
  ASSERT_TRUE(ok(r));
  EXPECT_EQ(r.count, ATA_DM_DEFERRED_SAVED);
  // Saving the image does not change what runs. The same check after ACTIVATE shows that
  // activation alone does not either; the reset is what switches the revision.
  EXPECT_EQ(emu::sata_drive_firmware_revision(d.get()), "ZF000001");
  ASSERT_TRUE(ok(exec(ATA_CMD_DOWNLOAD_MICROCODE, 0, 0, ATA_DM_ACTIVATE)));
  EXPECT_EQ(emu::sata_drive_firmware_revision(d.get()), "ZF000001");
  dev.ops->reset(dev.self);
  EXPECT_EQ(emu::sata_drive_firmware_revision(d.get()), "NEWREV01");
  u8 id[512];
  emu::sata_drive_identify(d.get(), id);
  std::string rev;
  // IDENTIFY strings store the two characters of each word swapped, so i ^ 1 reads bytes 1, 0, 3,
  // 2 and so on to restore the order.
  for (unsigned i = 0; i < 8; ++i) rev += static_cast<char>(id[2 * ATA_ID_FW_REV + (i ^ 1)]);
  EXPECT_EQ(rev, "NEWREV01");
  EXPECT_EQ(emu::sata_drive_get_counters(d.get()).microcode_activations, 1u);

  // Out-of-order segments and images that are not this drive's are refused.
  EXPECT_EQ(seg(2, 2).error, ATA_ERR_ABRT);
  auto bad = firmware_image("BADREV01", 1);
  // Spoils the tag while size and revision stay valid, so the refusal comes from the tag.
  bad[0] = 'X';
  EXPECT_EQ(exec(ATA_CMD_DOWNLOAD_MICROCODE, 0, 1, ATA_DM_IMMEDIATE, bad).error, ATA_ERR_ABRT);
  // The saved image was used up by the earlier activation and the refused downloads saved nothing,
  // so there is nothing to activate.
  EXPECT_EQ(exec(ATA_CMD_DOWNLOAD_MICROCODE, 0, 0, ATA_DM_ACTIVATE).error, ATA_ERR_ABRT);
  // Immediate mode: one command, active after the next reset.
  ASSERT_TRUE(
      ok(exec(ATA_CMD_DOWNLOAD_MICROCODE, 0, 1, ATA_DM_IMMEDIATE, firmware_image("ONESHOT1", 1))));
  dev.ops->reset(dev.self);
  EXPECT_EQ(emu::sata_drive_firmware_revision(d.get()), "ONESHOT1");
}

TEST_F(drive_test, SanitizeRunsWithProgressAndErases) {
  emu::sata_drive_config c;
  // The run time sets the scale for the sleeps below: 500 ms is half way, and 500 + 600 ms is past
  // the end.
  c.sanitize_ms = 1000;
  make(c);
  std::vector<u8> data(4096, 0xC3);
  ASSERT_TRUE(ok(exec(ATA_CMD_WRITE_DMA_EXT, 10, 8, 0, data)));
  ASSERT_TRUE(ok(exec(ATA_CMD_SANITIZE, ATA_SANITIZE_KEY_BLOCK, 0, ATA_SANITIZE_BLOCK_ERASE_EXT)));
  auto st = exec(ATA_CMD_SANITIZE, 0, 0, ATA_SANITIZE_STATUS_EXT);
  EXPECT_TRUE(st.count & ATA_SANITIZE_IN_PROGRESS);
  // While the operation runs, the LBA field of the status answer carries its progress.
  const u64 p0 = st.lba;
  EXPECT_EQ(exec(ATA_CMD_READ_DMA_EXT, 10, 8).error, ATA_ERR_ABRT);  // refused while it runs
  ASSERT_TRUE(ok(exec(ATA_CMD_IDENTIFY)));                           // allowed
  msleep(500);
  st = exec(ATA_CMD_SANITIZE, 0, 0, ATA_SANITIZE_STATUS_EXT);
  EXPECT_GT(st.lba, p0);
  // Progress is a fraction of 65536, so 500 of 1000 ms should read 32768. The tolerance of 2000 is
  // about 30 ms of run time.
  EXPECT_NEAR(static_cast<double>(st.lba), 32768.0, 2000.0);
  msleep(600);
  st = exec(ATA_CMD_SANITIZE, 0, 0, ATA_SANITIZE_STATUS_EXT);
  EXPECT_FALSE(st.count & ATA_SANITIZE_IN_PROGRESS);
  EXPECT_TRUE(st.count & ATA_SANITIZE_COMPLETED);
  ASSERT_TRUE(ok(exec(ATA_CMD_READ_DMA_EXT, 10, 8)));
  // The sectors held 0xC3 before, so zeros prove that the erase reached them.
  EXPECT_EQ(host.in, std::vector<u8>(4096, 0));
  // An overwrite with a pattern; then a freeze lock refuses further sanitize.
  ASSERT_TRUE(ok(exec(ATA_CMD_SANITIZE, u64{ATA_SANITIZE_KEY_OVERWRITE} << 32 | 0xA1B2C3D4, 1,
                      ATA_SANITIZE_OVERWRITE_EXT)));
  msleep(1100);
  // Sector 1000 was not written by this test, so finding the pattern there shows that the
  // overwrite covers more than the used sectors.
  ASSERT_TRUE(ok(exec(ATA_CMD_READ_DMA_EXT, 1000, 1)));
  // The key sits in LBA bits 47:32 and the pattern in bits 31:0. The pattern is laid down low byte
  // first, so 0xA1B2C3D4 reads as D4 C3 B2 A1.
  EXPECT_EQ(host.in[0], 0xD4);
  EXPECT_EQ(host.in[3], 0xA1);
  // A wrong key is refused before the freeze lock is set, so the abort is due to the key. The
  // crypto scramble after the lock has its proper key and is refused because of the lock.
  EXPECT_EQ(exec(ATA_CMD_SANITIZE, 0x1234, 0, ATA_SANITIZE_BLOCK_ERASE_EXT).error, ATA_ERR_ABRT);
  ASSERT_TRUE(ok(exec(ATA_CMD_SANITIZE, ATA_SANITIZE_KEY_FREEZE, 0, ATA_SANITIZE_FREEZE_LOCK_EXT)));
  EXPECT_EQ(
      exec(ATA_CMD_SANITIZE, ATA_SANITIZE_KEY_CRYPTO, 0, ATA_SANITIZE_CRYPTO_SCRAMBLE_EXT).error,
      ATA_ERR_ABRT);
  // The block erase and the overwrite count; the freeze lock, the status queries and the refused
  // commands do not.
  EXPECT_EQ(emu::sata_drive_get_counters(d.get()).sanitize_operations, 2u);
}

TEST_F(drive_test, SanitizeOverwriteOfAnImageFileKeepsItSparse) {
  ztest::temp_dir dir;
  emu::sata_drive_config c;
  c.capacity_sectors = 1ull << 24;  // 8 GiB
  c.image_path = dir.path() + "/s.img";
  c.sanitize_ms = 10;
  make(c);
  // FUA sends the sector to the medium instead of leaving it in the write cache, so the image file
  // holds real data for the overwrite to replace.
  ASSERT_TRUE(ok(exec(ATA_CMD_WRITE_DMA_FUA_EXT, 5, 1, 0, std::vector<u8>(512, 1))));
  ASSERT_TRUE(ok(exec(ATA_CMD_SANITIZE, u64{ATA_SANITIZE_KEY_OVERWRITE} << 32 | 0x11223344, 1,
                      ATA_SANITIZE_OVERWRITE_EXT)));
  msleep(20);
  ASSERT_TRUE(ok(exec(ATA_CMD_READ_DMA_EXT, 4, 2)));
  // Sector 4 was a hole and sector 5 had data; after the overwrite both must read as the pattern,
  // 44 33 22 11 in byte order.
  EXPECT_EQ(host.in[0], 0x44);
  EXPECT_EQ(host.in[512 + 3], 0x11);
  // The struct keyword is required, since the function stat hides the type of the same name.
  struct stat st {};
  ASSERT_EQ(stat(c.image_path.c_str(), &st), 0);
  // st_blocks counts allocated 512-byte units, whereas st_size would include the holes. Under 1
  // MiB allocated for an 8 GiB drive means the pattern was not written out sector by sector.
  EXPECT_LT(static_cast<u64>(st.st_blocks) * 512, 1ull << 20);
  // Written data reads back as written, holes keep the pattern.
  ASSERT_TRUE(ok(exec(ATA_CMD_WRITE_DMA_FUA_EXT, 100, 1, 0, std::vector<u8>(512, 7))));
  // Reads 99 to 101, so the written sector lies at offset 512 between two that still show the
  // pattern. Byte 1 of the last one is 0x33.
  ASSERT_TRUE(ok(exec(ATA_CMD_READ_DMA_EXT, 99, 3)));
  EXPECT_EQ(host.in[0], 0x44);
  EXPECT_EQ(host.in[512], 7);
  EXPECT_EQ(host.in[1024 + 1], 0x33);
}

TEST_F(drive_test, WriteUncorrectableReadsAsUncUntilRewritten) {
  make();
  // Marks sectors 40 and 41.
  ASSERT_TRUE(ok(exec(ATA_CMD_WRITE_UNCORRECTABLE_EXT, 40, 2, 0x55)));
  auto r = exec(ATA_CMD_READ_DMA_EXT, 38, 8);
  EXPECT_EQ(r.error, ATA_ERR_UNC);
  // The read covers 38 to 45 and reports the first bad sector, not the start of the request.
  EXPECT_EQ(r.lba, 40u);
  EXPECT_EQ(exec(ATA_CMD_READ_VERIFY_EXT, 41, 1).error, ATA_ERR_UNC);
  ASSERT_TRUE(ok(exec(ATA_CMD_WRITE_DMA_EXT, 40, 1, 0, std::vector<u8>(512, 9))));
  // Rewriting 40 heals that sector alone, so the same kind of read now stops at 41.
  EXPECT_EQ(exec(ATA_CMD_READ_DMA_EXT, 40, 2).lba, 41u);
  ASSERT_TRUE(ok(exec(ATA_CMD_WRITE_DMA_EXT, 41, 1, 0, std::vector<u8>(512, 9))));
  EXPECT_TRUE(ok(exec(ATA_CMD_READ_DMA_EXT, 38, 8)));
  // The features value picks the kind of marking; this one is not supported, and the sector stays
  // readable.
  EXPECT_EQ(exec(ATA_CMD_WRITE_UNCORRECTABLE_EXT, 40, 1, 0x12).error, ATA_ERR_ABRT);
  // One for the read at 38, one for the verify of 41 and one for the read at 40. The aborted
  // command is not a media error.
  EXPECT_EQ(emu::sata_drive_get_counters(d.get()).media_errors, 3u);
}

TEST_F(drive_test, WriteCacheSettingsAndPowerModes) {
  make();
  ASSERT_TRUE(ok(exec(ATA_CMD_WRITE_DMA_EXT, 0, 8, 0, std::vector<u8>(4096, 5))));
  // 4096 bytes are 8 sectors of 512, held in the cache because the write had no FUA.
  EXPECT_EQ(emu::sata_drive_cached_sectors(d.get()), 8u);
  ASSERT_TRUE(ok(exec(ATA_CMD_SET_FEATURES, 0, 0, ATA_SF_DISABLE_WCACHE)));
  EXPECT_EQ(emu::sata_drive_cached_sectors(d.get()), 0u);  // disabling writes the cache first
  u8 id[512];
  emu::sata_drive_identify(d.get(), id);
  EXPECT_FALSE((id[2 * ATA_ID_CFS_ENABLE_1] | id[2 * ATA_ID_CFS_ENABLE_1 + 1] << 8) &
               ATA_ID_CS1_WCACHE);
  ASSERT_TRUE(ok(exec(ATA_CMD_WRITE_DMA_EXT, 8, 8, 0, std::vector<u8>(4096, 6))));
  // With the cache off, a plain write leaves nothing pending.
  EXPECT_EQ(emu::sata_drive_cached_sectors(d.get()), 0u);
  ASSERT_TRUE(ok(exec(ATA_CMD_SET_FEATURES, 0, 0, ATA_SF_ENABLE_WCACHE)));
  // The transfer mode is passed in the count field.
  ASSERT_TRUE(ok(exec(ATA_CMD_SET_FEATURES, 0, 0x46, ATA_SF_SET_XFER_MODE)));
  EXPECT_EQ(exec(ATA_CMD_SET_FEATURES, 0, 0x77, ATA_SF_SET_XFER_MODE).error, ATA_ERR_ABRT);
  EXPECT_EQ(exec(ATA_CMD_SET_FEATURES, 0, 0, 0x31).error, ATA_ERR_ABRT);

  EXPECT_EQ(exec(ATA_CMD_CHECK_POWER_MODE).count, ATA_POWER_ACTIVE);
  ASSERT_TRUE(ok(exec(ATA_CMD_STANDBY_IMMEDIATE)));
  // CHECK POWER MODE answers in the count field without waking the drive, so asking does not
  // disturb the state. The media read that follows does wake it.
  EXPECT_EQ(exec(ATA_CMD_CHECK_POWER_MODE).count, ATA_POWER_STANDBY);
  ASSERT_TRUE(ok(exec(ATA_CMD_READ_DMA_EXT, 0, 1)));
  EXPECT_EQ(exec(ATA_CMD_CHECK_POWER_MODE).count, ATA_POWER_ACTIVE);
  ASSERT_TRUE(ok(exec(ATA_CMD_IDLE_IMMEDIATE)));
  EXPECT_EQ(exec(ATA_CMD_CHECK_POWER_MODE).count, ATA_POWER_IDLE);
}

TEST_F(drive_test, FourKnSectorsMoveFourKilobytes) {
  emu::sata_drive_config c;
  c.capacity_sectors = 1 << 12;
  // Capacity counts logical sectors, so 1 << 12 of them at 4096 bytes make 16 MiB.
  c.logical_sector_size = c.physical_sector_size = 4096;
  make(c);
  std::vector<u8> data(8192);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<u8>(i);
  ASSERT_TRUE(ok(exec(ATA_CMD_WRITE_DMA_EXT, 3, 2, 0, data)));
  ASSERT_TRUE(ok(exec(ATA_CMD_READ_DMA_EXT, 3, 2)));
  EXPECT_EQ(host.in, data);
  u8 id[512];
  emu::sata_drive_identify(d.get(), id);
  auto w = [&](unsigned i) { return id[2 * i] | id[2 * i + 1] << 8; };
  EXPECT_EQ(w(ATA_ID_SECTOR_SIZE) & (ATA_ID_SECTOR_LONG | ATA_ID_SECTOR_VALID),
            ATA_ID_SECTOR_LONG | ATA_ID_SECTOR_VALID);
  // IDENTIFY gives the logical sector size in 16-bit words: 4096 / 2 = 2048.
  EXPECT_EQ(w(ATA_ID_LOGICAL_SECTOR_SIZE), 2048);
}

TEST_F(drive_test, ConfigAndFaultTextParse) {
  struct row {
    const char* text;
    bool ok;
  };
  const row configs[] = {
      {"size=2T model=\"ZEMU BIG DISK\" serial=S1 fw=F1 ncq=32 wc=off", true},
      {"sectors=1000 ssd 512e wear=120 temp=40", true},
      {"size=1G 4kn", true},
      {"ncq=33", false},
      {"fw=TOOLONGREV", false},
      {"bogus=1", false},
      {"size=", false},
  };
  for (const row& r : configs) {
    // A fresh config for each row, so nothing parsed from one text can affect the next.
    emu::sata_drive_config c;
    std::string err;
    EXPECT_EQ(emu::sata_parse_config(r.text, &c, &err), r.ok) << r.text << ": " << err;
  }
  emu::sata_drive_config c;
  std::string err;
  ASSERT_TRUE(emu::sata_parse_config("size=2T model=\"ZEMU BIG DISK\" wc=off", &c, &err));
  // The T suffix is binary: 2 * 2^40 / 512 is 2^32 sectors, one more than a 32-bit value can hold.
  EXPECT_EQ(c.capacity_sectors, (2ull << 40) / 512);
  EXPECT_EQ(c.model, "ZEMU BIG DISK");
  EXPECT_FALSE(c.write_cache);

  emu::sata_fault_rule f;
  ASSERT_TRUE(emu::sata_parse_fault("unc lba=100+8 once", &f, &err)) << err;
  EXPECT_EQ(f.kind, emu::sata_fault_kind::media_error);
  // "100+8" is a first sector and a count, whereas "10-19" below names both ends and includes
  // them, giving 10 sectors.
  EXPECT_EQ(f.lba_first, 100u);
  EXPECT_EQ(f.lba_count, 8u);
  EXPECT_TRUE(f.once);
  // Cleared so that the range and once flag of the previous rule cannot pass for parsed values.
  f = {};
  ASSERT_TRUE(emu::sata_parse_fault("slow delay=250 op=0x60 lba=10-19", &f, &err)) << err;
  EXPECT_EQ(f.opcode, 0x60);
  EXPECT_EQ(f.delay_ms, 250u);
  EXPECT_EQ(f.lba_count, 10u);
  EXPECT_FALSE(f.serial);
  f = {};
  ASSERT_TRUE(emu::sata_parse_fault("slow us=250 serial", &f, &err)) << err;
  // delay= fills the millisecond field and us= the microsecond field; neither is converted into
  // the other.
  EXPECT_EQ(f.delay_ms, 0u);
  EXPECT_EQ(f.delay_us, 250u);
  EXPECT_TRUE(f.serial);
  // serial is a bare word and takes no value.
  EXPECT_FALSE(emu::sata_parse_fault("slow serial=1", &f, &err));
  EXPECT_FALSE(emu::sata_parse_fault("melt", &f, &err));
  EXPECT_FALSE(emu::sata_parse_fault("unc lba=20-10", &f, &err));
  // An opcode is one byte, so 300 is out of range.
  EXPECT_FALSE(emu::sata_parse_fault("unc op=300", &f, &err));
}

TEST_F(drive_test, InjectedAbortsAndWriteFaultsAreCounted) {
  make();
  emu::sata_fault_rule wf;
  wf.kind = emu::sata_fault_kind::write_fault;
  wf.lba_first = 50;
  wf.lba_count = 1;
  emu::sata_drive_add_fault(d.get(), wf);
  // 2048 bytes cover sectors 48 to 51, and the error names sector 50, where the rule applies.
  auto r = exec(ATA_CMD_WRITE_DMA_EXT, 48, 4, 0, std::vector<u8>(2048));
  EXPECT_TRUE(r.status & ATA_STS_DF);
  EXPECT_EQ(r.lba, 50u);
  EXPECT_TRUE(ok(exec(ATA_CMD_READ_DMA_EXT, 48, 4)));  // only writes meet a write fault
  emu::sata_fault_rule ab;
  ab.kind = emu::sata_fault_kind::abort;
  // Tied to one opcode, so the rule waits for the flush and other commands do not use it up.
  ab.opcode = ATA_CMD_FLUSH_CACHE_EXT;
  ab.once = true;
  emu::sata_drive_add_fault(d.get(), ab);
  EXPECT_EQ(exec(ATA_CMD_FLUSH_CACHE_EXT).error, ATA_ERR_ABRT);
  EXPECT_TRUE(ok(exec(ATA_CMD_FLUSH_CACHE_EXT)));
  const auto cnt = emu::sata_drive_get_counters(d.get());
  EXPECT_EQ(cnt.write_faults, 1u);
  // One hit from each rule. The read over sector 50 and the second flush add none.
  EXPECT_EQ(cnt.fault_hits, 2u);
  // Rules are numbered from 0 in the order they were added, so 1 is the abort rule.
  EXPECT_EQ(emu::sata_drive_rule_hits(d.get(), 1), 1u);
}

TEST_F(drive_test, NotReadyRulesAnswerNoMediumOnMediaAccessOfTheirRange) {
  make();
  emu::sata_fault_rule nr;
  std::string err;
  ASSERT_TRUE(emu::sata_parse_fault("notready lba=60+4 once", &nr, &err)) << err;
  EXPECT_EQ(nr.kind, emu::sata_fault_kind::not_ready);
  emu::sata_drive_add_fault(d.get(), nr);
  EXPECT_TRUE(ok(exec(ATA_CMD_READ_DMA_EXT, 10, 4)));  // outside the range
  EXPECT_TRUE(ok(exec(ATA_CMD_FLUSH_CACHE_EXT)));      // not a media access
  // Sectors 58 to 61 overlap the rule's 60 to 63, and a partial overlap is enough. The two
  // commands before it left the once rule unspent.
  const auto r = exec(ATA_CMD_READ_DMA_EXT, 58, 4);
  EXPECT_TRUE(r.status & ATA_STS_ERR);
  EXPECT_EQ(r.error, ATA_ERR_NM);
  EXPECT_TRUE(ok(exec(ATA_CMD_READ_DMA_EXT, 58, 4))) << "a once-rule is spent";
  // Without once the medium stays unready, for writes as for reads.
  emu::sata_fault_rule always;
  // Without an lba= the rule has no range limit, so it also meets sector 0.
  ASSERT_TRUE(emu::sata_parse_fault("notready", &always, &err)) << err;
  emu::sata_drive_add_fault(d.get(), always);
  EXPECT_EQ(exec(ATA_CMD_WRITE_DMA_EXT, 0, 1, 0, std::vector<u8>(512)).error, ATA_ERR_NM);
  EXPECT_EQ(exec(ATA_CMD_READ_DMA_EXT, 0, 1).error, ATA_ERR_NM);
  // One from the spent rule, then the refused write and the refused read.
  EXPECT_EQ(emu::sata_drive_get_counters(d.get()).not_ready, 3u);
}

}  // namespace

namespace {

// Test data that differs by position, seed and sector. The i >> 9 term is needed: 512 * 7 is 14 *
// 256, so without it the sectors would be identical and a transfer from the wrong sector could go
// unnoticed.
std::vector<u8> sectors_of(u32 n, u32 seed) {
  std::vector<u8> v(static_cast<size_t>(n) * 512);
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<u8>(i * 7 + seed * 13 + (i >> 9));
  return v;
}

// Asks for IDENTIFY data anew on every call, so the word reflects settings changed since the last
// one.
u16 id_word(emu::sata_drive* d, unsigned w) {
  u8 id[512];
  emu::sata_drive_identify(d, id);
  return static_cast<u16>(id[2 * w] | id[2 * w + 1] << 8);
}

}  // namespace

// Every transfer form IDENTIFY advertises moves the same sectors: 28-bit commands take LBA 27:24
// from the device field and a count of 0 as 256; PIO forms say so to the port.
TEST_F(drive_test, EveryAdvertisedTransferFormMovesTheSameSectors) {
  emu::sata_drive_config c;
  // More than 2^24 sectors are needed, or no valid address would use LBA bits 27:24.
  c.capacity_sectors = 1ull << 26;
  make(c);
  EXPECT_EQ(id_word(d.get(), ATA_ID_MAX_MULTIPLE) & ATA_ID_MULTIPLE_MAX_MASK, 16);
  EXPECT_EQ(id_word(d.get(), ATA_ID_MULTIPLE_SANITIZE) & ATA_ID_MULTIPLE_MAX_MASK, 16);
  // lba28 says where the top address bits go; pio is what the result should report to the port.
  struct form {
    u8 op;
    bool lba28, pio;
  };
  const form writes[] = {
      {ATA_CMD_WRITE_DMA, true, false},          {ATA_CMD_WRITE_SECTORS, true, true},
      {ATA_CMD_WRITE_MULTIPLE, true, true},      {ATA_CMD_WRITE_SECTORS_EXT, false, true},
      {ATA_CMD_WRITE_MULTIPLE_EXT, false, true}, {ATA_CMD_WRITE_MULTIPLE_FUA_EXT, false, true}};
  const form reads[] = {{ATA_CMD_READ_DMA, true, false},
                        {ATA_CMD_READ_SECTORS, true, true},
                        {ATA_CMD_READ_MULTIPLE, true, true},
                        {ATA_CMD_READ_SECTORS_EXT, false, true},
                        {ATA_CMD_READ_MULTIPLE_EXT, false, true}};
  // Run a command at a full LBA: 28-bit forms split it between the LBA and device fields.
  auto run = [&](const form& f, u64 lba, u16 count, std::vector<u8> out = {}) {
    emu::ata_command cmd;
    cmd.command = f.op;
    cmd.count = count;
    // 0x2345670 in a 28-bit form becomes lba 0x345670 with 2 in the low four bits of the device
    // field. The command is built by hand here because exec() has no device argument.
    cmd.lba = f.lba28 ? (lba & 0xFFFFFF) : lba;
    cmd.device = static_cast<u8>(ATA_DEV_LBA | (f.lba28 ? (lba >> 24) & 0x0F : 0));
    // Drops the data of the previous command, so host.in can hold nothing but what this one
    // returned.
    host = {};
    host.out = std::move(out);
    emu::ata_result r;
    dev.ops->execute(dev.self, cmd, 0, host.path(), &r);
    return r;
  };
  const u64 base = 0x2345670;  // bits 27:24 set
  for (size_t i = 0; i < std::size(writes); ++i) {
    SCOPED_TRACE(static_cast<int>(writes[i].op));
    // The writes are 16 sectors apart and 4 long, each with its own seed, so data left by an
    // earlier form cannot satisfy the check of a later one.
    const u64 lba = base + 16 * i;
    const auto data = sectors_of(4, static_cast<u32>(i));
    const auto r = run(writes[i], lba, 4, data);
    ASSERT_TRUE(ok(r));
    EXPECT_EQ(r.pio, writes[i].pio);
    // Set for PIO writes, where the data flows to the drive; PIO reads below leave it clear.
    EXPECT_EQ(r.pio_out, writes[i].pio);
    // Checked through the DMA EXT form, which addresses the full LBA.
    ASSERT_TRUE(ok(exec(ATA_CMD_READ_DMA_EXT, lba, 4)));
    EXPECT_EQ(host.in, data);
  }
  const auto data = sectors_of(8, 99);
  // Beyond the last of the writes above, which ends at base + 83.
  ASSERT_TRUE(ok(exec(ATA_CMD_WRITE_DMA_EXT, base + 200, 8, 0, data)));
  for (const form& f : reads) {
    SCOPED_TRACE(static_cast<int>(f.op));
    const auto r = run(f, base + 200, 8);
    ASSERT_TRUE(ok(r));
    EXPECT_EQ(r.pio, f.pio);
    EXPECT_FALSE(r.pio_out);
    EXPECT_EQ(host.in, data);
  }
  // A 28-bit count of 0 is 256 sectors.
  ASSERT_TRUE(ok(run(reads[0], 0, 0)));
  EXPECT_EQ(host.in.size(), 256u * 512);
  // READ VERIFY, 28-bit: checks without moving data, and meets media errors in its range.
  const form verify{ATA_CMD_READ_VERIFY, true, false};
  // Passes before the fault is added, so the later failure is due to the rule.
  ASSERT_TRUE(ok(run(verify, base, 8)));
  EXPECT_TRUE(host.in.empty());
  emu::sata_fault_rule unc;
  unc.kind = emu::sata_fault_kind::media_error;
  unc.lba_first = base + 5;
  unc.lba_count = 1;
  unc.once = true;
  emu::sata_drive_add_fault(d.get(), unc);
  const auto bad = run(verify, base, 8);
  EXPECT_EQ(bad.error, ATA_ERR_UNC);
  EXPECT_EQ(bad.lba, base + 5);
  // Past the end of the 28-bit range of a small drive: IDNF.
  EXPECT_EQ(run(reads[0], (1ull << 26) - 2, 4).error, ATA_ERR_IDNF);
}

TEST_F(drive_test, SetMultipleGovernsReadAndWriteMultiple) {
  make();
  // 3 is not a power of two, and 32 exceeds the 16 that IDENTIFY gives as the maximum.
  const emu::ata_result bad[] = {exec(ATA_CMD_SET_MULTIPLE, 0, 3),
                                 exec(ATA_CMD_SET_MULTIPLE, 0, 32)};
  for (const auto& r : bad) EXPECT_EQ(r.error, ATA_ERR_ABRT);
  ASSERT_TRUE(ok(exec(ATA_CMD_SET_MULTIPLE, 0, 8)));
  // The mask keeps the sector count in bits 7:0 and the valid flag above it, so a setting of 8
  // must show both.
  EXPECT_EQ(id_word(d.get(), ATA_ID_MULTIPLE_SANITIZE) & 0x01FF, ATA_ID_MULTIPLE_VALID | 8);
  ASSERT_TRUE(ok(exec(ATA_CMD_READ_MULTIPLE_EXT, 0, 8)));
  // 0 turns multiple mode off: the multiple commands are refused until it is set again.
  ASSERT_TRUE(ok(exec(ATA_CMD_SET_MULTIPLE, 0, 0)));
  EXPECT_EQ(exec(ATA_CMD_READ_MULTIPLE_EXT, 0, 8).error, ATA_ERR_ABRT);
  EXPECT_EQ(exec(ATA_CMD_WRITE_MULTIPLE_EXT, 0, 1, 0, sectors_of(1, 1)).error, ATA_ERR_ABRT);
  // A power cycle brings the default back.
  emu::sata_drive_power_off(d.get());
  // Multiple mode was off before the power cycle, so the read succeeds only because the default
  // returned.
  emu::sata_drive_power_on(d.get());
  ASSERT_TRUE(ok(exec(ATA_CMD_READ_MULTIPLE_EXT, 0, 8)));
}

TEST_F(drive_test, DiagnosticAndPowerCommands) {
  make();
  // EXECUTE DEVICE DIAGNOSTIC: passed (01h in the error register, ERR clear) with the signature.
  const auto diag = exec(ATA_CMD_EXECUTE_DEVICE_DIAGNOSTIC);
  EXPECT_EQ(diag.status, ATA_STS_GOOD);
  EXPECT_EQ(diag.error, ATA_DIAG_PASSED);
  EXPECT_EQ(diag.count, 0x01);
  // Count 1 with lba 1 is the signature of an ATA disk; a packet device would put other values in
  // the middle and high LBA bytes.
  EXPECT_EQ(diag.lba, 0x000000u << 8 | 0x01);
  EXPECT_TRUE(id_word(d.get(), ATA_ID_CAPABILITY) & ATA_ID_CAP_STANDBY_TIMER);
  // The drive never initiates interface power management (word 78 bit 3), so it does not say it
  // does; it keeps software settings preservation (bit 6).
  EXPECT_EQ(id_word(d.get(), ATA_ID_FEATURE_SUPP) & 0x0048, 0x0040);

  // STANDBY writes the cache and stops; IDLE with a count of 1 goes to standby after 5 s idle.
  ASSERT_TRUE(ok(exec(ATA_CMD_WRITE_DMA_EXT, 0, 1, 0, sectors_of(1, 3))));
  ASSERT_TRUE(ok(exec(ATA_CMD_STANDBY)));
  EXPECT_EQ(emu::sata_drive_cached_sectors(d.get()), 0u);
  EXPECT_EQ(exec(ATA_CMD_CHECK_POWER_MODE).count, ATA_POWER_STANDBY);
  ASSERT_TRUE(ok(exec(ATA_CMD_IDLE, 0, 1)));
  EXPECT_EQ(exec(ATA_CMD_CHECK_POWER_MODE).count, ATA_POWER_IDLE);
  // 4 s is inside the 5 s timer and 5.5 s is past it. The power check in between must not restart
  // the timer, or the drive would still be idle at the second look.
  msleep(4000);
  EXPECT_EQ(exec(ATA_CMD_CHECK_POWER_MODE).count, ATA_POWER_IDLE);
  msleep(1500);
  EXPECT_EQ(exec(ATA_CMD_CHECK_POWER_MODE).count, ATA_POWER_STANDBY);
  ASSERT_TRUE(ok(exec(ATA_CMD_READ_DMA_EXT, 0, 1)));
  EXPECT_EQ(exec(ATA_CMD_CHECK_POWER_MODE).count, ATA_POWER_ACTIVE);
  EXPECT_EQ(exec(ATA_CMD_STANDBY, 0, 254).error, ATA_ERR_ABRT);  // reserved timer value

  // SLEEP: nothing is answered until a reset.
  ASSERT_TRUE(ok(exec(ATA_CMD_SLEEP)));
  // A hang has no valid task file, so the end code is compared rather than status or error.
  EXPECT_EQ(exec(ATA_CMD_CHECK_POWER_MODE).end, emu::ata_end::hang);
  EXPECT_EQ(exec(ATA_CMD_READ_DMA_EXT, 0, 1).end, emu::ata_end::hang);
  dev.ops->reset(dev.self);
  EXPECT_EQ(exec(ATA_CMD_CHECK_POWER_MODE).count, ATA_POWER_ACTIVE);
}

// SCT: the status page and error recovery control are modelled; IDENTIFY claims nothing else.
TEST_F(drive_test, SctErrorRecoveryControlThroughBothLogWrites) {
  make();
  // An exact comparison, so any further SCT bit in this word fails the test.
  EXPECT_EQ(id_word(d.get(), ATA_ID_SCT_CMD_XPORT), ATA_ID_SCT_SUPPORTED | ATA_ID_SCT_ERC);
  // An SCT request is a 512-byte block that opens with four little-endian words; the rest stays
  // zero.
  auto key = [](u16 action, u16 function, u16 selection, u16 value) {
    std::vector<u8> k(512);
    const u16 w[] = {action, function, selection, value};
    for (unsigned i = 0; i < 4; ++i) {
      k[2 * i] = static_cast<u8>(w[i]);
      k[2 * i + 1] = static_cast<u8>(w[i] >> 8);
    }
    return k;
  };
  // Takes a byte offset, not a word index, because the status page fields are named by byte
  // position.
  auto status_word = [&](unsigned off) { return host.in[off] | host.in[off + 1] << 8; };
  // Set the read timer to 7 s through WRITE LOG EXT, the write timer through SMART WRITE LOG.
  auto r = exec(ATA_CMD_WRITE_LOG_EXT, ATA_LOG_SCT_STATUS, 1, 0,
                key(ATA_SCT_ACTION_ERC, ATA_SCT_ERC_SET, ATA_SCT_ERC_READ_TIMER, 70));
  ASSERT_TRUE(ok(r));
  EXPECT_TRUE(r.pio_out);
  ASSERT_TRUE(
      ok(exec(ATA_CMD_SMART,
              ATA_LOG_SCT_STATUS | u64{ATA_SMART_LBA_MID} << 8 | u64{ATA_SMART_LBA_HIGH} << 16, 1,
              ATA_SMART_WRITE_LOG,
              key(ATA_SCT_ACTION_ERC, ATA_SCT_ERC_SET, ATA_SCT_ERC_WRITE_TIMER, 0x123))));
  r = exec(ATA_CMD_WRITE_LOG_EXT, ATA_LOG_SCT_STATUS, 1, 0,
           key(ATA_SCT_ACTION_ERC, ATA_SCT_ERC_RETURN, ATA_SCT_ERC_READ_TIMER, 0));
  ASSERT_TRUE(ok(r));
  // The timer counts in units of 100 ms, so 70 is 7 s. It comes back with the low byte in count
  // and the high byte in the low LBA byte.
  EXPECT_EQ(r.count & 0xFF, 70);
  EXPECT_EQ(r.lba & 0xFF, 0);
  r = exec(ATA_CMD_WRITE_LOG_EXT, ATA_LOG_SCT_STATUS, 1, 0,
           key(ATA_SCT_ACTION_ERC, ATA_SCT_ERC_RETURN, ATA_SCT_ERC_WRITE_TIMER, 0));
  ASSERT_TRUE(ok(r));
  // 0x123 needs both halves: count holds 0x23 and the low LBA byte 0x01. It differs from the read
  // timer's value, so mixing up the two would show.
  EXPECT_EQ((r.count & 0xFF) | (r.lba & 0xFF) << 8, 0x123);
  ASSERT_TRUE(ok(read_log(ATA_LOG_SCT_STATUS)));
  // The last action is the most recent request, a RETURN; reading the status log does not count as
  // one.
  EXPECT_EQ(status_word(ATA_SCT_LAST_ACTION), ATA_SCT_ACTION_ERC);
  EXPECT_EQ(status_word(ATA_SCT_LAST_FUNCTION), ATA_SCT_ERC_RETURN);
  EXPECT_EQ(status_word(ATA_SCT_EXT_STATUS), ATA_SCT_STATUS_OK);
  // Actions not modelled (write same: 2) are refused, and the status page says why.
  r = exec(ATA_CMD_WRITE_LOG_EXT, ATA_LOG_SCT_STATUS, 1, 0, key(2, 1, 0, 0));
  EXPECT_EQ(r.error, ATA_ERR_ABRT);
  // The refused command carries the reason in its LBA field, and the status page keeps the same
  // code for a later read.
  EXPECT_EQ(r.lba, ATA_SCT_STATUS_BAD_ACTION);
  ASSERT_TRUE(ok(read_log(ATA_LOG_SCT_STATUS)));
  EXPECT_EQ(status_word(ATA_SCT_EXT_STATUS), ATA_SCT_STATUS_BAD_ACTION);
  // The action is known here but function 9 is not, which is refused as well.
  EXPECT_EQ(exec(ATA_CMD_WRITE_LOG_EXT, ATA_LOG_SCT_STATUS, 1, 0,
                 key(ATA_SCT_ACTION_ERC, 9, ATA_SCT_ERC_READ_TIMER, 0))
                .error,
            ATA_ERR_ABRT);
  // Other logs take no writes.
  EXPECT_EQ(exec(ATA_CMD_WRITE_LOG_EXT, 0x80, 1, 0, std::vector<u8>(512)).error, ATA_ERR_ABRT);
  // The timers are volatile.
  emu::sata_drive_power_off(d.get());
  emu::sata_drive_power_on(d.get());
  r = exec(ATA_CMD_WRITE_LOG_EXT, ATA_LOG_SCT_STATUS, 1, 0,
           key(ATA_SCT_ACTION_ERC, ATA_SCT_ERC_RETURN, ATA_SCT_ERC_READ_TIMER, 0));
  // The read timer was 70 before the power cycle, so zero shows that it was cleared.
  EXPECT_EQ(r.count & 0xFF, 0);
}
