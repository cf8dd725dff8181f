// The SATA drive model's self-tests and health settings at its link boundary: SMART EXECUTE
// OFF-LINE IMMEDIATE runs a test on the clock, SMART READ DATA shows it running with the tens of
// percent left, the self-test log (read by the test's own decoder) records it when it ends, a
// read failure at the first unreadable sector, an abort by the host; the description's settings
// of temperatures and logged tests reach the SCT status and the log.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ata_host_buffer.h"
#include "emu/sata/sata_drive.h"
#include "hw/ata.h"
#include "kernel/time.h"
#include "ztest.h"

namespace {

using namespace hw;

// One entry of the self-test log as the standard lays it out.
struct logged {
  u8 kind, status, remaining_tens;
  u16 hours;
  u32 lba;
};
// The log's entries, most recent first (byte 508 names the latest, counted from 1).
std::vector<logged> decode_self_test_log(const std::vector<u8>& b) {
  std::vector<logged> out;
  const unsigned latest = b[508];
  for (unsigned k = 0; latest != 0 && latest <= 21 && k < 21; ++k) {
    const unsigned i = (latest - 1 + 21 - k) % 21;
    const u8* e = b.data() + 2 + i * 24;
    if (e[0] == 0) continue;
    out.push_back({e[0], static_cast<u8>(e[1] >> 4), static_cast<u8>(e[1] & 0xF),
                   static_cast<u16>(e[2] | e[3] << 8),
                   static_cast<u32>(e[5] | e[6] << 8 | e[7] << 16 | static_cast<u32>(e[8]) << 24)});
  }
  return out;
}
unsigned sum(const std::vector<u8>& b) {
  unsigned s = 0;
  for (u8 x : b) s += x;
  return s & 0xFF;
}

class sata_health : public ztest::virtual_clock_test {
 protected:
  void make(const std::string& words) {
    emu::sata_drive_config c;
    std::string err;
    ASSERT_TRUE(emu::sata_parse_config("sectors=65536 " + words, &c, &err)) << err;
    d_ = emu::sata_drive_create(c, &err);
    ASSERT_TRUE(d_) << err;
    dev_ = emu::sata_drive_device(d_.get());
  }
  // A SMART subcommand; true when the drive answered without an error.
  bool smart(u8 sub, u8 lba_low = 0, u16 count = 0) {
    const emu::ata_result r = ztest::ata_exec(
        dev_, host_, ATA_CMD_SMART,
        lba_low | u64{ATA_SMART_LBA_MID} << 8 | u64{ATA_SMART_LBA_HIGH} << 16, count, sub, {});
    return r.end == emu::ata_end::done && !(r.status & ATA_STS_ERR);
  }
  std::vector<logged> log() {
    EXPECT_TRUE(smart(ATA_SMART_READ_LOG, ATA_LOG_SELF_TEST, 1));
    EXPECT_EQ(sum(host_.in), 0u) << "self-test log checksum";
    return decode_self_test_log(host_.in);
  }
  u8 execution_status() {
    EXPECT_TRUE(smart(ATA_SMART_READ_DATA));
    EXPECT_EQ(sum(host_.in), 0u) << "SMART data checksum";
    return host_.in[363];
  }

  emu::sata_drive_ptr d_{nullptr, emu::sata_drive_destroy};
  emu::ata_device dev_;
  ztest::host_buffer host_;
};

TEST_F(sata_health, a_short_self_test_runs_on_the_clock_and_is_logged_when_it_ends) {
  make("selftest_ms=1000 hours=321");
  if (HasFatalFailure()) return;
  EXPECT_TRUE(log().empty());
  ASSERT_TRUE(smart(ATA_SMART_EXECUTE_OFFLINE, 0x01));
  msleep(300);
  const u8 running = execution_status();
  EXPECT_EQ(running >> 4, 0xF);
  EXPECT_GE(running & 0xF, 6);  // about 70 % left
  EXPECT_LE(running & 0xF, 7);
  EXPECT_TRUE(log().empty());
  // A second test while one runs is refused.
  EXPECT_FALSE(smart(ATA_SMART_EXECUTE_OFFLINE, 0x02));
  msleep(800);
  EXPECT_EQ(execution_status(), 0x00);
  const std::vector<logged> l = log();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].kind, 1);
  EXPECT_EQ(l[0].status, 0);
  EXPECT_EQ(l[0].hours, 321);

  // An extended test aborted by the host; an unknown subcommand is refused.
  ASSERT_TRUE(smart(ATA_SMART_EXECUTE_OFFLINE, 0x02));
  ASSERT_TRUE(smart(ATA_SMART_EXECUTE_OFFLINE, 0x7F));
  EXPECT_EQ(execution_status() >> 4, 0x1);
  EXPECT_FALSE(smart(ATA_SMART_EXECUTE_OFFLINE, 0x05));
  const std::vector<logged> two = log();
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].kind, 2);
  EXPECT_EQ(two[0].status, 1);
  EXPECT_EQ(two[1].kind, 1);
}

TEST_F(sata_health, a_test_fails_at_the_first_unreadable_sector) {
  make("unreadable=5000+4 unreadable=700 selftest_ms=10");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(smart(ATA_SMART_EXECUTE_OFFLINE, 0x81));  // captive: done when it answers
  const std::vector<logged> l = log();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].status, 7);
  EXPECT_EQ(l[0].lba, 700u);
  EXPECT_EQ(execution_status(), 0x70);
}

// Description settings: a drive without a temperature reading, its highest temperature, and the
// tests in its log at power-on; a log never holds more than 21 entries.
TEST_F(sata_health, description_settings_reach_the_sct_status_and_the_log) {
  make("temp=none temp_max=77 selftests=short,extended@4096,short hours=9");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(smart(ATA_SMART_READ_LOG, ATA_LOG_SCT_STATUS, 1));
  EXPECT_EQ(host_.in[ATA_SCT_TEMP_CURRENT], 0x80);
  EXPECT_EQ(host_.in[ATA_SCT_TEMP_LIFE_MAX], 77);
  const std::vector<logged> l = log();
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[0].kind, 1);
  EXPECT_EQ(l[0].status, 0);
  EXPECT_EQ(l[1].kind, 2);
  EXPECT_EQ(l[1].status, 7);
  EXPECT_EQ(l[1].lba, 4096u);
  EXPECT_EQ(l[2].hours, 9);

  make("temp=45 temp_max=60 selftest_ms=0");
  if (HasFatalFailure()) return;
  for (int i = 0; i < 25; ++i) ASSERT_TRUE(smart(ATA_SMART_EXECUTE_OFFLINE, 0x81));
  EXPECT_EQ(log().size(), 21u);
  ASSERT_TRUE(smart(ATA_SMART_READ_LOG, ATA_LOG_SCT_STATUS, 1));
  EXPECT_EQ(host_.in[ATA_SCT_TEMP_CURRENT], 45);
  EXPECT_EQ(host_.in[ATA_SCT_TEMP_LIFE_MAX], 60);

  emu::sata_drive_config c;
  std::string err;
  for (const char* bad : {"selftests=long", "selftests=short@", "temp_max=200", "selftest_ms=x"})
    EXPECT_FALSE(emu::sata_parse_config(std::string("sectors=100 ") + bad, &c, &err)) << bad;
}

}  // namespace
