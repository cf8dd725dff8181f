/*
 * Returns the host layer to its start state through two module resets.
 */
#include "firmware/host/reset_state.h"

#include "firmware/host/collect_buffer.h"
#include "firmware/host/event_log.h"

void host_reset_state() {
  collect_buffer_reset();
  auto_generate_event_reset();
}
