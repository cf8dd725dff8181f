// The task table, task creation at start-up and the suspend/wake handshake.
#include "firmware/runtime/tasks.h"

#include "firmware/runtime/lockup.h"
#include "firmware/runtime/mem_alloc.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtos_internal.h"
#include "firmware/runtime/run_state.h"

os_thread task[TASK_COUNT];
u32 mailbox[TASK_COUNT];
const u8 num_tasks = TASK_COUNT;
std::atomic<s32> g_num_threads_running{0};

namespace {

// Woken whenever a thread counts itself out.
wait_queue_head threads_left_q;

const task_table_entry* row_of(u32 index) {
  if (index >= TASK_COUNT) return nullptr;
  const task_table_entry* rows = bringup_runtime.task_rows();
  for (u32 i = 0; i < TASK_COUNT; ++i) {
    if (rows[i].task_index == index) return &rows[i];
  }
  return nullptr;
}

const task_table_entry* enabled_row_of(u32 index) {
  const task_table_entry* row = row_of(index);
  return row && row->enabled ? row : nullptr;
}

// HAL_LockUp parks the caller; it comes back only when the module is being removed.
void task_init_failed() {
  HAL_LockUp(LU_THREAD_UNAVAILABLE, 0, nullptr, "Task_Init_Tolvan", __FILE__, __LINE__);
}

}  // namespace

void task_count_exit() {
  g_num_threads_running.fetch_sub(1);
  wake_up_all(&threads_left_q);
}

bool wait_threads_running_at_most(s32 floor, u64 ticks) {
  return wait_event_timeout(
             threads_left_q, [floor] { return g_num_threads_running.load() <= floor; },
             static_cast<unsigned long>(ticks)) != 0;
}

void Task_Init_Tolvan() {
  const task_table_entry* rows = bringup_runtime.task_rows();
  for (u32 i = 0; i < TASK_COUNT; ++i) {
    const task_table_entry& row = rows[i];
    if (!row.enabled || !row.event_group) continue;
    if (OS_event_flags_create(row.event_group, row.name) != OS_SUCCESS) {
      UART_Print(0, "OS_event_flags_create Failed \n");
      task_init_failed();
      return;
    }
  }
  for (u32 index = 0; index < TASK_COUNT; ++index) {
    const task_table_entry* row = enabled_row_of(index);
    if (!row) continue;
    void* msg = __mem_alloc(MEM_POOL_LPRAM, 0, TASK_MSG_BUFFER_SIZE);
    if (!msg) {
      UART_Print(0, "Task Init Failed 4\n");
      task_init_failed();
      return;
    }
    if (OS_queue_create(&mailbox[index], row->name, TASK_MSG_SIZE, msg, TASK_MSG_BUFFER_SIZE) !=
        OS_SUCCESS) {
      UART_Print(0, "Task Init Failed 5\n");
      task_init_failed();
      return;
    }
    const u32 r = OS_thread_create(&task[index], row->name, row->entry, 0, nullptr, row->stack_size,
                                   row->priority, row->preemption_threshold, 0, row->auto_start);
    if (r != OS_SUCCESS) {
      UART_Print(0, "Task 0x%x Init Failed 3 0x%x\n", index, r);
      task_init_failed();
      return;
    }
  }
  for (u32 index = 0; index < TASK_COUNT; ++index) {
    const task_table_entry* row = enabled_row_of(index);
    if (row && row->auto_start == 1) OS_thread_resume(&task[index]);
  }
}

void task_start(u32 index) {
  if (enabled_row_of(index)) OS_thread_resume(&task[index]);
}

u8 thread_id_valid(u32 index) {
  const task_table_entry* row = row_of(index);
  return row ? row->enabled : 0;
}

const char* get_thread_name_by_id(u32 id) {
  if (id == TASK_ID_NONE) return "ISR";
  const task_table_entry* row = row_of(id);
  return row ? row->name : "Unknown";
}

u32 current_task_id() {
  const os_thread* me = OS_thread_identify();
  if (!me) return TASK_ID_NONE;
  return static_cast<u32>(me - task);
}

namespace fw {
os_thread* current_thread() { return OS_thread_identify(); }
}  // namespace fw

u32 task_current_stack_size() {
  const u32 id = current_task_id();
  const task_table_entry* row = id == TASK_ID_NONE ? nullptr : row_of(id);
  return row ? row->stack_size : 0;
}

void suspend_until_complete() {
  const u32 id = current_task_id();
  if (id == TASK_ID_NONE) {
    HAL_LockUp(LU_NU_INVALID_TASK_ID, 0, nullptr, __func__, __FILE__, __LINE__);
    return;
  }
  rtos::leave_if_stopping();
  // The receive drops mrv_lock around its wait when the caller holds it.
  if (OS_queue_receive(mailbox[id], nullptr, OS_WAIT_FOREVER) != OS_SUCCESS) {
    HAL_LockUp(LU_NU_RECV_MAILBOX, 0, nullptr, __func__, __FILE__, __LINE__);
  }
  // The stop's wake of this mailbox is not the completion the task waited for.
  rtos::leave_if_stopping();
}

void wake_suspended_task(u32 index) {
  if (!enabled_row_of(index)) return;
  const bool held = OS_interrupt_status_get() == 0;
  if (held) OS_int_global_enable();
  const u32 r = OS_queue_send(mailbox[index], nullptr, OS_NO_WAIT);
  if (r != OS_SUCCESS) HAL_LockUp(LU_NU_SEND_MAILBOX, 0, nullptr, __func__, __FILE__, __LINE__);
  if (held) OS_int_global_disable();
}

u32 sw_raid_thread_create_from_table(const task_table_entry* row) {
  if (!row || !row->entry || row->task_index >= TASK_COUNT) return OS_ERROR;
  return OS_thread_create(&task[row->task_index], row->name, row->entry, 0, nullptr,
                          row->stack_size, row->priority, row->preemption_threshold, 0,
                          row->auto_start);
}

void adjust_threads_priority() {}
void Dummy_Thread() {}

int cli_test_set_thread_priority(int, char**) { return 0; }
int cli_test_thread_suspend(int, char**) { return 0; }
int cli_test_thread_resume(int, char**) { return 0; }
int cli_test_thread_wake(int, char**) { return 0; }
