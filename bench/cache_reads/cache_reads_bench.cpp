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

#include "cache_sides.h"
#include "firmware/cache/cache_state.h"
#include "hw/scsi_cdb.h"

namespace {

using namespace cache_bench;

constexpr u32 WARM_READ = 64;  // blocks of each sequential warming read
constexpr int WARM_PASSES = 3;
constexpr u32 READ_BLOCKS = 8;
constexpr int SLICES = 5;
constexpr double SLICE_SECONDS = 0.5;
constexpr double BAR = 5.0;
constexpr u64 READ_CACHE_PHYS = 0x50000000ull;
constexpr u64 READ_CACHE_BYTES = 64ull << 20;

stack_bench::paired_figures figures;
std::unique_ptr<stack_bench::rig> g_rig;
std::string g_error;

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
  auto r = start_rig("bench-cache-var",
                     {"region = cache_area " + hex(READ_CACHE_PHYS) + " " +
                      hex(READ_CACHE_BYTES) + " $RAC"},
                     &g_error);
  if (!r) return nullptr;
  if (!wcache.read_cache_present) {
    g_error = "the board laid out no read cache";
    r->stop();
    return nullptr;
  }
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
  put_side(figures, "reread", cached, static_cast<size_t>(state.range(0)),
                        per_second);
}

void register_benchmarks() {
  register_sides("reread", SLICES, SLICE_SECONDS, BM_Side);
}

void print_ratios() {
  if (!figures.has("reread")) return;
  std::printf("\nRandom 4 KiB rereads of an 8 MiB window, RAID 5 x3 on hdd-profile drives, qd %u "
              "(medians of %d alternating slices):\n",
              DEPTH, SLICES);
  print_sides(figures, "reread", BAR);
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
