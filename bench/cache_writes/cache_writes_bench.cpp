// Random writes posted in the backed cache against the same writes that go through to the drives,
// through the whole machine, on a 3-drive RAID 5 of hdd-profile drives (the drive model's seek and
// transfer times) on the test board with its 512 MiB of backed cache memory and write-back
// caching on. Two units of the same layout lie on the same drives; the second has its caching
// switched off, so that its writes are read-modify-writes on the drives before the host hears of
// them. Both windows are written once first. Then both sides run the same random 4 KiB writes in
// their window at queue depth 16, in alternating slices; after each slice of the cached side the
// flush task is let write every dirty line back (untimed, but measured), so that each slice of
// the other side meets quiet drives. The end of the run prints both sides' medians and the median
// of the slice-by-slice ratios with their range against the bar (3x), and the cached side's rate
// with the time its flush-out took counted in. The writes fit in the cache many times over: the
// cached side measures posting, not the drives' speed at writing the lines back.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "cache_sides.h"
#include "firmware/cache/cache_retry.h"
#include "firmware/cache/cache_state.h"
#include "firmware/runtime/rtos.h"
#include "write_cache_host.h"

namespace {

using namespace cache_bench;

constexpr u32 WRITE_BLOCKS = 8;
constexpr int SLICES = 5;
constexpr double SLICE_SECONDS = 0.5;
constexpr double BAR = 3.0;
constexpr auto DRAIN_LIMIT = std::chrono::seconds(120);

stack_bench::paired_figures figures;
std::vector<double> drain_seconds;
std::vector<double> cached_with_drain;
std::unique_ptr<stack_bench::rig> g_rig;
std::string g_error;

// The middle value (0 for none).
double middle(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <typename T>
T peek(const T& field) {
  return __atomic_load_n(&field, __ATOMIC_RELAXED);
}

// Dirty lines still queued for the flush, and flush writes still at the drives.
bool cache_holds_dirty_lines() {
  if (peek(wcache.flush_write_reqs_pending) != 0) return true;
  for (const cache_volume& cv : wcache.volumes)
    if (peek(cv.simple_dq_len) + peek(cv.sorted_dq_len) != 0 || peek(cv.flush_reqs) != 0)
      return true;
  return false;
}

// Wakes the flush task, as the host's cache flush command does (it would otherwise sleep out
// its wait before it looks at the new dirty lines), and waits until it wrote every dirty line
// back; the seconds it took, or a negative figure when it did not end within the limit.
double drain() {
  const auto start = std::chrono::steady_clock::now();
  (void)OS_event_flags_set(ParseVars.parse_event, CACHE_EVENT_FLUSH_WAKE, 0);
  while (cache_holds_dirty_lines()) {
    if (std::chrono::steady_clock::now() - start > DRAIN_LIMIT) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Waits (up to 30 s) until the posted-write control has turned write-back caching on.
bool write_back_came_on() {
  for (int i = 0; i < 3000; ++i) {
    {
      mrv_guard g;
      if (wcache.enabled) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

stack_bench::rig* rig() {
  if (g_rig || !g_error.empty()) return g_rig.get();
  auto r = start_rig("bench-cache-writes-var", {"cache = backed 512", "backup_power = charged"},
                     &g_error);
  if (!r) return nullptr;
  if (!wcache.write_cache_present) {
    g_error = "the board laid out no write cache";
    r->stop();
    return nullptr;
  }
  // Write-back caching on through the host's cache configuration command, with the second
  // unit's caching off.
  if (ztest::host_set_write_cache(r->dev, {.units_off = 1u << U_UNCACHED}) != 0 ||
      !write_back_came_on()) {
    g_error = "the host's cache configuration did not turn write-back caching on";
    r->stop();
    return nullptr;
  }
  for (u8 u : {U_CACHED, U_UNCACHED})
    if (!stack_bench::warm(r->volumes[u], WINDOW, 64, DEPTH)) {
      g_error = "a warming write of unit " + std::to_string(u) + " failed";
      r->stop();
      return nullptr;
    }
  if (drain() < 0) {
    g_error = "the warming writes were never flushed";
    r->stop();
    return nullptr;
  }
  g_rig = std::move(r);
  return g_rig.get();
}

void BM_Side(benchmark::State& state, bool cached) {
  stack_bench::rig* r = rig();
  if (!r) {
    state.SkipWithError(g_error.c_str());
    return;
  }
  const auto slice = static_cast<size_t>(state.range(0));
  const auto start = std::chrono::steady_clock::now();
  const double per_second = stack_bench::run(state, r->volumes[cached ? U_CACHED : U_UNCACHED],
                                             WINDOW, true, DEPTH, WRITE_BLOCKS);
  const double timed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (per_second < 0) {
    state.SkipWithError("commands failed");
    return;
  }
  put_side(figures, "write", cached, slice, per_second);
  if (!cached) return;
  // What the slice posted goes to the drives now, before the other side's next slice.
  const double d = drain();
  if (d < 0) {
    state.SkipWithError("the dirty lines were never flushed");
    return;
  }
  drain_seconds.push_back(d);
  cached_with_drain.push_back(per_second * timed / (timed + d));
}

void register_benchmarks() {
  register_sides("random_write", SLICES, SLICE_SECONDS, BM_Side);
}

void print_ratios() {
  if (!figures.has("write")) return;
  std::printf("\nRandom 4 KiB writes in an 8 MiB window, RAID 5 x3 on hdd-profile drives, qd %u "
              "(medians of %d alternating slices):\n",
              DEPTH, SLICES);
  print_sides(figures, "write", BAR);
  if (!drain_seconds.empty()) {
    const double with = middle(cached_with_drain);
    std::printf("flush-out after each cached slice: median %.2f s; cache on with its flush-out "
                "counted %8.0f IOPS, %.1fx cache off\n",
                middle(drain_seconds), with,
                with / figures.reference_median("write"));
  }
}

}  // namespace

int main(int argc, char** argv) {
  return stack_bench::machine_main(
      argc, argv, register_benchmarks,
      [] {
        if (g_rig) g_rig->stop();
        g_rig.reset();
      },
      print_ratios);
}
