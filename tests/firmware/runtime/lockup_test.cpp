#include <atomic>
#include <cstring>

#include "firmware/board/board.h"
#include "firmware/hal/hal_i2c.h"
#include "firmware/nvram/local_nvram_layout.h"
#include "firmware/nvram/nvram.h"
#include "firmware/nvram/lockup_log.h"
#include "firmware/runtime/lockup.h"
#include "firmware/runtime/rtos.h"
#include "firmware/bringup/startup.h"
#include "firmware/runtime/tasks.h"
#include "firmware/runtime/utils.h"
#include "hw/pci_ids.h"
#include "fw_test.h"

namespace {

using fwtest::runtime_test;

u16 nv16(u32 off) {
  return static_cast<u16>(local_nvram_contents[off] | local_nvram_contents[off + 1] << 8);
}
u32 entry(u32 i) { return lnv::error_log.offset + i * ERROR_LOG_ENTRY_SIZE; }
// The board without the platform chip: the I2C layer runs without an engine, so a deferred
// local NVRAM write is replayed up to the device layer, which reports that no bus is there.
void start_i2c_without_engine() {
  board_api_init(hw::BOARD_ID_WEXIL_AHCI_6, 0);
  board_init();
  HAL_API_I2C_Init();
}

// The image goes out from byte 6: the firmware never writes the first six bytes.
constexpr const char* LOCAL_NVRAM_REPLAYED = "i2c not up yet. addr=a4, bus=0, wrCnt=4090";

u8 last_code() {
  return local_nvram_contents[lnv::last_lockup_context.offset + lnv::LOCKUP_CODE_AT];
}

struct lockup_call {
  u32 code;
  const char* text;
  std::atomic<int> returned{0};
};

// Threads parked by a lockup return at teardown: what they touch lives in the fixture.
struct lockup_test : runtime_test {
  lockup_call first{0xB5, nullptr};
  lockup_call second{0x42, "x > 0"};
  lockup_call third{0x42, "ptr != NULL"};
  lockup_call irq{0xEA, nullptr};
  std::atomic<int> entered{0};

