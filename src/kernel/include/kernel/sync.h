// Blocking and spinning synchronisation: completions, semaphores, mutexes, wait queues,
// spinlocks, atomics and bit operations.
//
// Every blocking primitive is a kernel wait: the virtual clock counts its caller as blocked while
// it waits, and whoever wakes it counts it runnable again at the moment of the wake. A zeroed
// completion, wait queue or mutex is valid and idle; a semaphore needs sema_init.
//
// Locking: completions, semaphores, wait queues and mutexes share one short internal lock; none
// of their calls may be made while holding a spinlock if it may block.
#pragma once

#include "kernel/lock_rank.h"
#include "kernel/time.h"
#include "kernel/types.h"

struct kwaiter;  // kernel-private: one waiting thread
struct kthread;

struct kwait_list {
  kwaiter* first;
  kwaiter* last;
};

struct completion {
  unsigned done;  // UINT32_MAX after complete_all
  kwait_list waiters;
};

KAPI void init_completion(completion* c);
KAPI void reinit_completion(completion* c);
KAPI void complete(completion* c);
KAPI void complete_all(completion* c);
KAPI void wait_for_completion(completion* c);
// Answers the jiffies left (at least 1) when completed, 0 on time-out.
KAPI unsigned long wait_for_completion_timeout(completion* c, unsigned long ticks);
// Interruptible forms: no signals exist here, so they behave as the plain forms (0 / jiffies left).
KAPI int wait_for_completion_interruptible(completion* c);
KAPI long wait_for_completion_interruptible_timeout(completion* c, unsigned long ticks);
KAPI bool try_wait_for_completion(completion* c);
KAPI bool completion_done(completion* c);

struct semaphore {
  int count;
  kwait_list waiters;
};

KAPI void sema_init(semaphore* s, int count);
KAPI void down(semaphore* s);
KAPI int down_interruptible(semaphore* s);                 // 0
KAPI int down_trylock(semaphore* s);                       // 0 taken, 1 busy
KAPI int down_timeout(semaphore* s, unsigned long ticks);  // 0 or -ETIME
KAPI void up(semaphore* s);

struct kmutex {
  void* owner;  // the holding thread's kernel identity, null when free
  kwait_list waiters;
  const lock_rank_class* rank;  // null: not rank-checked (kernel/lock_rank.h)
};

KAPI void mutex_init(kmutex* m);
KAPI void mutex_lock(kmutex* m);
KAPI int mutex_lock_interruptible(kmutex* m);  // 0
KAPI int mutex_trylock(kmutex* m);             // 1 taken, 0 busy
KAPI void mutex_unlock(kmutex* m);
KAPI bool mutex_is_locked(kmutex* m);

struct kmutex_guard {
  explicit kmutex_guard(kmutex* m) : m_(m) { mutex_lock(m_); }
  ~kmutex_guard() { mutex_unlock(m_); }
  kmutex_guard(const kmutex_guard&) = delete;
  kmutex_guard& operator=(const kmutex_guard&) = delete;
  kmutex* m_;
};

// Wait queues with condition waits.
struct wait_queue_head {
  kwait_list waiters;
};

KAPI void init_waitqueue_head(wait_queue_head* q);
KAPI void wake_up(wait_queue_head* q);  // wakes every waiter: each re-checks its condition
KAPI void wake_up_all(wait_queue_head* q);
KAPI void wake_up_interruptible(wait_queue_head* q);

// Building blocks of wait_event: a waiter is queued before the condition is tested, so a wake
// between the test and the sleep is never lost.
struct kwait_entry {
  kwaiter* w;
};
KAPI void kwait_prepare(wait_queue_head* q, kwait_entry* e);
// Sleeps until woken or until the absolute deadline (ns on the kernel clock, 0 = none); answers
// true when the deadline passed without a wake.
KAPI bool kwait_sleep(kwait_entry* e, u64 deadline_ns);
KAPI void kwait_finish(wait_queue_head* q, kwait_entry* e);
KAPI u64 kwait_deadline_after(unsigned long ticks);
KAPI long kwait_ticks_left(u64 deadline_ns);  // jiffies left, at least 1

