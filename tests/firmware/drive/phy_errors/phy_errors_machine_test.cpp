// The link error monitor on a booted machine: interface CRC errors counted by a SATA drive reach
// the firmware through READ LOG EXT of the transport statistics and are reported by the
// background task's periodic check once they grow past the limit.
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "emu/machine/machine.h"
#include "emu/machine/machine_ahci.h"
#include "emu/sata/sata_drive.h"
#include "firmware/pal/drive_params.h"
#include "firmware/drive/phy_errors.h"
#include "firmware/pal/host_services.h"
#include "firmware/bringup/startup.h"
#include "glue/zorva.h"
#include "kernel/log.h"
#include "kernel/time.h"
#include "driver_machine.h"
#include "ztest.h"

namespace {

// Long enough for one periodic check of the background task, in jiffies.
constexpr u64 CHECK_WAIT = (PHY_BKGND_CHECK_TICKS + 6000) * HZ / 100;

class phy_errors_machine : public ztest::driver_machine_test {
 protected:
  void start(const std::vector<std::string>& lines) {
    // The detail lines show each read of the transport statistics, so the test knows when the
    // baseline was taken. Set before any firmware task runs.
    verbose_link_monitor = 1;
    boot_and_load(lines, "PHY_ERRORS_TEST_ECHO");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(klog_wait_for("^Start Up Complete$", 60 * HZ, log_mark_));
  }

  void TearDown() override {
    driver_machine_test::TearDown();
    verbose_link_monitor = 0;
  }

  // The phy-error events logged after event number `from`, once `count` of them are (the check
  // prints its line before it logs the event, so a test that saw the line waits for the event).
  std::vector<host_event_entry> phy_events_once(u32 from, size_t count) {
    std::vector<host_event_entry> out;
    (void)ztest::wait_for([&] { return (out = phy_events(from)).size() >= count; }, HZ);
    return out;
  }

  // The phy-error events logged after event number `from`.
  std::vector<host_event_entry> phy_events(u32 from) {
    std::vector<host_event_entry> out;
    for (u32 n = from; n < host_events_logged.load(); ++n) {
      host_event_entry e{};
      if (host_recent_event(n, &e) && e.event_class == EVT_CLASS_PHY &&
          e.subclass == EVT_SUBCLASS_PHY && e.detail == EVT_DETAIL_PHY_ERRORS)
        out.push_back(e);
    }
    return out;
  }
};

TEST_F(phy_errors_machine, sata_crc_growth_past_the_limit_is_reported_and_the_limit_doubles) {
  start({"board = ahci-6", "drive = 0:1 size=1G memory"});
  emu::sata_drive* drive = emu::machine_sata_drive(*machine_, 0, 1);
  ASSERT_NE(drive, nullptr);

  // A read of the drive's statistics takes the baseline (the drive reports its CRC count as
  // supported and valid). A baseline taken at tick 0 counts as none and is taken again by the
  // next check, so wait for a read after the clock has moved.
  klog_line line;
  for (u64 after = log_mark_;; after = line.seq) {
    ASSERT_TRUE(klog_wait_for("^crc_errors_flag          = 0xc0$", CHECK_WAIT, after, &line));
    if (line.jiffies > 0) break;
  }
  const char* const growth = "^check_SATA_drive_phy_DWORD_errors: drive = 1 ";
  EXPECT_FALSE(klog_contains(growth, log_mark_));

  // 60 errors: past the initial limit of 50.
  u64 mark = klog_last_seq();
  u32 events = host_events_logged.load();
  emu::sata_drive_add_crc_errors(drive, 60);
  ASSERT_TRUE(klog_wait_for(growth, CHECK_WAIT, mark, &line));
  EXPECT_EQ(
      line.text,
      "check_SATA_drive_phy_DWORD_errors: drive = 1 num_interface_crc_errors = 60 delta = 60 ");
  const std::vector<host_event_entry> raised = phy_events_once(events, 1);
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_EQ(raised[0].args[0], 1u);  // the drive
  EXPECT_EQ(raised[0].args[1], 0u);
  EXPECT_EQ(raised[0].args[2], 0u);

  // The limit is now 100: 60 more are read but not reported ...
  mark = klog_last_seq();
  events = host_events_logged.load();
  emu::sata_drive_add_crc_errors(drive, 60);
  ASSERT_TRUE(klog_wait_for("^num_interface_crc_errors = 0x00000078$", CHECK_WAIT, mark));
  EXPECT_FALSE(klog_contains(growth, mark));
  EXPECT_TRUE(phy_events(events).empty());

  // ... and 50 further (110 over the baseline of 60) are.
  mark = klog_last_seq();
  emu::sata_drive_add_crc_errors(drive, 50);
  ASSERT_TRUE(klog_wait_for(growth, CHECK_WAIT, mark, &line));
  EXPECT_EQ(
      line.text,
      "check_SATA_drive_phy_DWORD_errors: drive = 1 num_interface_crc_errors = 170 delta = 110 ");
  EXPECT_EQ(phy_events_once(events, 1).size(), 1u);
}

}  // namespace
