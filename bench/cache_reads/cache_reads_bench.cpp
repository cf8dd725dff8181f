// Rereads from the read cache against the same reads that go to the drives, through the whole
// machine, on a 3-drive RAID 5 of hdd-profile drives (the drive model's seek and transfer times)
// on the product board with its 64 MiB read-cache region. Two units of the same layout lie on
// the same drives; the second has its caching switched off. A window of each is read through
// sequentially first, which on the first unit turns into fills of whole lines and read-ahead, so
// that its window is held in the lines; then both sides run the same random 4 KiB reads in their
// window at queue depth 16, in alternating slices. The end of the run prints both sides' medians
// and the median of the slice-by-slice ratios with their range against the bar (5x).
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "firmware/cache/cache_state.h"
#include "hw/scsi_cdb.h"
#include "stack_bench.h"

namespace {

constexpr unsigned DRIVES = 3;
constexpr u64 DRIVE_BLOCKS = 4ull << 21;  // 4 GiB, sparse in memory
constexpr u64 REGION = 1ull << 21;        // 1 GiB of every drive for each unit
constexpr u16 STRIP = 128;
constexpr u64 WINDOW = 16384;  // 8 MiB of each unit: well inside the read cache
constexpr u32 WARM_READ = 64;  // blocks of each sequential warming read
constexpr int WARM_PASSES = 3;
constexpr u32 READ_BLOCKS = 8;
constexpr unsigned DEPTH = 16;
constexpr int SLICES = 5;
constexpr double SLICE_SECONDS = 0.5;
constexpr double BAR = 5.0;
constexpr u64 READ_CACHE_PHYS = 0x50000000ull;
constexpr u64 READ_CACHE_BYTES = 64ull << 20;

enum unit_no : u8 { U_CACHED, U_UNCACHED, UNITS };

const stack_bench::unit_spec kUnits[] = {
    {U_CACHED, {0, 1, 2}, 2, 2, 3, 0, STRIP, 0, REGION, true},
    {U_UNCACHED, {0, 1, 2}, 2, 2, 3, 0, STRIP, REGION, REGION, true},
};

stack_bench::paired_figures figures;
std::unique_ptr<stack_bench::rig> g_rig;
std::string g_error;

std::string hex(u64 v) {
  char b[32];
  std::snprintf(b, sizeof b, "0x%llx", static_cast<unsigned long long>(v));
  return b;
}

// One read at a time over the window, from its start.
bool read_through(scsi_device* v) {
  std::vector<u8> buf(u64{WARM_READ} * 512);
  for (u64 lba = 0; lba < WINDOW; lba += WARM_READ) {
    u8 cdb[16];
    if (!hw::scsi_rw_build(cdb, hw::SCSI_READ_16, lba, WARM_READ)) return false;
    scatterlist sg{};
    sg_set_buf(&sg, buf.data(), static_cast<unsigned>(buf.size()));
    if (scsi_execute(v, cdb, 16, DMA_FROM_DEVICE, &sg, 1, static_cast<unsigned>(buf.size()),
                     nullptr, nullptr, SCSI_DEFAULT_TIMEOUT_TICKS, 0) != 0)
      return false;
  }
  return true;
}

stack_bench::rig* rig() {
  if (g_rig || !g_error.empty()) return g_rig.get();
  auto r = std::make_unique<stack_bench::rig>();
  r->dir = "bench-cache-var";
  r->queue_depth = DEPTH;
  stack_bench::empty_record(&r->config);
  for (const stack_bench::unit_spec& u : kUnits) stack_bench::put_unit(&r->config, u);
  std::vector<std::string> lines = {
      "board = virtual-6-4",
      "region = transfer_buffer " + hex(emu::DEFAULT_XFER_BUFFER_PHYS) + " " +
          hex(emu::DEFAULT_XFER_BUFFER_SIZE) + " $XFB",
      "region = cache_area " + hex(READ_CACHE_PHYS) + " " + hex(READ_CACHE_BYTES) + " $RAC"};
  for (unsigned i = 0; i < DRIVES; ++i)
    lines.push_back("drive = 0:" + std::to_string(i) + " sectors=" + std::to_string(DRIVE_BLOCKS) +
                    " memory profile=hdd");
  if (!r->start_with_volumes(lines, UNITS, &g_error)) return nullptr;
  if (!wcache.tables_allocated || !wcache.read_cache_present) {
    g_error = "the board laid out no read cache";
    r->stop();
    return nullptr;
  }
  // The second unit's caching off, as the host's per-volume cache switch leaves it.
  wcache.volumes[U_UNCACHED].caching_off = 1;
  for (int pass = 0; pass < WARM_PASSES; ++pass)
    for (u8 u : {U_CACHED, U_UNCACHED})
      if (!read_through(r->volumes[u])) {
        g_error = "a warming read of unit " + std::to_string(u) + " failed";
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
  const double per_second = stack_bench::run(state, r->volumes[cached ? U_CACHED : U_UNCACHED],
                                             WINDOW, false, DEPTH, READ_BLOCKS);
  if (per_second < 0) {
    state.SkipWithError("commands failed");
    return;
  }
  const auto slice = static_cast<size_t>(state.range(0));
  if (cached)
    stack_bench::paired_figures::put(figures.measured["reread"], slice, per_second);
  else
    stack_bench::paired_figures::put(figures.reference["reread"], slice, per_second);
}

void register_benchmarks() {
  for (int slice = 0; slice < SLICES; ++slice)
    for (bool cached : {false, true}) {
      const std::string name = std::string("reread/") + (cached ? "cache_on" : "cache_off");
      benchmark::RegisterBenchmark(name.c_str(), BM_Side, cached)
          ->Arg(slice)
          ->UseRealTime()
          ->MinTime(SLICE_SECONDS);
    }
}

void print_ratios() {
  if (!figures.has("reread")) return;
  std::printf("\nRandom 4 KiB rereads of an 8 MiB window, RAID 5 x3 on hdd-profile drives, qd %u "
              "(medians of %d alternating slices):\n",
              DEPTH, SLICES);
  const double ratio = figures.ratio_median("reread");
  std::printf("cache off %8.0f IOPS   cache on %8.0f IOPS   %6.1fx (%.1f-%.1f) bar %.0fx: %s\n",
              figures.reference_median("reread"), figures.measured_median("reread"), ratio,
              figures.ratio_low("reread"), figures.ratio_high("reread"), BAR,
              ratio >= BAR ? "met" : "NOT met");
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
