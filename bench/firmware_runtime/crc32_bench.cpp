// crc32 of the firmware against zlib's over the same 64 KiB buffer; the ratio is reported as
// the counter "vs_zlib" (firmware time / zlib time, lower is better).
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <chrono>
#include <vector>

#include "firmware/runtime/utils.h"

namespace {

constexpr size_t BUFFER_BYTES = 64 * 1024;

std::vector<u8> make_buffer() {
  std::vector<u8> b(BUFFER_BYTES);
  // The fixed seed gives both benchmarks the same bytes on every run.
  u32 x = 12345;
  for (auto& v : b) {
    x = x * 1103515245u + 12345u;
    // The low bits of this generator repeat after short cycles, so bits 16 to 23 are taken: the
    // first step gives x = 3554416254, hence the byte 0xDC.
    v = static_cast<u8>(x >> 16);
  }
  return b;
}

// Mean wall time of one call over `rounds`, which must not be zero; DoNotOptimize keeps the unused
// results from being dropped.
template <class F>
double seconds_per_call(F f, int rounds) {
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) benchmark::DoNotOptimize(f());
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / rounds;
}

void BM_crc32_firmware(benchmark::State& state) {
  const auto b = make_buffer();
  for (auto _ : state) benchmark::DoNotOptimize(crc32(b.data(), static_cast<u32>(b.size())));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * BUFFER_BYTES);
  // Timed after the state loop has ended, so these calls don't count in the reported rate.
  const double fw = seconds_per_call([&] { return crc32(b.data(), static_cast<u32>(b.size())); }, 200);
  // Three arguments select zlib's function, starting from checksum 0.
  const double z = seconds_per_call([&] { return ::crc32(0L, b.data(), static_cast<uInt>(b.size())); }, 200);
  state.counters["vs_zlib"] = fw / z;
}

void BM_crc32_zlib(benchmark::State& state) {
  const auto b = make_buffer();
  for (auto _ : state) benchmark::DoNotOptimize(::crc32(0L, b.data(), static_cast<uInt>(b.size())));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * BUFFER_BYTES);
}

BENCHMARK(BM_crc32_firmware);
BENCHMARK(BM_crc32_zlib);

}  // namespace

BENCHMARK_MAIN();
