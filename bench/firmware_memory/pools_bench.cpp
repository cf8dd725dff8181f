// Allocate/free pairs of the request pools and XRRAM, as the I/O path does them per command.
#include <benchmark/benchmark.h>

#include "firmware/runtime/logical_pool.h"
#include "firmware/runtime/mem_manager.h"
#include "firmware/runtime/physical_pool.h"
#include "firmware/runtime/xrram.h"
#include "kernel/mem.h"

namespace {

constexpr u32 XRRAM_BENCH_BYTES = 64u << 20;

// Built once for the whole program: the pools live until the process ends.
void build_pools() {
  static const bool built = [] {
    auto* region = static_cast<u8*>(vzalloc(CONTROLLER_MEM_XRRAM_OFFSET + XRRAM_BENCH_BYTES));
    SHRAM_START = region;
    set_xrram_start_address(region + CONTROLLER_MEM_XRRAM_OFFSET);
    set_xrram_size_in_bytes(XRRAM_BENCH_BYTES);
    const bool ok = MEM_Init(nullptr) == 0;
    XRRAM_Init();
    return ok;
  }();
  (void)built;
}

void BM_logical_alloc_free(benchmark::State& state) {
  build_pools();
  for (auto _ : state) {
    logical_request* r = alloc_logical_request();
    benchmark::DoNotOptimize(r);
    free_logical_request(r);
  }
}
BENCHMARK(BM_logical_alloc_free);

void BM_physical_alloc_free(benchmark::State& state) {
  build_pools();
  for (auto _ : state) {
    physical_request* p = alloc_physical_request();
    benchmark::DoNotOptimize(p);
    free_physical_request(p);
  }
}
BENCHMARK(BM_physical_alloc_free);

// A command that needs two drive requests: the paired one and one from the chain.
void BM_logical_with_two_physicals(benchmark::State& state) {
  build_pools();
  for (auto _ : state) {
    logical_request* r = alloc_logical_request();
    physical_request* a = alloc_or_get_physical_request(r);
    physical_request* b = alloc_or_get_physical_request(r);
    benchmark::DoNotOptimize(a);
    free_physical_request(b);
    free_logical_request(r);
  }
}
BENCHMARK(BM_logical_with_two_physicals);

// Transfer buffers with some blocks already held, so first fit walks and merges.
void BM_xrram_alloc_free(benchmark::State& state) {
  build_pools();
  const u32 held_n = static_cast<u32>(state.range(0));
  std::vector<mem_block_desc*> held(held_n);
  for (u32 i = 0; i < held_n; ++i) XRRAM_Alloc(8 + i % 64, &held[i], 1);
  // Every other one back: a fragmented free list.
  for (u32 i = 0; i < held_n; i += 2) XRRAM_Free(held[i]);
  for (auto _ : state) {
    mem_block_desc* d;
    benchmark::DoNotOptimize(XRRAM_Alloc(128, &d, 1));
    XRRAM_Free(d);
  }
  for (u32 i = 1; i < held_n; i += 2) XRRAM_Free(held[i]);
}
BENCHMARK(BM_xrram_alloc_free)->Arg(0)->Arg(64)->Arg(1024);

}  // namespace

BENCHMARK_MAIN();
