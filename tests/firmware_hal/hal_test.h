// Helpers of the HAL and board tests: the firmware's console output, and a thread that runs a
// call which may end in a lockup (the lockup parks its caller until the module is removed).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "firmware/runtime/lockup.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/startup.h"
#include "kernel/thread.h"
#include "kernel/time.h"
#include "ztest.h"

namespace haltest {

// Everything reader 0 of the serial output buffer has not read yet, with plain LF line ends.
inline std::string drain_sob() {
  std::string out;
  char buf[512];
  for (;;) {
    const u32 n = sob_consume_message(0, buf, sizeof buf);
    if (n == 0) break;
    out.append(buf, n);
  }
  std::string plain;
  for (char c : out)
    if (c != '\r') plain += c;
  return plain;
}

class hal_test : public ztest::virtual_clock_test {
 protected:
  void SetUp() override {
    ztest::virtual_clock_test::SetUp();
    drain_sob();
  }
  void TearDown() override {
    // Module removal: contexts parked by a lockup leave.
    threads_should_stop = 1;
    for (kthread* t : threads_) kthread_stop(t);
    lockup_release_all();
    ztest::virtual_clock_test::TearDown();
  }

  // Runs call on a kernel thread and waits (on the virtual clock) until it returned or the
  // firmware is in its lockup state; answers whether it returned.
  bool run_may_lock_up(std::function<void()> call) {
    auto* job = new job_state{std::move(call)};
    jobs_.emplace_back(job);
    threads_.push_back(kthread_run(
        [](void* arg) -> int {
          auto* j = static_cast<job_state*>(arg);
          j->call();
          j->returned = true;
          while (!kthread_should_stop()) msleep(10);
          return 0;
        },
        job, "hal-job"));
    for (int i = 0; i < 500; ++i) {
      if (job->returned || in_lockup_state.load()) break;
      msleep(10);
    }
    return job->returned;
  }

  std::string output() { return out_ += drain_sob(), out_; }

 private:
  struct job_state {
    std::function<void()> call;
    std::atomic<bool> returned{false};
  };
  std::vector<kthread*> threads_;
  std::vector<std::unique_ptr<job_state>> jobs_;
  std::string out_;
};

}  // namespace haltest
