// Blocking primitives on the virtual clock: wakes, hand-offs and time-outs.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "kernel/errno.h"
#include "kernel/poll.h"
#include "kernel/sync.h"
#include "kernel/thread.h"
#include "kernel/time.h"
#include "ztest.h"

namespace {

using sync_test = ztest::virtual_clock_test;

// Lives on the test's stack and may be shared by several waiters, so a test has to stop its
// threads before it returns.
struct waiter_ctx {
  completion* c;
  // A count rather than a flag, so that two waiters on one completion can both be seen to pass.
  std::atomic<int> passed{0};
  std::atomic<u64> at{0};
};

int completion_waiter(void* arg) {
  auto* w = static_cast<waiter_ctx*>(arg);
  wait_for_completion(w->c);
  w->at = jiffies_get();
  w->passed++;
  return 0;
}

TEST_F(sync_test, completion_counts_and_wakes_a_waiter) {
  completion c{};
  // Each complete() is kept until someone waits, so two of them let exactly two tries through and
  // the third fails.
  complete(&c);
  complete(&c);
  EXPECT_TRUE(try_wait_for_completion(&c));
  EXPECT_TRUE(try_wait_for_completion(&c));
  EXPECT_FALSE(try_wait_for_completion(&c));

  waiter_ctx w{&c};
  kthread* t = kthread_run(completion_waiter, &w, "waiter");
  // Gives the waiter time to block, so that the zero below means it is held back and not merely
  // late.
  msleep(100);
  EXPECT_EQ(w.passed, 0);
  complete(&c);
  // Returns the thread function's result after it has ended, so `passed` is final when it is read.
  EXPECT_EQ(kthread_stop(t), 0);
  EXPECT_EQ(w.passed, 1);
}

TEST_F(sync_test, completion_timeout_answers_zero_after_the_ticks) {
  completion c{};
  const u64 start = jiffies_get();
  EXPECT_EQ(wait_for_completion_timeout(&c, 50), 0u);
  EXPECT_EQ(jiffies_get() - start, 50u);
  complete(&c);
  // Already complete, so it succeeds at once. The result is at least 1, because 0 is the answer
  // for a time-out.
  EXPECT_GE(wait_for_completion_timeout(&c, 50), 1u);
}

TEST_F(sync_test, complete_all_releases_every_waiter_and_stays_done) {
  completion c{};
  waiter_ctx w{&c};
  kthread* a = kthread_run(completion_waiter, &w, "a");
  kthread* b = kthread_run(completion_waiter, &w, "b");
  msleep(20);
  complete_all(&c);
  kthread_stop(a);
  kthread_stop(b);
  EXPECT_EQ(w.passed, 2);
  // Two waiters have already passed, yet it still reads as done: complete_all is not used up as
  // single completes are.
  EXPECT_TRUE(completion_done(&c));
  wait_for_completion(&c);  // does not block
}

struct sem_ctx {
  semaphore s;
  // Guarded by `lock`, because the semaphore alone does not stop two admitted takers from
  // appending at the same time.
  std::vector<int> order;
  spinlock_t lock{};
};

struct sem_arg {
  sem_ctx* ctx;
  int id;
};

// Takes the semaphore and does not give it back, so each up() in the test admits exactly one
// taker.
int sem_taker(void* p) {
  auto* a = static_cast<sem_arg*>(p);
  down(&a->ctx->s);
  spin_lock(&a->ctx->lock);
  a->ctx->order.push_back(a->id);
  spin_unlock(&a->ctx->lock);
  return 0;
}

TEST_F(sync_test, semaphore_try_timeout_and_fifo_hand_off) {
  sem_ctx ctx;
  sema_init(&ctx.s, 1);
  EXPECT_EQ(down_trylock(&ctx.s), 0);
  // Here 0 means taken and 1 means refused, the opposite of mutex_trylock and spin_trylock.
  EXPECT_EQ(down_trylock(&ctx.s), 1);
  const u64 start = jiffies_get();
  EXPECT_EQ(down_timeout(&ctx.s, 30), -ETIME);
  EXPECT_EQ(jiffies_get() - start, 30u);

  sem_arg a1{&ctx, 1}, a2{&ctx, 2};
  kthread* t1 = kthread_run(sem_taker, &a1, "t1");
  // Lets t1 queue before t2 is started. Without the pause the order of arrival, and so the
  // expected order, would be open.
  msleep(10);
  kthread* t2 = kthread_run(sem_taker, &a2, "t2");
  msleep(10);
  up(&ctx.s);
  // Lets t1 record its number before the second up() frees t2. Otherwise the two could race to
  // append.
  msleep(10);
  up(&ctx.s);
  kthread_stop(t1);
  kthread_stop(t2);
  EXPECT_EQ(ctx.order, (std::vector<int>{1, 2}));
}

struct counter_ctx {
  kmutex m{};
  // A plain int on purpose: only the mutex keeps the increments from being lost.
  int value = 0;
};

int mutex_adder(void* p) {
  auto* c = static_cast<counter_ctx*>(p);
  for (int i = 0; i < 2000; ++i) {
    // Taken anew in every round, so the threads compete for the mutex 2000 times each instead of
    // running one after another.
    kmutex_guard g(&c->m);
    c->value++;
  }
  return 0;
}

TEST_F(sync_test, mutex_serialises_threads) {
  counter_ctx c;
  std::vector<kthread*> ts;
  for (int i = 0; i < 4; ++i) ts.push_back(kthread_run(mutex_adder, &c, "adder%d", i));
  // mutex_adder does not look at the stop request, so each stop waits until all its rounds are
  // done: 4 * 2000 = 8000.
  for (kthread* t : ts) kthread_stop(t);
  EXPECT_EQ(c.value, 8000);
  EXPECT_EQ(mutex_trylock(&c.m), 1);
  // The mutex is not recursive: a try by the thread that already holds it fails too.
  EXPECT_EQ(mutex_trylock(&c.m), 0);
  mutex_unlock(&c.m);
}

struct wq_ctx {
  wait_queue_head q{};
  std::atomic<int> flag{0};
};

int wq_setter(void* p) {
  auto* c = static_cast<wq_ctx*>(p);
  msleep(200);
  // Set before the wake, because a woken waiter looks at the condition again. The other way round
  // it could still read 0 and go back to sleep with no further wake to come.
  c->flag = 1;
  wake_up(&c->q);
  return 0;
}

TEST_F(sync_test, wait_event_sees_the_condition_or_times_out) {
  wq_ctx c;
  // Nobody sets the flag yet, so the wait runs its ten ticks out and answers 0.
  EXPECT_EQ(wait_event_timeout(
                c.q, [&] { return c.flag.load() != 0; }, 10),
            0);
  kthread* t = kthread_run(wq_setter, &c, "setter");
  const u64 start = jiffies_get();
  EXPECT_GT(wait_event_timeout(
                c.q, [&] { return c.flag.load() != 0; }, 1000),
            0);
  const u64 took = jiffies_get() - start;
  // The setter sleeps 200 ms, which is 20 ticks of 10 ms. Two more are allowed for rounding.
  EXPECT_GE(took, 20u);
  EXPECT_LE(took, 22u);
  kthread_stop(t);
}

int sleeper(void* p) {
  auto* left = static_cast<std::atomic<long>*>(p);
  // Must come before schedule_timeout, which puts the thread to sleep in the state set here.
  set_current_state(TASK_INTERRUPTIBLE);
  *left = schedule_timeout(500);
  return 0;
}

TEST_F(sync_test, schedule_timeout_ends_early_on_wake_and_otherwise_times_out) {
  std::atomic<long> left{-1};
  kthread* t = kthread_run(sleeper, &left, "sleeper");
  msleep(100);
  wake_up_process(t);
  kthread_stop(t);
  // Woken after about 10 of its 500 ticks, it should have some 490 left. The bounds are wide, but
  // they rule out both a full sleep and no sleep at all.
  EXPECT_GT(left.load(), 300);
  EXPECT_LT(left.load(), 500);

  left = -1;
  t = kthread_run(sleeper, &left, "sleeper2");
  kthread_stop(t);  // the stop wakes it too
  left = -1;
  set_current_state(TASK_INTERRUPTIBLE);
  EXPECT_EQ(schedule_timeout(5), 0);
}

TEST_F(sync_test, nested_irqsave_of_one_spinlock_is_counted_and_the_holder_keeps_the_lock) {
  expect_kernel_bugs(1, 1);
  spinlock_t l{};
  // The count is not assumed to start at zero, so the checks compare against this value.
  const u64 bugs = kernel_lock_bug_count();
  // Each level needs its own: f2 saves the state with interrupts already off, f1 the state before
  // the outer lock. Restoring f2 first and f1 last turns them on again only at the end.
  unsigned long f1, f2;
  spin_lock_irqsave(&l, f1);
  EXPECT_TRUE(irqs_disabled());
  EXPECT_TRUE(spin_held_by_me(&l));
  spin_lock_irqsave(&l, f2);  // the same context again: reported, not deadlocked
  EXPECT_EQ(kernel_lock_bug_count(), bugs + 1);
  EXPECT_TRUE(klog_contains("BUG: spinlock recursion", log_mark_));
  spin_unlock_irqrestore(&l, f2);
  // The inner unlock undid only the nesting: the outer section is still protected.
  EXPECT_TRUE(spin_held_by_me(&l));
  // The try fails for the holder too, which shows that the lock itself is still taken.
  EXPECT_EQ(spin_trylock(&l), 0);
  spin_unlock_irqrestore(&l, f1);
  EXPECT_FALSE(spin_is_locked(&l));
  EXPECT_FALSE(irqs_disabled());
}

struct foreign_unlock {
  spinlock_t* l;
  completion done{};
};

int unlock_foreign(void* p) {
  auto* f = static_cast<foreign_unlock*>(p);
  spin_unlock(f->l);
  complete(&f->done);
  return 0;
}

TEST_F(sync_test, unlocks_by_a_context_that_does_not_hold_the_lock_are_counted) {
  expect_kernel_bugs(2, 2);
  spinlock_t l{};
  const u64 bugs = kernel_lock_bug_count();
  spin_lock(&l);
  foreign_unlock f{&l};
  init_completion(&f.done);
  kthread* t = kthread_run(unlock_foreign, &f, "foreign-unlock");
  // Once this returns, the other thread's unlock has happened and been counted.
  wait_for_completion(&f.done);
  kthread_stop(t);
  // The foreign unlock is reported but still takes effect, which is why the holder's own unlock
  // below finds the lock free and is reported with another message.
  EXPECT_EQ(kernel_lock_bug_count(), bugs + 1);
  EXPECT_TRUE(
      klog_contains("^BUG: spinlock unlocked by a context that does not hold it", log_mark_));
  spin_unlock(&l);  // already released by the foreign unlock
  EXPECT_EQ(kernel_lock_bug_count(), bugs + 2);
  EXPECT_TRUE(klog_contains("^BUG: spinlock already unlocked", log_mark_));
}

// Threads outside the kernel, past the 256 contexts of kernel threads, each get a context of
// their own: no two live threads can pass for one spinlock's holder.
TEST_F(sync_test, every_live_thread_has_a_context_of_its_own_past_256_threads) {
  constexpr int N = KERNEL_MAX_CONTEXTS + 64;
  std::vector<std::thread> ts;
  // Filled with -1, so a thread that stored no id would fail the last check of the test.
  std::vector<int> ids(N, -1);
  std::mutex m;
  std::condition_variable cv;
  int arrived = 0;
  bool release = false;
  for (int i = 0; i < N; ++i) {
    ts.emplace_back([&, i] {
      // Needs no lock: each thread writes only its own element, and the vector is not resized
      // while they run.
      ids[static_cast<size_t>(i)] = smp_processor_id();
      std::unique_lock<std::mutex> g(m);
      ++arrived;
      cv.notify_all();
      cv.wait(g, [&] { return release; });
    });
  }
  {
    std::unique_lock<std::mutex> g(m);
    // All threads must be alive at the same moment. If some had already ended, their contexts
    // could be handed out again and equal ids would prove nothing.
    cv.wait(g, [&] { return arrived == N; });
    release = true;
  }
  cv.notify_all();
  for (auto& t : ts) t.join();
  std::vector<int> sorted = ids;
  // The test's own thread is alive as well, so its context must differ from all the others.
  sorted.push_back(smp_processor_id());
  std::sort(sorted.begin(), sorted.end());
  // Sorting puts equal ids side by side, so one look at neighbours finds any duplicate.
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end())
      << "a context is shared";
  EXPECT_GE(sorted.front(), 0);
}

