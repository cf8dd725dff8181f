// Reading the clock takes no lock: readers on other threads see every published step whole, in
// order, and the value a change left, on the virtual clock and across a change of mode or speed.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "kernel/time.h"
#include "ztest.h"

namespace {

using clock_read_test = ztest::virtual_clock_test;

TEST_F(clock_read_test, readers_beside_a_moving_clock_see_only_values_it_held) {
  constexpr u64 STEP_NS =
      1'000'003;  // odd steps: a torn read would show up as a value off the grid
  constexpr int STEPS = 20000;
  const u64 start = clock_now_ns();
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i)
    readers.emplace_back([&] {
      u64 last = start;
      while (!stop.load(std::memory_order_relaxed)) {
        const u64 now = clock_now_ns();
        if (now < last || (now - start) % STEP_NS != 0 || jiffies_get() < now / NSEC_PER_JIFFY)
          ++bad;
        last = now;
      }
    });
  for (int i = 0; i < STEPS; ++i) clock_advance_ns(STEP_NS);
  stop.store(true);
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(clock_now_ns() - start, STEP_NS * STEPS);
}

TEST(clock_read, a_change_of_mode_or_speed_keeps_the_time_continuous) {
  clock_configure(clock_mode::virt);
  clock_advance_ns(5'000'000'000ull);
  const u64 before = clock_now_ns();
  clock_configure(clock_mode::real, 1000.0);
  const u64 after = clock_now_ns();
  EXPECT_GE(after, before);
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_GE(clock_now_ns() - after, 1'000'000'000ull);  // 2 ms at 1000 times is 2 s
  clock_configure(clock_mode::virt);
  const u64 frozen = clock_now_ns();
  EXPECT_GE(frozen, after);
  EXPECT_EQ(clock_now_ns(), frozen);
  clock_configure(clock_mode::real, 1.0);
}

}  // namespace
