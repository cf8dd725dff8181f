// The scheduler lock, waiters, execution contexts and the kernel clock.
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <utility>
#include <vector>

#include "core.h"
#include "kernel/log.h"
#include "kernel/thread.h"

namespace kcore {
namespace {

using steady = std::chrono::steady_clock;

struct by_deadline {
  bool operator()(const kwaiter* a, const kwaiter* b) const {
    if (a->deadline != b->deadline) return a->deadline < b->deadline;
    return a < b;
  }
};

// The clock's state as clock_now_ns reads it without the scheduler lock, so that reading the
// time never waits behind thread accounting. Changed only under the lock, by publish_locked,
// as a sequence lock: `seq` is odd while a change is being written.
struct published_clock {
  std::atomic<u64> seq{0};
  std::atomic<bool> virt{false};
  std::atomic<u64> virt_ns{0};
  std::atomic<u64> base_ns{0};
  std::atomic<steady::rep> base_steady{0};
  std::atomic<double> speed{1.0};
};

struct scheduler {
  std::mutex m;
  int runnable = 0;
  clock_mode mode = clock_mode::real;
  double speed = 1.0;
  u64 virt_ns = 0;  // virtual mode: the current time
  u64 base_ns = 0;  // real mode: kernel time at base_steady
  steady::time_point base_steady = steady::now();
  std::set<kwaiter*, by_deadline> timed;
  std::vector<bool> ctx_used;  // grows past KERNEL_MAX_CONTEXTS: a context is never shared
  int online_cpus = 8;
  s64 boot_wall_us = 0;
  published_clock pub;
};

void publish_locked(scheduler& s) {
  published_clock& c = s.pub;
  const u64 q = c.seq.load(std::memory_order_relaxed);
  c.seq.store(q + 1, std::memory_order_relaxed);
  // Release stores of the fields (rather than a fence, which ThreadSanitizer cannot follow): a
  // reader that sees any new field also sees the odd sequence number before it.
  c.virt.store(s.mode == clock_mode::virt, std::memory_order_release);
  c.virt_ns.store(s.virt_ns, std::memory_order_release);
  c.base_ns.store(s.base_ns, std::memory_order_release);
  c.base_steady.store(s.base_steady.time_since_epoch().count(), std::memory_order_release);
  c.speed.store(s.speed, std::memory_order_release);
  c.seq.store(q + 2, std::memory_order_release);
}

// Never destroyed: detached threads may still be parked in it while the process exits.
scheduler& S() {
  static scheduler* s = [] {
    auto* p = new scheduler;
    p->boot_wall_us = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    publish_locked(*p);
    return p;
  }();
  return *s;
}

u64 real_now(u64 base_ns, steady::time_point base_steady, double speed) {
  const auto el = steady::now() - base_steady;
  const double ns = std::chrono::duration<double, std::nano>(el).count() * speed;
  return base_ns + static_cast<u64>(ns);
}

u64 real_now_locked() { return real_now(S().base_ns, S().base_steady, S().speed); }

steady::time_point real_time_of(u64 deadline_ns) {
  auto& s = S();
  if (deadline_ns <= s.base_ns) return s.base_steady;
  const double real_ns = static_cast<double>(deadline_ns - s.base_ns) / s.speed;
  return s.base_steady + std::chrono::nanoseconds(static_cast<s64>(real_ns));
}

// Virtual mode: with nothing runnable, time jumps to the next deadline.
void advance_if_idle_locked() {
  auto& s = S();
  if (s.mode != clock_mode::virt) return;
  while (s.runnable == 0 && !s.timed.empty()) {
    kwaiter* first = *s.timed.begin();
    if (first->deadline > s.virt_ns) {
      s.virt_ns = first->deadline;
      publish_locked(s);
    }
    while (!s.timed.empty() && (*s.timed.begin())->deadline <= s.virt_ns) {
      wake(*s.timed.begin(), true);
    }
  }
}

void wake_expired_locked() {
  auto& s = S();
  const u64 now = now_ns_locked();
  while (!s.timed.empty() && (*s.timed.begin())->deadline <= now) wake(*s.timed.begin(), true);
}

void timed_insert(kwaiter* w) {
  S().timed.insert(w);
  w->in_timed_set = true;
}

void timed_erase(kwaiter* w) {
  if (!w->in_timed_set) return;
  S().timed.erase(w);
  w->in_timed_set = false;
}

struct thread_state_holder {
  thread_state ts;
  ~thread_state_holder() {
    if (ts.thread != nullptr) return;  // kernel threads free their context themselves
    {
      auto lk = sched_lock();
      if (ts.counted) {
        S().runnable -= 1;
        advance_if_idle_locked();
      }
    }
    set_ctx_free(ts.ctx);
  }
};

}  // namespace

std::unique_lock<std::mutex> sched_lock() {
  // Every wait and wake of the machine takes this lock for a few instructions; a taker that
  // finds it held spins briefly before sleeping in the host, since a sleep here costs two
  // host thread switches where the holder is done in far less.
  constexpr unsigned SPINS = 100;
  std::unique_lock<std::mutex> lk(S().m, std::try_to_lock);
  for (unsigned i = 0; i < SPINS && !lk.owns_lock(); ++i) {
#if defined(__x86_64__)
    __builtin_ia32_pause();
#endif
    (void)lk.try_lock();
  }
  if (!lk.owns_lock()) lk.lock();
  return lk;
}

// Initial-exec: the kernel library is loaded with the program, and every lock, wait and processor
// id asks for the thread's state; through the dynamic TLS resolver each would pay a call for it.
[[gnu::tls_model("initial-exec")]] thread_local thread_state* tls_kernel_ts = nullptr;

void set_self(thread_state* ts) { tls_kernel_ts = ts; }

thread_state& self() {
  if (tls_kernel_ts) return *tls_kernel_ts;
  thread_local thread_state_holder holder;
  if (holder.ts.ctx < 0) holder.ts.ctx = alloc_ctx();
  return holder.ts;
}

// Context ids have their own lock: they are taken with or without the scheduler lock held.
std::mutex& ctx_mutex() {
  static auto* m = new std::mutex;
  return *m;
}

int alloc_ctx() {
  std::lock_guard<std::mutex> g(ctx_mutex());
  auto& used = S().ctx_used;
  for (size_t i = 0; i < used.size(); ++i) {
    if (!used[i]) {
      used[i] = true;
      return static_cast<int>(i);
    }
  }
  // Two threads on one context would both pass for a spinlock's holder: grow instead. Kernel
  // threads refuse an id past KERNEL_MAX_CONTEXTS (kthread_create); a foreign thread keeps it.
  used.push_back(true);
  return static_cast<int>(used.size() - 1);
}

void set_ctx_free(int ctx) {
  std::lock_guard<std::mutex> g(ctx_mutex());
  auto& used = S().ctx_used;
  if (ctx >= 0 && static_cast<size_t>(ctx) < used.size()) used[static_cast<size_t>(ctx)] = false;
}

// `first` is stored atomically: wake_up reads it without the lock to skip an empty queue.
void list_append(kwait_list* l, kwaiter* w) {
  w->list = l;
  w->next = nullptr;
  w->prev = l->last;
  if (l->last)
    l->last->next = w;
  else
    __atomic_store_n(&l->first, w, __ATOMIC_RELAXED);
  l->last = w;
}

void list_remove(kwaiter* w) {
  kwait_list* l = w->list;
  if (!l) return;
  if (w->prev)
    w->prev->next = w->next;
  else
    __atomic_store_n(&l->first, w->next, __ATOMIC_RELAXED);
  if (w->next)
    w->next->prev = w->prev;
  else
    l->last = w->prev;
  w->next = w->prev = nullptr;
  w->list = nullptr;
}

kwaiter* list_pop(kwait_list* l) {
  kwaiter* w = l->first;
  if (w) list_remove(w);
  return w;
}

u64 now_ns_locked() {
  auto& s = S();
  return s.mode == clock_mode::virt ? s.virt_ns : real_now_locked();
}

u64 deadline_after_ticks_locked(u64 ticks) {
  const u64 now = now_ns_locked();
  // Deadlines fall on tick boundaries, as a tick-driven kernel's do.
  const u64 base = now - now % NSEC_PER_JIFFY;
  const u64 add = ticks > (~0ull / NSEC_PER_JIFFY) / 2 ? (~0ull / 2) : ticks * NSEC_PER_JIFFY;
  return base + add;
}

bool mark_woken(kwaiter* w) {
  timed_erase(w);
  if (w->woken) return false;
  w->woken = true;
  w->timed_out = false;
  if (w->blocked && w->counted) S().runnable += 1;
  return true;
}

void wake(kwaiter* w, bool timed_out) {
  timed_erase(w);
  if (w->woken) return;
  w->woken = true;
  w->timed_out = timed_out;
  if (w->blocked && w->counted) S().runnable += 1;
  w->cv.notify_one();
}

bool block(std::unique_lock<std::mutex>& lk, kwaiter* w, u64 deadline_ns) {
  auto& s = S();
  thread_state& ts = self();
  w->ts = &ts;
  w->counted = ts.counted;
  if (w->woken) return w->timed_out;
  if (deadline_ns != 0 && deadline_ns <= now_ns_locked()) {
    w->woken = true;
    w->timed_out = true;
    return true;
  }
  w->deadline = deadline_ns;
  w->blocked = true;
  if (w->counted) s.runnable -= 1;
  if (deadline_ns != 0) timed_insert(w);
  advance_if_idle_locked();
  while (!w->woken) {
    if (s.mode == clock_mode::real && deadline_ns != 0) {
      w->cv.wait_until(lk, real_time_of(deadline_ns));
      if (!w->woken && s.mode == clock_mode::real) wake_expired_locked();
    } else {
      w->cv.wait(lk);
    }
  }
  timed_erase(w);
  w->blocked = false;
  return w->timed_out;
}

bool wait_on_list(std::unique_lock<std::mutex>& lk, kwait_list* l, u64 deadline_ns) {
  kwaiter w;
  list_append(l, &w);
  block(lk, &w, deadline_ns);
  list_remove(&w);
  return w.granted;
}

void count_new_thread_locked() { S().runnable += 1; }

void count_thread_exit_locked() {
  S().runnable -= 1;
  advance_if_idle_locked();
}

}  // namespace kcore

