// Configuration saves (each rewrites both record copies on every member) per host write, for 4 KiB
// random writes at queue depth 16 to a two-copy RAID 1 that was just created: its scan hold is
// set and no zone has been written. The first run meets the first write into each zone, which
// saves; the later run is the steady state, which should save nothing. Prints both figures, and
// the record copies written per host write that they make.
#include <atomic>
#include <cstdio>
#include <map>

#include "firmware/ris/record/ris.h"
#include "interface/byteorder.h"
#include "kernel/thread.h"
#include "stack_bench.h"

namespace {

constexpr u64 DRIVE_SECTORS = 1ull << 21;  // 1 GiB, sparse in memory
constexpr u16 STRIP = 128;
constexpr u64 RESERVED_BLOCKS = 65536;
constexpr unsigned DEPTH = 16;
constexpr u32 SURFACE_SCAN_HOLD = LD_SURFACE + 2;
// Each save writes the record at both of its places on both members.
constexpr double RECORD_COPIES_PER_SAVE = 2 * 2;

std::unique_ptr<stack_bench::rig> g_rig;
std::string g_error;
u64 g_blocks = 0;

stack_bench::rig* rig() {
  if (g_rig || !g_error.empty()) return g_rig.get();
  auto r = std::make_unique<stack_bench::rig>();
  r->dir = "bench-record-saves-var";
  stack_bench::empty_record(&r->config);
  u8* d = stack_bench::unit_cfg(&r->config, 0);
  const u64 per_drive = (DRIVE_SECTORS - RESERVED_BLOCKS) / STRIP * STRIP;
  d[LD_VOLUME_STATE] = VOLUME_STATE_OK;
  d[LD_DATA_DISTRIBUTION_MODE] = 2;
  d[LD_FAULT_TOLERANCE_MODE] = 2;
  d[LD_PHYSICAL_DRIVE_COUNT] = 2;
  d[LD_PRIMARY_DRIVE_COUNT] = 1;
  d[LD_RAID1] = 2;
  d[LD_NUM_PARITY_GROUPS] = 1;
  d[LD_DRIVES_PER_PARITY_GROUP] = 2;
  d[LD_DRIVE_MAP] = 0;
  d[LD_DRIVE_MAP + 1] = 1;
  for (u32 i = 0; i < 256; ++i) d[LD_SPARE_MAP + i] = static_cast<u8>(i);
  zbytes::put_le16(d + LD_DISTRIBUTION_FACTOR, STRIP);
  zbytes::put_le32(d + LD_BLOCKS_PER_ROW, STRIP);
  zbytes::put_le64(d + LD_BLOCKS_PER_DRIVE, per_drive);
  zbytes::put_le64(d + LD_BLOCKS_ON_VOLUME, per_drive);
  d[LD_PAGE_83_DATA] = 0x60;
  // As a creation leaves it: the scan hold set, every zone unwritten and unread.
  d[SURFACE_SCAN_HOLD] = 1;
  zbytes::put_le16(d + LD_NO_WRITE_YET_ZONES, 0xFFFF);
  zbytes::put_le16(d + LD_NO_ACCESS_YET_ZONES, 0xFFFF);
  ++r->config.bytes[RIS_LOGICAL_UNIT_COUNT];
  g_blocks = per_drive;
  std::vector<std::string> lines = {"board = ahci-6"};
  for (unsigned p = 0; p < 2; ++p)
    lines.push_back("drive = 0:" + std::to_string(p) + " size=1G memory");
  if (!r->start(lines, &g_error)) {
    r->stop();
    if (g_error.empty()) g_error = "start failed";
    return nullptr;
  }
  g_rig = std::move(r);
  return g_rig.get();
}

// Saves per host write of each run, by run name.
std::map<std::string, double> figures;

void BM_SavesPerWrite(benchmark::State& state, const char* name) {
  stack_bench::rig* r = rig();
  if (!r) {
    state.SkipWithError(g_error.c_str());
    return;
  }
  // Every command sent picks its block once: the picks count the host writes.
  std::atomic<u64> writes{0};
  auto pick = [&writes](stack_bench::slot& sl) {
    writes.fetch_add(1, std::memory_order_relaxed);
    return ((sl.seed >> 17) % (g_blocks / stack_bench::BLOCKS)) * stack_bench::BLOCKS;
  };
  const u32 saves = ris_config_save_counter();
  const double iops =
      stack_bench::run(state, r->volumes[0], g_blocks, true, DEPTH, stack_bench::BLOCKS, pick);
  if (iops < 0) {
    state.SkipWithError("commands failed");
    return;
  }
  const u64 n = writes.load();
  const double per_write =
      n ? static_cast<double>(ris_config_save_counter() - saves) / static_cast<double>(n) : 0;
  state.counters["record_saves/host_write"] = per_write;
  figures[name] = per_write;
}

}  // namespace

int main(int argc, char** argv) {
  kernel_adopt_current("bench");
  benchmark::RegisterBenchmark("raid1/4KiB_random_write/first_writes", BM_SavesPerWrite,
                               "first writes")
      ->UseRealTime()
      ->Iterations(500);
  benchmark::RegisterBenchmark("raid1/4KiB_random_write/steady", BM_SavesPerWrite, "steady state")
      ->UseRealTime()
      ->Iterations(2000);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  if (g_rig) g_rig->stop();
  g_rig.reset();
  std::printf(
      "\nper 4 KiB host write (RAID 1, qd %u):  configuration saves  record copies written\n",
      DEPTH);
  for (const char* name : {"first writes", "steady state"})
    if (figures.count(name))
      std::printf("  %-14s %37.6f %22.6f\n", name, figures[name],
                  figures[name] * RECORD_COPIES_PER_SAVE);
  benchmark::Shutdown();
  kernel_release_current();
  return 0;
}
