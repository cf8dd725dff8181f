#include "firmware/runtime/run_state.h"

#include "firmware/runtime/print.h"
#include "firmware/runtime/tasks.h"

std::atomic<u8> startup_complete{0};
std::atomic<u8> nvram_init_complete{0};
std::atomic<u32> threads_should_stop{0};
u8 bootblk_ver[4] = {};
const u8* optrom_passed_info = nullptr;
u8 dual_domain_supported = 0;
u8 g_MPI_misc_ctrl = 0;
u8 powerup_nvram_flags = 0;
// The controller's ASIC is revision 2: it reports itself as "C" ('A' + 2).
u8 asic_version = 2;

// Every row is always filled by bring-up.
ZORVA_OPS_TABLE bringup_runtime_ops bringup_runtime = {};

u8 thread_exit() {
  if (threads_should_stop.load() == 0) return 0;
  UART_Print(0, "Exiting thread... thread ID = 0x%x\n", current_task_id());
  task_count_exit();
  return 1;
}
