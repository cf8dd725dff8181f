// Discovery on the PAL bench: the scan's phases, staggered spin-up on the virtual clock, devices
// that do not answer, the expander refusal and the identification outcomes.
#include <cstring>

#include "drive_bench.h"
#include "firmware/drive/device_info.h"

namespace drivetest {
namespace {

class discovery_test : public drive_test {
 protected:
  void discover() {
    in_task([] { do_device_discovery(); }, 30000);
  }
  // Ticks of the START STOP UNIT (START) commands a drive was sent.
  static std::vector<u64> start_ticks(const fake_drive& d) {
    std::vector<u64> t;
    for (size_t i = 0; i < d.cdbs.size(); ++i)
      if (d.cdbs[i][0] == 0x1B && (d.cdbs[i][4] & 1)) t.push_back(d.ticks[i]);
    return t;
  }
};

TEST_F(discovery_test, spun_up_drives_get_no_start_and_discovery_completes) {
  boot_with_sata(4);
  discover();
  EXPECT_EQ(is_device_discovery_complete(), 1);
  EXPECT_TRUE(log_has("^Total TUR time taken = 0ms$"));
  EXPECT_TRUE(log_has("^SAS cabling: OK$"));
  EXPECT_TRUE(log_has("^\\*\\*\\*\\*\\* Discovered Devices \\*\\*\\*\\*\\*$"));
  EXPECT_TRUE(log_has("^Total Discovered  SATA Devices =    4$"));
  for (u32 i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(start_ticks(fake(i)).empty());
    const drive_parms& d = drive_params[i];
    EXPECT_EQ(d.drive_present, 1);
    EXPECT_EQ(d.blocks, 937703088u);
    EXPECT_EQ(d.block_size, 512u);
    EXPECT_EQ(std::string(d.serial_number), "ZS00000001");
    EXPECT_EQ(std::string(d.firmware_version, 8), "ZF000001");
    EXPECT_EQ(d.wcd_queue_depth_limit, 31);  // IDENTIFY word 75 = 31
    EXPECT_EQ(d.qdepth_limit, 27);           // cache off in RAID mode: 31 - 4
    EXPECT_EQ(d.rpm, 7200u);
    EXPECT_EQ(std::string(d.drive_key_name).substr(0, 26), "QX_HDD_SATA____480GB_07K_Z");
    EXPECT_EQ(dev(i).Flags & (1u << 10), 1u << 10);  // NCQ
  }
}

TEST_F(discovery_test, five_not_ready_drives_start_two_at_a_time_two_seconds_apart) {
  boot_with_sata(6);
  for (u32 i = 0; i < 5; ++i) fake(i).not_ready = true;
  const u64 t0 = jiffies_get();
  discover();
  std::vector<u64> starts;
  for (u32 i = 0; i < 5; ++i) {
    const auto t = start_ticks(fake(i));
    ASSERT_EQ(t.size(), 1u) << i;
    starts.push_back(t[0] - t0);
  }
  EXPECT_TRUE(start_ticks(fake(5)).empty());
  // The first pair at once, then one pair every 2 s (200 ticks).
  EXPECT_EQ(starts[1] - starts[0], 0u);
  EXPECT_EQ(starts[2] - starts[0], 200u);
  EXPECT_EQ(starts[3] - starts[0], 200u);
  EXPECT_EQ(starts[4] - starts[0], 400u);
  for (u32 i = 0; i < 6; ++i) EXPECT_EQ(drive_params[i].drive_present, 1) << i;
  EXPECT_EQ(is_device_discovery_complete(), 1);
}

TEST_F(discovery_test, a_drive_that_stops_answering_is_absent_and_the_rest_go_on) {
  boot_with_sata(3);
  fake(1).answers = false;
  discover();
  EXPECT_EQ(drive_params[0].drive_present, 1);
  EXPECT_EQ(drive_params[1].drive_present, 0);
  EXPECT_EQ(drive_params[1].non_disk_device_present, 0);
  EXPECT_EQ(drive_params[2].drive_present, 1);
  EXPECT_TRUE(log_has("^Total Discovered  SATA Devices =    2$"));
}

TEST_F(discovery_test, an_enclosure_processor_disables_every_device) {
  boot_with_sata(1);
  // An enclosure processor behind an expander on phys 4..7; management devices count down
  // from 26.
  scripted::on_scan(0, scripted::expander(0, 0x5000000000000100ull, 12, 0x200, 0xF0));
  scripted::on_scan(0, scripted::sep(0, 0x5000000000000A00ull, 0x200, 11, 0x300));
  for (u32 i = 20; i <= 26; ++i) {
    fake(i).peripheral = 0x0D;
    fake(i).product = "ZSEP ENCLOSURE  ";
  }
  discover();
  EXPECT_TRUE(log_has("^ALERT: Disabled all devices because an expander was detected$"));
  EXPECT_EQ(is_device_discovery_complete(), 0);
  for (u32 i = 0; i < 32; ++i) {
    EXPECT_EQ(drive_params[i].drive_present, 0) << i;
    EXPECT_EQ(drive_params[i].non_disk_device_present, 0) << i;
  }
}

TEST_F(discovery_test, identification_outcomes_by_capacity_answer) {
  boot_with_sata(3);
  fake(0).block_size = 4096;
  fake(1).rc16_illegal = true;
  fake(2).queue_depth_word = 40;
  discover();
  EXPECT_EQ(drive_params[0].drive_present, 0);
  EXPECT_EQ(drive_params[0].non_disk_device_present, 1);
  EXPECT_EQ(drive_params[0].init_failure_reason, DRIVE_FAIL_BLOCK_SIZE);
  EXPECT_EQ(std::string(drive_params[0].serial_number), "INVALID BLOCK SIZE");
  // READ CAPACITY(16) refused with ILLEGAL REQUEST: sized from READ CAPACITY(10), not asked
  // again by identification (the drive-level retries send the one command three times).
  EXPECT_EQ(drive_params[1].drive_present, 1);
  EXPECT_EQ(drive_params[1].blocks, 937703088u);
  size_t rc16 = 0;
  for (const auto& c : fake(1).cdbs) rc16 += c[0] == 0x9E;
  EXPECT_EQ(rc16, 3u);
  // An IDENTIFY queue depth outside 4..32 gives 32.
  EXPECT_EQ(drive_params[2].wcd_queue_depth_limit, 32);
  EXPECT_EQ(drive_params[2].qdepth_limit, 28);
}

}  // namespace
}  // namespace drivetest
