// Completions, semaphores, mutexes, wait queues and spinlocks.
#include <sched.h>

#include <climits>

#include "core.h"
#include "kernel/errno.h"
#include "kernel/log.h"
#include "kernel/sync.h"
#include "kernel/thread.h"

using namespace kcore;

namespace {

constexpr unsigned DONE_ALL = UINT_MAX;

// Marks a waiter woken under the scheduler lock and pins it when it must still be told; the
// caller tells it with `tell` once the lock is dropped. A waiter told while its waker still holds
// the lock wakes only to block on that lock again: a second thread switch and a second wake.
bool mark_to_tell(kwaiter* w) {
  if (!mark_woken(w)) return false;
  w->pins.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void tell(kwaiter* w) {
  w->cv.notify_one();
  w->pins.fetch_sub(1, std::memory_order_release);
}

// Hands a unit (a completion's count, a semaphore unit, mutex ownership) to `w`; answers the
// waiter to tell once the lock is dropped, or null.
kwaiter* grant_to_tell(kwaiter* w) {
  w->granted = true;
  return mark_to_tell(w) ? w : nullptr;
}

void tell_if(kwaiter* w) {
  if (w) tell(w);
}

// The waiters a wake marks under the lock and tells after it: the first TELL_AFTER of them; any
// more are told at once (a rare crowd costs their thread switches, never a lost wake).
class tell_batch {
 public:
  void add(kwaiter* w) {
    if (n_ == TELL_AFTER) {
      wake(w);
    } else if (mark_to_tell(w)) {
      told_[n_++] = w;
    }
  }
  void add_granted(kwaiter* w) {
    w->granted = true;
    add(w);
  }
  void tell_all() {
    for (unsigned i = 0; i < n_; ++i) tell(told_[i]);
    n_ = 0;
  }

 private:
  static constexpr unsigned TELL_AFTER = 8;
  kwaiter* told_[TELL_AFTER];
  unsigned n_ = 0;
};

// One wait-queue waiter per thread kept for its next wait: a wait_event that sleeps at every
// command would otherwise allocate and free a waiter (and its condition variable) each time.
// Nested waits (a condition that itself waits) take fresh ones.
struct waiter_cache {
  kwaiter* spare = nullptr;
  ~waiter_cache() { delete spare; }
};

[[gnu::tls_model("initial-exec")]] thread_local waiter_cache tls_waiters;

kwaiter* waiter_take() {
  kwaiter* w = tls_waiters.spare;
  if (!w) return new kwaiter;
  tls_waiters.spare = nullptr;
  return w;
}

// The waiter is off every list; its last waker may still be telling it (pins).
void waiter_give_back(kwaiter* w) {
  if (tls_waiters.spare) {
    delete w;
    return;
  }
  while (w->pins.load(std::memory_order_acquire) != 0) sched_yield();
  w->woken = w->blocked = w->counted = w->timed_out = w->granted = false;
  w->deadline = 0;
  w->ts = nullptr;
  tls_waiters.spare = w;
}

}  // namespace

// ---- completions ------------------------------------------------------------------------------

void init_completion(completion* c) {
  c->done = 0;
  c->waiters = {};
}

void reinit_completion(completion* c) {
  auto lk = sched_lock();
  c->done = 0;
}

void complete(completion* c) {
  kwaiter* told = nullptr;
  {
    auto lk = sched_lock();
    if (kwaiter* w = list_pop(&c->waiters)) {
      told = grant_to_tell(w);
    } else if (c->done != DONE_ALL) {
      c->done++;
    }
  }
  tell_if(told);
}

void complete_all(completion* c) {
  tell_batch told;
  {
    auto lk = sched_lock();
    c->done = DONE_ALL;
    while (kwaiter* w = list_pop(&c->waiters)) told.add_granted(w);
  }
  told.tell_all();
}

namespace {

// Answers the jiffies left (>= 1) or 0 on time-out; ticks 0 with `forever` means no limit.
unsigned long completion_wait(completion* c, unsigned long ticks, bool forever) {
  auto lk = sched_lock();
  if (c->done > 0) {
    if (c->done != DONE_ALL) c->done--;
    return forever ? 1 : (ticks ? ticks : 1);
  }
  if (!forever && ticks == 0) return 0;
  const u64 deadline = forever ? 0 : deadline_after_ticks_locked(ticks);
  if (!wait_on_list(lk, &c->waiters, deadline)) return 0;
  if (forever) return 1;
  const u64 now = now_ns_locked();
  const u64 left = deadline > now ? deadline - now : 0;
  const unsigned long j = static_cast<unsigned long>((left + NSEC_PER_JIFFY - 1) / NSEC_PER_JIFFY);
  return j ? j : 1;
}

}  // namespace

void wait_for_completion(completion* c) { completion_wait(c, 0, true); }

unsigned long wait_for_completion_timeout(completion* c, unsigned long ticks) {
  return completion_wait(c, ticks, false);
}

int wait_for_completion_interruptible(completion* c) {
  completion_wait(c, 0, true);
  return 0;
}

long wait_for_completion_interruptible_timeout(completion* c, unsigned long ticks) {
  return static_cast<long>(completion_wait(c, ticks, false));
}

bool try_wait_for_completion(completion* c) {
  auto lk = sched_lock();
  if (c->done == 0) return false;
  if (c->done != DONE_ALL) c->done--;
  return true;
}

bool completion_done(completion* c) {
  auto lk = sched_lock();
  return c->done != 0;
}

// ---- semaphores -------------------------------------------------------------------------------

void sema_init(semaphore* s, int count) {
  s->count = count;
  s->waiters = {};
}

void down(semaphore* s) {
  auto lk = sched_lock();
  if (s->count > 0) {
    s->count--;
    return;
  }
  while (!wait_on_list(lk, &s->waiters, 0)) {
  }
}

int down_interruptible(semaphore* s) {
  down(s);
  return 0;
}

int down_trylock(semaphore* s) {
  auto lk = sched_lock();
  if (s->count > 0) {
    s->count--;
    return 0;
  }
  return 1;
}

int down_timeout(semaphore* s, unsigned long ticks) {
  auto lk = sched_lock();
  if (s->count > 0) {
    s->count--;
    return 0;
  }
  return wait_on_list(lk, &s->waiters, deadline_after_ticks_locked(ticks)) ? 0 : -ETIME;
}

void up(semaphore* s) {
  kwaiter* told = nullptr;
  {
    auto lk = sched_lock();
    if (kwaiter* w = list_pop(&s->waiters)) {
      told = grant_to_tell(w);  // the unit passes straight to the oldest waiter
    } else {
      s->count++;
    }
  }
  tell_if(told);
}

// ---- mutexes ----------------------------------------------------------------------------------

void mutex_init(kmutex* m) {
  m->owner = nullptr;
  m->waiters = {};
}

void mutex_lock(kmutex* m) {
  lock_rank_note(lock_rank_op::take, m, m->rank);
  thread_state* me = &self();
  auto lk = sched_lock();
  if (m->owner == nullptr) {
    m->owner = me;
    return;
  }
  while (!wait_on_list(lk, &m->waiters, 0)) {
  }
  // Ownership was handed over by the unlocker.
}

int mutex_lock_interruptible(kmutex* m) {
  mutex_lock(m);
  return 0;
}

int mutex_trylock(kmutex* m) {
  thread_state* me = &self();
  auto lk = sched_lock();
  if (m->owner != nullptr) return 0;
  m->owner = me;
  lock_rank_note(lock_rank_op::try_taken, m, m->rank);
  return 1;
}

void mutex_unlock(kmutex* m) {
  lock_rank_note(lock_rank_op::release, m, m->rank);
  kwaiter* told = nullptr;
  {
    auto lk = sched_lock();
    if (kwaiter* w = list_pop(&m->waiters)) {
      m->owner = w->ts;
      told = grant_to_tell(w);
    } else {
      m->owner = nullptr;
    }
  }
  tell_if(told);
}

bool mutex_is_locked(kmutex* m) {
  auto lk = sched_lock();
  return m->owner != nullptr;
}

// ---- wait queues ------------------------------------------------------------------------------

namespace {

// The full fence that pairs a waker with a waiter. ThreadSanitizer does not model a standalone
// fence (GCC says so with -Wtsan), so its builds take a sequentially consistent read-modify-write
// of one shared word instead: the two sides then order through that word, which it does see, and
// the guarantee is the fence's or stronger.
void waker_waiter_fence() {
#if defined(__SANITIZE_THREAD__)
  static unsigned long fence_word;
  __atomic_fetch_add(&fence_word, 0, __ATOMIC_SEQ_CST);
#else
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
#endif
}

}  // namespace

void init_waitqueue_head(wait_queue_head* q) { q->waiters = {}; }

void wake_up(wait_queue_head* q) {
  // An empty queue needs no lock. The fence pairs with the one in kwait_prepare: the waker's
  // change of the condition comes before this read, the waiter's queueing before its test of the
  // condition, so either the waker sees the waiter queued or the waiter sees the new condition.
  waker_waiter_fence();
  if (__atomic_load_n(&q->waiters.first, __ATOMIC_RELAXED) == nullptr) return;
  tell_batch told;
  {
    auto lk = sched_lock();
    // Every waiter re-checks its condition; entries stay queued until they have slept.
    for (kwaiter* w = q->waiters.first; w; w = w->next) told.add(w);
  }
  told.tell_all();
}

void wake_up_all(wait_queue_head* q) { wake_up(q); }
void wake_up_interruptible(wait_queue_head* q) { wake_up(q); }

void kwait_prepare(wait_queue_head* q, kwait_entry* e) {
  e->w = waiter_take();
  thread_state* me = &self();
  auto lk = sched_lock();
  e->w->ts = me;
  list_append(&q->waiters, e->w);
  waker_waiter_fence();  // see wake_up
}

bool kwait_sleep(kwait_entry* e, u64 deadline_ns) {
  auto lk = sched_lock();
  const bool timed_out = block(lk, e->w, deadline_ns);
  // Off the queue while the lock is still held, so kwait_finish needs no second take: the caller
  // tests its condition again after a new kwait_prepare, so no wake from here on is lost.
  list_remove(e->w);
  return timed_out;
}

void kwait_finish(wait_queue_head*, kwait_entry* e) {
  // Only the waiter's own thread takes its entry off a queue, so an entry that kwait_sleep
  // removed reads as off without the lock.
  if (e->w->list) {
    auto lk = sched_lock();
    list_remove(e->w);
  }
  waiter_give_back(e->w);
  e->w = nullptr;
}

// ---- spinlocks --------------------------------------------------------------------------------

namespace {

u64 lock_bugs = 0;

void lock_bug(const char* what, const spinlock_t* l) {
  __atomic_add_fetch(&lock_bugs, 1, __ATOMIC_RELAXED);
  printk(KERN_ERR "BUG: %s on CPU#%d, lock %p\n", what, smp_processor_id(),
         static_cast<const void*>(l));
}

s32 me_tag() { return smp_processor_id() + 1; }

}  // namespace

void spin_lock_init(spinlock_t* l) {
  __atomic_store_n(&l->owner, 0, __ATOMIC_RELAXED);
  __atomic_store_n(&l->nested, 0u, __ATOMIC_RELAXED);
  __atomic_store_n(&l->locked, 0u, __ATOMIC_RELEASE);
}

void spin_lock(spinlock_t* l) {
  const s32 me = me_tag();
  if (__atomic_load_n(&l->owner, __ATOMIC_RELAXED) == me) {
    // A real kernel would deadlock here. The holder keeps the lock and the matching inner unlock
    // only undoes this nesting, so the outer critical section stays protected.
    lock_bug("spinlock recursion", l);
    __atomic_add_fetch(&l->nested, 1u, __ATOMIC_RELAXED);
    return;
  }
  lock_rank_note(lock_rank_op::take, l, l->rank);
  unsigned spins = 0;
  while (__atomic_exchange_n(&l->locked, 1u, __ATOMIC_ACQUIRE) != 0) {
    while (__atomic_load_n(&l->locked, __ATOMIC_RELAXED) != 0) {
#if defined(__x86_64__)
      __builtin_ia32_pause();
#endif
      // The holder may have been preempted by the host: give way rather than burn a core.
      if (++spins % 256 == 0) sched_yield();
    }
  }
  __atomic_store_n(&l->owner, me, __ATOMIC_RELAXED);
}

int spin_trylock(spinlock_t* l) {
  if (__atomic_exchange_n(&l->locked, 1u, __ATOMIC_ACQUIRE) != 0) return 0;
  __atomic_store_n(&l->owner, me_tag(), __ATOMIC_RELAXED);
  lock_rank_note(lock_rank_op::try_taken, l, l->rank);
  return 1;
}

void spin_unlock(spinlock_t* l) {
  if (__atomic_load_n(&l->locked, __ATOMIC_RELAXED) == 0) {
    lock_bug("spinlock already unlocked", l);
    return;
  }
  const bool mine = __atomic_load_n(&l->owner, __ATOMIC_RELAXED) == me_tag();
  if (mine && __atomic_load_n(&l->nested, __ATOMIC_RELAXED) > 0) {
    __atomic_sub_fetch(&l->nested, 1u, __ATOMIC_RELAXED);
    return;
  }
  // Released all the same, as a kernel's lock debugging does after its report.
  if (!mine) lock_bug("spinlock unlocked by a context that does not hold it", l);
  lock_rank_note(lock_rank_op::release, l, l->rank);
  __atomic_store_n(&l->nested, 0u, __ATOMIC_RELAXED);
  __atomic_store_n(&l->owner, 0, __ATOMIC_RELAXED);
  __atomic_store_n(&l->locked, 0u, __ATOMIC_RELEASE);
}

void spin_lock_irqsave(spinlock_t* l, unsigned long& flags) {
  flags = local_irq_save();
  spin_lock(l);
}

void spin_unlock_irqrestore(spinlock_t* l, unsigned long flags) {
  spin_unlock(l);
  local_irq_restore(flags);
}

void spin_lock_irq(spinlock_t* l) {
  local_irq_disable();
  spin_lock(l);
}

void spin_unlock_irq(spinlock_t* l) {
  spin_unlock(l);
  local_irq_enable();
}

bool spin_is_locked(const spinlock_t* l) {
  return __atomic_load_n(&l->locked, __ATOMIC_RELAXED) != 0;
}

bool spin_held_by_me(const spinlock_t* l) {
  return spin_is_locked(l) && __atomic_load_n(&l->owner, __ATOMIC_RELAXED) == me_tag();
}

u64 kernel_lock_bug_count() { return __atomic_load_n(&lock_bugs, __ATOMIC_RELAXED); }

// ---- bit search -------------------------------------------------------------------------------

unsigned find_first_zero_bit(const unsigned long* addr, unsigned size) {
  for (unsigned i = 0; i < size; i += BITS_PER_LONG) {
    const unsigned long w = ~__atomic_load_n(addr + i / BITS_PER_LONG, __ATOMIC_RELAXED);
    if (w) {
      const unsigned bit = i + static_cast<unsigned>(__builtin_ctzl(w));
      return bit < size ? bit : size;
    }
  }
  return size;
}

unsigned find_next_bit(const unsigned long* addr, unsigned size, unsigned offset) {
  while (offset < size) {
    unsigned long w = __atomic_load_n(addr + offset / BITS_PER_LONG, __ATOMIC_RELAXED);
    w &= ~0ul << (offset % BITS_PER_LONG);
    if (w) {
      const unsigned bit =
          (offset / BITS_PER_LONG) * BITS_PER_LONG + static_cast<unsigned>(__builtin_ctzl(w));
      return bit < size ? bit : size;
    }
    offset = (offset / BITS_PER_LONG + 1) * BITS_PER_LONG;
  }
  return size;
}

unsigned find_first_bit(const unsigned long* addr, unsigned size) {
  return find_next_bit(addr, size, 0);
}
