#include "firmware/io/io_tasks.h"

#include "firmware/io/lpram_defer.h"
#include "firmware/runtime/rtc.h"
#include "firmware/runtime/rtos.h"
#include "firmware/runtime/startup.h"

io_path_vars IoPathVars = {};
u32 Recover_Events = 0;
u32 Heartbeat_Events = 0;
std::atomic<u8> parse_ready_to_accept_cmd{0};

namespace {

// Waits for one flag value at a time until the stop is asked.
void wait_loop(u32 group, u32 flag, void (*work)()) {
  for (;;) {
    u32 actual = 0;
    (void)OS_event_flags_get(group, flag, 1, &actual, OS_WAIT_FOREVER);
    if (thread_exit()) return;
    if (work) work();
  }
}

}  // namespace

void Parse_Task() {
  parse_ready_to_accept_cmd = 1;
  wait_loop(IoPathVars.parse_event, EVENT_PARSE, nullptr);
}

void Error_Task() { wait_loop(Recover_Events, EVENT_RECOVER, nullptr); }
void Complete_Task() {
  wait_loop(IoPathVars.cmplt_event, EVENT_CMPLT, [] { (void)process_deferred_lpram_frees(); });
}
void Heartbeat_Task() { wait_loop(Heartbeat_Events, EVENT_HEARTBEAT, rtc_tick); }

void heartbeat_timer_timeout(unsigned long) {
  (void)OS_event_flags_set(Heartbeat_Events, EVENT_HEARTBEAT, 0);
}

void DMA_Complete_Task() {}
void Readfill_Complete_Task() {}
void Dispatch_Thread() {}
void Mapper_Task() {}
