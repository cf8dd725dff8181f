// Kernel threads and execution contexts.
//
// Every kernel thread carries an execution context: a bounded context id (the "CPU" that lock
// holder marks record), an interrupts-disabled flag and an in-interrupt flag (true on interrupt
// and timer threads). Threads outside the machine (a test's own thread, socket threads) get a
// context on first use; they are not counted by the virtual clock unless adopted.
#pragma once

#include "kernel/types.h"

inline constexpr int KERNEL_MAX_CONTEXTS = 256;

struct kthread;

// Creates a thread that starts asleep; wake_up_process starts it. The name is printf-style.
KAPI kthread* kthread_create(int (*fn)(void* arg), void* arg, const char* namefmt, ...)
    __attribute__((format(printf, 3, 4)));
KAPI kthread* kthread_run(int (*fn)(void* arg), void* arg, const char* namefmt, ...)
    __attribute__((format(printf, 3, 4)));
// Wakes a thread that sleeps in schedule_timeout (or has not started); answers 1 when it woke it.
KAPI int wake_up_process(kthread* t);
// Asks the thread to stop, wakes it and waits until its function returns; answers its result.
KAPI int kthread_stop(kthread* t);
KAPI bool kthread_should_stop();
KAPI kthread* current_thread();  // null for a thread outside the kernel
KAPI const char* kthread_name(const kthread* t);
KAPI int kthread_id(const kthread* t);

// Execution context of the caller.
KAPI int smp_processor_id();
KAPI bool in_interrupt();
KAPI void current_set_interrupt_context(bool on);  // for interrupt and timer threads

KAPI unsigned long local_irq_save();
KAPI void local_irq_restore(unsigned long flags);
KAPI void local_irq_disable();
KAPI void local_irq_enable();
KAPI bool irqs_disabled();

KAPI int num_online_cpus();
KAPI void kernel_set_online_cpus(int n);

// Sleeping with an explicit state, as kernel code does.
inline constexpr int TASK_RUNNING = 0;
inline constexpr int TASK_INTERRUPTIBLE = 1;
inline constexpr int TASK_UNINTERRUPTIBLE = 2;
inline constexpr long MAX_SCHEDULE_TIMEOUT = 0x7fffffffffffffffL;
KAPI void set_current_state(int state);
// Sleeps up to `ticks` jiffies unless woken; answers the jiffies left (0 when it timed out).
KAPI long schedule_timeout(long ticks);
KAPI long schedule_timeout_interruptible(long ticks);
KAPI long schedule_timeout_uninterruptible(long ticks);
KAPI void schedule();
KAPI void cond_resched();

// A thread outside the machine may be adopted as a counted kernel thread for a while: the
// virtual clock then stands still while it runs and moves only while it waits.
KAPI void kernel_adopt_current(const char* name);
KAPI void kernel_release_current();

struct kernel_adopt_scope {
  explicit kernel_adopt_scope(const char* name) { kernel_adopt_current(name); }
  ~kernel_adopt_scope() { kernel_release_current(); }
  kernel_adopt_scope(const kernel_adopt_scope&) = delete;
  kernel_adopt_scope& operator=(const kernel_adopt_scope&) = delete;
};

// Threads alive that were created by kernel_thread_create (diagnostics, leak checks).
KAPI int kthread_count();
