// The upper floors' entry points into the runtime's tables: what the lockup path saves through,
// the bring-up's own entry points and task rows, and the I/O engine's LPRAM deferral.
#include "firmware/bringup/install_tables.h"
#include "firmware/bringup/startup.h"
#include "firmware/runtime/lockup_save.h"
#include "firmware/runtime/mem_manager.h"
#include "firmware/runtime/run_state.h"

void install_runtime() {
  lockup_runtime.log_in_local_nvram = log_in_local_nvram;
  lockup_runtime.cache_nvram_update = cache_nvram_update;
  lockup_runtime.process_deferred_i2c_writes = process_deferred_i2c_writes;
  lockup_runtime.led_lockup = led_lockup;

  bringup_runtime.Init_Task = Init_Task;
  bringup_runtime.perform_power_action = perform_power_action;
  bringup_runtime.task_rows = task_table_rows;
  bringup_runtime.cpld_revision = cpld_revision;

  io_runtime.queue_free_lpram = queue_free_lpram;
}
