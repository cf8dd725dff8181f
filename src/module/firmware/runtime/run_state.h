// The firmware's run state: the start-up and stop flags that every context polls, the values
// stage one records for the floors above, and the two bring-up entry points that lower floors
// call (PARSE runs stage two; the host's power actions run the stop sequence), with the task
// table's rows, through `bringup_runtime`. The bring-up (bringup/) sets the state and defines the
// entry points, and always fills the table; nothing here names a subsystem.
//
// Locking: the flags are atomics written by one side and polled by the other; the plain values
// are written once in stage one, before any firmware thread exists. The table: see
// runtime/ops_table.h.
#pragma once

#include <atomic>

#include "firmware/runtime/ops_table.h"
#include "kernel/types.h"

extern std::atomic<u8> startup_complete;
extern std::atomic<u8> nvram_init_complete;
extern std::atomic<u32> threads_should_stop;
extern u8 bootblk_ver[4];
extern const u8* optrom_passed_info;  // the option-ROM hand-off block, or none
extern u8 dual_domain_supported;
extern u8 g_MPI_misc_ctrl;
extern u8 powerup_nvram_flags;
extern u8 asic_version;

// Called by every task loop after each wake-up: 1 when the loop must end (the stop was asked).
u8 thread_exit();

struct task_table_entry;

struct bringup_runtime_ops {
  // Stage two, run by PARSE before it accepts commands.
  void (*Init_Task)();
  // The stop sequence of the host's system power actions.
  void (*perform_power_action)(u8 action);
  // The task table's TASK_COUNT rows (runtime/tasks.h).
  const task_table_entry* (*task_rows)();
  // The board's CPLD revision.
  u8 (*cpld_revision)();
};
extern bringup_runtime_ops bringup_runtime;
