// Least behaviour of start-up and stop until they land: stage one starts nothing and reports the
// firmware ready at once, the configuration table reads as zeros, the stop has nothing to stop.
#include <algorithm>
#include <cstring>

#include "firmware/io/io_tasks.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtos.h"
#include "glue/firmware_entry.h"

namespace {
constexpr u32 CISS_CONFIG_TABLE_SIZE = 196;
constexpr u32 LM_START_POLLS = 60;
constexpr u32 LM_START_POLL_TICKS = 100;
}  // namespace

void raid_application_define() { parse_ready_to_accept_cmd.store(1); }

void get_ciss_config_table(void* destination, u32 length) {
  if (destination) std::memset(destination, 0, std::min(length, CISS_CONFIG_TABLE_SIZE));
}

void wait_for_lm_start() {
  u32 i = LM_START_POLLS;
  while (parse_ready_to_accept_cmd.load() != 1 && i > 0) {
    OS_sleep(LM_START_POLL_TICKS);
    --i;
  }
  UART_Print(0, "wait_for_lm_start: i= %d.\n", i);
}

u32 stop_background_ios() { return 0; }

void zorva_shutdown_adapter() {}
