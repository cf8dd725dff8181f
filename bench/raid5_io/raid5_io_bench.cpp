// RAID 5 writes through the whole machine, against one drive alone in the same run:
//   single   sequential 64 KiB writes (one strip) to a unit of one memory drive;
//   raid5    sequential full-row writes (four data strips of 64 KiB) to a 5-drive RAID 5 of the
//            same kind of drives: four data writes and one parity write a row, no reads;
//   rmw      random 4 KiB writes to the RAID 5 (the old data and parity read, then the new data
//            and parity written).
//   copies   the buffer work the mapper does for one full row with no drive at all, in one task
//            as it runs there: each strip read once from the host buffer, stored into its staging
//            buffer and copied (the first) or XORed (the others) into the parity buffer, through
//            the platform's DMA calls. Its rate bounds the full-row writes from above on this host.
//   memcpy   the single-thread copy limit: one thread copying the same bytes once (a full row
//            from one of as many host buffers as the RAID 5 load keeps in flight, into a window
//            larger than the processor's caches), run in the same alternating slices as the
//            RAID 5 writes; the RAID 5 full-row figure is also given as a ratio to it (bar 0.5x).
// Each reports bytes per second of host data. The single drive and the RAID 5 sequential writes
// run in alternating slices (single, raid5, single, raid5, ...), so that both meet the same load
// of the host; the end of the run prints the median figure of each, and the median of the
// slice-by-slice ratios of the RAID 5 figure to four times the single drive's with their range.
// The bar is 0.8x.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "firmware/hal/hal_dma.h"
#include "interface/byteorder.h"
#include "kernel/thread.h"
#include "stack_bench.h"

