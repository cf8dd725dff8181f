// Time: one clock drives jiffies, the time of day, timers, sleeps and delays.
//
// Two modes:
//  - real: wall time multiplied by a speed factor (default 1);
//  - virtual: time stands still while any counted kernel thread can run, and jumps to the
//    earliest pending deadline (timer, timed wait, sleep, delay) once every counted thread is
//    blocked in a kernel wait. A thread blocked outside the kernel's primitives (a plain mutex,
//    file I/O, a busy loop) is still "running": time waits for it.
//
// Locking: every call here may be made from any thread; sleeps and delays must not be called
// with a spinlock held.
#pragma once

#include "kernel/types.h"

inline constexpr unsigned HZ = 100;
inline constexpr u64 NSEC_PER_JIFFY = 1'000'000'000ull / HZ;

KAPI u64 jiffies_get();   // ticks of 10 ms since boot
KAPI u64 clock_now_ns();  // nanoseconds since boot on the kernel clock

struct ktimeval {
  s64 tv_sec;
  s64 tv_usec;
};
KAPI void ktime_of_day(ktimeval* tv);  // boot wall time plus kernel clock time

inline constexpr u64 msecs_to_jiffies(u64 ms) { return (ms * HZ + 999) / 1000; }
inline constexpr u64 jiffies_to_msecs(u64 j) { return j * (1000 / HZ); }
inline constexpr bool time_after(u64 a, u64 b) { return static_cast<s64>(b - a) < 0; }
inline constexpr bool time_before(u64 a, u64 b) { return time_after(b, a); }
inline constexpr bool time_after_eq(u64 a, u64 b) { return static_cast<s64>(a - b) >= 0; }

// Sleeps block the calling thread; delays stand for busy-waits (timed blocks in virtual mode).
KAPI void msleep(unsigned ms);
KAPI void ssleep(unsigned s);
KAPI void udelay(unsigned long us);
KAPI void mdelay(unsigned long ms);

enum class clock_mode { real, virt };
KAPI void clock_configure(clock_mode mode, double speed = 1.0);
KAPI clock_mode clock_get_mode();
KAPI double clock_get_speed();
// Moves the virtual clock forward by the given amount now, waking every deadline it passes.
// Used by a test that holds the machine still.
KAPI void clock_advance(u64 ticks);
KAPI void clock_advance_ns(u64 ns);
// Number of counted kernel threads that can run now (diagnostics and tests).
KAPI int clock_runnable_threads();

// Kernel timers. The callback runs on the timer thread, in timer context (in_interrupt()).
// A zeroed record is a valid, idle timer.
struct timer_list {
  void (*function)(unsigned long data);
  unsigned long data;
  u64 expires;  // in jiffies
  // kernel-private
  bool pending_;
  u64 seq_;
};

KAPI void init_timer(timer_list* t);
KAPI void setup_timer(timer_list* t, void (*fn)(unsigned long), unsigned long data);
// Arms (or re-arms) the timer for jiffies value `expires`; answers 1 when it was pending.
KAPI int mod_timer(timer_list* t, u64 expires);
KAPI void add_timer(timer_list* t);
// Disarms; answers 1 when it was pending. The _sync form also waits for a running callback
// (unless called from that callback).
KAPI int del_timer(timer_list* t);
KAPI int del_timer_sync(timer_list* t);
KAPI bool timer_pending(const timer_list* t);
