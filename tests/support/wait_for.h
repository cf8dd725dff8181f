// Waiting for a condition on the kernel clock, for tests and the benches that share their set-ups
// (no test framework here).
#pragma once

#include <chrono>

#include "kernel/time.h"

namespace ztest {

// Waits until `pred` holds, at most `ticks` ticks of the kernel clock, and answers whether it
// held. The wait sleeps through the kernel between looks (a tick by default, `poll_ms` where a
// test must see a short-lived state), so on the virtual clock time moves while the test waits.
// The caller says what timed out:
//   ASSERT_TRUE(ztest::wait_for([&] { return ...; }, 30 * HZ)) << "unit 0 never went DEGRADED";
template <class Pred>
bool wait_for(Pred&& pred, u64 ticks, unsigned poll_ms = jiffies_to_msecs(1)) {
  const u64 end = jiffies_get() + ticks;
  while (!pred()) {
    if (time_after_eq(jiffies_get(), end)) return pred();
    msleep(poll_ms);
  }
  return true;
}

// As wait_for, but gives up only once both `ticks` of the kernel clock and `real` of real time
// have passed: on a loaded machine the virtual clock may run ahead while work outside the
// kernel's threads (drive image files) is slow.
template <class Pred>
bool wait_for_on_both_clocks(Pred&& pred, u64 ticks, std::chrono::steady_clock::duration real,
                             unsigned poll_ms = jiffies_to_msecs(1)) {
  const u64 end = jiffies_get() + ticks;
  const auto real_end = std::chrono::steady_clock::now() + real;
  while (!pred()) {
    if (time_after_eq(jiffies_get(), end) && std::chrono::steady_clock::now() >= real_end)
      return pred();
    msleep(poll_ms);
  }
  return true;
}

}  // namespace ztest