// Stays alive, and so keeps its context in use, until it is stopped.
int park_until_stopped(void*) {
  while (!kthread_should_stop()) {
    set_current_state(TASK_INTERRUPTIBLE);
    schedule();
  }
  return 0;
}

TEST_F(sync_test, a_kernel_thread_past_the_last_context_is_refused_and_one_freed_is_reused) {
  std::vector<kthread*> ts;
  bool refused = false;
  // Ends at the first refusal. The upper limit only keeps the loop finite if no refusal comes.
  for (int i = 0; i <= KERNEL_MAX_CONTEXTS && !refused; ++i) {
    kthread* t = kthread_run(park_until_stopped, nullptr, "ctx-%d", i);
    refused = t == nullptr;
    if (t) ts.push_back(t);
  }
  EXPECT_TRUE(refused);
  ASSERT_LT(ts.size(), static_cast<size_t>(KERNEL_MAX_CONTEXTS));  // the test's own uses one
  EXPECT_TRUE(klog_contains("^kthread: no free execution context for ctx-", log_mark_));
  // The stop must have given the context back by the time it returns, since the next start follows
  // at once and has no other to take.
  kthread_stop(ts.back());
  ts.pop_back();
  kthread* again = kthread_run(park_until_stopped, nullptr, "ctx-again");
  EXPECT_NE(again, nullptr);
  if (again) ts.push_back(again);
  for (kthread* t : ts) kthread_stop(t);
}

