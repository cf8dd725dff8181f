// Kernel timers: one timer thread runs every expired callback in timer context.
#include <dlfcn.h>

#include <map>
#include <mutex>
#include <utility>

#include "core.h"
#include "kernel/module.h"
#include "kernel/thread.h"
#include "kernel/time.h"

namespace {

// Keeps armed timers in a map ordered by expiry and lets a single thread, created at the first
// arming, sleep until the front entry is due. Arming, deletion and that thread share one state
// under the scheduler lock, which the thread releases around each callback. An arming that becomes
// the front entry wakes the thread, and a synchronous deletion queues on running_done until the
// callback has ended.
struct timer_state {
  // The sequence number breaks ties: two timers for jiffy 100 armed as 7 and 8 run in the order
  // (100, 7), (100, 8).
  std::map<std::pair<u64, u64>, timer_list*> armed;  // (expires, seq) -> timer
  u64 seq = 0;
  kthread* thread = nullptr;
  kwaiter* idle = nullptr;  // the timer thread's wait, when it waits
  timer_list* running = nullptr;
  kwait_list running_done{};  // del_timer_sync callers waiting for a callback to end
};

timer_state& T() {
  // Never deleted, so the timer thread can still use it while static destructors run.
  static auto* t = new timer_state;
  return *t;
}

void poke_locked() {
  if (T().idle) kcore::wake(T().idle);
}

int timer_thread(void*) {
  current_set_interrupt_context(true);
  auto lk = kcore::sched_lock();
  auto& t = T();
  for (;;) {
    if (t.armed.empty()) {
      kwaiter w;
      t.idle = &w;
      kcore::block(lk, &w, 0);
      t.idle = nullptr;
      continue;
    }
    auto it = t.armed.begin();
    timer_list* tl = it->second;
    const u64 due = tl->expires * NSEC_PER_JIFFY;
    if (kcore::now_ns_locked() < due) {
      kwaiter w;
      t.idle = &w;
      kcore::block(lk, &w, due == 0 ? 1 : due);
      t.idle = nullptr;
      // The front timer may have been deleted or replaced during the sleep, so it is looked up
      // afresh.
      continue;
    }
    t.armed.erase(it);
    tl->pending_ = false;
    t.running = tl;
    // Copied under the lock because the callback may free or re-arm its timer; from the unlock on,
    // tl is not dereferenced.
    void (*fn)(unsigned long) = tl->function;
    const unsigned long data = tl->data;
    lk.unlock();
    if (fn) fn(data);
    lk.lock();
    t.running = nullptr;
    while (kwaiter* w = kcore::list_pop(&t.running_done)) {
      w->granted = true;
      kcore::wake(w);
    }
  }
  return 0;
}

void ensure_thread() {
  static std::once_flag once;
  std::call_once(once, [] {
    kthread* th = kthread_create(timer_thread, nullptr, "ktimerd");
    {
      auto lk = kcore::sched_lock();
      T().thread = th;
    }
    wake_up_process(th);
  });
}

// The map key is rebuilt from the timer, so expires and seq_ must stay unchanged while it is
// pending; mod_timer unlinks before it writes either.
bool unlink_locked(timer_list* tl) {
  if (!tl->pending_) return false;
  T().armed.erase({tl->expires, tl->seq_});
  tl->pending_ = false;
  return true;
}

std::string fn_name(const void* fn) {
  Dl_info info{};
  if (dladdr(fn, &info) && info.dli_sname) return info.dli_sname;
  char buf[32];
  snprintf(buf, sizeof buf, "%p", fn);
  return buf;
}

void leak_check(kmodule* owner, std::vector<std::string>* out, bool reclaim) {
  auto lk = kcore::sched_lock();
  // Collected first, since unlinking erases from the map being walked.
  std::vector<timer_list*> mine;
  for (auto& [key, tl] : T().armed) {
    if (kcore::owner_of_code(reinterpret_cast<const void*>(tl->function)) == owner)
      mine.push_back(tl);
  }
  for (timer_list* tl : mine) {
    out->push_back("timer " + fn_name(reinterpret_cast<const void*>(tl->function)));
    if (reclaim) unlink_locked(tl);
  }
}

[[maybe_unused]] const bool registered = [] {
  kernel_register_leak_checker("timers", leak_check);
  return true;
}();

}  // namespace

void init_timer(timer_list* t) {
  t->function = nullptr;
  t->data = 0;
  t->expires = 0;
  t->pending_ = false;
  t->seq_ = 0;
}

void setup_timer(timer_list* t, void (*fn)(unsigned long), unsigned long data) {
  init_timer(t);
  t->function = fn;
  t->data = data;
}

int mod_timer(timer_list* t, u64 expires) {
  ensure_thread();
  auto lk = kcore::sched_lock();
  const bool was = unlink_locked(t);
  t->expires = expires;
  t->seq_ = ++T().seq;
  t->pending_ = true;
  const auto at = T().armed.emplace(std::make_pair(expires, t->seq_), t).first;
  // The timer thread already waits for a deadline no later than this one unless it is the first
  // now: waking it for any other would cost two thread switches per arming for nothing.
  if (at == T().armed.begin()) poke_locked();
  return was ? 1 : 0;
}

void add_timer(timer_list* t) { mod_timer(t, t->expires); }

int del_timer(timer_list* t) {
  auto lk = kcore::sched_lock();
  return unlink_locked(t) ? 1 : 0;
}

int del_timer_sync(timer_list* t) {
  auto lk = kcore::sched_lock();
  const bool was = unlink_locked(t);
  // A callback deleting its own timer must not wait here, as it would wait for itself. The result
  // tells only whether the timer was pending on entry.
  while (T().running == t && current_thread() != T().thread) {
    kcore::wait_on_list(lk, &T().running_done, 0);
    unlink_locked(t);  // the callback may have re-armed itself
  }
  return was ? 1 : 0;
}

bool timer_pending(const timer_list* t) {
  auto lk = kcore::sched_lock();
  return t->pending_;
}
