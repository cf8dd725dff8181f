// A start-up that outlasts the probe's wait: ten drives that never answer hold PARSE in discovery,
// where each one's time-out takes eight seconds before the next is tried. Should the thread they
// hold not stop, the module stays mapped after its unload: this program holds only this case, so
// no later case would load the module over it.

#include <string>
#include <vector>

#include "kernel/scsi.h"
#include "kernel/time.h"
#include "ztest.h"

namespace {

using stalled_startup = ztest::machine_test;

// The probe's readiness wait runs out after its 60 polls, says so, and the probe fails instead of
// registering a host that nothing would serve.
TEST_F(stalled_startup, a_firmware_that_never_accepts_commands_fails_the_probe_after_its_wait) {
  ztest::temp_dir dir;
  emu::machine_desc d;
  d.module_path = ztest::module_path("zorva.so");
  d.var_dir = dir.path();
  std::string err;
  for (const std::string port :
       {"0:0", "0:1", "0:2", "0:3", "0:4", "0:5", "1:0", "1:1", "1:2", "1:3"})
    for (const std::string& l :
         {"drive = " + port + " size=1G memory", "fault = " + port + " hang"})
      ASSERT_TRUE(emu::parse_machine_line(l, &d, &err)) << err;
  boot(d);
  const std::vector<klog_line> lines = klog_lines_since(log_mark_);
  ASSERT_FALSE(lines.empty());
  const u64 booted = lines.front().jiffies;
  ASSERT_TRUE(klog_contains("^wait_for_lm_start: i= 0\\.$", log_mark_));
  klog_line failed;
  ASSERT_TRUE(klog_wait_for("^zorva: the firmware does not accept host commands, the probe fails$",
                            0, log_mark_, &failed));
  EXPECT_GE(failed.jiffies - booted, 60u * HZ);  // 60 polls of 100 ticks
  EXPECT_LT(failed.jiffies - booted, 61u * HZ);
  EXPECT_FALSE(klog_contains("^Created character device", log_mark_));
  EXPECT_FALSE(klog_contains("^zorva - driver version", log_mark_));
  EXPECT_TRUE(klog_contains(
      "^zorva_flush_cache: Could not flush cache, the firmware never became ready$", log_mark_));
  EXPECT_TRUE(klog_contains("^stop_all_threads: Calling OS_thread_stop$", log_mark_));
  for (unsigned n = 0; n < 8; ++n) EXPECT_EQ(scsi_host_lookup(n), nullptr) << n;
  // The stop ends the wait of the thread the drive holds, so the failed probe left nothing.
  EXPECT_FALSE(klog_contains("firmware threads did not exit", log_mark_));
  shutdown_machine();
}

}  // namespace
