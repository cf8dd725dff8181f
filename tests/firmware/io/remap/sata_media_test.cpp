// The SATA model's sectors that read as an error until rewritten: WRITE UNCORRECTABLE EXT, a
// drive that ignores it, physical sectors larger than the logical ones, and defects set at
// power-on by the drive's settings.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ata_host_buffer.h"
#include "emu/sata/sata_drive.h"
#include "hw/ata.h"
#include "ztest.h"

namespace {

using namespace hw;

class sata_media : public ztest::virtual_clock_test {
 protected:
  void make(const std::string& settings) {
    emu::sata_drive_config c;
    std::string err;
    ASSERT_TRUE(emu::sata_parse_config("sectors=65536 memory " + settings, &c, &err)) << err;
    d_ = emu::sata_drive_create(c, &err);
    ASSERT_TRUE(d_) << err;
    dev_ = emu::sata_drive_device(d_.get());
  }
  emu::ata_result exec(u8 op, u64 lba, u16 count, u16 features = 0, std::vector<u8> out = {}) {
    return ztest::ata_exec(dev_, host_, op, lba, count, features, std::move(out));
  }
  bool reads(u64 lba) {
    const emu::ata_result r = exec(ATA_CMD_READ_SECTORS_EXT, lba, 1);
    return r.end == emu::ata_end::done && !(r.status & ATA_STS_ERR);
  }
  // The sectors of [first, first + n) that read as an error, by asking the drive for each.
  std::vector<u64> unreadable(u64 first, u64 n) {
    std::vector<u64> v;
    for (u64 s = first; s < first + n; ++s)
      if (!reads(s)) v.push_back(s);
    return v;
  }
  emu::sata_drive_ptr d_{nullptr, emu::sata_drive_destroy};
  emu::ata_device dev_;
  ztest::host_buffer host_;
};

TEST_F(
    sata_media,
    an_uncorrectable_write_on_a_512e_drive_takes_the_whole_physical_sector_until_each_is_rewritten) {
  make("512e");
  if (HasFatalFailure()) return;
  ASSERT_EQ(exec(ATA_CMD_WRITE_UNCORRECTABLE_EXT, 19, 1, 0xAA).status & ATA_STS_ERR, 0);
  // Logical sectors 16..23 share the physical sector of 19.
  EXPECT_EQ(unreadable(8, 24), (std::vector<u64>{16, 17, 18, 19, 20, 21, 22, 23}));
  const emu::ata_result r = exec(ATA_CMD_READ_SECTORS_EXT, 14, 4);
  EXPECT_TRUE(r.error & ATA_ERR_UNC);
  EXPECT_EQ(r.lba, 16u);  // the first bad sector of the range
  // One logical sector rewritten reads again; its neighbours stay bad until they are rewritten.
  ASSERT_EQ(
      exec(ATA_CMD_WRITE_SECTORS_EXT, 19, 1, 0, std::vector<u8>(512, 0x5A)).status & ATA_STS_ERR,
      0);
  EXPECT_EQ(unreadable(16, 8), (std::vector<u64>{16, 17, 18, 20, 21, 22, 23}));
  ASSERT_EQ(exec(ATA_CMD_WRITE_SECTORS_EXT, 16, 8, 0, std::vector<u8>(8 * 512, 0x11)).status &
                ATA_STS_ERR,
            0);
  EXPECT_TRUE(unreadable(16, 8).empty());
  EXPECT_EQ(emu::sata_drive_unreadable_count(d_.get()), 0u);
}

TEST_F(sata_media, a_drive_that_ignores_uncorrectable_writes_answers_good_and_keeps_reading) {
  make("wr_uncor=off");
  if (HasFatalFailure()) return;
  EXPECT_EQ(exec(ATA_CMD_WRITE_UNCORRECTABLE_EXT, 40, 2, 0x55).status & ATA_STS_ERR, 0);
  EXPECT_TRUE(unreadable(38, 6).empty());
  emu::sata_drive_set_honours_write_uncorrectable(d_.get(), true);
  EXPECT_EQ(exec(ATA_CMD_WRITE_UNCORRECTABLE_EXT, 40, 2, 0x55).status & ATA_STS_ERR, 0);
  EXPECT_EQ(unreadable(38, 6), (std::vector<u64>{40, 41}));
}

TEST_F(sata_media, defects_set_at_power_on_and_by_a_test_read_as_errors_until_rewritten) {
  make("unreadable=100+3 unreadable=7");
  if (HasFatalFailure()) return;
  emu::sata_drive_mark_unreadable(d_.get(), 500, 1);
  EXPECT_EQ(unreadable(0, 600), (std::vector<u64>{7, 100, 101, 102, 500}));
  EXPECT_TRUE(emu::sata_drive_unreadable(d_.get(), 101));
  ASSERT_EQ(
      exec(ATA_CMD_WRITE_SECTORS_EXT, 101, 1, 0, std::vector<u8>(512, 1)).status & ATA_STS_ERR, 0);
  EXPECT_FALSE(emu::sata_drive_unreadable(d_.get(), 101));
  EXPECT_EQ(unreadable(99, 5), (std::vector<u64>{100, 102}));
}

TEST_F(sata_media, bad_unreadable_settings_are_refused) {
  for (const char* words :
       {"unreadable=", "unreadable=x", "unreadable=5+0", "unreadable=5+", "wr_uncor=maybe"}) {
    emu::sata_drive_config c;
    std::string err;
    EXPECT_FALSE(emu::sata_parse_config(words, &c, &err)) << words;
    EXPECT_NE(err.find("bad drive setting"), std::string::npos) << words << ": " << err;
  }
}

}  // namespace
