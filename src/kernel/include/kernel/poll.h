// Waiting for work by looking for it: the busy poll of a thread that is given work at a high rate
// (an interrupt thread, a device's worker), and how it gives way to the threads that make the
// work on a host with more runnable threads than processors.
//
// Locking: a poll takes no lock, and the condition it looks at must take none either. Also here:
// taking a short lock by trying it a while before sleeping on it (lock_spinning).
#pragma once

#include <sched.h>

#include "kernel/time.h"

// How long a poll spins on its processor before it starts to give it up between looks. Work that
// comes within it is taken at once; a poller that spins on after it keeps a processor from the
// threads that would make its work (the firmware's tasks, the other device workers), which on a
// loaded host is the poll's whole cost.
inline constexpr u64 POLL_SPIN_NS = 2'000;

// Looks at `cond` for up to `ns` of the clock and answers whether it came true: for the first
// POLL_SPIN_NS it spins, then it yields its processor between looks, so a thread that is waiting
// to run there runs, and the poll costs next to nothing while nobody does. Under the virtual clock
// it answers false at once (the clock would stand still for the poll). Takes no lock; `cond`
// must not either.
template <class Cond>
bool poll_yielding(u64 ns, Cond cond) {
  if (clock_get_mode() != clock_mode::real) return false;
  const u64 start = clock_now_ns();
  const u64 spin = ns < POLL_SPIN_NS ? ns : POLL_SPIN_NS;
  for (unsigned n = 1;; ++n) {
    if (cond()) return true;
    if (n % 64 == 0 && clock_now_ns() - start >= spin) break;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  while (clock_now_ns() - start < ns) {
    (void)sched_yield();
    if (cond()) return true;
  }
  return false;
}

// How many times lock_spinning tries a lock before its taker sleeps on it: a few microseconds.
inline constexpr unsigned LOCK_TRIES_BEFORE_SLEEP = 64;

// Takes `m` (a mutex, or a deferred std::unique_lock), trying it for a few microseconds before
// sleeping on it: for a lock that threads on other processors hold a fraction of a microsecond at
// a time, where a taker that sleeps costs itself a futex wait and its releaser a futex wake, and
// on a loaded host each of them a thread switch.
template <class Lockable>
void lock_spinning(Lockable& m) {
  for (unsigned i = 0; i < LOCK_TRIES_BEFORE_SLEEP; ++i) {
    if (m.try_lock()) return;
#if defined(__x86_64__) || defined(__i386__)
    for (int k = 0; k < 8; ++k) __builtin_ia32_pause();
#endif
  }
  m.lock();
}

// A scope that holds `m`, taken with lock_spinning.
template <class Mutex>
class spinning_guard {
 public:
  explicit spinning_guard(Mutex& m) : m_(m) { lock_spinning(m_); }
  ~spinning_guard() { m_.unlock(); }
  spinning_guard(const spinning_guard&) = delete;
  spinning_guard& operator=(const spinning_guard&) = delete;

 private:
  Mutex& m_;
};
