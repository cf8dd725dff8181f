// The clock and the wait primitives: what a wake, a hand-off and a clock read cost; and the DMA
// space's streaming mappings as the I/O path uses them.
#include <benchmark/benchmark.h>

#include <vector>

#include "kernel/dma.h"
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

// One command's mapping traffic, from each of 1 to 6 threads at once, every thread with buffers of
// its own among 64 live mappings: a 4 KiB buffer mapped, looked up once as a device's transfer
// finds it, and unmapped. The threads meet only in the DMA space's bookkeeping.
void BM_dma_map_lookup_unmap(benchmark::State& st) {
  constexpr size_t BUF = 4096;
  constexpr int LIVE = 64;
  std::vector<std::vector<char>> held(LIVE, std::vector<char>(BUF));
  std::vector<dma_addr_t> live;
  for (auto& b : held) live.push_back(dma_map_single(nullptr, b.data(), BUF, DMA_FROM_DEVICE));
  std::vector<char> buf(BUF);
  for (auto _ : st) {
    const dma_addr_t a = dma_map_single(nullptr, buf.data(), BUF, DMA_FROM_DEVICE);
    benchmark::DoNotOptimize(dma_bus_to_host(a, BUF, DMA_FROM_DEVICE));
    dma_unmap_single(nullptr, a, BUF, DMA_FROM_DEVICE);
  }
  st.SetItemsProcessed(st.iterations());
  for (size_t i = 0; i < live.size(); ++i)
    dma_unmap_single(nullptr, live[i], BUF, DMA_FROM_DEVICE);
}
BENCHMARK(BM_dma_map_lookup_unmap)->ThreadRange(1, 4)->Threads(6)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
