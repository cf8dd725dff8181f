// Stripe locks through the scheduler and the completion road: which requests run together,
// which wait, the order in which waiters start, the fairness rules, and many threads locking
// and releasing at once.
#include <algorithm>
#include <atomic>
#include <deque>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "firmware/io/drive_schedule.h"
#include "firmware/io/elevator.h"
#include "firmware/io/stripe_lock.h"
#include "firmware/ris/record/ris.h"
#include "firmware/runtime/lockup.h"
#include "io_bench.h"
#include "kernel/time.h"

namespace {

using iotest::io_test;

constexpr u32 ROW = 64;  // blocks_per_row of the unit
constexpr u8 WRITE_10 = 0x2A;
constexpr u8 READ_10 = 0x28;
constexpr u8 LOCK = 1;
constexpr u8 NO_LOCK = 0;

class stripe_lock_test : public io_test {
 protected:
  void SetUp() override {
    io_test::SetUp();
    drives(4, 0);
    rec_ = iotest::unit_record(2, ROW);
    ASSERT_TRUE(ris_install(rec_.get()));
    stripe_lock_init();
  }
  void TearDown() override {
    io_test::TearDown();
    ris_uninstall();
  }
  u8* cfg(u32 unit) { return iotest::unit_cfg(rec_.get(), unit); }

  // A drive request of unit `unit` over [first, first + count) that (op 1) holds a lock while it
  // runs and releases its share at its own completion.
  physical_request* ranged(u64 first, u32 count, u8 op, u8 opcode = WRITE_10, u8 unlock_count = 1,
                           u8 unit = 0) {
    physical_request* r = req({.drive = 0, .block = first, .opcode = opcode});
    r->logical->unit = unit;
    r->operation_type = DISK_OPERATION;
    r->stripe = first;
    r->stripe_length = count;
    preq_set_stripe_operation(r, op);
    r->unlock_count = unlock_count;
    r->sequence = op ? r : nullptr;
    r->stripe_lock_id = STRIPE_LOCK_NONE;
    return r;
  }
  bool was_sent(physical_request* r) {
    for (physical_request* s : sent())
      if (s == r) return true;
    return false;
  }
  u32 waiting() const { return StripeLockVars.locked_stripe_waiting; }
  u32 held() const { return StripeLockVars.locked_stripes; }

