// Threads, sleeps, time and stop_all_threads.
#include <cstring>

#include "firmware/runtime/print.h"
#include "firmware/runtime/rtos_internal.h"
#include "firmware/runtime/run_state.h"
#include "firmware/runtime/tasks.h"
#include "kernel/log.h"

u8 thread_num = 0;
std::atomic<u64> total_time{0};

namespace {

// The firmware task that runs stop_all_threads, if a task runs it.
std::atomic<const os_thread*> stopping_thread{nullptr};

constexpr u32 STOP_WAIT_ROUNDS = 21;
constexpr u64 STOP_WAIT_TICKS = 100;
constexpr u32 LP_TIMER_UNITS_PER_TICK = 1000;

// Kernel threads of the firmware run this; it hands a teardown of a parked thread back here.
int thread_trampoline(void* arg) {
  auto* entry = reinterpret_cast<os_thread_entry>(arg);
  try {
    entry();
  } catch (const rtos::thread_terminate&) {
    // A thread parked by a lockup leaves at teardown as if its loop had ended.
    task_count_exit();
  }
  return 0;
}

}  // namespace

namespace rtos {

void sleep_ticks(u64 ticks) {
  if (ticks == 0) return;
  const u64 deadline = jiffies_get() + ticks;
  for (;;) {
    const u64 now = jiffies_get();
    if (!time_before(now, deadline)) return;
    schedule_timeout_uninterruptible(static_cast<long>(deadline - now));
  }
}

bool current_is_firmware_thread() { return OS_thread_identify() != nullptr; }

// The stop ends the caller's waits: it is a firmware task other than the one running the stop.
bool stop_ends_my_waits() {
  if (threads_should_stop.load() == 0) return false;
  const os_thread* me = OS_thread_identify();
  return me && me != stopping_thread.load();
}

void leave_if_stopping() {
  if (!stop_ends_my_waits() || std::uncaught_exceptions() != 0) return;
  if (OS_interrupt_status_get() == 0) OS_int_global_enable();
  throw thread_terminate{};
}

}  // namespace rtos

u32 OS_thread_create(os_thread* t, const char* name, os_thread_entry entry, u32, void*, u32, u32,
                     u32, u32, u32) {
  if (!t || !entry) return OS_ERROR;
  kthread* k = kthread_create(thread_trampoline, reinterpret_cast<void*>(entry), "%s",
                              "(void *)entry_function");
  if (!k) {
    printk("kthread_create failed\n");
    return OS_ERROR;
  }
  std::memset(t->name, 0, sizeof t->name);
  if (name) std::strncpy(t->name, name, sizeof t->name - 1);
  t->self = t;
  __atomic_store_n(&t->handle, k, __ATOMIC_RELEASE);
  g_num_threads_running.fetch_add(1);
  ++thread_num;
  return OS_SUCCESS;
}

u32 OS_thread_resume(os_thread* t) {
  for (u32 i = 0; i < num_tasks; ++i) {
    if (&task[i] == t) {
      kthread* k = __atomic_load_n(&t->handle, __ATOMIC_ACQUIRE);
      if (k) wake_up_process(k);
      return 0;
    }
  }
  return 0;
}

os_thread* OS_thread_identify() {
  if (in_interrupt()) return nullptr;
  kthread* me = current_thread();
  if (!me) return nullptr;
  for (u32 i = 0; i < num_tasks; ++i) {
    if (__atomic_load_n(&task[i].handle, __ATOMIC_ACQUIRE) == me) return &task[i];
  }
  return nullptr;
}

u32 OS_thread_relinquish() {
  mrv_drop_scope unlocked;
  rtos::sleep_ticks(1);
  return 0;
}

u32 OS_thread_suspend(os_thread*) {
  UART_Print(0, "In OS_thread_suspend\n");
  return 0;
}

u32 OS_thread_info_get(os_thread*) {
  UART_Print(0, "In OS_thread_info_get\n");
  return 0;
}

void OS_thread_stop() {
  UART_Print(0, "mrv: OS_thread_stop: Setting threads_should_stop flag\n");
  threads_should_stop = 1;
  for (u32 i = 0; i < OS_num_thread_events; ++i) complete(&OS_thread_event[i]);
  for (u32 i = 0; i < OS_num_thread_mailboxes; ++i) complete(&OS_thread_mailbox[i]);
  // Tasks asleep in OS_sleep wake and see the stop.
  for (u32 i = 0; i < num_tasks; ++i)
    if (kthread* k = __atomic_load_n(&task[i].handle, __ATOMIC_ACQUIRE)) wake_up_process(k);
}

void stop_all_threads() {
  UART_Print(0, "%s: Calling OS_thread_stop\n", __func__);
  // A firmware task that asks for the stop (PARSE, serving the host's flush) is still counted
  // while it waits here: waiting for it would always take the full time.
  const bool caller_counted = OS_thread_identify() != nullptr;
  stopping_thread = OS_thread_identify();
  OS_thread_stop();
  const s32 floor = caller_counted ? 1 : 0;
  mrv_drop_scope unlocked;
  // Each round ends as soon as the last thread has left.
  for (u32 round = 0; round < STOP_WAIT_ROUNDS && g_num_threads_running.load() > floor; ++round)
    (void)wait_threads_running_at_most(floor, STOP_WAIT_TICKS);
}

u32 firmware_threads_running() {
  const s32 n = g_num_threads_running.load();
  return n > 0 ? static_cast<u32>(n) : 0;
}

u32 OS_sleep(u32 ticks) {
  if (ticks == 0) return 0;
  mrv_drop_scope unlocked;
  // The stop cuts a task's sleep short: its loop sees the stop when it wakes.
  const u64 deadline = jiffies_get() + ticks;
  while (!rtos::stop_ends_my_waits()) {
    const u64 now = jiffies_get();
    if (!time_before(now, deadline)) break;
    schedule_timeout_uninterruptible(static_cast<long>(deadline - now));
  }
  return 0;
}

u32 OS_StallExecution(u32 us) {
  // Always a busy wait on the kernel clock: callers run in interrupt paths and under the
  // global lock, where sleeping is not allowed.
  udelay(us);
  return 0;
}

u32 OS_time_get() { return static_cast<u32>(total_time.load()); }

u32 OS_LP_Timer() { return static_cast<u32>(jiffies_get() * LP_TIMER_UNITS_PER_TICK); }

u64 OS_sys_time_get() {
  ktimeval tv{};
  ktime_of_day(&tv);
  return static_cast<u64>(tv.tv_sec);
}

u64 ReadTBTimer() {
  ktimeval tv{};
  ktime_of_day(&tv);
  return static_cast<u64>(tv.tv_usec);
}

namespace fw {
void srand(u32) {}
int rand() { return 1; }
}  // namespace fw