using namespace kcore;

// ---- clock ----------------------------------------------------------------------------------

u64 clock_now_ns() {
  const published_clock& c = S().pub;
  for (;;) {
    const u64 q = c.seq.load(std::memory_order_acquire);
    if (q & 1) continue;  // a change is being published
    // Acquire loads keep the second read of `seq` after the fields' reads.
    const bool virt = c.virt.load(std::memory_order_acquire);
    const u64 virt_ns = c.virt_ns.load(std::memory_order_acquire);
    const u64 base_ns = c.base_ns.load(std::memory_order_acquire);
    const steady::rep base = c.base_steady.load(std::memory_order_acquire);
    const double speed = c.speed.load(std::memory_order_acquire);
    if (c.seq.load(std::memory_order_relaxed) != q) continue;
    return virt ? virt_ns : real_now(base_ns, steady::time_point(steady::duration(base)), speed);
  }
}

u64 jiffies_get() { return clock_now_ns() / NSEC_PER_JIFFY; }

void ktime_of_day(ktimeval* tv) {
  u64 ns;
  s64 boot;
  {
    auto lk = sched_lock();
    ns = now_ns_locked();
    boot = S().boot_wall_us;
  }
  const s64 us = boot + static_cast<s64>(ns / 1000);
  tv->tv_sec = us / 1'000'000;
  tv->tv_usec = us % 1'000'000;
}

