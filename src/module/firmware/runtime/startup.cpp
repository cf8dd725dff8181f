// Start-up and stop state.
#include "firmware/runtime/startup.h"

#include "firmware/runtime/print.h"
#include "firmware/runtime/tasks.h"

std::atomic<u8> startup_complete{0};
std::atomic<u8> nvram_init_complete{0};
std::atomic<u32> threads_should_stop{0};

u8 thread_exit() {
  if (threads_should_stop.load() == 0) return 0;
  UART_Print(0, "Exiting thread... thread ID = 0x%x\n", current_task_id());
  g_num_threads_running.fetch_sub(1);
  return 1;
}
