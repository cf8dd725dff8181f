// Least behaviour of the health log (health_log.h) and of the black box's copy of the console
// output (runtime/console.h).
#include <cstdarg>
#include <cstdio>

#include "firmware/drive/health_log.h"
#include "firmware/runtime/console.h"
#include "firmware/runtime/standin.h"

u32 health_log_events_queued;
u32 health_log_last_descriptor;
char health_log_last_text[HEALTH_LOG_TEXT_MAX];
u32 health_log_host_events;

ZORVA_STANDIN void log_rvl_event(u32 descriptor, u32, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(health_log_last_text, sizeof health_log_last_text, fmt, ap);
  va_end(ap);
  health_log_last_descriptor = descriptor;
  ++health_log_events_queued;
}

ZORVA_STANDIN void init_bb_event_data() { health_log_host_events = 0; }

ZORVA_STANDIN void log_bb_host_event(u16, u16, u16, u32, u32, u32, u32, u32) {
  ++health_log_host_events;
}

// The black box keeps no copy of the console output yet: the text is dropped.
ZORVA_PLACEHOLDER void bb_sob_put_data(u32, const char*) {}
