/*
 * Tests the firmware's operating system layer on top of the kernel primitives: event flags,
 * mailboxes, mutexes, semaphores, spinlocks, timers, the byte pool and address mapping. Many
 * checks read the kernel tick count before and after a call, which tells a call that returned at
 * once from one that waited out its timeout. Misuse is expected to be answered with an error code
 * or a log line, except for lock order, where debug builds abort. The timer tests depend on order:
 * a system tick named "TOTimer" must exist before a one-shot request has any effect, and
 * free_os_resources ends it.
 */
#include <atomic>

#include "firmware/io/elevator.h"
#include "firmware/io/stripe_lock.h"
#include "firmware/runtime/core_locks.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtos.h"
#include "fw_test.h"
#include "kernel/lock_rank.h"
#include "kernel/mem.h"

namespace {

using fwtest::runtime_test;

// Every test starts with one event flag group already created; the flag tests then pass other
// group numbers as well, which makes no difference.
struct rtos_test : runtime_test {
  void SetUp() override {
    runtime_test::SetUp();
    u32 g = 0;
    ASSERT_EQ(OS_event_flags_create(&g, "test"), OS_SUCCESS);
  }
};

// Sets are counted, not merged: two sets of flag 4 satisfy two gets, each using one up. The second
// get waits forever, so losing a set would hang the test here. A wait of 1 lasts 10 kernel ticks.
TEST_F(rtos_test, two_sets_let_two_gets_through_and_a_third_times_out) {
  ASSERT_EQ(OS_event_flags_set(0, 4, 0), OS_SUCCESS);
  ASSERT_EQ(OS_event_flags_set(7, 4, 0), OS_SUCCESS);  // the group selects nothing
  u32 actual = 0;
  EXPECT_EQ(OS_event_flags_get(3, 4, 1, &actual, OS_NO_WAIT), OS_SUCCESS);
  EXPECT_EQ(actual, 4u);
  EXPECT_EQ(OS_event_flags_get(3, 4, 1, &actual, OS_WAIT_FOREVER), OS_SUCCESS);
  const u64 t0 = jiffies_get();
  EXPECT_EQ(OS_event_flags_get(3, 4, 1, &actual, 1), OS_NOT_AVAILABLE);
  EXPECT_EQ(jiffies_get() - t0, 10u);
}

TEST_F(rtos_test, get_with_wait_5_and_no_set_answers_26_after_50_ticks) {
  const u64 t0 = jiffies_get();
  // The filler shows that a get which times out leaves the result untouched.
  u32 actual = 99;
  EXPECT_EQ(OS_event_flags_get(0, 18, 1, &actual, 5), OS_NOT_AVAILABLE);
  EXPECT_EQ(jiffies_get() - t0, 50u);
  EXPECT_EQ(actual, 99u);
}

// Flags are numbers from 0 to 31, not bit masks, so 32 is the first one refused. Get and set
// refuse it with different codes.
TEST_F(rtos_test, flag_values_of_32_and_more_are_refused_by_set_and_get) {
  u32 actual = 0;
  EXPECT_EQ(OS_event_flags_get(0, 32, 1, &actual, OS_NO_WAIT), OS_NOT_AVAILABLE);
  EXPECT_EQ(OS_event_flags_set(0, 32, 0), OS_ERROR);
  EXPECT_EQ(OS_event_flags_set(0, 0xFFFFFFFF, 0), OS_ERROR);
  EXPECT_TRUE(log_has("OS_event_flags_get: invalid requested_flags ask for 32"));
  EXPECT_TRUE(log_has("OS_event_flags_set: invalid requested_flags ask for 32"));
}

TEST_F(rtos_test, a_send_before_the_receive_is_not_lost_and_the_17th_mailbox_is_refused) {
  u32 mb[OS_NUM_MAILBOXES];
  for (u32 i = 0; i < OS_NUM_MAILBOXES; ++i)
    ASSERT_EQ(OS_queue_create(&mb[i], "MB", 4, nullptr, 0), OS_SUCCESS);
  EXPECT_TRUE(log_has("OS_queue_create for MB successful, mailbox_number is 15, msgid is f"));
  // A refused create must leave the caller's number as it was.
  u32 extra = 77;
  EXPECT_EQ(OS_queue_create(&extra, "MB17", 4, nullptr, 0), OS_ERROR);
  EXPECT_EQ(extra, 77u);
  // Both sends happen before any receive and are kept as a count, so both receives return without
  // the clock moving.
  EXPECT_EQ(OS_queue_send(mb[3], nullptr, 0), OS_SUCCESS);
  EXPECT_EQ(OS_queue_send(mb[3], nullptr, 0), OS_SUCCESS);
  const u64 t0 = jiffies_get();
  EXPECT_EQ(OS_queue_receive(mb[3], nullptr, 0), OS_SUCCESS);
  EXPECT_EQ(OS_queue_receive(mb[3], nullptr, 0), OS_SUCCESS);
  EXPECT_EQ(jiffies_get(), t0);
  // Valid numbers run from 0 to 15, so OS_NUM_MAILBOXES is the first one past the end.
  EXPECT_EQ(OS_queue_send(OS_NUM_MAILBOXES, nullptr, 0), OS_ERROR);
}

// The answer depends on how the mutex was asked for: a try without waiting gives OS_ERROR, a timed
// wait that runs out gives OS_NOT_AVAILABLE. The wait is counted in single kernel ticks, 3 for 3,
// unlike the event flags, where each unit lasts 10.
TEST_F(rtos_test, mutex_tries_on_a_held_mutex) {
  os_mutex m{};
  ASSERT_EQ(OS_mutex_create(&m, "m"), OS_SUCCESS);
  EXPECT_EQ(OS_mutex_get(&m, OS_NO_WAIT), OS_SUCCESS);
  EXPECT_EQ(OS_mutex_get(&m, OS_NO_WAIT), OS_ERROR);
  const u64 t0 = jiffies_get();
  EXPECT_EQ(OS_mutex_get(&m, 3), OS_NOT_AVAILABLE);
  EXPECT_EQ(jiffies_get() - t0, 3u);
  EXPECT_EQ(OS_mutex_put(&m), OS_SUCCESS);
  EXPECT_EQ(OS_mutex_get(&m, 3), OS_SUCCESS);
  EXPECT_EQ(OS_mutex_put(&m), OS_SUCCESS);
  EXPECT_EQ(OS_mutex_get(nullptr, 0), OS_ERROR);
  EXPECT_EQ(OS_mutex_delete(&m), OS_SUCCESS);
  // Deleting also unlinks the mutex from the list of active ones, which is then empty.
  EXPECT_EQ(mutex_active_head, nullptr);
}

TEST_F(rtos_test, semaphore_try_and_bad_option) {
  semaphore* s = nullptr;
  ASSERT_EQ(OS_semaphore_create(&s, "s", 1), OS_SUCCESS);
  EXPECT_EQ(OS_semaphore_get(s, OS_SEM_TRY), OS_SUCCESS);
  EXPECT_EQ(OS_semaphore_get(s, OS_SEM_TRY), OS_BUSY);
  // An unknown option is refused outright and neither takes the semaphore nor waits for it.
  EXPECT_EQ(OS_semaphore_get(s, 7), OS_ERROR);
  EXPECT_EQ(OS_semaphore_get(nullptr, OS_SEM_TRY), OS_ERROR);
  OS_semaphore_put(s);
  // The put above makes one unit available, so this waiting get returns; otherwise it would block
  // the test.
  EXPECT_EQ(OS_semaphore_get(s, OS_SEM_WAIT), OS_SUCCESS);
  OS_semaphore_delete(s);
}

// A status of 1 means this context does not hold the lock, 0 that it does. A second take by the
// holder is logged and returns instead of spinning forever. It is not counted, so the first
// release frees the lock and the second is logged as one too many.
TEST_F(rtos_test, nested_global_lock_take_is_reported_and_one_release_frees_it) {
  EXPECT_EQ(OS_interrupt_status_get(), 1u);
  OS_int_global_disable();
  EXPECT_EQ(OS_interrupt_status_get(), 0u);
  OS_int_global_disable();
  EXPECT_TRUE(log_has("OS_interrupt_control: A - spin_lock is already set!"));
  OS_int_global_enable();
  EXPECT_EQ(OS_interrupt_status_get(), 1u);
  EXPECT_EQ(__atomic_load_n(&mrv_lock.lock_word, __ATOMIC_ACQUIRE), 1);
  OS_int_global_enable();
  EXPECT_TRUE(log_has("OS_interrupt_control: C - spin_lock is not set!"));
  OS_interrupt_control(5, 0);
  EXPECT_TRUE(log_has("mrv: OS_interrupt_control: Unknown flag"));
}

// A blocking call made with the global lock held must let another context in while it waits.
TEST_F(rtos_test, sleeping_with_the_global_lock_held_drops_it_meanwhile) {
  std::atomic<int> other_took{0};
  auto fn = +[](void* arg) -> int {
    OS_int_global_disable();
    static_cast<std::atomic<int>*>(arg)->store(1);
    OS_int_global_enable();
    return 0;
  };
  // The lock is taken before the thread starts, so the thread cannot get past its own take until
  // the lock is dropped.
  OS_int_global_disable();
  kthread* t = kthread_run(fn, &other_took, "taker");
  ASSERT_NE(t, nullptr);
  OS_sleep(5);
  EXPECT_EQ(OS_interrupt_status_get(), 0u);  // taken again before returning
  OS_int_global_enable();
  EXPECT_EQ(other_took.load(), 1);
  kthread_stop(t);
}

// The other thread reads 1 although the lock is held here: the status tells whether the caller
// holds the lock, not whether the lock is taken.
TEST_F(rtos_test, interrupt_status_is_per_context) {
  std::atomic<u32> seen{99};
  auto fn = +[](void* arg) -> int {
    static_cast<std::atomic<u32>*>(arg)->store(OS_interrupt_status_get());
    return 0;
  };
  OS_int_global_disable();
  kthread* t = kthread_run(fn, &seen, "status");
  // 99 marks a thread that has not run yet. The lock is released only after the sample is stored,
  // or the test would prove nothing.
  ASSERT_TRUE(ztest::wait_for([&] { return seen.load() != 99; }, 10));
  OS_int_global_enable();
  kthread_stop(t);
  EXPECT_EQ(seen.load(), 1u);
}

// Named spinlocks follow the global lock's rule: a repeated take is logged and not counted. One
// release makes the lock word 1, which is free, and clears the owner.
TEST_F(rtos_test, named_spinlock_misuse_is_reported) {
  os_spinlock l;
  OS_InitializeSpinLock(&l);
  OS_AcquireSpinLock(&l);
  OS_AcquireSpinLock(&l);
  EXPECT_TRUE(log_has("OS_AcquireSpinLock: spin_lock is already set!"));
  EXPECT_TRUE(OS_SpinLockHeldByMe(&l));
  OS_ReleaseSpinLock(&l);
  EXPECT_EQ(l.lock_word, 1);
  EXPECT_EQ(l.owner_cpu, OS_SPINLOCK_NO_OWNER);
  OS_ReleaseSpinLock(&l);
  EXPECT_TRUE(log_has("OS_ReleaseSpinLock: C - spin_lock is not set!"));
}

// Debug builds check every take of a module lock against the rank table: in rank order the
// global lock, the stripe locks' list, the elevator and the serial output nest; against it the
// process aborts, naming the lock taken and the one held.
TEST_F(rtos_test, module_locks_taken_against_their_ranks_abort_naming_both) {
  if (!lock_rank_checked()) GTEST_SKIP() << "the rank check is off (NDEBUG)";
  OS_int_global_disable();
  OS_AcquireSpinLock(&ST_Lock);
  OS_AcquireSpinLock(&Elevator_Lock);
  UART_Print(0, "printing under every lock\n");
  // Three are left: the global lock, ST_Lock and Elevator_Lock. What the print took for itself is
  // released by the time it returns.
  EXPECT_EQ(lock_rank_held_count(), 3u);
  OS_ReleaseSpinLock(&Elevator_Lock);
  OS_ReleaseSpinLock(&ST_Lock);
  OS_int_global_enable();
  EXPECT_EQ(lock_rank_held_count(), 0u);

  // The threadsafe style runs the test binary anew for each death check, which matters when the
  // parent process may have other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The block runs in a child process, so locks it leaves taken do not affect this one.
  EXPECT_DEATH(
      {
        OS_AcquireSpinLock(&ST_Lock);
        OS_int_global_disable();
      },
      "lock rank: mrv_lock \\(rank 200\\) taken while holding ST_Lock \\(rank 500\\)");
  EXPECT_DEATH(
      {
        OS_AcquireSpinLock(&Elevator_Lock);
        OS_AcquireSpinLock(&ST_Lock);
      },
      "lock rank: ST_Lock \\(rank 500\\) taken while holding Elevator_Lock \\(rank 510\\)");
  EXPECT_DEATH(
      {
        OS_AcquireSpinLock(&uart_spinlock);
        OS_AcquireSpinLock(&Elevator_Lock);
      },
      "lock rank: Elevator_Lock \\(rank 510\\) taken while holding uart_spinlock \\(rank 900\\)");
}

// All three return the value after the change and wrap at 32 bits: 0xFFFFFFFF + 1 is 0, 0 - 1 is
// 0xFFFFFFFF, and adding 3 to that gives 2.
TEST_F(rtos_test, locked_counters_answer_the_new_value) {
  u32 c = 0xFFFFFFFF;
  EXPECT_EQ(OS_AtomicDwordIncrement(&c), 0u);
  EXPECT_EQ(OS_AtomicDwordDecrement(&c), 0xFFFFFFFFu);
  EXPECT_EQ(OS_AtomicDwordExchangeAdd(&c, 3), 2u);
}

// This total is never reset, so a test has to compare it with a value read beforehand.
std::atomic<int> one_shot_calls{0};
void one_shot(unsigned long arg) { one_shot_calls += static_cast<int>(arg); }

TEST_F(rtos_test, one_shot_timer_rounding_and_pending_requests) {
  // The system tick has to exist first; without it a request succeeds but arms nothing.
  os_timer tick{};
  ASSERT_EQ(OS_timer_create(
                &tick, "TOTimer", +[](unsigned long) {}, 0, 100, 100, 0),
            OS_SUCCESS);
  os_timer t{};
  ASSERT_EQ(OS_timer_create(&t, "one", one_shot, 1, 0, 0, 0), OS_SUCCESS);
  struct row {
    u32 us;
    u64 ahead;
  };
  // Microseconds are rounded to the nearest step of 10000: 15000 gives 2, 10001 gives 1 and 500
  // gives 0, which expires at once.
  for (const row r : {row{15000, 2}, row{500, 0}, row{10000, 1}, row{10001, 1}, row{20999, 2}}) {
    const int before = one_shot_calls.load();
    const u64 now = jiffies_get();
    ASSERT_EQ(OS_RequestTimerCall(&t, r.us), OS_SUCCESS);
    EXPECT_EQ(t.timer.expires, now + r.ahead) << r.us;
    // A timer due now may fire before a second request arrives, so only rows with a later expiry
    // can check the pending case.
    if (r.ahead > 0) {
      // The clock stands still while the test runs: the timer is still pending and keeps its
      // expiry.
      ASSERT_EQ(OS_RequestTimerCall(&t, 1000000), OS_SUCCESS);
      EXPECT_EQ(t.timer.expires, now + r.ahead);
    }
    // Each row waits for its timer to fire; the next request would otherwise find it pending and
    // do nothing.
    ASSERT_TRUE(ztest::wait_for([&] { return one_shot_calls.load() > before; }, 5)) << r.us;
  }
  EXPECT_TRUE(log_has("OS_RequestTinerCall: returning taking no action"));
  os_timer bad{};
  // A timer that was never created is refused.
  EXPECT_EQ(OS_RequestTimerCall(&bad, 10), OS_ERROR);
  OS_timer_deactivate(&t);
  free_os_resources();
}

TEST_F(rtos_test, system_tick_counts_time_and_calls_back_every_repeat) {
  // Static, because a lambda that becomes a plain function pointer cannot capture a local.
  static std::atomic<int> calls{0};
  os_timer tick{};
  ASSERT_EQ(OS_timer_create(
                &tick, "TOTimer", +[](unsigned long) { ++calls; }, 0, 100, 100, 0),
            OS_SUCCESS);
  msleep(1000);
  // A tick lasts 10 ms, so 1000 ms make about 100, with one allowed either way. The repeat of 100
  // ticks gives a single callback.
  EXPECT_GE(OS_time_get(), 99u);
  EXPECT_LE(OS_time_get(), 101u);
  EXPECT_EQ(calls.load(), 1);
  free_os_resources();
  // With the tick gone, the time must stand still.
  const u32 stopped = OS_time_get();
  msleep(100);
  EXPECT_EQ(OS_time_get(), stopped);
  // No tick: requests do nothing.
  os_timer t{};
  ASSERT_EQ(OS_timer_create(&t, "x", one_shot, 1, 0, 0, 0), OS_SUCCESS);
  EXPECT_EQ(OS_RequestTimerCall(&t, 1000), OS_SUCCESS);
  EXPECT_FALSE(timer_pending(&t.timer));
}

TEST_F(rtos_test, byte_pool_slot_fit_kernel_fallback_and_exhaustion) {
  os_byte_pool pool{};
  // The name selects the memory type. The null start and the size of 1234 do not limit the pool,
  // which later hands out far more than that.
  EXPECT_EQ(OS_byte_pool_create(&pool, "MEM_LPRAM", nullptr, 1234), OS_SUCCESS);
  EXPECT_TRUE(log_has("mrv: OS_byte_pool_create for MEM_LPRAM"));
  os_byte_pool other{};
  // Creating a pool with an unknown name still succeeds but is logged and leaves the type alone,
  // so 5 must survive. Allocating from this pool fails later on.
  other.type = 5;
  EXPECT_EQ(OS_byte_pool_create(&other, "OTHER", nullptr, 1), OS_SUCCESS);
  EXPECT_TRUE(log_has("invalid pool name OTHER"));
  EXPECT_EQ(other.type, 5);

  void* exact = nullptr;
  // The largest block that fits a slot together with its header. One byte more takes no slot and
  // comes from the kernel instead.
  ASSERT_EQ(OS_byte_allocate(&pool, &exact, BYTE_POOL_SLOT_SIZE - BYTE_POOL_HEADER_SIZE),
            OS_SUCCESS);
  EXPECT_EQ(byte_pool_slots_in_use(), 1u);
  void* big = nullptr;
  ASSERT_EQ(OS_byte_allocate(&pool, &big, BYTE_POOL_SLOT_SIZE - BYTE_POOL_HEADER_SIZE + 1),
            OS_SUCCESS);
  EXPECT_EQ(byte_pool_slots_in_use(), 1u);
  // Touches the last byte of the larger block to show that its full size is usable.
  static_cast<u8*>(big)[BYTE_POOL_SLOT_SIZE - BYTE_POOL_HEADER_SIZE] = 1;
  // The outstanding count covers both kinds of block.
  EXPECT_EQ(dmo_count, 2u);

  std::vector<void*> blocks;
  // Starts at 1 because the exact-fit block already holds a slot.
  for (u32 i = 1; i < BYTE_POOL_SLOTS; ++i) {
    void* p = nullptr;
    ASSERT_EQ(OS_byte_allocate(&pool, &p, 16), OS_SUCCESS);
    blocks.push_back(p);
  }
  EXPECT_EQ(byte_pool_slots_in_use(), BYTE_POOL_SLOTS);
  void* none = nullptr;
  // Small requests do not fall back to the kernel when the slots run out; they fail and leave the
  // pointer null.
  EXPECT_EQ(OS_byte_allocate(&pool, &none, 16), OS_BUSY);
  EXPECT_EQ(none, nullptr);
  EXPECT_TRUE(log_has("zorva: OS_byte_alloc: 16 alloc failed for memory type 0x0"));
  OS_byte_free(blocks.back());
  blocks.pop_back();
  void* again = nullptr;
  EXPECT_EQ(OS_byte_allocate(&pool, &again, 16), OS_SUCCESS);
  blocks.push_back(again);

  void* refused = nullptr;
  EXPECT_EQ(OS_byte_allocate(&other, &refused, 16), OS_BUSY);

  OS_byte_free(exact);
  OS_byte_free(big);
  // All slots plus the kernel block were outstanding; freeing two leaves one less than the number
  // of slots, the 1199 logged below.
  EXPECT_EQ(dmo_count, BYTE_POOL_SLOTS - 1);
  // After this the pointers in blocks are dangling and must not be freed again.
  free_os_resources();  // frees every outstanding block
  EXPECT_EQ(dmo_count, 0u);
  EXPECT_TRUE(log_has("mrv: free_dm: outstanding DM count=1199"));
}

TEST_F(rtos_test, address_translation_and_page_span_mapping) {
  // An address with no known mapping translates to 0.
  EXPECT_EQ(OS_virt_to_phys(0x1000), 0u);
  EXPECT_TRUE(log_has("OS_virt_to_phys: No match found"));

  page* pages[3] = {alloc_page(GFP_KERNEL), alloc_page(GFP_KERNEL), alloc_page(GFP_KERNEL)};
  for (auto* p : pages) ASSERT_NE(p, nullptr);
  auto* a0 = static_cast<u8*>(page_address(pages[0]));
  auto* a1 = static_cast<u8*>(page_address(pages[1]));
  auto* a2 = static_cast<u8*>(page_address(pages[2]));
  a0[PAGE_SIZE - 1] = 0x11;
  a1[0] = 0x22;
  a1[PAGE_SIZE - 1] = 0x33;
  a2[0] = 0x44;
  // An unaligned element that ends one byte into the next page, then a second element.
  sg_descriptor sg[2] = {{reinterpret_cast<u64>(a0 + PAGE_SIZE - 1), 2, 0},
                         {reinterpret_cast<u64>(a1 + PAGE_SIZE - 1), 2, 0}};
  // Element 0 spans a0 and a1; element 1 spans a1 and a2: four pages in all.
  auto* v = static_cast<u8*>(OS_GetCissBufferVirtAddrBuffer(sg, 2));
  // The pages are mapped side by side in the order a0, a1, a1, a2, and v points at the last byte
  // of the first.
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v[0], 0x11);
  EXPECT_EQ(v[1], 0x22);
  // Element 1 does not follow element 0 directly; it begins in its own first page. From the last
  // byte of page 0, two pages on is the last byte of the second a1 mapping, and the next byte is
  // the start of a2.
  EXPECT_EQ(v[PAGE_SIZE * 2], 0x33);
  EXPECT_EQ(v[PAGE_SIZE * 2 + 1], 0x44);
  // The count must match the one given when mapping.
  OS_FreeCissBufferVirtAddrBuffer(v, 2);
  // A single element is already contiguous, so its own address comes back and there is nothing to
  // unmap.
  EXPECT_EQ(OS_GetCissBufferVirtAddrBuffer(sg, 1), a0 + PAGE_SIZE - 1);
  EXPECT_EQ(OS_GetCissBufferVirtAddrBuffer(sg, 0), nullptr);
  for (auto* p : pages) __free_page(p);
}

TEST_F(rtos_test, sleep_zero_and_low_precision_timer) {
  const u64 t0 = jiffies_get();
  OS_sleep(0);
  EXPECT_EQ(jiffies_get(), t0);
  const u32 lp0 = OS_LP_Timer();
  OS_sleep(3);
  // Each unit of sleep advances this timer by 1000 counts.
  EXPECT_EQ(OS_LP_Timer() - lp0, 3000u);
  EXPECT_EQ(fw::rand(), 1);
}

}  // namespace