void clock_configure(clock_mode mode, double speed) {
  auto lk = sched_lock();
  auto& s = S();
  const u64 now = now_ns_locked();
  s.mode = mode;
  s.speed = speed > 0 ? speed : 1.0;
  s.virt_ns = now;
  s.base_ns = now;
  s.base_steady = steady::now();
  publish_locked(s);
  // Waiters re-evaluate their deadlines in the new mode.
  for (kwaiter* w : s.timed) w->cv.notify_one();
  advance_if_idle_locked();
}

// Read from the published clock without the scheduler lock: busy polls ask it before every
// poll, and would otherwise meet every wait and wake of the machine on that lock.
clock_mode clock_get_mode() {
  return S().pub.virt.load(std::memory_order_acquire) ? clock_mode::virt : clock_mode::real;
}

double clock_get_speed() {
  auto lk = sched_lock();
  return S().speed;
}

void clock_advance_ns(u64 ns) {
  auto lk = sched_lock();
  auto& s = S();
  if (s.mode == clock_mode::virt) {
    s.virt_ns += ns;
  } else {
    s.base_ns += ns;
  }
  publish_locked(s);
  wake_expired_locked();
  for (kwaiter* w : s.timed) w->cv.notify_one();
}

void clock_advance(u64 ticks) { clock_advance_ns(ticks * NSEC_PER_JIFFY); }

int clock_runnable_threads() {
  auto lk = sched_lock();
  return S().runnable;
}

// ---- sleeps and delays --------------------------------------------------------------------

namespace {

void sleep_until(u64 deadline) {
  auto lk = sched_lock();
  kwaiter w;
  block(lk, &w, deadline);
}

}  // namespace

void msleep(unsigned ms) {
  u64 d;
  {
    auto lk = sched_lock();
    // At least one tick boundary, as a tick-driven sleep is.
    d = deadline_after_ticks_locked(msecs_to_jiffies(ms) + 1);
  }
  sleep_until(d);
}

