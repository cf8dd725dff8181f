// Kernel threads: created asleep, woken, stopped and joined; counted by the clock while they run.
#include <pthread.h>

#include <cstdarg>
#include <cstdio>
#include <set>
#include <thread>

#include "core.h"
#include "kernel/errno.h"
#include "kernel/log.h"
#include "kernel/module.h"
#include "kernel/thread.h"

// Runs each kernel thread on a detached host thread and tracks it from creation to collection.
// create() registers the thread and starts trampoline(), which sleeps until the first wake, runs
// the function, then publishes its result and wakes those waiting for the exit. The scheduler lock
// guards the stop, wake and exit flags and both thread sets. A thread whose function returns stays
// allocated until kthread_stop reads its result and frees it.
struct kthread {
  std::string name;
  int (*fn)(void*) = nullptr;
  void* arg = nullptr;
  int result = 0;
  bool should_stop = false;
  bool exited = false;
  // Callers of kthread_stop and leak_check waiting for `exited`.
  kwait_list exit_waiters{};
  kcore::thread_state ts;
  kmodule* owner = nullptr;
  int id = 0;
};

namespace {

// Threads from creation until their function returns, including those not yet woken.
std::set<kthread*>& live_threads() {
  static auto* s = new std::set<kthread*>;
  return *s;
}
std::set<kthread*>& all_threads() {
  static auto* s = new std::set<kthread*>;
  return *s;
}
int next_id = 1;

void trampoline(kthread* t) {
  // Comes before the thread function, so current_thread() and kthread_should_stop() find this
  // thread from inside it.
  kcore::set_self(&t->ts);
  // The host's own tools (top, a profiler) then tell the machine's threads apart; the host keeps
  // at most 15 characters.
  (void)pthread_setname_np(pthread_self(), t->name.substr(0, 15).c_str());
  {
    auto lk = kcore::sched_lock();
    // A wake or stop may arrive before this host thread gets here; it left wake_pending set, and
    // sleeping now would miss it.
    if (!t->ts.wake_pending) {
      kwaiter w;
      t->ts.sleeping = &w;
      kcore::block(lk, &w, 0);
      t->ts.sleeping = nullptr;
    }
    t->ts.wake_pending = false;
  }
  const int r = t->fn(t->arg);
  auto lk = kcore::sched_lock();
  t->result = r;
  // Set under the same lock as the wakes below, so a woken waiter sees the result already in
  // place.
  t->exited = true;
  live_threads().erase(t);
  while (kwaiter* w = kcore::list_pop(&t->exit_waiters)) {
    w->granted = true;
    kcore::wake(w);
  }
  // The context id is given back only after the function has returned, so no other thread shares
  // its per-context slots while it runs.
  kcore::set_ctx_free(t->ts.ctx);
  kcore::count_thread_exit_locked();
}

kthread* create(int (*fn)(void*), void* arg, const char* fmt, va_list ap) {
  char name[64];
  // Names are cut to 63 characters.
  vsnprintf(name, sizeof name, fmt ? fmt : "kthread", ap);
  // Module code indexes per-context tables by the context id: a thread past them is refused.
  const int ctx = kcore::alloc_ctx();
  if (ctx >= KERNEL_MAX_CONTEXTS) {
    kcore::set_ctx_free(ctx);
    printk(KERN_ERR "kthread: no free execution context for %s (%d in use)\n", name,
           KERNEL_MAX_CONTEXTS);
    return nullptr;
  }
  auto* t = new kthread;
  t->name = name;
  t->fn = fn;
  t->arg = arg;
  // Charged to the module containing the thread function, whoever called kthread_create.
  t->owner = kcore::owner_of_code(reinterpret_cast<const void*>(fn));
  t->ts.thread = t;
  t->ts.counted = true;
  t->ts.name = t->name;
  t->ts.ctx = ctx;
  {
    auto lk = kcore::sched_lock();
    t->id = next_id++;
    // Registered before the host thread starts, so the trampoline's erase finds its entry however
    // quickly the function returns.
    live_threads().insert(t);
    all_threads().insert(t);
    kcore::count_new_thread_locked();
  }
  try {
    std::thread(trampoline, t).detach();
  } catch (...) {
    // The host could not start a thread: everything registered above is undone, and the caller
    // gets null.
    auto lk = kcore::sched_lock();
    live_threads().erase(t);
    all_threads().erase(t);
    kcore::set_ctx_free(t->ts.ctx);
    kcore::count_thread_exit_locked();
    delete t;
    return nullptr;
  }
  return t;
}

void leak_check(kmodule* owner, std::vector<std::string>* out, bool reclaim) {
  std::vector<kthread*> mine;
  {
    auto lk = kcore::sched_lock();
    for (kthread* t : live_threads())
      if (t->owner == owner) mine.push_back(t);
  }
  for (kthread* t : mine) {
    out->push_back("thread " + t->name);
    if (!reclaim) continue;
    // A leftover thread gets a bounded chance to stop before its code goes away.
    auto lk = kcore::sched_lock();
    // Reported without being asked to stop or waited for.
    if (t->ts.parked) {
      out->push_back("thread " + t->name + " would not stop");
      continue;
    }
    t->should_stop = true;
    t->ts.stop_requested = true;
    if (t->ts.sleeping)
      kcore::wake(t->ts.sleeping);
    else
      t->ts.wake_pending = true;
    // Waits at most 10 * HZ ticks, ten seconds, for this thread; one still running is then listed
    // a second time, as not stopping.
    if (!t->exited)
      kcore::wait_on_list(lk, &t->exit_waiters, kcore::deadline_after_ticks_locked(10 * HZ));
    if (!t->exited) out->push_back("thread " + t->name + " would not stop");
  }
}

[[maybe_unused]] const bool registered = [] {
  kernel_register_leak_checker("threads", leak_check);
  return true;
}();

}  // namespace

