// The fixture of the memory tests: a controller memory region (8 MiB for the hand-over area and
// SHRAM, then XRRAM), the managers and pools built on it, the console commands registered, and
// firmware tasks started on demand with a body of the test's own.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "firmware/runtime/console.h"
#include "firmware/io/io_path.h"
#include "firmware/io/io_tasks.h"
#include "firmware/runtime/lockup.h"
#include "firmware/runtime/logical_pool.h"
#include "firmware/runtime/mem_manager.h"
#include "firmware/runtime/physical_pool.h"
#include "firmware/runtime/shram.h"
#include "firmware/runtime/rtos.h"
#include "firmware/bringup/startup.h"
#include "firmware/runtime/tasks.h"
#include "firmware/runtime/xrram.h"
#include "fw_test.h"
#include "kernel/mem.h"

namespace memtest {

inline constexpr u32 XRRAM_TEST_BYTES = 1u << 20;  // 2,048 sectors, 256 descriptors
inline constexpr u32 XRRAM_TEST_SECTORS = XRRAM_TEST_BYTES / XRRAM_SECTOR_SIZE;

// Reads a pool's field under the pool's own lock (the writers hold it).
template <class T>
T read_locked(os_spinlock* lock, const T& value) {
  os_spin_guard g(lock);
  return value;
}

inline u32 fifo_length(os_spinlock* lock, const mem_stall_fifo& f) {
  os_spin_guard g(lock);
  return (f.in + MEM_STALL_FIFO_SIZE - f.out) % MEM_STALL_FIFO_SIZE;
}

inline std::function<void()> task_bodies[TASK_COUNT];
template <u32 I>
void task_entry() {
  task_bodies[I]();
}
inline constexpr os_thread_entry task_entries[] = {task_entry<0>, task_entry<1>, task_entry<2>,
                                                   task_entry<3>, task_entry<4>, task_entry<5>,
                                                   task_entry<6>, task_entry<7>, task_entry<8>};

// The console command as an operator types it ("show", "preq_struct", "0x1234").
inline int run_command(const char* group, std::vector<std::string> words) {
  const cli_cmd* c = cli_find_command(group, nullptr, words.at(0).c_str());
  if (!c) return -100;
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  return c->handler(static_cast<int>(argv.size()), argv.data());
}

class mem_test : public fwtest::runtime_test {
 protected:
  void SetUp() override {
    runtime_test::SetUp();
    u32 group;
    OS_event_flags_create(&group, "memtest");
    region_ = static_cast<u8*>(vzalloc(CONTROLLER_MEM_XRRAM_OFFSET + XRRAM_TEST_BYTES));
    ASSERT_NE(region_, nullptr);
    SHRAM_START = region_;
    set_xrram_start_address(region_ + CONTROLLER_MEM_XRRAM_OFFSET);
    set_xrram_size_in_bytes(XRRAM_TEST_BYTES);
    ASSERT_EQ(MEM_Init(nullptr), 0u);
    XRRAM_Init();
  }

  void TearDown() override {
    // Module removal: waiting tasks and parked contexts leave.
    threads_should_stop = 1;
    OS_thread_stop();
    ztest::wait_for([this] { return tasks_done_.load() == tasks_started_; }, 100);
    for (kthread* t : lockers_) kthread_stop(t);
    lockup_release_all();
    runtime_test::TearDown();
  }

  // A firmware task (an enabled row's index) running `body`.
  void start_task(u32 index, std::function<void()> body) {
    ASSERT_LT(index, std::size(task_entries));
    task_bodies[index] = [this, body = std::move(body)] {
      struct done_mark {
        std::atomic<u32>* n;
        ~done_mark() { n->fetch_add(1); }
      } mark{&tasks_done_};
      body();
    };
    ASSERT_EQ(OS_queue_create(&mailbox[index], "memtest", TASK_MSG_SIZE, nullptr, 0), OS_SUCCESS);
    ASSERT_EQ(OS_thread_create(&task[index], get_thread_name_by_id(index), task_entries[index], 0,
                               nullptr, 0, 0, 0, 0, 0),
              OS_SUCCESS);
    ++tasks_started_;
    OS_thread_resume(&task[index]);
  }

  // A thread that is not a firmware task (it may be parked by a lockup until teardown).
  void run_foreign(std::function<void()> body) {
    foreign_bodies_.push_back(std::make_unique<std::function<void()>>(std::move(body)));
    lockers_.push_back(kthread_run(
        +[](void* arg) -> int {
          (*static_cast<std::function<void()>*>(arg))();
          return 0;
        },
        foreign_bodies_.back().get(), "foreign"));
  }

  bool lockup_raised(u32 code) {
    return ztest::wait_for([code] { return current_lockup_code.load() == code; }, 100);
  }

  // The region lives until the process ends: parked threads may still look at it.
  static inline u8* region_ = nullptr;
  std::atomic<u32> tasks_done_{0};
  u32 tasks_started_ = 0;
  std::vector<kthread*> lockers_;
  std::vector<std::unique_ptr<std::function<void()>>> foreign_bodies_;
};

}  // namespace memtest
