#include "firmware/pal/pal_event.h"

#include "firmware/runtime/rtos.h"
#include "firmware/runtime/startup.h"

u32 PALMgr_Events = 0;

void PAL_Event_Task() {
  for (;;) {
    u32 actual = 0;
    (void)OS_event_flags_get(PALMgr_Events, EVENT_PAL, 1, &actual, OS_WAIT_FOREVER);
    if (thread_exit()) return;
  }
}
