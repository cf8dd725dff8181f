// The driver's removal of a healthy machine: the firmware's stop waits for what it asked for (the
// drives' spin-down, the background task's pause, the threads' exit) and no longer than that, so
// the whole removal takes a small part of a second of the clock; every step still runs, in order.
#include <string>
#include <vector>

#include "firmware/runtime/rtos.h"
#include "firmware/runtime/run_state.h"
#include "interface/firmware_entry.h"
#include "kernel/log.h"
#include "kernel/time.h"
#include "driver_machine.h"
#include "ztest.h"

namespace {

// Each of the stop's waits once took a full second; together they must stay well under one.
constexpr u64 STOP_BOUND_MS = 500;

class prompt_stop : public ztest::driver_machine_test {};

TEST_F(prompt_stop, removal_of_a_ready_machine_ends_well_under_a_second_with_every_step_done) {
  boot_and_load({"board = ahci-6", "drive = 0:0 size=1G memory", "drive = 0:1 size=1G memory"},
                "STOP_TEST_ECHO");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(ztest::wait_for([] { return startup_complete.load() != 0; }, 6000));
  ASSERT_TRUE(klog_wait_for("zorva[0-9]+: (No )?device changes detected", 300));
  ASSERT_GT(firmware_threads_running(), 0u);

  const u64 mark = klog_last_seq();
  const u64 t0 = jiffies_get();
  cleanup_module();
  loaded_ = false;
  const u64 waited_ms = jiffies_to_msecs(jiffies_get() - t0);

  EXPECT_LT(waited_ms, STOP_BOUND_MS);
  EXPECT_EQ(firmware_threads_running(), 0u);
  // The steps of the stop, each once and in this order (plain text, looked for line by line).
  const std::vector<std::string> steps = {
      "System Power Action specified, spa=0x04",
      "All internal drives spun down per host request.",
      "stop_background_ios: cache flush succeeded!",
      "mrv: OS_thread_stop: Setting threads_should_stop flag",
      "zorva: Controller cache flushed",
      "free_os_resources: exiting.",
      "Shutting down 0x",
  };
  const std::vector<klog_line> lines = klog_lines_since(mark);
  size_t next = 0;
  for (const klog_line& l : lines)
    if (next < steps.size() && l.text.find(steps[next]) != std::string::npos) ++next;
  EXPECT_EQ(next, steps.size()) << "missing or out of order: "
                                << (next < steps.size() ? steps[next] : "");
  for (const std::string& s : steps) {
    size_t n = 0;
    for (const klog_line& l : lines) n += l.text.find(s) != std::string::npos;
    EXPECT_EQ(n, 1u) << s;
  }
  EXPECT_EQ(klog_count("Unable to stop background task", mark), 0u);
}

}  // namespace