template <class Cond>
void wait_event(wait_queue_head& q, Cond cond) {
  for (;;) {
    kwait_entry e;
    kwait_prepare(&q, &e);
    if (cond()) {
      kwait_finish(&q, &e);
      return;
    }
    kwait_sleep(&e, 0);
    kwait_finish(&q, &e);
  }
}

// Answers 0 when the condition is still false at the time-out, else the jiffies left (>= 1).
template <class Cond>
long wait_event_timeout(wait_queue_head& q, Cond cond, unsigned long ticks) {
  const u64 deadline = kwait_deadline_after(ticks);
  for (;;) {
    kwait_entry e;
    kwait_prepare(&q, &e);
    if (cond()) {
      kwait_finish(&q, &e);
      return kwait_ticks_left(deadline);
    }
    const bool timed_out = kwait_sleep(&e, deadline);
    kwait_finish(&q, &e);
    if (timed_out) return cond() ? 1 : 0;
  }
}

template <class Cond>
int wait_event_interruptible(wait_queue_head& q, Cond cond) {
  wait_event(q, cond);
  return 0;
}

template <class Cond>
long wait_event_interruptible_timeout(wait_queue_head& q, Cond cond, unsigned long ticks) {
  return wait_event_timeout(q, cond, ticks);
}

// Spinlocks. Taking a spinlock that the same context already holds is a kernel bug: it is
// reported ("BUG: spinlock recursion") and counted; the holder keeps the lock and the matching
// inner unlock only undoes the nesting. An unlock by a context that does not hold the lock is
// reported and counted too (and releases it). Test fixtures fail a test on any counted bug.
struct spinlock_t {
  u32 locked;
  s32 owner;                    // context id + 1 of the holder, 0 when free
  u32 nested;                   // recursive takes by the holder still to be undone
  const lock_rank_class* rank;  // null: not rank-checked (kernel/lock_rank.h)
};

KAPI void spin_lock_init(spinlock_t* l);
KAPI void spin_lock(spinlock_t* l);
KAPI int spin_trylock(spinlock_t* l);  // 1 taken
KAPI void spin_unlock(spinlock_t* l);
KAPI void spin_lock_irqsave(spinlock_t* l, unsigned long& flags);
KAPI void spin_unlock_irqrestore(spinlock_t* l, unsigned long flags);
KAPI void spin_lock_irq(spinlock_t* l);
KAPI void spin_unlock_irq(spinlock_t* l);
KAPI bool spin_is_locked(const spinlock_t* l);
KAPI bool spin_held_by_me(const spinlock_t* l);
KAPI u64 kernel_lock_bug_count();  // recursions and unbalanced releases detected so far

struct spin_guard {
  explicit spin_guard(spinlock_t* l) : l_(l) { spin_lock_irqsave(l_, flags_); }
  ~spin_guard() { spin_unlock_irqrestore(l_, flags_); }
  spin_guard(const spin_guard&) = delete;
  spin_guard& operator=(const spin_guard&) = delete;
  spinlock_t* l_;
  unsigned long flags_ = 0;
};

// Atomics and barriers.
struct atomic_t {
  int counter;
};
struct atomic64_t {
  s64 counter;
};

