// RAID 5 writes through the whole machine, against one drive alone in the same run:
//   single   sequential 64 KiB writes (one strip) to a unit of one memory drive;
//   raid5    sequential full-row writes (four data strips of 64 KiB) to a 5-drive RAID 5 of the
//            same kind of drives: four data writes and one parity write a row, no reads;
//   reconstruct  random 4 KiB writes to that RAID 5, whose parity is not known to be consistent:
//            each reads the rest of its row's data and writes the new data and the parity made
//            from all of it;
//   rmw      random 4 KiB writes to a second RAID 5 on the same drives whose parity is known
//            consistent, so that each is a read-modify-write (the old data and parity read, then
//            the new data and parity written).
//   copies   the buffer work the mapper does for one full row of a host write with no drive at
//            all, in one task as it runs there: each strip copied (the first) or XORed (the
//            others) from the host buffer straight into the parity buffer, through the platform's
//            DMA calls (the drives take the data from the host buffer themselves). Its rate
//            bounds the full-row writes from above on this host.
//   memcpy   the single-thread copy limit: one thread copying the same bytes once (a full row
//            from one of as many host buffers as the RAID 5 load keeps in flight, into a window
//            larger than the processor's caches), run in the same alternating slices as the
//            RAID 5 writes; the RAID 5 full-row figure is also given as a ratio to it (bar 0.5x).
// Each reports bytes per second of host data. The single drive and the RAID 5 sequential writes
// run in alternating slices (single, raid5, single, raid5, ...), so that both meet the same load
// of the host; the end of the run prints the median figure of each, and the median of the
// slice-by-slice ratios of the RAID 5 figure to four times the single drive's with their range.
// The bar is 0.8x. Every write window is written once before anything is timed, so that timed
// writes meet drives that hold their memory already.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "firmware/hal/hal_dma.h"
#include "kernel/thread.h"
#include "stack_bench.h"

