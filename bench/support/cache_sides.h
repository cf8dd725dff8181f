// What the cache benchmarks share: the two sides of one comparison (a unit with its caching on
// against one with it off, on the same drives) run in alternating slices, and the line that
// prints their medians and ratio against the bar.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "firmware/cache/cache_state.h"
#include "stack_bench.h"

namespace cache_bench {

inline std::string hex(u64 v) {
  char b[32];
  std::snprintf(b, sizeof b, "0x%llx", static_cast<unsigned long long>(v));
  return b;
}

// The rig both compare on: a 3-drive RAID 5 of hdd-profile memory drives (the drive model's seek
// and transfer times) on the virtual board, two units of the same layout on the same drives,
// each in its own gigabyte of every drive; the second has its caching switched off, as the host's
// per-volume cache switch leaves it. `board` adds the cache board's lines. Null on a failure,
// which `why` names.
inline constexpr unsigned DRIVES = 3;
inline constexpr u64 DRIVE_BLOCKS = 4ull << 21;  // 4 GiB, sparse in memory
inline constexpr u64 REGION = 1ull << 21;        // 1 GiB of every drive for each unit
inline constexpr u16 STRIP = 128;
inline constexpr u64 WINDOW = 16384;  // 8 MiB of each unit: well inside either cache
inline constexpr unsigned DEPTH = 16;
enum unit_no : u8 { U_CACHED, U_UNCACHED, UNITS };

inline std::unique_ptr<stack_bench::rig> start_rig(const std::string& dir,
                                                   const std::vector<std::string>& board,
                                                   std::string* why) {
  const stack_bench::unit_spec units[] = {
      {U_CACHED, {0, 1, 2}, 2, 2, 3, 0, STRIP, 0, REGION, true},
      {U_UNCACHED, {0, 1, 2}, 2, 2, 3, 0, STRIP, REGION, REGION, true},
  };
  auto r = std::make_unique<stack_bench::rig>();
  r->dir = dir;
  r->queue_depth = DEPTH;
  stack_bench::empty_record(&r->config);
  for (const stack_bench::unit_spec& u : units) stack_bench::put_unit(&r->config, u);
  std::vector<std::string> lines = {
      "board = virtual-6-4", "region = transfer_buffer " + hex(emu::DEFAULT_XFER_BUFFER_PHYS) +
                                 " " + hex(emu::DEFAULT_XFER_BUFFER_SIZE) + " $XFB"};
  lines.insert(lines.end(), board.begin(), board.end());
  for (unsigned i = 0; i < DRIVES; ++i)
    lines.push_back("drive = 0:" + std::to_string(i) + " sectors=" + std::to_string(DRIVE_BLOCKS) +
                    " memory profile=hdd");
  if (!r->start_with_volumes(lines, UNITS, why)) return nullptr;
  if (!wcache.tables_allocated) {
    *why = "the board laid out no cache";
    r->stop();
    return nullptr;
  }
  wcache.volumes[U_UNCACHED].caching_off = 1;
  return r;
}

// Registers `slices` pairs of slices "<name>/cache_off" then "<name>/cache_on", each at least
// `seconds` long; `side` runs one slice (its range(0) is the slice number).
inline void register_sides(const std::string& name, int slices, double seconds,
                           void (*side)(benchmark::State&, bool cached)) {
  for (int slice = 0; slice < slices; ++slice)
    for (bool cached : {false, true}) {
      const std::string n = name + (cached ? "/cache_on" : "/cache_off");
      benchmark::RegisterBenchmark(n.c_str(), side, cached)
          ->Arg(slice)
          ->UseRealTime()
          ->MinTime(seconds);
    }
}

// Keeps a slice's figure on its side (cached: the measured side).
inline void put_side(stack_bench::paired_figures& f, const std::string& key, bool cached,
                     size_t slice, double per_second) {
  stack_bench::paired_figures::put(cached ? f.measured[key] : f.reference[key], slice,
                                   per_second);
}

// "cache off N IOPS   cache on N IOPS   Rx (low-high) bar Bx: met"
inline void print_sides(const stack_bench::paired_figures& f, const std::string& key, double bar) {
  const double ratio = f.ratio_median(key);
  std::printf("cache off %8.0f IOPS   cache on %8.0f IOPS   %6.1fx (%.1f-%.1f) bar %.0fx: %s\n",
              f.reference_median(key), f.measured_median(key), ratio, f.ratio_low(key),
              f.ratio_high(key), bar, ratio >= bar ? "met" : "NOT met");
}

}  // namespace cache_bench