void ssleep(unsigned s) { msleep(s * 1000u); }

void udelay(unsigned long us) {
  if (us == 0) return;
  u64 target;
  clock_mode mode;
  {
    auto lk = sched_lock();
    target = now_ns_locked() + static_cast<u64>(us) * 1000;
    mode = S().mode;
  }
  if (mode == clock_mode::virt) {
    sleep_until(target);
    return;
  }
  while (clock_now_ns() < target) {
#if defined(__x86_64__)
    __builtin_ia32_pause();
#endif
  }
}

void mdelay(unsigned long ms) { udelay(ms * 1000); }

// ---- contexts --------------------------------------------------------------------------------

int smp_processor_id() { return self().ctx; }
bool in_interrupt() { return self().in_interrupt; }
void current_set_interrupt_context(bool on) { self().in_interrupt = on; }

unsigned long local_irq_save() {
  auto& ts = self();
  const unsigned long old = ts.irqs_off ? 1 : 0;
  ts.irqs_off = true;
  return old;
}

void local_irq_restore(unsigned long flags) { self().irqs_off = flags != 0; }
void local_irq_disable() { self().irqs_off = true; }
void local_irq_enable() { self().irqs_off = false; }
bool irqs_disabled() { return self().irqs_off; }

int num_online_cpus() {
  auto lk = sched_lock();
  return S().online_cpus;
}

void kernel_set_online_cpus(int n) {
  auto lk = sched_lock();
  S().online_cpus = std::clamp(n, 1, KERNEL_MAX_CONTEXTS);
}

void kernel_adopt_current(const char* name) {
  auto& ts = self();
  auto lk = sched_lock();
  if (ts.adopt_depth++ == 0 && !ts.counted) {
    ts.counted = true;
    S().runnable += 1;
    if (name) ts.name = name;
  }
}

void kernel_release_current() {
  auto& ts = self();
  auto lk = sched_lock();
  if (ts.adopt_depth == 0) return;
  if (--ts.adopt_depth == 0 && ts.thread == nullptr && ts.counted) {
    ts.counted = false;
    S().runnable -= 1;
    advance_if_idle_locked();
  }
}

// ---- set-state sleeping ------------------------------------------------------------------------

void set_current_state(int state) {
  auto& ts = self();
  auto lk = sched_lock();
  ts.task_state = state;
  // The wake of kthread_stop outlives the next state change, so a stop that lands just before a
  // thread prepares to sleep is not lost.
  if (state != TASK_RUNNING && !ts.stop_requested) ts.wake_pending = false;
}

long schedule_timeout(long ticks) {
  auto& ts = self();
  auto lk = sched_lock();
  if (ts.wake_pending) {
    ts.wake_pending = false;
    ts.task_state = TASK_RUNNING;
    return ticks;
  }
  if (ticks <= 0) {
    ts.task_state = TASK_RUNNING;
    return 0;
  }
  const u64 deadline =
      ticks >= MAX_SCHEDULE_TIMEOUT ? 0 : deadline_after_ticks_locked(static_cast<u64>(ticks));
  kwaiter w;
  ts.sleeping = &w;
  const bool timed_out = block(lk, &w, deadline);
  ts.sleeping = nullptr;
  ts.task_state = TASK_RUNNING;
  if (timed_out) return 0;
  if (deadline == 0) return ticks;
  const u64 now = now_ns_locked();
  const u64 left = deadline > now ? deadline - now : 0;
  return std::max<long>(1, static_cast<long>((left + NSEC_PER_JIFFY - 1) / NSEC_PER_JIFFY));
}

long schedule_timeout_interruptible(long ticks) {
  set_current_state(TASK_INTERRUPTIBLE);
  return schedule_timeout(ticks);
}

long schedule_timeout_uninterruptible(long ticks) {
  set_current_state(TASK_UNINTERRUPTIBLE);
  return schedule_timeout(ticks);
}

void schedule() { schedule_timeout(MAX_SCHEDULE_TIMEOUT); }

void cond_resched() { sched_yield(); }

// ---- wait-queue building blocks -----------------------------------------------------------------

u64 kwait_deadline_after(unsigned long ticks) {
  auto lk = sched_lock();
  return deadline_after_ticks_locked(ticks);
}

long kwait_ticks_left(u64 deadline_ns) {
  auto lk = sched_lock();
  const u64 now = now_ns_locked();
  if (deadline_ns <= now) return 1;
  return std::max<long>(
      1, static_cast<long>((deadline_ns - now + NSEC_PER_JIFFY - 1) / NSEC_PER_JIFFY));
}
