// Kernel-private core: the one scheduler lock, waiters, per-thread state and the clock.
//
// Every blocking primitive of the kernel parks its caller in a kwaiter under `sched_lock()`.
// The clock's accounting lives here: `runnable` counts the counted threads that can run. A thread
// that blocks lowers it; whoever wakes a blocked waiter raises it on the waiter's behalf at the
// moment of the wake. In virtual mode, when the count reaches zero the clock jumps to the
// earliest pending deadline and wakes every waiter whose deadline has come.
#pragma once

#include <sched.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "kernel/sync.h"
#include "kernel/thread.h"
#include "kernel/time.h"
#include "kernel/types.h"

struct kmodule;

namespace kcore {

struct thread_state;

}  // namespace kcore

struct kwaiter {
  std::condition_variable cv;
  bool woken = false;
  bool blocked = false;
  bool counted = false;
  bool timed_out = false;
  bool granted = false;  // a hand-off (completion, semaphore unit, mutex) was given to it
  u64 deadline = 0;      // ns on the kernel clock, 0 = none
  kwaiter* next = nullptr;
  kwaiter* prev = nullptr;
  kwait_list* list = nullptr;
  kcore::thread_state* ts = nullptr;
  bool in_timed_set = false;
  // Wakers between dropping the scheduler lock and telling `cv` (wake_up); the waiter's owner
  // frees the record only at zero.
  std::atomic<int> pins{0};
  ~kwaiter() {
    while (pins.load(std::memory_order_acquire) != 0) sched_yield();
  }
};

namespace kcore {

struct thread_state {
  kthread* thread = nullptr;  // null for threads outside the kernel
  bool counted = false;
  int adopt_depth = 0;
  int ctx = -1;
  bool irqs_off = false;
  bool in_interrupt = false;
  int task_state = TASK_RUNNING;
  bool wake_pending = false;
  bool stop_requested = false;  // kthread_stop was called
  bool parked = false;          // parked for ever by a panic: no stop can end it
  kwaiter* sleeping = nullptr;  // the waiter wake_up_process may end
  std::string pending_line;     // printk text not yet ended by a newline
  std::string name;
  // While an interrupt thread runs its handlers and what they deferred: the work to run on the
  // way out (defer_to_irq_exit); null everywhere else.
  std::vector<std::pair<void (*)(void*), void*>>* irq_exit_work = nullptr;
};

std::unique_lock<std::mutex> sched_lock();
thread_state& self();
void set_self(thread_state* ts);  // a kernel thread installs its own state at start

// Waiters: call with the scheduler lock held.
void list_append(kwait_list* l, kwaiter* w);
void list_remove(kwaiter* w);  // no-op when not listed
kwaiter* list_pop(kwait_list* l);
// Blocks until woken or until the deadline; answers true on time-out.
bool block(std::unique_lock<std::mutex>& lk, kwaiter* w, u64 deadline_ns);
void wake(kwaiter* w, bool timed_out = false);
// wake's bookkeeping without telling the waiter's condition variable; true when the caller must
// tell it (w->cv.notify_one) once it has dropped the scheduler lock.
bool mark_woken(kwaiter* w);
// Queues the caller on `l`, sleeps until a hand-off (a waker that pops it and sets `granted`) or
// the deadline (0 = none), and answers whether the hand-off came.
bool wait_on_list(std::unique_lock<std::mutex>& lk, kwait_list* l, u64 deadline_ns);

u64 now_ns_locked();
u64 deadline_after_ticks_locked(u64 ticks);
// Threads: the creator counts a new thread runnable before it starts.
void count_new_thread_locked();
void count_thread_exit_locked();
void set_ctx_free(int ctx);
int alloc_ctx();

// Work an interrupt thread runs once its handlers have returned, before it waits for the next
// interrupt, as a kernel runs its soft interrupts on the way out of a hard one: `fn(arg)` then
// runs on that thread (in_interrupt() still true) with no handler running and no driver lock
// held, and may defer more. Answers false, and queues nothing, outside an interrupt handler (a
// timer callback or any other thread): the caller then hands the work to a thread of its own.
bool defer_to_irq_exit(void (*fn)(void*), void* arg);

// Owner attribution for module resources.
kmodule* owner_of_code(const void* addr);

}  // namespace kcore
