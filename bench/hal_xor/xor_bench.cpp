// XOR of 4 and 8 sources and copy, at 64 KiB and 1 MiB, through the engine's kernels
// (hal_xor_gen, DMA_SimpleMove) and through ISA-L's xor_gen and memcpy on the same buffers. Every
// pair stores the same way: out of place (a destination apart from the sources: hal_xor_gen
// against xor_gen) or in place (the destination is also a source, dst ^= src: DMA_SimpleMove with
// its XOR flag against xor_gen given the destination as its last source too).
// Each row reports bytes per second of source data; after the run the ratios of engine to
// reference are printed for every shape.
#include <benchmark/benchmark.h>
#include <isa-l/raid.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "firmware/hal/hal_dma.h"
#include "firmware/hal/hal_xor.h"

namespace {

struct buffers {
  std::vector<void*> all;  // sources, then the destination
  explicit buffers(u32 sources, size_t length) {
    for (u32 i = 0; i <= sources; ++i) {
      void* p = std::aligned_alloc(64, length);
      std::memset(p, static_cast<int>(0x11 * (i + 1)), length);
      all.push_back(p);
    }
  }
  ~buffers() {
    for (void* p : all) std::free(p);
  }
  void* dst() const { return all.back(); }
};

std::map<std::string, double>& rates() {
  static std::map<std::string, double> r;
  return r;
}

void record(benchmark::State& state, size_t bytes_per_iteration) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes_per_iteration));
}

void BM_engine_xor(benchmark::State& state) {
  const u32 sources = static_cast<u32>(state.range(0));
  const size_t length = static_cast<size_t>(state.range(1));
  buffers b(sources, length);
  for (auto _ : state) {
    hal_xor_gen(b.dst(), b.all.data(), sources, length);
    benchmark::ClobberMemory();
  }
  record(state, sources * length);
}

void BM_isal_xor_gen(benchmark::State& state) {
  const u32 sources = static_cast<u32>(state.range(0));
  const size_t length = static_cast<size_t>(state.range(1));
  buffers b(sources, length);
  for (auto _ : state) {
    xor_gen(static_cast<int>(sources + 1), static_cast<int>(length), b.all.data());
    benchmark::ClobberMemory();
  }
  record(state, sources * length);
}

// The two-buffer XOR as the firmware issues it: DMA_SimpleMove with the XOR flag, no completion.
void BM_engine_simple_move_xor(benchmark::State& state) {
  const size_t length = static_cast<size_t>(state.range(0));
  buffers b(1, length);
  for (auto _ : state) {
    DMA_SimpleMove(HAL_DMA_XFER_XOR | HAL_DMA_XFER_NO_COMPLETION, reinterpret_cast<u64>(b.all[0]),
                   reinterpret_cast<u64>(b.dst()), static_cast<u32>(length), nullptr);
    benchmark::ClobberMemory();
  }
  record(state, length);
}

// In place, as DMA_SimpleMove XORs: ISA-L has no accumulate form, so the destination is passed as
// the last source as well (dst = src ^ dst; each block is read whole before it is written).
void BM_isal_xor_in_place(benchmark::State& state) {
  const size_t length = static_cast<size_t>(state.range(0));
  buffers b(1, length);
  void* v[3] = {b.all[0], b.dst(), b.dst()};
  for (auto _ : state) {
    xor_gen(3, static_cast<int>(length), v);
    benchmark::ClobberMemory();
  }
  record(state, length);
}

// Out of place over two sources: dst = a ^ b, through both.
void BM_engine_xor_2(benchmark::State& state) {
  const size_t length = static_cast<size_t>(state.range(0));
  buffers b(2, length);
  for (auto _ : state) {
    hal_xor_gen(b.dst(), b.all.data(), 2, length);
    benchmark::ClobberMemory();
  }
  record(state, length);
}

void BM_isal_xor_gen_2(benchmark::State& state) {
  const size_t length = static_cast<size_t>(state.range(0));
  buffers b(2, length);
  for (auto _ : state) {
    xor_gen(3, static_cast<int>(length), b.all.data());
    benchmark::ClobberMemory();
  }
  record(state, length);
}

// The in-place reference computes what DMA_SimpleMove does; checked once before the run, so a
// ratio never compares against a reference that does other work.
bool in_place_reference_agrees() {
  constexpr size_t length = 64 << 10;
  buffers a(1, length), b(1, length);
  for (size_t i = 0; i < length; ++i) {
    static_cast<u8*>(a.all[0])[i] = static_cast<u8>(i * 7);
    static_cast<u8*>(a.dst())[i] = static_cast<u8>(i * 13 + 1);
  }
  std::memcpy(b.all[0], a.all[0], length);
  std::memcpy(b.dst(), a.dst(), length);
  void* v[3] = {a.all[0], a.dst(), a.dst()};
  xor_gen(3, static_cast<int>(length), v);
  DMA_SimpleMove(HAL_DMA_XFER_XOR | HAL_DMA_XFER_NO_COMPLETION, reinterpret_cast<u64>(b.all[0]),
                 reinterpret_cast<u64>(b.dst()), static_cast<u32>(length), nullptr);
  for (size_t i = 0; i < length; ++i) {
    const u8 want = static_cast<u8>(static_cast<u8>(i * 7) ^ static_cast<u8>(i * 13 + 1));
    if (static_cast<u8*>(a.dst())[i] != want || static_cast<u8*>(b.dst())[i] != want) return false;
  }
  return true;
}

