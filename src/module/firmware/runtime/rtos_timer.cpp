// The system tick ("TOTimer") and one-shot timers.
#include <climits>
#include <cstring>

#include "firmware/runtime/print.h"
#include "firmware/runtime/rtos_internal.h"
#include "kernel/log.h"

os_timer* timer_tick_timer_ptr = nullptr;
std::atomic<s32> ticks_count_down{0};
std::atomic<u32> tmr_running{0};
std::atomic<u32> in_OS_Timer_Tick{0};

namespace {

constexpr u32 US_PER_MS = 1000;
constexpr u32 MS_PER_TICK = 10;
constexpr u64 TIMER_DELAY_TICKS_MAX = LONG_MAX / 2;

}  // namespace

u32 OS_timer_create(os_timer* t, const char* name, os_timer_callback callback,
                    unsigned long argument, u32, u32 repeat_ticks, u32) {
  if (!t) return OS_ERROR;
  t->state = 1;
  t->callback = callback;
  t->argument = argument;
  if (name && std::strcmp(name, OS_SYSTEM_TICK_NAME) == 0) {
    t->repeat_ticks = repeat_ticks;
    t->tick_callback = callback;
    ticks_count_down = static_cast<s32>(repeat_ticks);
    timer_tick_timer_ptr = t;
    tmr_running = 1;
    setup_timer(&t->timer, OS_Timer_Tick, reinterpret_cast<unsigned long>(t));
    mod_timer(&t->timer, jiffies_get() + 1);
    return OS_SUCCESS;
  }
  t->repeat_ticks = 0;
  t->tick_callback = nullptr;
  setup_timer(&t->timer, callback, argument);
  return OS_SUCCESS;
}

void OS_Timer_Tick(unsigned long data) {
  auto* t = reinterpret_cast<os_timer*>(data);
  if (in_OS_Timer_Tick.exchange(1) != 0) {
    printk("OS_Timer_Tick: Already executing this function, but not yet done\n");
    return;
  }
  ++total_time;
  if (ticks_count_down.fetch_sub(1) - 1 <= 0) {
    ticks_count_down = static_cast<s32>(t->repeat_ticks);
    if (t->tick_callback) t->tick_callback(0);
  }
  if (tmr_running.load() == 1) mod_timer(&t->timer, jiffies_get() + 1);
  in_OS_Timer_Tick = 0;
}

u32 OS_RequestTimerCall(os_timer* t, u32 delay_us) {
  if (tmr_running.load() == 0) return OS_SUCCESS;
  if (!t || t->state != 1 || !t->callback) {
    UART_Print(0, "mrv: OS_RequestTimerCall: invalid timer 0x%p\n", static_cast<void*>(t));
    return OS_ERROR;
  }
  if (timer_pending(&t->timer)) {
    UART_Print(0, "OS_RequestTinerCall: returning taking no action. timer=%p delay=%d\n",
               static_cast<void*>(t), static_cast<int>(delay_us));
    return OS_SUCCESS;
  }
  const u64 ms = delay_us / US_PER_MS;
  u64 ticks = (ms + MS_PER_TICK - 1) / MS_PER_TICK;
  if (ticks > TIMER_DELAY_TICKS_MAX) ticks = TIMER_DELAY_TICKS_MAX;
  mod_timer(&t->timer, jiffies_get() + ticks);
  return OS_SUCCESS;
}

u32 OS_timer_deactivate(os_timer* t) {
  if (t) del_timer_sync(&t->timer);
  return OS_SUCCESS;
}
