#include <atomic>

#include "firmware/io/io_tasks.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtos.h"
#include "firmware/bringup/startup.h"
#include "firmware/runtime/tasks.h"
#include "firmware/runtime/xrram.h"
#include "fw_test.h"

namespace {

using fwtest::runtime_test;

struct tasks_test : runtime_test {};

TEST_F(tasks_test, task_init_starts_five_threads_and_leaves_four_asleep) {
  // Stage two, which PARSE runs first, lays its transfer buffers out where stage one put them
  // (the error task's sector buffers among them).
  static u8 transfer_buffers[1u << 21];
  set_xrram_start_address(transfer_buffers);
  set_xrram_size_in_bytes(sizeof transfer_buffers);
  Task_Init_Tolvan();
  EXPECT_EQ(g_num_threads_running.load(), 9);
  EXPECT_EQ(OS_num_thread_mailboxes, 9);
  for (const char* name : {"PAL_EVENT", "ERROR", "PARSE", "CMPLT", "FLUSH", "BKGND", "SERVICES",
                           "IDLE", "HEARTBEAT"}) {
    EXPECT_TRUE(log_has(std::string("OS_queue_create for ") + name + " successful"));
  }
  // PARSE ran (auto-start) through start-up stage two; PAL_EVENT, BKGND, SERVICES and IDLE have
  // not run yet.
  ASSERT_TRUE(ztest::wait_for([] { return parse_ready_to_accept_cmd.load() == 1; }, 100));
  for (u32 i = 0; i < TASK_COUNT; ++i) {
    EXPECT_EQ(task[i].handle != nullptr, thread_id_valid(i) == 1) << i;
  }
  EXPECT_STREQ(task[TASK_FLUSH].name, "FLUSH");
  EXPECT_STREQ(kthread_name(task[TASK_PARSE].handle), "(void *)entry_function");

  // Stopping: the sleeping rows were never started, so start them first (as start-up does later).
  for (u32 i : {TASK_PAL_EVENT, TASK_BKGND, TASK_SERVICES, TASK_IDLE}) task_start(i);
  task_start(9);   // disabled row
  task_start(19);  // no row
  stop_all_threads();
  EXPECT_EQ(g_num_threads_running.load(), 0);
  EXPECT_TRUE(log_has("stop_all_threads: Calling OS_thread_stop"));
  EXPECT_TRUE(log_has("mrv: OS_thread_stop: Setting threads_should_stop flag"));
  EXPECT_EQ(log_count("Exiting thread\\.\\.\\. thread ID = 0x"), 9u);
}

TEST_F(tasks_test, task_ids_and_names) {
  EXPECT_EQ(current_task_id(), TASK_ID_NONE);
  EXPECT_STREQ(get_thread_name_by_id(TASK_ID_NONE), "ISR");
  EXPECT_STREQ(get_thread_name_by_id(19), "Unknown");
  EXPECT_STREQ(get_thread_name_by_id(4), "FLUSH");
  EXPECT_STREQ(get_thread_name_by_id(9), "DISPATCH");
  EXPECT_EQ(thread_id_valid(9), 0);
  EXPECT_EQ(thread_id_valid(5), 1);
  EXPECT_EQ(thread_id_valid(200), 0);
  EXPECT_EQ(task_current_stack_size(), 0u);
}

// A firmware task as the tests need one: created on a task record, resumed at once.
std::atomic<u32> seen_id{0};
std::atomic<u32> seen_irq_id{0};
std::atomic<int> stage{0};

void probe_task() {
  seen_id = current_task_id();
  current_set_interrupt_context(true);
  seen_irq_id = current_task_id();
  current_set_interrupt_context(false);
  stage = 1;
  suspend_until_complete();  // the wake came first: returns at once
  stage = 2;
  suspend_until_complete();
  stage = 3;
}

TEST_F(tasks_test, wake_before_suspend_is_not_lost) {
  u32 g;
  OS_event_flags_create(&g, "x");
  ASSERT_EQ(OS_queue_create(&mailbox[TASK_SERVICES], "SERVICES", 4, nullptr, 0), OS_SUCCESS);
  wake_suspended_task(TASK_SERVICES);
  ASSERT_EQ(
      OS_thread_create(&task[TASK_SERVICES], "SERVICES", probe_task, 0, nullptr, 0, 0, 0, 0, 0),
      OS_SUCCESS);
  OS_thread_resume(&task[TASK_SERVICES]);
  ASSERT_TRUE(ztest::wait_for([] { return stage.load() == 2; }, 10));
  EXPECT_EQ(seen_id.load(), TASK_SERVICES);
  EXPECT_EQ(seen_irq_id.load(), TASK_ID_NONE);
  msleep(100);
  EXPECT_EQ(stage.load(), 2);  // blocked on its mailbox
  OS_int_global_disable();
  wake_suspended_task(TASK_SERVICES);  // with the lock held: dropped around the send, kept after
  EXPECT_EQ(OS_interrupt_status_get(), 0u);
  OS_int_global_enable();
  ASSERT_TRUE(ztest::wait_for([] { return stage.load() == 3; }, 10));
  wake_suspended_task(9);   // disabled row: nothing
  wake_suspended_task(40);  // no row: nothing
}

}  // namespace