inline int atomic_read(const atomic_t* v) { return __atomic_load_n(&v->counter, __ATOMIC_SEQ_CST); }
inline void atomic_set(atomic_t* v, int i) { __atomic_store_n(&v->counter, i, __ATOMIC_SEQ_CST); }
inline int atomic_add_return(int i, atomic_t* v) {
  return __atomic_add_fetch(&v->counter, i, __ATOMIC_SEQ_CST);
}
inline int atomic_sub_return(int i, atomic_t* v) {
  return __atomic_sub_fetch(&v->counter, i, __ATOMIC_SEQ_CST);
}
inline void atomic_add(int i, atomic_t* v) { atomic_add_return(i, v); }
inline void atomic_sub(int i, atomic_t* v) { atomic_sub_return(i, v); }
inline void atomic_inc(atomic_t* v) { atomic_add_return(1, v); }
inline void atomic_dec(atomic_t* v) { atomic_sub_return(1, v); }
inline int atomic_inc_return(atomic_t* v) { return atomic_add_return(1, v); }
inline int atomic_dec_return(atomic_t* v) { return atomic_sub_return(1, v); }
inline bool atomic_dec_and_test(atomic_t* v) { return atomic_sub_return(1, v) == 0; }
inline bool atomic_inc_and_test(atomic_t* v) { return atomic_add_return(1, v) == 0; }
inline int atomic_xchg(atomic_t* v, int n) {
  return __atomic_exchange_n(&v->counter, n, __ATOMIC_SEQ_CST);
}
inline int atomic_cmpxchg(atomic_t* v, int old, int n) {
  __atomic_compare_exchange_n(&v->counter, &old, n, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return old;
}
inline s64 atomic64_read(const atomic64_t* v) {
  return __atomic_load_n(&v->counter, __ATOMIC_SEQ_CST);
}
inline void atomic64_set(atomic64_t* v, s64 i) {
  __atomic_store_n(&v->counter, i, __ATOMIC_SEQ_CST);
}
inline s64 atomic64_add_return(s64 i, atomic64_t* v) {
  return __atomic_add_fetch(&v->counter, i, __ATOMIC_SEQ_CST);
}
inline void atomic64_inc(atomic64_t* v) { atomic64_add_return(1, v); }
inline void atomic64_dec(atomic64_t* v) { atomic64_add_return(-1, v); }

inline void mb() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
inline void rmb() { __atomic_thread_fence(__ATOMIC_ACQUIRE); }
inline void wmb() { __atomic_thread_fence(__ATOMIC_RELEASE); }
inline void smp_mb() { mb(); }
inline void barrier() { __asm__ __volatile__("" ::: "memory"); }

// Bit operations on arrays of unsigned long; the atomic forms are safe across threads.
inline constexpr unsigned BITS_PER_LONG = 8 * sizeof(unsigned long);
inline void set_bit(unsigned nr, unsigned long* addr) {
  __atomic_fetch_or(addr + nr / BITS_PER_LONG, 1ul << (nr % BITS_PER_LONG), __ATOMIC_SEQ_CST);
}
inline void clear_bit(unsigned nr, unsigned long* addr) {
  __atomic_fetch_and(addr + nr / BITS_PER_LONG, ~(1ul << (nr % BITS_PER_LONG)), __ATOMIC_SEQ_CST);
}
inline bool test_bit(unsigned nr, const unsigned long* addr) {
  return (__atomic_load_n(addr + nr / BITS_PER_LONG, __ATOMIC_SEQ_CST) >> (nr % BITS_PER_LONG)) & 1;
}
inline bool test_and_set_bit(unsigned nr, unsigned long* addr) {
  const unsigned long m = 1ul << (nr % BITS_PER_LONG);
  return __atomic_fetch_or(addr + nr / BITS_PER_LONG, m, __ATOMIC_SEQ_CST) & m;
}
inline bool test_and_clear_bit(unsigned nr, unsigned long* addr) {
  const unsigned long m = 1ul << (nr % BITS_PER_LONG);
  return __atomic_fetch_and(addr + nr / BITS_PER_LONG, ~m, __ATOMIC_SEQ_CST) & m;
}
// Index of the first clear bit below `size`, or `size` when all are set.
KAPI unsigned find_first_zero_bit(const unsigned long* addr, unsigned size);
KAPI unsigned find_first_bit(const unsigned long* addr, unsigned size);
KAPI unsigned find_next_bit(const unsigned long* addr, unsigned size, unsigned offset);
