// Lock ranks: a check, in debug builds, of the order in which one thread takes locks.
//
// A lock that carries a rank class is checked when it is taken: every ranked lock the taking
// thread already holds must have a lower rank. Taking a lock whose rank is lower than or equal to
// that of a lock the thread holds aborts the process with a message that names both locks and
// their ranks ("lock rank: ... taken while holding ..."). The one exception is a class marked
// nestable: a thread may hold several locks of that one class at once (other instances of it),
// and must then take them in an order of its own (each such class says which).
//
// A try-take cannot deadlock, so it is recorded without the check; a later take is checked
// against it as against any other held lock. A release removes the lock from the thread's held
// list wherever it is in the list (locks need not be released in the reverse order).
//
// Locks without a rank class (a null class) are not checked and not recorded. The kernel's own
// locks are unranked except the ones named below; the module's rank table lives with the module
// (interface/lock_ranks.h) and uses ranks above LOCK_RANK_KERNEL_PCI_PROBE.
//
// With NDEBUG the check compiles to nothing: the inline hooks below are empty and a lock's rank
// class is never read. The out-of-line functions stay exported either way, so a debug module can
// run on a release kernel and the reverse.
#pragma once

#include "kernel/types.h"

struct lock_rank_class {
  u32 rank;       // higher ranks are taken inside lower ones
  bool nestable;  // several locks of this class may be held at once
  const char* name;
};

// The kernel's ranked locks.
// The PCI bus's probe and removal mutex: drivers' probes and removals run under it, so it comes
// before every lock of a driver.
inline constexpr u32 LOCK_RANK_KERNEL_PCI_PROBE = 100;

// The most ranked locks one thread may hold at once; one more aborts (a thread holding this
// many locks is itself a fault).
inline constexpr unsigned LOCK_RANK_MAX_HELD = 24;

// Records that this thread takes `lock` of class `cls`, after checking the order (`check` false
// for a try-take that succeeded). Aborts on a rank inversion.
KAPI void lock_rank_acquire(const void* lock, const lock_rank_class* cls, bool check);
// Records that this thread released `lock`.
KAPI void lock_rank_release(const void* lock);
// How many ranked locks this thread holds (for tests).
KAPI unsigned lock_rank_held_count();

// The hook lock implementations call on a take, a successful try-take and a release: nothing at
// all with NDEBUG.
enum class lock_rank_op { take, try_taken, release };

inline void lock_rank_note(lock_rank_op op, const void* lock, const lock_rank_class* cls) {
#ifndef NDEBUG
  if (cls == nullptr) return;
  if (op == lock_rank_op::release)
    lock_rank_release(lock);
  else
    lock_rank_acquire(lock, cls, op == lock_rank_op::take);
#else
  (void)op;
  (void)lock;
  (void)cls;
#endif
}

// Whether the rank check is compiled into code built like the caller.
inline constexpr bool lock_rank_checked() {
#ifndef NDEBUG
  return true;
#else
  return false;
#endif
}