  void SetUp() override {
    runtime_test::SetUp();
    version_init();
    nvram_init_complete = 1;
    u32 g;
    OS_event_flags_create(&g, "x");
    start_i2c_without_engine();
  }
  void TearDown() override {
    // Module removal: parked contexts leave.
    threads_should_stop = 1;
    for (kthread* t : threads_) kthread_stop(t);
    lockup_release_all();
    runtime_test::TearDown();
  }
  kthread* run(int (*fn)(void*), void* arg) {
    kthread* t = kthread_run(fn, arg, "locker");
    threads_.push_back(t);
    return t;
  }
  std::vector<kthread*> threads_;
};

int call_lockup(void* arg) {
  auto* c = static_cast<lockup_call*>(arg);
  HAL_LockUp(c->code, 0x1234, c->text, "the_function", "the_file.cpp", 77);
  c->returned = 1;
  return 0;
}

TEST_F(lockup_test, a_lockup_prints_once_records_parks_and_a_second_does_not_return) {
  startup_complete = 1;
  leds_save = 0x1A5;
  run(call_lockup, &first);
  ASSERT_TRUE(klog_wait_for("Waiting for CLI input", 100, log_mark_));
  EXPECT_TRUE(log_has("^LOCKUP: function=the_function, file=the_file.cpp, line=77$"));
  // The save path takes the lock again (reported as nested), so it sees it held.
  EXPECT_TRUE(log_has("^LOCKUP: code=0xB5 detail=0x00001234 leds=0x1A5 address=0x0 ie=0$"));
  EXPECT_TRUE(log_has("^OS_interrupt_control: A - spin_lock is already set!$"));
  EXPECT_TRUE(log_has("^  task=4294967295$"));
  EXPECT_TRUE(log_has("^  code=0xB5=LU_THREAD_UNAVAILABLE$"));
  EXPECT_EQ(current_lockup_code.load(), 0xB5u);
  EXPECT_EQ(current_lockup_detail.load(), 0x1234u);
  EXPECT_EQ(OS_started.load(), 0);

  // The record is in the image and reached the device once the stopper dropped the lock.
  EXPECT_EQ(last_code(), 0xB5);
  EXPECT_EQ(nv16(entry(0) + ERRLOG_CODE), 0xB5);
  EXPECT_EQ(nv16(entry(0) + ERRLOG_FW_REV), 302);
  EXPECT_EQ(nv16(entry(0) + ERRLOG_WORD0), 0);
  ASSERT_TRUE(ztest::wait_for([this] { return log_has(LOCAL_NVRAM_REPLAYED); }, 10));
  EXPECT_TRUE(log_has("^Background/flush local i2c...$"));
  EXPECT_EQ(i2c_writes_pending.local_pending, 0);
  EXPECT_EQ(get_last_lockup(), 0xB5);

  // The stopper does not hold the global lock while parked.
  EXPECT_EQ(__atomic_load_n(&mrv_lock.lock_word, __ATOMIC_ACQUIRE), 1);
  msleep(200);
  EXPECT_EQ(first.returned.load(), 0);

  run(call_lockup, &second);
  msleep(200);
  EXPECT_EQ(second.returned.load(), 0);
  EXPECT_EQ(log_count("Waiting for CLI input"), 1u);
  EXPECT_EQ(current_lockup_code.load(), 0xB5u);

  // Other contexts that enter a critical section park too.
  run(
      +[](void* a) -> int {
        OS_int_global_disable();
        static_cast<std::atomic<int>*>(a)->store(1);
        OS_int_global_enable();
        return 0;
      },
      &entered);
  msleep(200);
  EXPECT_EQ(entered.load(), 0);
}

TEST_F(lockup_test, assertion_text_unnamed_code_and_lockup_before_startup_complete) {
  leds_save = 0x3C;
  run(call_lockup, &third);
  ASSERT_TRUE(klog_wait_for("Waiting for CLI input", 100, log_mark_));
  EXPECT_TRUE(log_has("^ASSERT: ptr != NULL, function=the_function, file=the_file.cpp, line=77$"));
  EXPECT_TRUE(log_has("^  code=0x42=Other$"));
  // Before start-up completes: the LED state goes into the entry and the last-lockup code stays.
  EXPECT_EQ(last_code(), 0);
  EXPECT_EQ(nv16(entry(0) + ERRLOG_WORD0), 0x3C);
  EXPECT_EQ(nv16(entry(0) + ERRLOG_CODE), 0x42);
}

int lockup_in_task() {
  HAL_LockUp(0xEF, 0, nullptr, "task_fn", "f.cpp", 1);
  return 0;
}

void firmware_task_body() { lockup_in_task(); }

TEST_F(lockup_test, a_parked_firmware_thread_ends_at_module_removal) {
  ASSERT_EQ(
      OS_thread_create(&task[TASK_IDLE], "IDLE", firmware_task_body, 0, nullptr, 0, 0, 0, 0, 0),
      OS_SUCCESS);
  EXPECT_EQ(g_num_threads_running.load(), 1);
  OS_thread_resume(&task[TASK_IDLE]);
  ASSERT_TRUE(klog_wait_for("Waiting for CLI input", 100, log_mark_));
  EXPECT_TRUE(log_has("^  task=7$"));
  stop_all_threads();
  EXPECT_EQ(g_num_threads_running.load(), 0);
}

TEST_F(lockup_test, interrupt_context_lockup_hands_the_console_to_a_thread) {
  startup_complete = 1;
  run(
      +[](void* a) -> int {
        current_set_interrupt_context(true);
        call_lockup(a);
        current_set_interrupt_context(false);
        return 0;
      },
      &irq);
  ASSERT_TRUE(klog_wait_for("Waiting for CLI input", 100, log_mark_));
  ASSERT_TRUE(ztest::wait_for([this] { return log_has(LOCAL_NVRAM_REPLAYED); }, 10));
  EXPECT_EQ(last_code(), 0xEA);
  msleep(100);
  EXPECT_EQ(irq.returned.load(), 0);
}

TEST_F(lockup_test, log_ring_wraps_and_memory_error_is_logged_once) {
  for (u32 i = 1; i <= 17; ++i) log_in_local_nvram(i, 0, 0);
  // Entries 0..14 took codes 1..15, 15 took 16 and cleared 0; the 17th went into 0, clearing 1.
  EXPECT_EQ(nv16(entry(0) + ERRLOG_CODE), 17);
  EXPECT_EQ(nv16(entry(1) + ERRLOG_CODE), 0);
  EXPECT_EQ(nv16(entry(2) + ERRLOG_CODE), 3);
  EXPECT_EQ(nv16(entry(15) + ERRLOG_CODE), 16);
  std::memset(local_nvram_contents + lnv::error_log.offset, 0,
              ERROR_LOG_ENTRIES * ERROR_LOG_ENTRY_SIZE);
  log_in_local_nvram(0xE9, 0, 0);
  log_in_local_nvram(0xE9, 0, 0);
  u32 n = 0;
  for (u32 i = 0; i < ERROR_LOG_ENTRIES; ++i) n += nv16(entry(i) + ERRLOG_CODE) == 0xE9;
  EXPECT_EQ(n, 1u);
  nvram_init_complete = 0;
  log_in_local_nvram(0x11, 0, 0);
  EXPECT_EQ(nv16(entry(1) + ERRLOG_CODE), 0);
}

TEST_F(lockup_test, clear_last_lockup_keeps_the_code_for_this_run) {
  local_nvram_contents[lnv::last_lockup_context.offset + lnv::LOCKUP_CODE_AT] = 0xA0;
  EXPECT_EQ(get_last_lockup(), 0xA0);
  // Cleared, the image is again the one the device was last given: the write is skipped.
  EXPECT_EQ(clear_last_lockup(), LOCAL_NVRAM_IMAGE_SIZE);
  EXPECT_FALSE(log_has(LOCAL_NVRAM_REPLAYED));
  EXPECT_TRUE(log_has("^Clearing last lockup \\(code=0xA0\\) from NVRAM$"));
  EXPECT_EQ(last_code(), 0);
  EXPECT_EQ(get_last_lockup(), 0xA0);
  print_last_lockup();
  EXPECT_TRUE(log_has("^ Last lockup \\(code=0x0\\) registers:$"));
}

}  // namespace
