// RAID 5 writes through the whole machine, against one drive alone in the same run:
//   single   sequential 64 KiB writes (one strip) to a unit of one memory drive;
//   raid5    sequential full-row writes (four data strips of 64 KiB) to a 5-drive RAID 5 of the
//            same kind of drives: four data writes and one parity write a row, no reads;
//   rmw      random 4 KiB writes to the RAID 5 (read-modify-write: old data and parity read,
//            then the new data and parity written).
// Each reports bytes per second of host data. The end of the run prints the RAID 5 sequential
// figure against four times the single drive's; the bar is 0.8x.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>

#include "kernel/thread.h"
#include "volume_rig.h"

namespace {

constexpr u32 MEMBERS = 5;
constexpr u32 SINGLE_DRIVE = 5;
constexpr u16 STRIP = 128;
constexpr u64 DRIVE_BLOCKS = 1ull << 20;  // 512 MiB, in memory
constexpr u64 RESERVED_BLOCKS = 65536;
constexpr u64 PER_DRIVE = (DRIVE_BLOCKS - RESERVED_BLOCKS) / STRIP * STRIP;
// Sequential writes wrap inside the first 64 MiB of every drive, so memory stays bounded.
constexpr u64 WINDOW_PER_DRIVE = 64ull * 2048;
constexpr unsigned DEPTH = 16;

std::map<std::string, double> bytes_per_second;

std::unique_ptr<zbench::volume_rig> g_rig;
std::string g_error;

zbench::volume_rig* rig() {
  if (!g_rig && g_error.empty()) {
    auto r = std::make_unique<zbench::volume_rig>();
    const std::vector<zbench::volume_desc> units = {
        {0, 2, 3, {0, 1, 2, 3, 4}, MEMBERS - 1, STRIP, PER_DRIVE},
        {1, 1, 0, {SINGLE_DRIVE}, 1, STRIP, PER_DRIVE},
    };
    if (r->start("bench-raid5-var", MEMBERS + 1, DRIVE_BLOCKS, units, &g_error)) {
      g_rig = std::move(r);
    } else {
      r->stop();
      if (g_error.empty()) g_error = "start failed";
    }
  }
  return g_rig.get();
}

void run(benchmark::State& state, const char* name, u32 unit, bool sequential, u32 blocks,
         u64 window_blocks) {
  zbench::volume_rig* r = rig();
  if (!r) {
    state.SkipWithError(g_error.c_str());
    return;
  }
  zbench::command_load load;
  load.volume = r->volume(unit);
  load.write = true;
  load.blocks = blocks;
  std::atomic<u64> next{0};
  std::vector<u64> seeds(DEPTH);
  for (unsigned i = 0; i < DEPTH; ++i) seeds[i] = 42 + i;
  const u64 slots = window_blocks / blocks;
  load.next_lba = [&](u32 slot) {
    if (sequential) return (next.fetch_add(1) % slots) * blocks;
    u64& s = seeds[slot];
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return ((s >> 17) % slots) * blocks;
  };
  load.run(DEPTH);
  const u64 first = load.finished.load();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const u64 done = load.finished.load() - first;
  load.stop();
  if (load.failed.load() != 0) {
    state.SkipWithError("commands failed");
    return;
  }
  const u64 bytes = done * blocks * 512;
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.SetItemsProcessed(static_cast<int64_t>(done));
  if (seconds > 0) bytes_per_second[name] = static_cast<double>(bytes) / seconds;
}

void BM_SingleSequentialWrite(benchmark::State& state) {
  run(state, "single", 1, true, STRIP, WINDOW_PER_DRIVE);
}
void BM_Raid5SequentialFullRowWrite(benchmark::State& state) {
  run(state, "raid5", 0, true, (MEMBERS - 1) * STRIP, WINDOW_PER_DRIVE * (MEMBERS - 1));
}
void BM_Raid5Random4KiBWrite(benchmark::State& state) {
  run(state, "rmw", 0, false, 8, WINDOW_PER_DRIVE * (MEMBERS - 1));
}

BENCHMARK(BM_SingleSequentialWrite)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Raid5SequentialFullRowWrite)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Raid5Random4KiBWrite)->UseRealTime()->MinTime(2.0);

void print_ratio() {
  const auto single = bytes_per_second.find("single");
  const auto raid5 = bytes_per_second.find("raid5");
  const auto rmw = bytes_per_second.find("rmw");
  std::printf("\nRAID 5 over %u memory drives, queue depth %u:\n", MEMBERS, DEPTH);
  if (single != bytes_per_second.end())
    std::printf("  one drive, sequential 64 KiB writes   %10.1f MiB/s\n", single->second / (1 << 20));
  if (raid5 != bytes_per_second.end())
    std::printf("  RAID 5, sequential full-row writes     %10.1f MiB/s\n", raid5->second / (1 << 20));
  if (rmw != bytes_per_second.end())
    std::printf("  RAID 5, random 4 KiB writes (RMW)      %10.1f MiB/s  %10.0f IOPS\n",
                rmw->second / (1 << 20), rmw->second / 4096);
  if (single != bytes_per_second.end() && raid5 != bytes_per_second.end() && single->second > 0) {
    const double ratio = raid5->second / (4 * single->second);
    std::printf("  full-row writes / (4 x one drive)      %10.2fx  (bar 0.8x: %s)\n", ratio,
                ratio >= 0.8 ? "met" : "NOT met");
  }
}

}  // namespace

int main(int argc, char** argv) {
  kernel_adopt_current("bench");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  if (g_rig) g_rig->stop();
  g_rig.reset();
  print_ratio();
  benchmark::Shutdown();
  kernel_release_current();
  return 0;
}
