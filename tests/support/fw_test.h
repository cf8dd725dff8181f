// Helpers of the firmware runtime tests: log capture and waits on the virtual clock.
#pragma once

#include <string>
#include <vector>

#include "firmware/bringup/fresh_state.h"
#include "firmware/runtime/lockup.h"
#include "firmware/runtime/rtos.h"
#include "firmware/runtime/run_state.h"
#include "kernel/log.h"
#include "kernel/thread.h"
#include "kernel/time.h"
#include "ztest.h"

namespace fwtest {

class runtime_test : public ztest::virtual_clock_test {
 protected:
  // Each case starts from a fresh load's runtime, whatever the previous case stopped or left:
  // tasks allowed to run, no event or mailbox, no lockup.
  void SetUp() override {
    ztest::virtual_clock_test::SetUp();
    threads_should_stop = 0;
    rtos_release_tables();
    lockup_forget();
  }
  // The next case starts from a fresh load's firmware, as a separate process would (the case's
  // own system tick, pools and counters are forgotten).
  void TearDown() override {
    ztest::virtual_clock_test::TearDown();
    firmware_reset_state();
  }
  std::vector<std::string> log_lines() const {
    std::vector<std::string> out;
    for (const auto& l : klog_lines_since(log_mark_)) out.push_back(l.text);
    return out;
  }
  size_t log_count(const std::string& re) const { return klog_count(re, log_mark_); }
  bool log_has(const std::string& re) const { return klog_contains(re, log_mark_); }
};

}  // namespace fwtest