void BM_engine_copy(benchmark::State& state) {
  const size_t length = static_cast<size_t>(state.range(0));
  buffers b(1, length);
  for (auto _ : state) {
    DMA_SimpleMove(HAL_DMA_XFER_NO_COMPLETION, reinterpret_cast<u64>(b.all[0]),
                   reinterpret_cast<u64>(b.dst()), static_cast<u32>(length), nullptr);
    benchmark::ClobberMemory();
  }
  record(state, length);
}

void BM_memcpy(benchmark::State& state) {
  const size_t length = static_cast<size_t>(state.range(0));
  buffers b(1, length);
  for (auto _ : state) {
    std::memcpy(b.dst(), b.all[0], length);
    benchmark::ClobberMemory();
  }
  record(state, length);
}

constexpr int64_t KiB64 = 64 << 10;
constexpr int64_t MiB1 = 1 << 20;

BENCHMARK(BM_engine_xor)->ArgsProduct({{4, 8}, {KiB64, MiB1}});
BENCHMARK(BM_isal_xor_gen)->ArgsProduct({{4, 8}, {KiB64, MiB1}});
BENCHMARK(BM_engine_simple_move_xor)->Arg(KiB64)->Arg(MiB1);
BENCHMARK(BM_isal_xor_in_place)->Arg(KiB64)->Arg(MiB1);
BENCHMARK(BM_engine_xor_2)->Arg(KiB64)->Arg(MiB1);
BENCHMARK(BM_isal_xor_gen_2)->Arg(KiB64)->Arg(MiB1);
BENCHMARK(BM_engine_copy)->Arg(KiB64)->Arg(MiB1);
BENCHMARK(BM_memcpy)->Arg(KiB64)->Arg(MiB1);

// Collects each run's rate so that the ratios can be printed after the table.
class ratio_reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration) continue;
      auto it = r.counters.find("bytes_per_second");
      if (it != r.counters.end()) rates()[r.benchmark_name()] = it->second.value;
    }
  }
};

void print_ratio(const char* what, const std::string& engine, const std::string& reference) {
  auto& r = rates();
  if (!r.count(engine) || !r.count(reference) || r[reference] == 0) return;
  std::printf("%-28s engine %7.2f GB/s  reference %7.2f GB/s  ratio %.2f\n", what, r[engine] / 1e9,
              r[reference] / 1e9, r[engine] / r[reference]);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!in_place_reference_agrees()) {
    std::fprintf(stderr, "the in-place XOR reference and DMA_SimpleMove disagree\n");
    return 1;
  }
  ratio_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nXOR kernel: %s\n", hal_xor_kernel_name());
  char label[64], engine[64], reference[64];
  for (int n : {4, 8})
    for (int64_t len : {KiB64, MiB1}) {
      const char* size = len == MiB1 ? "1 MiB" : "64 KiB";
      std::snprintf(label, sizeof label, "xor %d x %s vs xor_gen", n, size);
      std::snprintf(engine, sizeof engine, "BM_engine_xor/%d/%lld", n, static_cast<long long>(len));
      std::snprintf(reference, sizeof reference, "BM_isal_xor_gen/%d/%lld", n,
                    static_cast<long long>(len));
      print_ratio(label, engine, reference);
    }
  for (int64_t len : {KiB64, MiB1}) {
    const char* size = len == MiB1 ? "1 MiB" : "64 KiB";
    const auto l = static_cast<long long>(len);
    std::snprintf(label, sizeof label, "in place xor %s", size);
    std::snprintf(engine, sizeof engine, "BM_engine_simple_move_xor/%lld", l);
    std::snprintf(reference, sizeof reference, "BM_isal_xor_in_place/%lld", l);
    print_ratio(label, engine, reference);
    std::snprintf(label, sizeof label, "out of place xor 2 x %s", size);
    std::snprintf(engine, sizeof engine, "BM_engine_xor_2/%lld", l);
    std::snprintf(reference, sizeof reference, "BM_isal_xor_gen_2/%lld", l);
    print_ratio(label, engine, reference);
    std::snprintf(label, sizeof label, "SimpleMove copy %s vs memcpy", size);
    std::snprintf(engine, sizeof engine, "BM_engine_copy/%lld", l);
    std::snprintf(reference, sizeof reference, "BM_memcpy/%lld", l);
    print_ratio(label, engine, reference);
  }
  benchmark::Shutdown();
  return 0;
}