struct ctx_probe {
  // Starts at -1, so a callback that did not run can be told from one that answered 0.
  std::atomic<int> in_irq{-1};
  std::atomic<int> cpu{-1};
  completion done{};
};

// Where probe_timer puts its results. It must be set before the timer is armed, and is cleared at
// the end of the test because it points to a local variable there.
ctx_probe* probe = nullptr;

void probe_timer(unsigned long) {
  probe->in_irq = in_interrupt() ? 1 : 0;
  probe->cpu = smp_processor_id();
  // Comes last, because the test reads both values as soon as it is woken.
  complete(&probe->done);
}

TEST_F(sync_test, timer_callbacks_run_in_interrupt_context) {
  ctx_probe p;
  probe = &p;
  EXPECT_FALSE(in_interrupt());
  timer_list t;
  setup_timer(&t, probe_timer, 0);
  mod_timer(&t, jiffies_get() + 5);
  wait_for_completion(&p.done);
  EXPECT_EQ(p.in_irq, 1);
  // The callback has a context of its own rather than borrowing that of the waiting thread, but
  // its id comes from the same range.
  EXPECT_NE(p.cpu, smp_processor_id());
  EXPECT_GE(p.cpu, 0);
  EXPECT_LT(p.cpu, KERNEL_MAX_CONTEXTS);
  probe = nullptr;
}

}  // namespace