kthread* kthread_create(int (*fn)(void*), void* arg, const char* namefmt, ...) {
  va_list ap;
  va_start(ap, namefmt);
  kthread* t = create(fn, arg, namefmt, ap);
  va_end(ap);
  return t;
}

kthread* kthread_run(int (*fn)(void*), void* arg, const char* namefmt, ...) {
  va_list ap;
  va_start(ap, namefmt);
  kthread* t = create(fn, arg, namefmt, ap);
  va_end(ap);
  if (t) wake_up_process(t);
  return t;
}

int wake_up_process(kthread* t) {
  if (!t) return 0;
  auto lk = kcore::sched_lock();
  // An exited thread can still be passed here as long as kthread_stop has not freed it.
  if (t->exited) return 0;
  if (t->ts.sleeping && !t->ts.sleeping->woken) {
    kcore::wake(t->ts.sleeping);
    return 1;
  }
  // Not asleep, or already woken: the wake is remembered instead. Answers 0, as only ending a
  // sleep counts as 1.
  t->ts.wake_pending = true;
  t->ts.task_state = TASK_RUNNING;
  return 0;
}

// Frees the thread, so the pointer is dead afterwards and may be stopped only once. A thread that
// was never woken still runs its function, which then finds kthread_should_stop() true.
int kthread_stop(kthread* t) {
  if (!t) return -EINVAL;
  // A thread waiting for its own exit would never return.
  if (t == current_thread()) return -EINVAL;
  auto lk = kcore::sched_lock();
  t->should_stop = true;
  t->ts.stop_requested = true;
  if (t->ts.sleeping)
    kcore::wake(t->ts.sleeping);
  else
    t->ts.wake_pending = true;
  while (!t->exited) kcore::wait_on_list(lk, &t->exit_waiters, 0);
  const int r = t->result;
  all_threads().erase(t);
  // Once `exited` is seen under the lock, the trampoline no longer touches `t`, so it can be
  // deleted.
  lk.unlock();
  delete t;
  return r;
}

bool kthread_should_stop() {
  kthread* t = kcore::self().thread;
  // Threads not created here have no kthread and are never asked to stop.
  if (!t) return false;
  auto lk = kcore::sched_lock();
  return t->should_stop;
}

kthread* current_thread() { return kcore::self().thread; }
const char* kthread_name(const kthread* t) { return t ? t->name.c_str() : ""; }
int kthread_id(const kthread* t) { return t ? t->id : 0; }

int kthread_count() {
  auto lk = kcore::sched_lock();
  return static_cast<int>(live_threads().size());
}
