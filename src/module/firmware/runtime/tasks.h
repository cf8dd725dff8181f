// The task table: the firmware's nineteen thread rows, of which nine are enabled.
//
// Task_Init_Tolvan (the last step of start-up stage one) creates for every enabled row its event
// group, its mailbox and its kernel thread, and starts the auto-start rows (ERROR, PARSE, CMPLT,
// FLUSH, HEARTBEAT). Priorities and thresholds are recorded, not applied.
//
// Locking: suspend_until_complete and wake_suspended_task may be called with mrv_lock held; they
// drop it only around the blocking receive or the send.
#pragma once

#include <atomic>

#include "firmware/runtime/rtos.h"
#include "kernel/types.h"

inline constexpr u32 TASK_COUNT = 19;
inline constexpr u32 TASK_ID_NONE = 0xFFFFFFFF;  // interrupt context or a foreign thread
inline constexpr u32 TASK_MSG_BUFFER_SIZE = 24;
inline constexpr u32 TASK_MSG_SIZE = 4;

// Task indexes of the enabled rows.
inline constexpr u32 TASK_PAL_EVENT = 0;
inline constexpr u32 TASK_ERROR = 1;
inline constexpr u32 TASK_PARSE = 2;
inline constexpr u32 TASK_CMPLT = 3;
inline constexpr u32 TASK_FLUSH = 4;
inline constexpr u32 TASK_BKGND = 5;
inline constexpr u32 TASK_SERVICES = 6;
inline constexpr u32 TASK_IDLE = 7;
inline constexpr u32 TASK_HEARTBEAT = 8;

struct task_table_entry {
  const char* name;
  u32 task_index;
  u32 parameter;
  os_thread_entry entry;
  u32 stack_size;
  u32 priority;
  u32 preemption_threshold;
  u32 flag_a;
  u32 flag_b;
  u8 auto_start;
  u8 enabled;
  u32* event_group;
};

// The rows are bring-up's (bringup/task_table.cpp), reached through `bringup_runtime.task_rows`
// (runtime/run_state.h).
extern const task_table_entry Table[TASK_COUNT];
extern os_thread task[TASK_COUNT];
extern u32 mailbox[TASK_COUNT];
extern const u8 num_tasks;
extern std::atomic<s32> g_num_threads_running;
// Counts a firmware thread out of g_num_threads_running and wakes those waiting for the threads
// to end.
void task_count_exit();
// Waits until at most `floor` firmware threads run, at most `ticks`; true when they do. Ends as
// soon as the last thread above the floor has counted itself out.
bool wait_threads_running_at_most(s32 floor, u64 ticks);

void Task_Init_Tolvan();
void task_start(u32 index);
u8 thread_id_valid(u32 index);
const char* get_thread_name_by_id(u32 id);
u32 current_task_id();
// The kernel's own current_thread names the kernel thread; the firmware's names its record.
namespace fw {
os_thread* current_thread();
}  // namespace fw
u32 task_current_stack_size();
void suspend_until_complete();
void wake_suspended_task(u32 index);
u32 sw_raid_thread_create_from_table(const task_table_entry* row);
void adjust_threads_priority();
void Dummy_Thread();

int cli_test_set_thread_priority(int argc, char** argv);
int cli_test_thread_suspend(int argc, char** argv);
int cli_test_thread_resume(int argc, char** argv);
int cli_test_thread_wake(int argc, char** argv);