  std::unique_ptr<ris_record> rec_;
};

TEST_F(stripe_lock_test, disjoint_rows_run_together_and_an_overlap_waits_for_every_holder) {
  // The first write is a chain of two requests sharing one lock: both must release it.
  physical_request* a = ranged(0, ROW, LOCK, WRITE_10, 2);
  physical_request* a2 = ranged(0, ROW, LOCK);
  a->next_request = a2;
  physical_request* b = ranged(ROW, ROW, LOCK);
  physical_request* c = ranged(10, 8, LOCK);
  schedule_drive_request(a, 1);
  schedule_drive_request(b, 1);
  schedule_drive_request(c, 1);
  EXPECT_TRUE(was_sent(a));
  EXPECT_TRUE(was_sent(a2));
  EXPECT_TRUE(was_sent(b));
  EXPECT_FALSE(was_sent(c));
  EXPECT_EQ(held(), 2u);
  EXPECT_EQ(waiting(), 1u);
  // The chain carries one id.
  EXPECT_NE(a->stripe_lock_id, STRIPE_LOCK_NONE);
  EXPECT_EQ(a2->stripe_lock_id, a->stripe_lock_id);
  EXPECT_NE(b->stripe_lock_id, a->stripe_lock_id);

  complete(a, 0);
  EXPECT_FALSE(was_sent(c)) << "one of two holders released";
  EXPECT_EQ(held(), 2u);
  complete(a2, 0);
  EXPECT_TRUE(was_sent(c));
  EXPECT_EQ(waiting(), 0u);
  EXPECT_EQ(held(), 2u);  // b's and now c's
  complete(b, 0);
  complete(c, 0);
  EXPECT_EQ(held(), 0u);
}

TEST_F(stripe_lock_test, a_read_that_overlaps_a_waiting_write_queues_behind_it) {
  physical_request* h = ranged(0, 32, LOCK);
  physical_request* w = ranged(16, 32, LOCK);             // overlaps h: waits
  physical_request* r = ranged(40, 4, NO_LOCK, READ_10);  // overlaps only w, which holds nothing
  schedule_drive_request(h, 1);
  schedule_drive_request(w, 1);
  schedule_drive_request(r, 1);
  EXPECT_FALSE(was_sent(w));
  EXPECT_FALSE(was_sent(r));
  EXPECT_EQ(StripeLockVars.stripe_lock_fairness_counter1, 1u);
  EXPECT_EQ(waiting(), 2u);

  complete(h, 0);
  EXPECT_TRUE(was_sent(w));
  EXPECT_FALSE(was_sent(r)) << "the read must not pass the write it queued behind";
  complete(w, 0);
  EXPECT_TRUE(was_sent(r));
  EXPECT_EQ(waiting(), 0u);
  complete(r, 0);
  EXPECT_EQ(held(), 0u);
}

TEST_F(stripe_lock_test, a_range_across_a_row_boundary_is_found_from_either_row) {
  physical_request* span = ranged(ROW - 4, 8, LOCK);  // rows 0 and 1
  schedule_drive_request(span, 1);
  const struct {
    const char* name;
    u64 first;
    u32 count;
    bool waits;
  } cases[] = {
      {"row 0 before the span", 0, ROW - 4, false},
      {"row 0 into the span", 0, ROW - 3, true},
      {"row 1 inside the span", ROW + 2, 2, true},
      {"row 1 after the span", ROW + 4, 8, false},
      {"across rows 1 and 2 past the span", 2 * ROW - 2, 4, false},
      {"rows 0 to 3 over the span", 0, 4 * ROW, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(stripe_locked_internal(c.first, c.count, 0, cfg(0), 1) != nullptr, c.waits);
  }
  complete(span, 0);
  for (const auto& c : cases)
    EXPECT_EQ(stripe_locked_internal(c.first, c.count, 0, cfg(0), 1), nullptr);
}

TEST_F(stripe_lock_test, rows_sharing_a_bucket_and_other_units_do_not_conflict) {
  physical_request* r0 = ranged(0, ROW, LOCK);
  physical_request* r256 = ranged(256 * ROW, ROW, LOCK);           // the same row bucket
  physical_request* other = ranged(0, ROW, LOCK, WRITE_10, 1, 1);  // unit 1, same blocks
  schedule_drive_request(r0, 1);
  schedule_drive_request(r256, 1);
  schedule_drive_request(other, 1);
  EXPECT_TRUE(was_sent(r0));
  EXPECT_TRUE(was_sent(r256));
  EXPECT_TRUE(was_sent(other));
  EXPECT_EQ(held(), 3u);
  // Each is still found where it lies.
  EXPECT_EQ(stripe_locked_internal(256 * ROW + 5, 1, 0, cfg(0), 1)->first_block, 256u * ROW);
  EXPECT_EQ(stripe_locked_internal(5, 1, 0, cfg(0), 1)->first_block, 0u);
  complete(r256, 0);
  EXPECT_EQ(stripe_locked_internal(256 * ROW + 5, 1, 0, cfg(0), 1), nullptr);
  EXPECT_NE(stripe_locked_internal(5, 1, 0, cfg(0), 1), nullptr);
  complete(r0, 0);
  complete(other, 0);
  EXPECT_EQ(held(), 0u);
}

TEST_F(stripe_lock_test, an_unblocked_waiter_never_overtakes_an_earlier_overlapping_blocked_one) {
  physical_request* h1 = ranged(0, 16, LOCK);
  physical_request* h2 = ranged(32, 16, LOCK);
  physical_request* a = ranged(8, 32, LOCK);  // blocked by h1 and h2
  physical_request* b = ranged(36, 8, LOCK);  // blocked by h2; overlaps a
  for (physical_request* r : {h1, h2, a, b}) schedule_drive_request(r, 1);
  EXPECT_EQ(waiting(), 2u);
  complete(h2, 0);
  EXPECT_FALSE(was_sent(a));
  EXPECT_FALSE(was_sent(b)) << "b is free of held locks but a came first";
  EXPECT_EQ(StripeLockVars.stripe_lock_fairness_counter2, 1u);
  complete(h1, 0);
  EXPECT_TRUE(was_sent(a));
  EXPECT_FALSE(was_sent(b));
  complete(a, 0);
  EXPECT_TRUE(was_sent(b));
  complete(b, 0);
  EXPECT_EQ(held(), 0u);
  EXPECT_EQ(waiting(), 0u);
}

TEST_F(stripe_lock_test, a_lock_taken_with_no_holder_count_is_released_once) {
  physical_request* h = ranged(0, 8, LOCK, WRITE_10, 0);
  physical_request* w = ranged(0, 8, LOCK);
  schedule_drive_request(h, 1);
  schedule_drive_request(w, 1);
  EXPECT_FALSE(was_sent(w));
  complete(h, 0);
  EXPECT_TRUE(was_sent(w)) << "a holder count of 0 must not leave the range locked";
  complete(w, 0);
  EXPECT_EQ(held(), 0u);
}

TEST_F(stripe_lock_test, a_failed_holder_still_releases_its_lock) {
  physical_request* h = ranged(0, 8, LOCK);
  physical_request* w = ranged(4, 8, LOCK);
  schedule_drive_request(h, 1);
  schedule_drive_request(w, 1);
  complete(h, DRIVER_STATUS_FAILED);
  EXPECT_TRUE(was_sent(w));
  complete(w, 0);
  EXPECT_EQ(held(), 0u);
}

TEST_F(stripe_lock_test, while_a_rebuild_runs_a_blocked_request_still_waits_and_starts_once) {
  IoPathVars.rebuild_running = 1;
  physical_request* h = ranged(0, 8, LOCK);
  physical_request* w = ranged(4, 8, LOCK);
  schedule_drive_request(h, 1);
  schedule_drive_request(w, 1);
  EXPECT_FALSE(was_sent(w));
  EXPECT_EQ(waiting(), 1u);
  complete(h, 0);
  EXPECT_EQ(std::count(sent().begin(), sent().end(), w), 1);
  complete(w, 0);
  IoPathVars.rebuild_running = 0;
  EXPECT_EQ(held(), 0u);
}

TEST_F(stripe_lock_test, the_explicit_forms_report_the_conflicting_lock_and_take_only_when_free) {
  u16 id = STRIPE_LOCK_NONE;
  EXPECT_EQ(lock_unlocked_st_internal(100, 10, 0, 1, nullptr, &id), nullptr);
  ASSERT_NE(id, STRIPE_LOCK_NONE);
  u16 second = STRIPE_LOCK_NONE;
  stripe_lock* c = lock_unlocked_st_internal(105, 10, 0, 1, nullptr, &second);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->lock_id, id);
  EXPECT_EQ(second, STRIPE_LOCK_NONE);
  physical_request* probe = ranged(109, 1, LOCK);
  u16 probe_id = STRIPE_LOCK_NONE;
  EXPECT_EQ(lock_unlocked_stripe(probe, 1, &probe_id), c);
  EXPECT_EQ(probe_id, STRIPE_LOCK_NONE);
  unlock_stripe(100, 10, 0, cfg(0), id);
  EXPECT_EQ(lock_unlocked_stripe(probe, 1, &probe_id), nullptr);
  EXPECT_NE(probe_id, STRIPE_LOCK_NONE);
  EXPECT_EQ(probe->stripe_lock_id, probe_id);
  unlock_stripe(109, 1, 0, cfg(0), probe_id);
  EXPECT_EQ(held(), 0u);
}

TEST_F(stripe_lock_test, a_host_request_behind_background_work_moves_that_work_up) {
  const struct {
    const char* what;
    u32 owner_type, waiter_type;
    bool boosted;
  } rows[] = {
      {"host behind background", LREQ_TYPE_BACKGROUND, LREQ_TYPE_TIMED, true},
      {"latency-tracked behind background", LREQ_TYPE_BACKGROUND, LREQ_TYPE_LATENCY_TRACKED, true},
      {"host behind host", LREQ_TYPE_TIMED | LREQ_TYPE_BACKGROUND, LREQ_TYPE_TIMED, false},
      {"background behind background", LREQ_TYPE_BACKGROUND, LREQ_TYPE_BACKGROUND, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    stripe_lock_init();
    ElevatorVars.prioritized_lp_reqs_lock_wait = 0;
    // The owner's queued drive request waits in drive 1's low-priority queue.
    physical_request* queued =
        req({.drive = 1, .block = 500, .opcode = WRITE_10, .request_type = r.owner_type});
    logical_request* owner = queued->logical;
    u16 id = STRIPE_LOCK_NONE;
    ASSERT_EQ(lock_unlocked_st_internal(0, 32, 0, 1, owner, &id), nullptr);
    elevator_queue(queued, 0);
    physical_request* w = ranged(8, 8, LOCK);
    w->logical->request_type = r.waiter_type;
    schedule_drive_request(w, 1);
    EXPECT_FALSE(was_sent(w));
    EXPECT_EQ((owner->request_type & LREQ_TYPE_LATENCY_TRACKED) != 0, r.boosted);
    EXPECT_EQ(ElevatorVars.prioritized_lp_reqs_lock_wait.load(), r.boosted ? 1u : 0u);
    (void)drain(1);
    unlock_stripe(0, 32, 0, cfg(0), id);
    EXPECT_TRUE(was_sent(w));
    complete(w, 0);
  }
}

int release_as_unit_1(void* id) {
  unlock_stripe(0, 8, 1, nullptr, *static_cast<u16*>(id));
  return 0;
}

TEST_F(stripe_lock_test, releasing_another_unit_s_lock_stops_the_controller_with_198) {
  static u16 id = STRIPE_LOCK_NONE;
  ASSERT_EQ(lock_unlocked_st_internal(0, 8, 0, 1, nullptr, &id), nullptr);
  run_thread(release_as_unit_1, &id);
  ASSERT_TRUE(klog_wait_for("Waiting for CLI input", 200, log_mark_));
  EXPECT_EQ(current_lockup_code.load(), LU_STRIPE_LOCK_BAD_RECORD);
  EXPECT_EQ(held(), 1u);  // the record is left as it was
}

// Many kernel threads lock and release random ranges of one unit at once, through the explicit
// forms (each holder marks its blocks while it holds them) and through get_stripe_lock and the
// waiters a release starts. No block is ever held twice, and every lock ends released.
struct stress_shared {
  std::atomic<u32> occupancy[16 * ROW];
  std::atomic<u32> overlaps{0};
  std::atomic<u32> done_threads{0};
  std::atomic<u32> held_together_max{0};
  std::atomic<u32> holding{0};
  u32 seed = 0;
};
stress_shared* stress = nullptr;
constexpr u32 STRESS_THREADS = 8;
constexpr u32 STRESS_ROUNDS = 400;

int stress_thread(void* arg) {
  const u32 index = static_cast<u32>(reinterpret_cast<uintptr_t>(arg));
  std::mt19937 rng(stress->seed + index);
  for (u32 round = 0; round < STRESS_ROUNDS; ++round) {
    const u32 count = 1 + rng() % (2 * ROW);
    const u64 first = rng() % (16 * ROW - count);
    u16 id = STRIPE_LOCK_NONE;
    if (lock_unlocked_st_internal(first, count, 0, 1, nullptr, &id) != nullptr) continue;
    const u32 now = stress->holding.fetch_add(1) + 1;
    u32 seen = stress->held_together_max.load();
    while (now > seen && !stress->held_together_max.compare_exchange_weak(seen, now)) {
    }
    // Until two holders have been seen at once, a holder stays a while so that a thread with a
    // disjoint range can join it (on a busy host the threads may otherwise run one at a time).
    for (int spin = 0; spin < 20000 && stress->held_together_max.load() < 2; ++spin)
      std::this_thread::yield();
    for (u64 b = first; b < first + count; ++b)
      if (stress->occupancy[b].fetch_add(1) != 0) stress->overlaps.fetch_add(1);
    for (u64 b = first; b < first + count; ++b) stress->occupancy[b].fetch_sub(1);
    stress->holding.fetch_sub(1);
    unlock_stripe(first, count, 0, nullptr, id);
  }
  stress->done_threads.fetch_add(1);
  return 0;
}

TEST_F(stripe_lock_test, many_threads_locking_at_once_never_hold_one_block_twice) {
  auto shared = std::make_unique<stress_shared>();
  for (auto& o : shared->occupancy) o = 0;
  shared->seed = static_cast<u32>(std::random_device{}());
  SCOPED_TRACE(testing::Message() << "seed " << shared->seed);
  stress = shared.get();
  for (u32 t = 0; t < STRESS_THREADS; ++t)
    run_thread(stress_thread, reinterpret_cast<void*>(static_cast<uintptr_t>(t)));
  ASSERT_TRUE(
      ztest::wait_for([&] { return shared->done_threads.load() == STRESS_THREADS; }, 100000));
  EXPECT_EQ(shared->overlaps.load(), 0u);
  EXPECT_GT(shared->held_together_max.load(), 1u) << "disjoint ranges ran together";
  EXPECT_EQ(held(), 0u);
  EXPECT_EQ(waiting(), 0u);
  u32 free_records = 0;
  for (stripe_lock* r = StripeLockVars.free_lock_list; r; r = r->next) ++free_records;
  EXPECT_EQ(free_records, STRIPE_LOCK_RECORDS);
  stress = nullptr;
}

// Many kernel threads hand requests to get_stripe_lock at once. A request that may run marks
// its blocks while it runs (when it holds a lock) and then runs to its completion, which releases
// the lock; a request that must wait is started by whichever thread's release frees its range.
// Every request completes exactly once, and no block is held by two running requests.
struct road_thread {
  std::deque<logical_request> lreqs;
  std::deque<physical_request> preqs;
};
struct road_shared {
  std::atomic<u32> occupancy[16 * ROW];
  std::atomic<u32> overlaps{0};
  std::atomic<u32> waited{0};
  std::atomic<u32> done_threads{0};
  std::atomic<u32> started{0};
  road_thread threads[STRESS_THREADS];
  u32 seed = 0;
};
road_shared* road = nullptr;
constexpr u32 ROAD_ROUNDS = 300;
constexpr u32 COUNT_UNTOUCHED = 1u << 30;

int road_thread_fn(void* arg) {
  const u32 index = static_cast<u32>(reinterpret_cast<uintptr_t>(arg));
  road_thread& mine = road->threads[index];
  std::mt19937 rng(road->seed + 97 * index);
  // All threads set off together, so that their requests meet on the stripes.
  road->started.fetch_add(1);
  while (road->started.load() < STRESS_THREADS) std::this_thread::yield();
  for (u32 round = 0; round < ROAD_ROUNDS; ++round) {
    logical_request& L = mine.lreqs.emplace_back();
    L.unit = 0;
    L.physical_count = COUNT_UNTOUCHED;
    physical_request& r = mine.preqs.emplace_back();
    r.flags = PREQ_FLAG_BOUND;
    r.logical = &L;
    // A copy of no bytes: it runs and completes at once, releasing its share on the way.
    r.operation_type = HOST_BUFFER_OPERATION;
    r.stripe_lock_id = STRIPE_LOCK_NONE;
    r.stripe_length = 1 + rng() % (2 * ROW);
    r.stripe = rng() % (16 * ROW - r.stripe_length);
    const u8 op = rng() % 4 != 0 ? LOCK : NO_LOCK;
    preq_set_stripe_operation(&r, op);
    r.unlock_count = 1;
    r.sequence = op ? &r : nullptr;
    if (get_stripe_lock(&r) == 0) {
      road->waited.fetch_add(1);
      continue;
    }
    if (op) {
      for (u64 b = r.stripe; b < r.stripe + r.stripe_length; ++b)
        if (road->occupancy[b].fetch_add(1) != 0) road->overlaps.fetch_add(1);
      for (u64 b = r.stripe; b < r.stripe + r.stripe_length; ++b) road->occupancy[b].fetch_sub(1);
    }
    schedule_locked_drive_request(&r);
  }
  road->done_threads.fetch_add(1);
  return 0;
}

TEST_F(stripe_lock_test, many_threads_through_the_scheduler_start_every_waiter_exactly_once) {
  // On a loaded host the threads may still run one after another; a run in which no request
  // had to wait proves nothing, so it is run again (each run is checked whole).
  u32 waited = 0;
  for (u32 attempt = 0; attempt < 5 && waited == 0; ++attempt) {
    auto shared = std::make_unique<road_shared>();
    for (auto& o : shared->occupancy) o = 0;
    shared->seed = static_cast<u32>(std::random_device{}());
    SCOPED_TRACE(testing::Message() << "seed " << shared->seed);
    road = shared.get();
    for (u32 t = 0; t < STRESS_THREADS; ++t)
      run_thread(road_thread_fn, reinterpret_cast<void*>(static_cast<uintptr_t>(t)));
    ASSERT_TRUE(
        ztest::wait_for([&] { return shared->done_threads.load() == STRESS_THREADS; }, 100000));
    EXPECT_EQ(shared->overlaps.load(), 0u);
    EXPECT_EQ(waiting(), 0u);
    EXPECT_EQ(held(), 0u);
    u32 not_once = 0;
    for (road_thread& t : shared->threads)
      for (logical_request& L : t.lreqs) not_once += L.physical_count != COUNT_UNTOUCHED - 1;
    EXPECT_EQ(not_once, 0u) << "requests that did not complete exactly once";
    waited = shared->waited.load();
    road = nullptr;
  }
  EXPECT_GT(waited, 0u) << "no request ever had to wait in five runs: the case proves nothing";
}

}  // namespace
