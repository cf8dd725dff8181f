// The clock and the wait primitives: what a wake, a hand-off and a clock read cost.
#include <benchmark/benchmark.h>

#include "kernel/sync.h"
#include "kernel/thread.h"
#include "kernel/time.h"

namespace {

void BM_jiffies(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(jiffies_get());
}
BENCHMARK(BM_jiffies);

void BM_completion_no_wait(benchmark::State& st) {
  completion c{};
  for (auto _ : st) {
    complete(&c);
    wait_for_completion(&c);
  }
}
BENCHMARK(BM_completion_no_wait);

struct ping_pong {
  completion ping{}, pong{};
  bool stop = false;
};

int ponger(void* arg) {
  auto* pp = static_cast<ping_pong*>(arg);
  for (;;) {
    wait_for_completion(&pp->ping);
    if (__atomic_load_n(&pp->stop, __ATOMIC_ACQUIRE)) return 0;
    complete(&pp->pong);
  }
}

// A wake that crosses threads: one round trip is two wakes and two blocks.
void BM_completion_round_trip(benchmark::State& st) {
  ping_pong pp;
  kthread* t = kthread_run(ponger, &pp, "ponger");
  for (auto _ : st) {
    complete(&pp.ping);
    wait_for_completion(&pp.pong);
  }
  __atomic_store_n(&pp.stop, true, __ATOMIC_RELEASE);
  complete(&pp.ping);
  kthread_stop(t);
}
BENCHMARK(BM_completion_round_trip)->UseRealTime();

void BM_spinlock_uncontended(benchmark::State& st) {
  spinlock_t l{};
  unsigned long flags;
  for (auto _ : st) {
    spin_lock_irqsave(&l, flags);
    spin_unlock_irqrestore(&l, flags);
  }
}
BENCHMARK(BM_spinlock_uncontended);

void BM_mutex_uncontended(benchmark::State& st) {
  kmutex m{};
  for (auto _ : st) {
    mutex_lock(&m);
    mutex_unlock(&m);
  }
}
BENCHMARK(BM_mutex_uncontended);

}  // namespace

BENCHMARK_MAIN();