namespace {

constexpr u32 MEMBERS = 5;
constexpr u32 SINGLE_DRIVE = 5;
constexpr u16 STRIP = 128;
constexpr u64 DRIVE_BLOCKS = 1ull << 20;  // 512 MiB, in memory
constexpr u64 RESERVED_BLOCKS = 65536;    // the configuration area at every drive's end
constexpr u64 PER_DRIVE = (DRIVE_BLOCKS - RESERVED_BLOCKS) / STRIP * STRIP;
// Sequential writes wrap inside the first 64 MiB of every drive, so memory stays bounded.
constexpr u64 WINDOW_PER_DRIVE = 64ull * 2048;
constexpr unsigned DEPTH = 16;

// Slices per side of the sequential pair, alternating between the sides.
constexpr int SLICES = 7;
constexpr double SLICE_SECONDS = 1.0;

// Host bytes per second, one per slice: "seq" pairs four single drives (the reference) with the
// RAID 5 (measured); "rmw" holds the random writes alone.
stack_bench::paired_figures figures;

// Unit 0: RAID 5 over drives 0..4; unit 1: drive 5 alone.
void raid5_record(ris_record* r) {
  stack_bench::empty_record(r);
  struct unit {
    u32 number;
    u8 distribution, fault_tolerance;
    std::vector<u8> drives;
    u8 primary;
  };
  for (const unit& u : {unit{0, 2, 3, {0, 1, 2, 3, 4}, MEMBERS - 1}, unit{1, 1, 0, {SINGLE_DRIVE}, 1}}) {
    u8* d = stack_bench::unit_cfg(r, u.number);
    const u32 n = static_cast<u32>(u.drives.size());
    d[LD_VOLUME_STATE] = VOLUME_STATE_OK;
    d[LD_DATA_DISTRIBUTION_MODE] = u.distribution;
    d[LD_FAULT_TOLERANCE_MODE] = u.fault_tolerance;
    d[LD_PHYSICAL_DRIVE_COUNT] = static_cast<u8>(n);
    d[LD_PRIMARY_DRIVE_COUNT] = u.primary;
    d[LD_NUM_PARITY_GROUPS] = 1;
    d[LD_DRIVES_PER_PARITY_GROUP] = static_cast<u8>(n);
    d[LD_PARITY_DRIVE_COUNT] = static_cast<u8>(n - u.primary);
    for (u32 m = 0; m < n; ++m) d[LD_DRIVE_MAP + m] = u.drives[m];
    for (u32 i = 0; i < 256; ++i) d[LD_SPARE_MAP + i] = static_cast<u8>(i);
    zbytes::put_le16(d + LD_DISTRIBUTION_FACTOR, STRIP);
    zbytes::put_le32(d + LD_BLOCKS_PER_ROW, u32{u.primary} * STRIP);
    zbytes::put_le64(d + LD_OFFSET_TO_DATA, 0);
    zbytes::put_le64(d + LD_BLOCKS_PER_DRIVE, PER_DRIVE);
    zbytes::put_le64(d + LD_BLOCKS_ON_VOLUME, PER_DRIVE * u.primary);
    d[LD_PAGE_83_DATA] = 0x60;
    d[LD_PAGE_83_DATA + 1] = static_cast<u8>(u.number);
  }
  r->bytes[RIS_LOGICAL_UNIT_COUNT] = 2;
}

std::unique_ptr<stack_bench::rig> g_rig;
std::string g_error;

stack_bench::rig* rig() {
  if (!g_rig && g_error.empty()) {
    auto r = std::make_unique<stack_bench::rig>();
    r->dir = "bench-raid5-var";
    raid5_record(&r->config);
    std::vector<std::string> lines = {"board = ahci-6"};
    for (u32 p = 0; p <= SINGLE_DRIVE; ++p)
      lines.push_back("drive = 0:" + std::to_string(p) + " size=512M memory");
    if (r->start(lines, &g_error) && r->volumes.size() == 2) {
      g_rig = std::move(r);
    } else {
      if (g_error.empty()) g_error = "the two volumes did not appear";
      r->stop();
    }
  }
  return g_rig.get();
}

void run(benchmark::State& state, const char* name, u32 unit, bool sequential, u32 blocks,
         u64 window_blocks) {
  stack_bench::rig* r = rig();
  if (!r) {
    state.SkipWithError(g_error.c_str());
    return;
  }
  std::atomic<u64> next{0};
  const u64 slots = window_blocks / blocks;
  stack_bench::block_picker pick;
  if (sequential) pick = [&](stack_bench::slot&) { return (next.fetch_add(1) % slots) * blocks; };
  const double per_second = stack_bench::run(state, r->volumes[unit], window_blocks, true, DEPTH, blocks, pick);
  if (per_second < 0) {
    state.SkipWithError("commands failed");
    return;
  }
  const double bytes = per_second * blocks * 512;
  const auto slice = static_cast<size_t>(state.range(0));
  if (std::string(name) == "single")
    stack_bench::paired_figures::put(figures.reference["seq"], slice, 4 * bytes);
  else if (std::string(name) == "raid5") {
    stack_bench::paired_figures::put(figures.measured["seq"], slice, bytes);
    stack_bench::paired_figures::put(figures.measured["memcpy"], slice, bytes);
  }
  else
    stack_bench::paired_figures::put(figures.measured[name], slice, bytes);
}

void BM_SingleSequentialWrite(benchmark::State& state) {
  run(state, "single", 1, true, STRIP, WINDOW_PER_DRIVE);
}
void BM_Raid5SequentialFullRowWrite(benchmark::State& state) {
  run(state, "raid5", 0, true, (MEMBERS - 1) * STRIP, WINDOW_PER_DRIVE * (MEMBERS - 1));
}
void BM_Raid5Random4KiBWrite(benchmark::State& state) {
  run(state, "rmw", 0, false, stack_bench::BLOCKS, WINDOW_PER_DRIVE * (MEMBERS - 1));
}

// One thread copying full rows once: from DEPTH row-sized host buffers in turn into a 64 MiB
// window, so that neither side stays in the caches, as neither does under the RAID 5 load.
void BM_SingleThreadRowCopy(benchmark::State& state) {
  constexpr size_t row = (MEMBERS - 1) * STRIP * 512;
  constexpr size_t window = 64ull << 20;
  static std::vector<std::vector<u8>> sources(DEPTH, std::vector<u8>(row, 0x5A));
  static std::vector<u8> target(window, 0);
  u64 rows = 0;
  size_t at = 0;
  stack_bench::stopwatch w;
  for (auto _ : state) {
    std::memcpy(target.data() + at, sources[rows % DEPTH].data(), row);
    benchmark::ClobberMemory();
    at = at + 2 * row <= window ? at + row : 0;
    ++rows;
  }
  const double s = w.stop(state, rows);
  state.SetBytesProcessed(static_cast<int64_t>(rows * row));
  if (s > 0)
    stack_bench::paired_figures::put(figures.reference["memcpy"], static_cast<size_t>(state.range(0)),
                                     static_cast<double>(rows * row) / s);
}

// The mapper's own buffer work of one full row, timed alone (cache-warm buffers, so the figure
// is an upper bound of what the task can do).
void BM_Raid5RowCopies(benchmark::State& state) {
  if (!rig()) {
    state.SkipWithError(g_error.c_str());
    return;
  }
  constexpr u32 strip_bytes = STRIP * 512;
  std::vector<u8> host((MEMBERS - 1) * strip_bytes, 0x5A), staging(host.size()), parity(strip_bytes);
  auto at = [](std::vector<u8>& v, u32 offset) { return reinterpret_cast<u64>(v.data() + offset); };
  wcxc_transfer_status done{};
  u64 rows = 0;
  stack_bench::stopwatch w;
  for (auto _ : state) {
    for (u32 d = 0; d < MEMBERS - 1; ++d) {
      const u32 o = d * strip_bytes;
      (void)HAL_API_DMA_MulticastMove(HAL_DMA_XFER_NO_COMPLETION | (d ? HAL_DMA_XFER_XOR_SECOND : 0), at(host, o),
                                      at(staging, o), at(parity, 0), strip_bytes, &done);
    }
    ++rows;
  }
  const double s = w.stop(state, rows);
  state.SetBytesProcessed(static_cast<int64_t>(rows * host.size()));
  if (s > 0) stack_bench::paired_figures::put(figures.measured["copies"], 0, rows * host.size() / s);
}

void register_benchmarks() {
  for (int slice = 0; slice < SLICES; ++slice) {
    benchmark::RegisterBenchmark("BM_SingleSequentialWrite", BM_SingleSequentialWrite)
        ->Arg(slice)->UseRealTime()->MinTime(SLICE_SECONDS);
    benchmark::RegisterBenchmark("BM_Raid5SequentialFullRowWrite", BM_Raid5SequentialFullRowWrite)
        ->Arg(slice)->UseRealTime()->MinTime(SLICE_SECONDS);
    benchmark::RegisterBenchmark("BM_SingleThreadRowCopy", BM_SingleThreadRowCopy)
        ->Arg(slice)->UseRealTime()->MinTime(SLICE_SECONDS);
  }
  benchmark::RegisterBenchmark("BM_Raid5Random4KiBWrite", BM_Raid5Random4KiBWrite)
      ->Arg(0)->UseRealTime()->MinTime(2.0);
  benchmark::RegisterBenchmark("BM_Raid5RowCopies", BM_Raid5RowCopies)->UseRealTime()->MinTime(1.0);
}

void print_ratio() {
  std::printf("\nRAID 5 over %u memory drives, queue depth %u (medians of %d alternating slices):\n",
              MEMBERS, DEPTH, SLICES);
  const auto seq_ref = figures.reference.find("seq");
  const auto seq = figures.measured.find("seq");
  const auto rmw = figures.measured.find("rmw");
  if (seq_ref != figures.reference.end())
    std::printf("  one drive, sequential 64 KiB writes   %10.1f MiB/s\n",
                stack_bench::paired_figures::median(seq_ref->second) / 4 / (1 << 20));
  if (seq != figures.measured.end())
    std::printf("  RAID 5, sequential full-row writes     %10.1f MiB/s\n",
                stack_bench::paired_figures::median(seq->second) / (1 << 20));
  if (rmw != figures.measured.end()) {
    const double b = stack_bench::paired_figures::median(rmw->second);
    std::printf("  RAID 5, random 4 KiB writes (RMW)      %10.1f MiB/s  %10.0f IOPS\n", b / (1 << 20),
                b / 4096);
  }
  const auto copies = figures.measured.find("copies");
  if (copies != figures.measured.end()) {
    const double b = stack_bench::paired_figures::median(copies->second);
    std::printf("  the mapper's row copies alone, one task %9.1f MiB/s", b / (1 << 20));
    if (seq_ref != figures.reference.end())
      std::printf("  (%.2fx of 4 x one drive: the most full-row writes can reach here)",
                  b / stack_bench::paired_figures::median(seq_ref->second));
    std::printf("\n");
  }
  const auto copy_ref = figures.reference.find("memcpy");
  if (copy_ref != figures.reference.end())
    std::printf("  one thread copying the rows once       %10.1f MiB/s\n",
                stack_bench::paired_figures::median(copy_ref->second) / (1 << 20));
  if (figures.has("memcpy")) {
    const double ratio = figures.ratio_median("memcpy");
    std::printf("  full-row writes / one-thread copy      %10.2fx  (slices %.2f-%.2fx; bar 0.5x: %s)\n",
                ratio, figures.ratio_low("memcpy"), figures.ratio_high("memcpy"),
                ratio >= 0.5 ? "met" : "NOT met");
  }
  if (figures.has("seq")) {
    const double ratio = figures.ratio_median("seq");
    std::printf("  full-row writes / (4 x one drive)      %10.2fx  (slices %.2f-%.2fx; bar 0.8x: %s)\n",
                ratio, figures.ratio_low("seq"), figures.ratio_high("seq"),
                ratio >= 0.8 ? "met" : "NOT met");
  }
}

}  // namespace

int main(int argc, char** argv) {
  kernel_adopt_current("bench");
  register_benchmarks();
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
