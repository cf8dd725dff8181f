// The clock: jiffies, timers, the virtual clock's accounting and the real clock's speed factor.
#include <atomic>
#include <chrono>
#include <iterator>

#include "kernel/sync.h"
#include "kernel/thread.h"
#include "kernel/time.h"
#include "ztest.h"

namespace {

using clock_test = ztest::virtual_clock_test;

struct tick_ctx {
  timer_list t{};
  std::atomic<int> fired{0};
  u64 stop_at = 0;
  completion done{};
};

tick_ctx* ticks = nullptr;

void every_tick(unsigned long) {
  ticks->fired++;
  const u64 now = jiffies_get();
  if (now >= ticks->stop_at) {
    complete(&ticks->done);
    return;
  }
  mod_timer(&ticks->t, now + 1);
}

TEST_F(clock_test, a_timer_armed_every_tick_fires_100_times_a_simulated_second) {
  tick_ctx c;
  ticks = &c;
  const u64 start = jiffies_get();
  c.stop_at = start + HZ;
  setup_timer(&c.t, every_tick, 0);
  mod_timer(&c.t, start + 1);
  wait_for_completion(&c.done);
  EXPECT_EQ(c.fired, 100);
  EXPECT_EQ(jiffies_get() - start, 100u);
  del_timer_sync(&c.t);
  ticks = nullptr;
}

struct stamped_timer {
  timer_list t{};
  u64 fired_at = 0;
  completion done{};
};

void stamp(unsigned long data) {
  auto* s = reinterpret_cast<stamped_timer*>(data);
  s->fired_at = jiffies_get();
  complete(&s->done);
}

// Each timer fires at its own deadline whatever the order of arming: one armed behind a pending
// earlier one, one armed ahead of the deadline the timer thread already waits for, one moved.
// A tick passes between armings, so that the timer thread waits for the first deadline each time.
TEST_F(clock_test, timers_fire_at_their_deadlines_in_any_order_of_arming) {
  struct arming {
    u64 after;         // ticks from the start
    u64 moved_to = 0;  // re-armed at once for this many ticks instead (0: not moved)
  };
  const arming order[] = {{50}, {20}, {80}, {35, 10}, {60, 90}};
  stamped_timer timers[std::size(order)];
  const u64 start = jiffies_get();
  for (size_t i = 0; i < std::size(order); ++i) {
    setup_timer(&timers[i].t, stamp, reinterpret_cast<unsigned long>(&timers[i]));
    mod_timer(&timers[i].t, start + order[i].after);
    if (order[i].moved_to) mod_timer(&timers[i].t, start + order[i].moved_to);
    schedule_timeout_uninterruptible(1);
  }
  for (size_t i = 0; i < std::size(order); ++i) {
    ASSERT_NE(wait_for_completion_timeout(&timers[i].done, 200), 0u) << "timer " << i;
    const u64 due = order[i].moved_to ? order[i].moved_to : order[i].after;
    EXPECT_EQ(timers[i].fired_at - start, due) << "timer " << i;
  }
  for (stamped_timer& t : timers) del_timer_sync(&t.t);
}

TEST_F(clock_test, a_30_second_wait_takes_well_under_a_real_second) {
  completion never{};
  const auto real0 = std::chrono::steady_clock::now();
  const u64 j0 = jiffies_get();
  EXPECT_EQ(wait_for_completion_timeout(&never, 3000), 0u);
  EXPECT_EQ(jiffies_get() - j0, 3000u);
  EXPECT_LT(std::chrono::steady_clock::now() - real0, std::chrono::milliseconds(500));
}

int background_sleeper(void* p) {
  auto* n = static_cast<std::atomic<int>*>(p);
  while (!kthread_should_stop()) {
    msleep(10);
    (*n)++;
  }
  return 0;
}

TEST_F(clock_test, time_stands_still_while_the_test_thread_runs) {
  std::atomic<int> loops{0};
  kthread* t = kthread_run(background_sleeper, &loops, "bg");
  msleep(50);
  const u64 j = jiffies_get();
  const int seen = loops;
  // Busy for a while of real time without any kernel wait: the clock must not move.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(30);
  while (std::chrono::steady_clock::now() < until) {
  }
  EXPECT_EQ(jiffies_get(), j);
  // The sleeper woken at this instant may finish its one pass; the next needs time to move.
  EXPECT_LE(loops, seen + 1);
  msleep(100);
  EXPECT_GE(loops, seen + 4);  // msleep(10) sleeps two ticks
  kthread_stop(t);
}

TEST_F(clock_test, advance_moves_time_and_wakes_what_it_passes) {
  const u64 j0 = jiffies_get();
  clock_advance(250);
  EXPECT_EQ(jiffies_get() - j0, 250u);
  // A delay stands for a busy-wait: on the virtual clock it is a timed block.
  const u64 ns0 = clock_now_ns();
  udelay(1500);
  EXPECT_EQ(clock_now_ns() - ns0, 1'500'000u);
  mdelay(20);
  EXPECT_EQ(clock_now_ns() - ns0, 21'500'000u);
}

TEST_F(clock_test, time_of_day_follows_the_clock) {
  ktimeval a{}, b{};
  ktime_of_day(&a);
  clock_advance(HZ * 5);
  ktime_of_day(&b);
  const s64 us = (b.tv_sec - a.tv_sec) * 1'000'000 + (b.tv_usec - a.tv_usec);
  EXPECT_EQ(us, 5'000'000);
}

TEST(clock_real, speed_factor_scales_real_time) {
  clock_configure(clock_mode::real, 50.0);
  const auto real0 = std::chrono::steady_clock::now();
  const u64 j0 = jiffies_get();
  msleep(1000);  // one simulated second: about 20 ms of real time at speed 50
  const auto real = std::chrono::steady_clock::now() - real0;
  EXPECT_GE(jiffies_get() - j0, 100u);
  EXPECT_LT(real, std::chrono::milliseconds(500));
  clock_configure(clock_mode::real, 1.0);
}

}  // namespace