namespace {

constexpr u32 MEMBERS = 5;
constexpr u32 SINGLE_DRIVE = 5;
constexpr u16 STRIP = 128;
constexpr u64 DRIVE_BLOCKS = 1ull << 20;  // 512 MiB, in memory
constexpr u64 RESERVED_BLOCKS = 65536;    // the configuration area at every drive's end
// Each of the two RAID 5 units has half of every member; the single drive has it all.
constexpr u64 PER_DRIVE = (DRIVE_BLOCKS - RESERVED_BLOCKS) / 2 / STRIP * STRIP;
// Writes wrap inside the first 32 MiB of every drive of a unit, so memory stays bounded.
constexpr u64 WINDOW_PER_DRIVE = 32ull * 2048;
constexpr unsigned DEPTH = 16;

// Slices per side of the sequential pair, alternating between the sides.
constexpr int SLICES = 7;
constexpr double SLICE_SECONDS = 1.0;

// Host bytes per second, one per slice: "seq" pairs four single drives (the reference) with the
// RAID 5 (measured); "reconstruct" and "rmw" hold the random writes alone.
stack_bench::paired_figures figures;

constexpr u32 UNIT_RAID5 = 0, UNIT_SINGLE = 1, UNIT_CONSISTENT = 2;

// Unit 0: RAID 5 over drives 0..4; unit 1: drive 5 alone; unit 2: RAID 5 over drives 0..4 after
// unit 0, its parity known consistent (the drives start zeroed: the parity of zeros).
void raid5_record(ris_record* r) {
  stack_bench::empty_record(r);
  const std::vector<u8> members = {0, 1, 2, 3, 4};
  stack_bench::put_unit(r, {UNIT_RAID5, members, MEMBERS - 1, 2, 3, 0, STRIP, 0, PER_DRIVE, false});
  stack_bench::put_unit(r, {UNIT_SINGLE, {SINGLE_DRIVE}, 1, 1, 0, 0, STRIP, 0, PER_DRIVE, false});
  stack_bench::put_unit(
      r, {UNIT_CONSISTENT, members, MEMBERS - 1, 2, 3, 0, STRIP, PER_DRIVE, PER_DRIVE, true});
}

std::unique_ptr<stack_bench::rig> g_rig;
std::string g_error;

bool warm(stack_bench::rig& r) {
  const u64 raid5_window = WINDOW_PER_DRIVE * (MEMBERS - 1);
  if (stack_bench::warm(r.volumes[UNIT_RAID5], raid5_window, (MEMBERS - 1) * STRIP, DEPTH) &&
      stack_bench::warm(r.volumes[UNIT_SINGLE], WINDOW_PER_DRIVE, STRIP, DEPTH) &&
      stack_bench::warm(r.volumes[UNIT_CONSISTENT], raid5_window, (MEMBERS - 1) * STRIP, DEPTH))
    return true;
  g_error = "a warming write failed";
  return false;
}

stack_bench::rig* rig() {
  if (!g_rig && g_error.empty()) {
    auto r = std::make_unique<stack_bench::rig>();
    r->dir = "bench-raid5-var";
    raid5_record(&r->config);
    std::vector<std::string> lines = {"board = ahci-6"};
    for (u32 p = 0; p <= SINGLE_DRIVE; ++p)
      lines.push_back("drive = 0:" + std::to_string(p) + " size=512M memory");
    if (r->start(lines, &g_error) && r->volumes.size() == 3 && warm(*r)) {
      g_rig = std::move(r);
    } else {
      if (g_error.empty()) g_error = "the three volumes did not appear";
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
  const double per_second =
      stack_bench::run(state, r->volumes[unit], window_blocks, true, DEPTH, blocks, pick);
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
  } else
    stack_bench::paired_figures::put(figures.measured[name], slice, bytes);
}

void BM_SingleSequentialWrite(benchmark::State& state) {
  run(state, "single", UNIT_SINGLE, true, STRIP, WINDOW_PER_DRIVE);
}
void BM_Raid5SequentialFullRowWrite(benchmark::State& state) {
  run(state, "raid5", UNIT_RAID5, true, (MEMBERS - 1) * STRIP, WINDOW_PER_DRIVE * (MEMBERS - 1));
}
void BM_Raid5Random4KiBReconstructWrite(benchmark::State& state) {
  run(state, "reconstruct", UNIT_RAID5, false, stack_bench::BLOCKS,
      WINDOW_PER_DRIVE * (MEMBERS - 1));
}
void BM_Raid5Random4KiBReadModifyWrite(benchmark::State& state) {
  run(state, "rmw", UNIT_CONSISTENT, false, stack_bench::BLOCKS, WINDOW_PER_DRIVE * (MEMBERS - 1));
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
    stack_bench::paired_figures::put(figures.reference["memcpy"],
                                     static_cast<size_t>(state.range(0)),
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
  std::vector<u8> host((MEMBERS - 1) * strip_bytes, 0x5A), parity(strip_bytes);
  auto at = [](std::vector<u8>& v, u32 offset) { return reinterpret_cast<u64>(v.data() + offset); };
  wcxc_transfer_status done{};
  u64 rows = 0;
  stack_bench::stopwatch w;
  for (auto _ : state) {
    for (u32 d = 0; d < MEMBERS - 1; ++d) {
      const u32 o = d * strip_bytes;
      (void)HAL_API_DMA_SimpleMove(HAL_DMA_XFER_NO_COMPLETION | (d ? HAL_DMA_XFER_XOR : 0),
                                   at(host, o), at(parity, 0), strip_bytes, &done);
    }
    ++rows;
  }
  const double s = w.stop(state, rows);
  state.SetBytesProcessed(static_cast<int64_t>(rows * host.size()));
  if (s > 0)
    stack_bench::paired_figures::put(figures.measured["copies"], 0, rows * host.size() / s);
}

void register_benchmarks() {
  for (int slice = 0; slice < SLICES; ++slice) {
    benchmark::RegisterBenchmark("BM_SingleSequentialWrite", BM_SingleSequentialWrite)
        ->Arg(slice)
        ->UseRealTime()
        ->MinTime(SLICE_SECONDS);
    benchmark::RegisterBenchmark("BM_Raid5SequentialFullRowWrite", BM_Raid5SequentialFullRowWrite)
        ->Arg(slice)
        ->UseRealTime()
        ->MinTime(SLICE_SECONDS);
    benchmark::RegisterBenchmark("BM_SingleThreadRowCopy", BM_SingleThreadRowCopy)
        ->Arg(slice)
        ->UseRealTime()
        ->MinTime(SLICE_SECONDS);
  }
  benchmark::RegisterBenchmark("BM_Raid5Random4KiBReconstructWrite",
                               BM_Raid5Random4KiBReconstructWrite)
      ->Arg(0)
      ->UseRealTime()
      ->MinTime(2.0);
  benchmark::RegisterBenchmark("BM_Raid5Random4KiBReadModifyWrite",
                               BM_Raid5Random4KiBReadModifyWrite)
      ->Arg(0)
      ->UseRealTime()
      ->MinTime(2.0);
  benchmark::RegisterBenchmark("BM_Raid5RowCopies", BM_Raid5RowCopies)->UseRealTime()->MinTime(1.0);
}

void print_ratio() {
  std::printf(
      "\nRAID 5 over %u memory drives, queue depth %u (medians of %d alternating slices):\n",
      MEMBERS, DEPTH, SLICES);
  const auto seq_ref = figures.reference.find("seq");
  const auto seq = figures.measured.find("seq");
  const auto reconstruct = figures.measured.find("reconstruct");
  const auto rmw = figures.measured.find("rmw");
  if (seq_ref != figures.reference.end())
    std::printf("  one drive, sequential 64 KiB writes   %10.1f MiB/s\n",
                stack_bench::paired_figures::median(seq_ref->second) / 4 / (1 << 20));
  if (seq != figures.measured.end())
    std::printf("  RAID 5, sequential full-row writes     %10.1f MiB/s\n",
                stack_bench::paired_figures::median(seq->second) / (1 << 20));
  if (reconstruct != figures.measured.end()) {
    const double b = stack_bench::paired_figures::median(reconstruct->second);
    std::printf("  RAID 5, random 4 KiB reconstruct-writes %9.1f MiB/s  %10.0f IOPS\n",
                b / (1 << 20), b / 4096);
  }
  if (rmw != figures.measured.end()) {
    const double b = stack_bench::paired_figures::median(rmw->second);
    std::printf("  RAID 5, random 4 KiB read-modify-writes %9.1f MiB/s  %10.0f IOPS\n",
                b / (1 << 20), b / 4096);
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
    std::printf(
        "  full-row writes / one-thread copy      %10.2fx  (slices %.2f-%.2fx; bar 0.5x: %s)\n",
        ratio, figures.ratio_low("memcpy"), figures.ratio_high("memcpy"),
        ratio >= 0.5 ? "met" : "NOT met");
  }
  if (figures.has("seq")) {
    const double ratio = figures.ratio_median("seq");
    std::printf(
        "  full-row writes / (4 x one drive)      %10.2fx  (slices %.2f-%.2fx; bar 0.8x: %s)\n",
        ratio, figures.ratio_low("seq"), figures.ratio_high("seq"),
        ratio >= 0.8 ? "met" : "NOT met");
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
      print_ratio);
}
