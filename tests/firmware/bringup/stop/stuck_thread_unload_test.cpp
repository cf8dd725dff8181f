// The driver's removal when a firmware thread does not end at the stop: the wait for the threads
// is bounded, the unload says which threads it gave up on, and the firmware's resources stay
// while a thread may still use them.
#include <atomic>

#include "firmware/runtime/rtos.h"
#include "firmware/runtime/run_state.h"
#include "interface/firmware_entry.h"
#include "kernel/log.h"
#include "kernel/thread.h"
#include "kernel/time.h"
#include "driver_machine.h"
#include "ztest.h"

namespace {

// A test double of a firmware task stuck in a wait that the stop does not end: it sleeps on the
// kernel clock until the test lets it go, then leaves as every firmware task does after a stop.
std::atomic<bool> stuck_running{false};
std::atomic<bool> stuck_released{false};
std::atomic<bool> stuck_saw_stop{false};
std::atomic<bool> stuck_left{false};
os_thread stuck_thread{};

void stuck_task() {
  stuck_running = true;
  while (!stuck_released.load()) msleep(100);
  stuck_saw_stop = thread_exit() == 1;
  stuck_left = true;
}

class stuck_thread_unload : public ztest::driver_machine_test {
 protected:
  void TearDown() override {
    // A failed test may leave the double waiting: it must be gone before the machine is.
    stuck_released = true;
    if (started_) (void)ztest::wait_for([] { return stuck_left.load(); }, 10 * HZ);
    driver_machine_test::TearDown();
  }
  bool started_ = false;
};

TEST_F(stuck_thread_unload,
       unload_gives_up_after_120_s_reports_the_threads_and_keeps_the_resources) {
  boot_and_load({"board = ahci-6", "drive = 0:0 size=1G memory"}, "STOP_TEST_ECHO");
  ASSERT_FALSE(HasFatalFailure());
  (void)ztest::wait_for([] { return startup_complete.load() != 0; }, 60 * HZ);
  ASSERT_TRUE(startup_complete.load());
  (void)klog_wait_for("zorva[0-9]+: (No )?device changes detected", 300);

  stuck_running = false;
  stuck_released = false;
  stuck_saw_stop = false;
  stuck_left = false;
  const u32 before = firmware_threads_running();
  ASSERT_GT(before, 0u);
  ASSERT_EQ(OS_thread_create(&stuck_thread, "stuck", stuck_task, 0, nullptr, 0, 0, 0, 0, 0),
            OS_SUCCESS);
  started_ = true;
  // A firmware thread starts when it is resumed; the double is no task of the table.
  wake_up_process(stuck_thread.handle);
  (void)ztest::wait_for([] { return stuck_running.load(); }, HZ);
  ASSERT_TRUE(stuck_running.load());
  ASSERT_EQ(firmware_threads_running(), before + 1);

  const u64 mark = klog_last_seq();
  const u64 t0 = jiffies_get();
  cleanup_module();
  loaded_ = false;
  const u64 waited_ms = jiffies_to_msecs(jiffies_get() - t0);

  // The firmware's own threads ended at the stop; only the double is left, and the wait for it
  // ended at its bound: not at once, not for ever (the stop itself waits up to 21 s before).
  EXPECT_EQ(firmware_threads_running(), 1u);
  EXPECT_FALSE(stuck_left.load());
  EXPECT_GE(waited_ms, 120'000u);
  EXPECT_LT(waited_ms, 180'000u);
  EXPECT_EQ(klog_count("zorva: 1 firmware threads did not exit in 120 seconds", mark), 1u);
  EXPECT_EQ(klog_count("zorva: waiting for 1 firmware threads to exit", mark), 4u);
  EXPECT_EQ(klog_count("firmware resources kept, threads still running", mark), 1u);
  // Nothing the running thread may use was released: the runtime's resources and its tick.
  EXPECT_EQ(klog_count("free_os_resources: ", mark), 0u);
  EXPECT_NE(tmr_running.load(), 0u);
  // The removal itself still finished.
  EXPECT_EQ(klog_count("Shutting down 0x", mark), 1u);

  // Let the double go: it sees the stop still set and leaves. The runtime's resources the unload
  // kept are released now that no thread can use them (the adapters went with the machine's
  // devices).
  stuck_released = true;
  (void)ztest::wait_for([] { return stuck_left.load(); }, 10 * HZ);
  ASSERT_TRUE(stuck_left.load());
  EXPECT_TRUE(stuck_saw_stop.load());
  EXPECT_EQ(firmware_threads_running(), 0u);
  free_os_resources();
  EXPECT_EQ(tmr_running.load(), 0u);
}

}  // namespace