namespace {

int forever_sleeper(void*) {
  while (!kthread_should_stop()) {
    set_current_state(TASK_INTERRUPTIBLE);
    schedule();  // a stop that lands before set_current_state must not be lost
  }
  // A value other than 0, so the test can see that the result came from this function running to
  // its end.
  return 7;
}

TEST_F(sync_test, kthread_stop_always_ends_a_set_state_sleeper) {
  for (int i = 0; i < 50; ++i) {
    kthread* t = kthread_run(forever_sleeper, nullptr, "forever%d", i);
    // Odd rounds let the thread fall asleep before the stop. Even rounds stop it right after its
    // start, when it may be anywhere between its check and its sleep.
    if (i % 2) msleep(10);
    EXPECT_EQ(kthread_stop(t), 7);
  }
}

// Two threads pass a turn back and forth many times through each kind of wake; every pass must
// be seen. A lost wake leaves both asleep: the clock then runs to the waiter's deadline and the
// pass fails at once instead of hanging. Turns come fast enough that most wakes find their
// waiter still spinning or not yet queued, the windows the wake's short cuts take.
enum class pass_kind { wait_queue, semaphore, completion };

struct ping_pong {
  pass_kind kind;
  int rounds = 0;
  std::atomic<int> turn{0};  // even: the first thread's, odd: the second's
  std::atomic<int> lost{0};
  // Like `sem` and `done`, indexed by the side that waits: 0 is the test's thread, 1 the one it
  // starts.
  wait_queue_head q[2]{};
  semaphore sem[2];
  completion done[2];
};

// Waits up to 500 ticks on the slot of `side` for the turn to become `want`. For the semaphore and
// the completion the turn is compared after the wake, so a wake that comes with the wrong turn
// also counts as a lost pass.
bool pass_wait(ping_pong* p, int side, int want) {
  switch (p->kind) {
    case pass_kind::wait_queue:
      return wait_event_timeout(
                 p->q[side], [&] { return p->turn.load() == want; }, 500) > 0;
    case pass_kind::semaphore:
      return down_timeout(&p->sem[side], 500) == 0 && p->turn.load() == want;
    case pass_kind::completion:
      return wait_for_completion_timeout(&p->done[side], 500) > 0 && p->turn.load() == want;
  }
  return false;
}

void pass_give(ping_pong* p, int to) {
  // Raised before the wake, so that the side woken by it already finds the new turn.
  p->turn.fetch_add(1);
  switch (p->kind) {
    case pass_kind::wait_queue:
      wake_up(&p->q[to]);
      break;
    case pass_kind::semaphore:
      up(&p->sem[to]);
      break;
    case pass_kind::completion:
      complete(&p->done[to]);
      break;
  }
}

int ping_pong_side(void* arg) {
  auto* p = static_cast<ping_pong*>(arg);
  for (int r = 0; r < p->rounds; ++r) {
    // In round r this side waits for turn 2r + 1 and its answer makes it 2r + 2: 1 and 2 in the
    // first round, 3 and 4 in the next.
    if (!pass_wait(p, 1, 2 * r + 1)) {
      p->lost++;
      return 0;
    }
    pass_give(p, 0);
  }
  return 0;
}

TEST_F(sync_test, no_pass_of_a_fast_ping_pong_is_lost_for_any_kind_of_wake) {
  for (pass_kind kind : {pass_kind::wait_queue, pass_kind::semaphore, pass_kind::completion}) {
    SCOPED_TRACE(static_cast<int>(kind));
    ping_pong p;
    p.kind = kind;
    p.rounds = 5000;
    // Done before the thread starts, since it may wait on its slot at once.
    for (int i = 0; i < 2; ++i) {
      sema_init(&p.sem[i], 0);
      init_completion(&p.done[i]);
    }
    kthread* t = kthread_run(ping_pong_side, &p, "pong");
    ASSERT_NE(t, nullptr);
    int r = 0;
    for (; r < p.rounds; ++r) {
      pass_give(&p, 1);
      // The break leaves r at the failed round, so r equals `rounds` only if every pass was
      // answered.
      if (!pass_wait(&p, 0, 2 * r + 2)) break;
    }
    kthread_stop(t);
    EXPECT_EQ(r, p.rounds) << "the first thread missed a pass";
    EXPECT_EQ(p.lost.load(), 0) << "the second thread missed a pass";
    // Two passes per full round make 10000 after 5000 rounds. After a break, the first thread's
    // last pass stands unanswered, which adds one.
    EXPECT_EQ(p.turn.load(), 2 * r + (r < p.rounds ? 1 : 0));
  }
}

// A busy poll: under the virtual clock it answers at once (the clock would stand still for it);
// on the real clock it sees work that comes during its window, past the spinning part too, and
// gives up once the window has passed. The mode it asks for is read without the scheduler lock,
// and follows every change.
TEST_F(sync_test, a_yielding_poll_sees_work_within_its_window_and_gives_up_after_it) {
  ASSERT_EQ(clock_get_mode(), clock_mode::virt);
  const u64 frozen = clock_now_ns();
  unsigned looks = 0;
  // The condition would hold only at look 1001, so a poll that kept looking would answer true. One
  // look at most is allowed, and the clock must not have moved.
  EXPECT_FALSE(poll_yielding(1'000'000'000ull, [&] { return ++looks > 1000; }));
  EXPECT_EQ(clock_now_ns(), frozen);
  EXPECT_LE(looks, 1u);

  clock_configure(clock_mode::real, 1.0);
  EXPECT_EQ(clock_get_mode(), clock_mode::real);
  struct row {
    u64 window_ns;
    u64 work_after_ms;  // 0: no work comes
    bool found;
  };
  // The first row finds work after 5 ms, far inside its window of 2 s. The second gets none and
  // must use up its 3 ms.
  for (const row& c : {row{2'000'000'000ull, 5, true}, row{3'000'000ull, 0, false}}) {
    std::atomic<bool> work{false};
    std::thread maker;
    if (c.work_after_ms)
      maker = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(c.work_after_ms));
        work.store(true);
      });
    const u64 start = clock_now_ns();
    const bool found = poll_yielding(c.window_ns, [&] { return work.load(); });
    // Taken before the join, so waiting for the other thread to end is not counted as polling
    // time.
    const u64 spent = clock_now_ns() - start;
    // In the row without work no thread was started, and joining an empty std::thread would throw.
    if (maker.joinable()) maker.join();
    EXPECT_EQ(found, c.found) << "window " << c.window_ns;
    if (c.found)
      EXPECT_LT(spent, c.window_ns);
    else
      EXPECT_GE(spent, c.window_ns);
  }
  clock_configure(clock_mode::virt);
  EXPECT_EQ(clock_get_mode(), clock_mode::virt);
}

}  // namespace
