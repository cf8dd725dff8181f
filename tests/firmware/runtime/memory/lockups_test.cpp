// The fatal stops of the memory managers and pools, and what a waiting task does at removal.
#include "mem_test.h"

namespace {

using memtest::mem_test;

// Takes with the no-wait form until it answers null, so the next waiting call finds nothing. The
// requests are dropped, not given back.
void drain_logical() {
  while (alloc_logical_request_no_wait()) {
  }
}

// Asks for the count before each take, because alloc_physical_request on an empty chain would wait
// instead of answering null.
void drain_physical() {
  while (physical_requests_available()) (void)alloc_physical_request();
}

struct lockup_case {
  // Becomes part of the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  u32 code;
  void (*action)();
  const char* line;  // printed before the stop, or null
};

const lockup_case lockup_cases[] = {
    {"malloc_of_zero_bytes", 162, [] { (void)__mem_alloc(MEM_POOL_LPRAM, 0, 0); },
     "^FAILED: malloc\\(0\\) from 0x0$"},
    {"shram_free_of_a_foreign_block", 162,
     [] { __mem_free(MEM_POOL_SHRAM, __mem_alloc(MEM_POOL_LPRAM, 0, 64)); },
     "is not a SHRAM block$"},
    {"startup_physical_from_an_empty_chain", 163,
     [] {
       // The start-up form does not wait on an empty chain: it stops with 163, where
       // alloc_physical_request below stops with 175.
       drain_physical();
       (void)alloc_physical_startup();
     },
     nullptr},
    {"foreign_thread_waits_for_a_logical_request", 175,
     [] {
       drain_logical();
       (void)alloc_logical_request();
     },
     nullptr},
    {"foreign_thread_waits_for_a_physical_request", 175,
     [] {
       drain_physical();
       (void)alloc_physical_request();
     },
     nullptr},
    {"foreign_thread_waits_for_shram", 175,
     [] {
       (void)__mem_alloc(MEM_POOL_SHRAM, 1, SHRAM_SIZE - 8);
       (void)__mem_alloc(MEM_POOL_SHRAM, 1, 8);
     },
     nullptr},
    {"foreign_thread_waits_for_xrram", 175,
     [] {
       // The first call takes the whole region, so a single further sector is enough to force a
       // wait.
       mem_block_desc* d;
       (void)XRRAM_Alloc(memtest::XRRAM_TEST_SECTORS, &d, 1);
       (void)XRRAM_Alloc(1, &d, 1);
     },
     nullptr},
    {"xrram_free_past_its_free_count", 224,
     [] {
       // A free count of 2 owes two frees; the third is the one that stops the firmware.
       mem_block_desc* d;
       (void)XRRAM_Alloc(8, &d, 2);
       XRRAM_Free(d);
       XRRAM_Free(d);
       XRRAM_Free(d);
     },
     nullptr},
    {"xrram_alloc_of_zero_sectors", 225, [] { (void)XRRAM_Alloc(0, nullptr, 1); }, nullptr},
    {"xrram_no_wait_alloc_of_zero_sectors", 225, [] { (void)XRRAM_Alloc_No_Wait(0, nullptr, 1); },
     nullptr},
};

void PrintTo(const lockup_case& c, std::ostream* os) { *os << c.name; }

struct lockup_test : mem_test, ::testing::WithParamInterface<lockup_case> {};

TEST_P(lockup_test, stops_the_firmware_with_its_code) {
  const lockup_case& c = GetParam();
  run_foreign(c.action);
  ASSERT_TRUE(lockup_raised(c.code)) << current_lockup_code.load();
  char code_line[64];
  // The code is logged in hex: 162 is looked for as "code=0xA2=", 224 as "code=0xE0=".
  std::snprintf(code_line, sizeof code_line, "^  code=0x%02X=", c.code);
  EXPECT_TRUE(log_has(code_line));
  if (c.line) {
    EXPECT_TRUE(log_has(c.line));
  }
}

INSTANTIATE_TEST_SUITE_P(memory, lockup_test, ::testing::ValuesIn(lockup_cases),
                         [](const auto& p) { return std::string(p.param.name); });

struct removal_test : mem_test {};

TEST_F(removal_test, a_task_waiting_for_memory_leaves_its_thread_at_removal_without_the_lock) {
  mem_block_desc* all;
  XRRAM_Alloc(memtest::XRRAM_TEST_SECTORS, &all, 1);
  drain_logical();
  std::atomic<int> returned{0};
  // Read before the tasks start, so that equality at the end shows both have left the running
  // count.
  const s32 running = g_num_threads_running.load();
  start_task(TASK_BKGND, [&] {
    mem_block_desc* d;
    OS_int_global_disable();  // the caller's critical section is split by the wait
    (void)XRRAM_Alloc(1, &d, 1);
    returned = 1;
  });
  start_task(TASK_SERVICES, [&] {
    (void)alloc_logical_request();
    returned = 1;
  });
  // Both tasks must be queued before the stop flag is set, or the test would not exercise a
  // waiting task.
  ASSERT_TRUE(
      ztest::wait_for([] { return memtest::fifo_length(&XRRAM_Lock, XRRAM_Stall) == 1; }, 50));
  ASSERT_TRUE(ztest::wait_for(
      [] { return memtest::fifo_length(&LogicalPoolVars.logical_lock, logical_stall) == 1; }, 50));
  EXPECT_EQ(__atomic_load_n(&mrv_lock.lock_word, __ATOMIC_ACQUIRE), 1);  // dropped while waiting
  threads_should_stop = 1;
  OS_thread_stop();
  ASSERT_TRUE(ztest::wait_for([&] { return tasks_done_.load() == 2; }, 100));
  // tasks_done_ at 2 with returned still 0 means the threads ended inside the alloc calls, without
  // running the statements after them.
  EXPECT_EQ(returned.load(), 0);
  EXPECT_EQ(g_num_threads_running.load(), running);
  EXPECT_EQ(__atomic_load_n(&mrv_lock.lock_word, __ATOMIC_ACQUIRE), 1);
}

}  // namespace
