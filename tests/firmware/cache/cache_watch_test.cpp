// The console poll's cache watch over a synthetic cache region: the integrity check runs only
// once the low-precision timer has moved on past the interval, a failed check is only reported
// unless the lock-up switch is on, and then the firmware stops with the console's forced lock-up.
#include <atomic>
#include <vector>

#include "firmware/cache/cache_state.h"
#include "firmware/cache/cli_cache.h"
#include "firmware/runtime/console.h"
#include "firmware/runtime/lockup.h"
#include "firmware/runtime/rtc.h"
#include "fw_test.h"
#include "kernel/thread.h"
#include "kernel/log.h"
#include "kernel/time.h"
#include "wait_for.h"
#include "ztest.h"

namespace {

class cache_watch : public fwtest::runtime_test {
 protected:
  void SetUp() override {
    fwtest::runtime_test::SetUp();
    mem_.assign(8u << 20, 0);
    cache_mem = {};
    cache_mem.backed_start = cache_mem.meta_start = mem_.data();
    cache_mem.backed_bytes = cache_mem.meta_bytes = mem_.size();
    cache_mem.cache_size_MiB = cache_mem.write_MiB = 8;
    cache_size_from_memory();
    ASSERT_EQ(initialize_cache(0, 8, 0, 0), 1u);
  }
  void TearDown() override {
    cli_cache_watch_interval = 0;
    cli_cache_watch_lockup_enabled = 0;
    if (thread_) {
      threads_should_stop = 1;
      kthread_stop(thread_);
      lockup_release_all();
    }
    fwtest::runtime_test::TearDown();
  }
  // Two write lines holding data of the same block range of volume 0: a duplicate tag.
  static void make_duplicate() {
    for (u32 i : {200u, 300u}) {
      wcache.table[i].tag = 5;
      wcache.table[i].volume = 0;
      wcache.table[i].valid_mask = 0x80000000u;
    }
  }
  static size_t checks_since(u64 mark) {
    size_t n = 0;
    for (const klog_line& l : klog_lines_since(mark))
      if (l.text.rfind("Checking cache integrity... ", 0) == 0) ++n;
    return n;
  }
  std::vector<u8> mem_;
  kthread* thread_ = nullptr;
};

TEST_F(cache_watch, checks_once_per_interval_and_only_reports_a_failure_by_default) {
  cli_cache_watch_interval = 10;
  cli_cache_watch();  // the first check, whenever the timer stands
  msleep(1000);
  u64 mark = klog_last_seq();
  cli_cache_watch();
  EXPECT_EQ(checks_since(mark), 1u) << "the interval has passed";
  EXPECT_TRUE(klog_contains("^Checking cache integrity\\.\\.\\. OK$", mark));
  mark = klog_last_seq();
  cli_cache_watch();
  EXPECT_EQ(checks_since(mark), 0u) << "the timer has not moved on";

  make_duplicate();
  msleep(1000);
  mark = klog_last_seq();
  cli_cache_watch();
  EXPECT_EQ(checks_since(mark), 1u);
  EXPECT_TRUE(klog_contains("\\*\\*\\*Line 0xC8 has DUPLICATE TAG vs line 0x12C!", mark));
  EXPECT_EQ(current_lockup_code.load(), 0u) << "the lock-up switch is off";
  mark = klog_last_seq();
  cli_cache_watch();
  EXPECT_EQ(checks_since(mark), 0u) << "a failed check also waits for the next interval";
}

TEST_F(cache_watch, a_failed_check_stops_the_firmware_when_the_switch_is_on) {
  cli_cache_watch_interval = 10;
  cli_cache_watch_lockup_enabled = 1;
  make_duplicate();
  msleep(1000);
  thread_ = kthread_run(
      +[](void*) -> int {
        cli_cache_watch();
        return 0;
      },
      nullptr, "watch");
  ASSERT_TRUE(ztest::wait_for([] { return current_lockup_code.load() == LU_CLI_FORCED_LOCKUP; },
                              100));
  EXPECT_TRUE(klog_contains("function=cli_cache_watch, file=cache/cli_cache", log_mark_));
}

}  // namespace
