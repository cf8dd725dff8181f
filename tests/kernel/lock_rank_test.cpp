// The lock-rank check: ranked kernel spinlocks and mutexes taken in and out of rank order.
#include <gtest/gtest.h>

#include <thread>

#include "kernel/lock_rank.h"
#include "kernel/sync.h"
#include "ztest.h"

namespace {

using lock_rank_test = ztest::virtual_clock_test;

constexpr lock_rank_class OUTER = {300, false, "outer lock"};
constexpr lock_rank_class MIDDLE = {400, false, "middle lock"};
constexpr lock_rank_class MIDDLE_TOO = {400, false, "second middle lock"};
constexpr lock_rank_class INNER = {500, false, "inner lock"};
constexpr lock_rank_class CHAIN = {450, true, "chain lock"};

// Takes a spinlock of class `first`, then one of class `second`, in this thread.
void take_two_spinlocks(const lock_rank_class* first, const lock_rank_class* second) {
  static spinlock_t a, b;
  a.rank = first;
  b.rank = second;
  spin_lock(&a);
  spin_lock(&b);
}

// Takes a spinlock of class `held`, then a mutex of class `wanted`.
void take_spinlock_then_mutex(const lock_rank_class* held, const lock_rank_class* wanted) {
  static spinlock_t l;
  static kmutex m;
  l.rank = held;
  m.rank = wanted;
  spin_lock(&l);
  mutex_lock(&m);
}

// Try-takes a mutex of class `tried` (which cannot deadlock, so passes unchecked), then takes
// spinlocks of `above` (fine) and `below` it (aborts).
void try_take_then_take(const lock_rank_class* tried, const lock_rank_class* above,
                        const lock_rank_class* below) {
  static kmutex m;
  static spinlock_t hi, lo;
  m.rank = tried;
  hi.rank = above;
  lo.rank = below;
  if (mutex_trylock(&m) != 1) return;
  spin_lock(&hi);
  spin_lock(&lo);
}

// Takes two locks of nestable class `chain` with one of class `inner` between them.
void nest_around(const lock_rank_class* chain, const lock_rank_class* inner) {
  static spinlock_t a, b, i;
  a.rank = chain;
  b.rank = chain;
  i.rank = inner;
  spin_lock(&a);
  spin_lock(&i);
  spin_lock(&b);
}

#define SKIP_WITHOUT_CHECK()                                                    \
  do {                                                                          \
    if (!lock_rank_checked()) GTEST_SKIP() << "the rank check is off (NDEBUG)"; \
  } while (0)

TEST_F(lock_rank_test, rising_ranks_pass_and_releases_in_any_order_empty_the_held_list) {
  SKIP_WITHOUT_CHECK();
  spinlock_t outer{0, 0, 0, &OUTER};
  kmutex middle{nullptr, {}, &MIDDLE};
  spinlock_t inner{0, 0, 0, &INNER};
  spinlock_t unranked{};
  mutex_lock(&middle);
  spin_lock(&inner);
  EXPECT_EQ(lock_rank_held_count(), 2u);
  spin_unlock(&inner);
  spin_lock(&inner);  // taken again above the mutex
  spin_unlock(&inner);
  mutex_unlock(&middle);
  EXPECT_EQ(lock_rank_held_count(), 0u);

  spin_lock(&outer);
  mutex_lock(&middle);
  spin_lock(&unranked);  // unranked locks are neither checked nor recorded
  spin_lock(&inner);
  EXPECT_EQ(lock_rank_held_count(), 3u);
  spin_unlock(&outer);  // not the last taken
  spin_unlock(&unranked);
  mutex_unlock(&middle);
  EXPECT_EQ(lock_rank_held_count(), 1u);
  spin_unlock(&inner);
  EXPECT_EQ(lock_rank_held_count(), 0u);
}

TEST_F(lock_rank_test, the_held_list_is_per_thread) {
  SKIP_WITHOUT_CHECK();
  spinlock_t inner{0, 0, 0, &INNER};
  spinlock_t outer{0, 0, 0, &OUTER};
  spin_lock(&inner);
  // Another thread holds nothing, so it may take the outer lock while this one holds the inner.
  unsigned other_held = 99;
  std::thread t([&] {
    spin_lock(&outer);
    other_held = lock_rank_held_count();
    spin_unlock(&outer);
  });
  t.join();
  EXPECT_EQ(other_held, 1u);
  spin_unlock(&inner);
}

TEST_F(lock_rank_test, a_try_take_out_of_order_is_recorded_and_later_takes_are_checked_against_it) {
  SKIP_WITHOUT_CHECK();
  spinlock_t inner{0, 0, 0, &INNER};
  kmutex outer{nullptr, {}, &OUTER};
  spin_lock(&inner);
  ASSERT_EQ(mutex_trylock(&outer), 1);  // cannot deadlock: allowed
  EXPECT_EQ(lock_rank_held_count(), 2u);
  mutex_unlock(&outer);
  spin_unlock(&inner);
  // Held from a try-take, the mutex still orders later takes: the inner lock above it is fine, the
  // outer one below it aborts, naming the mutex.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      try_take_then_take(&MIDDLE, &INNER, &OUTER),
      "lock rank: outer lock \\(rank 300\\) taken while holding middle lock \\(rank 400\\)");
}

TEST_F(lock_rank_test, taking_a_lower_or_equal_rank_aborts_naming_both_locks) {
  SKIP_WITHOUT_CHECK();
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct inversion {
    const char* what;
    const lock_rank_class* first;
    const lock_rank_class* second;
    const char* message;
  };
  const inversion cases[] = {
      {"lower", &INNER, &OUTER,
       "outer lock \\(rank 300\\) taken while holding inner lock \\(rank 500\\)"},
      {"equal rank, other lock", &MIDDLE, &MIDDLE_TOO,
       "second middle lock \\(rank 400\\) taken while holding middle lock \\(rank 400\\)"},
      {"equal class, not nestable", &MIDDLE, &MIDDLE,
       "middle lock \\(rank 400\\) taken while holding middle lock \\(rank 400\\)"},
  };
  for (const inversion& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_DEATH(take_two_spinlocks(c.first, c.second), c.message);
  }
  // A mutex is checked like a spinlock, and the check comes before the take blocks.
  EXPECT_DEATH(take_spinlock_then_mutex(&INNER, &OUTER),
               "outer lock \\(rank 300\\) taken while holding inner lock \\(rank 500\\)");
}

TEST_F(lock_rank_test, locks_of_a_nestable_class_may_be_held_together_but_not_under_a_higher_rank) {
  SKIP_WITHOUT_CHECK();
  spinlock_t a{0, 0, 0, &CHAIN};
  spinlock_t b{0, 0, 0, &CHAIN};
  spinlock_t inner{0, 0, 0, &INNER};
  spin_lock(&a);
  spin_lock(&b);
  spin_lock(&inner);
  EXPECT_EQ(lock_rank_held_count(), 3u);
  spin_unlock(&inner);
  spin_unlock(&a);
  spin_unlock(&b);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(nest_around(&CHAIN, &INNER),
               "chain lock \\(rank 450\\) taken while holding inner lock \\(rank 500\\)");
}

TEST_F(lock_rank_test, release_builds_check_nothing) {
  if (lock_rank_checked()) GTEST_SKIP() << "the rank check is on";
  spinlock_t inner{0, 0, 0, &INNER};
  spinlock_t outer{0, 0, 0, &OUTER};
  spin_lock(&inner);
  spin_lock(&outer);
  EXPECT_EQ(lock_rank_held_count(), 0u);
  spin_unlock(&outer);
  spin_unlock(&inner);
}

}  // namespace
