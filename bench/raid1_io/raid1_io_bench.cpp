// 4 KiB random reads at queue depth 32 through the whole machine, in one run:
//   single  a one-drive volume on drive 2;
//   raid1   a two-copy RAID 1 (strip 128) over drives 0 and 1.
// Every drive serves one command at a time and takes the same service time on the real clock
// (the drive model's custom profile with one channel), so drive time, not processor time,
// decides: the mirror's reads, shared out between its copies, should reach close to twice one
// drive's. The end of the run prints the ratio; the bar is 1.6x.
#include <cstdio>
#include <map>
#include <string>

#include "interface/byteorder.h"
#include "kernel/thread.h"
#include "stack_bench.h"

namespace {

constexpr u64 DRIVE_SECTORS = 1ull << 21;  // 1 GiB, sparse in memory
constexpr u16 STRIP = 128;
constexpr u64 RESERVED_BLOCKS = 65536;  // the configuration area at every drive's end
constexpr u32 SERVICE_US = 400;         // each drive's time per command
constexpr unsigned DEPTH = 32;
constexpr double BAR = 1.6;
constexpr u8 UNIT_RAID1 = 0;
constexpr u8 UNIT_SINGLE = 1;

std::map<u8, double> iops;

// A striped unit over `drives` with `primary` data members and `copies` copies of each.
void add_unit(ris_record* r, u8 unit, std::initializer_list<u8> drives, u8 primary, u8 code,
              u8 copies) {
  u8* d = stack_bench::unit_cfg(r, unit);
  const u64 per_drive = (DRIVE_SECTORS - RESERVED_BLOCKS) / STRIP * STRIP;
  d[LD_VOLUME_STATE] = VOLUME_STATE_OK;
  d[LD_DATA_DISTRIBUTION_MODE] = 2;
  d[LD_FAULT_TOLERANCE_MODE] = code;
  d[LD_PHYSICAL_DRIVE_COUNT] = static_cast<u8>(drives.size());
  d[LD_PRIMARY_DRIVE_COUNT] = primary;
  d[LD_RAID1] = copies;
  d[LD_NUM_PARITY_GROUPS] = 1;
  d[LD_DRIVES_PER_PARITY_GROUP] = static_cast<u8>(drives.size());
  u32 m = 0;
  for (u8 drive : drives) d[LD_DRIVE_MAP + m++] = drive;
  for (u32 i = 0; i < 256; ++i) d[LD_SPARE_MAP + i] = static_cast<u8>(i);
  zbytes::put_le16(d + LD_DISTRIBUTION_FACTOR, STRIP);
  zbytes::put_le32(d + LD_BLOCKS_PER_ROW, u32{primary} * STRIP);
  zbytes::put_le64(d + LD_BLOCKS_PER_DRIVE, per_drive);
  zbytes::put_le64(d + LD_BLOCKS_ON_VOLUME, per_drive * primary);
  d[LD_PAGE_83_DATA] = 0x60;
  d[LD_PAGE_83_DATA + 1] = unit;
  ++r->bytes[RIS_LOGICAL_UNIT_COUNT];
}

std::unique_ptr<stack_bench::rig> g_rig;
std::string g_error;

stack_bench::rig* rig() {
  if (g_rig || !g_error.empty()) return g_rig.get();
  auto r = std::make_unique<stack_bench::rig>();
  r->dir = "bench-raid1-var";
  stack_bench::empty_record(&r->config);
  add_unit(&r->config, UNIT_RAID1, {0, 1}, 1, 2, 2);
  add_unit(&r->config, UNIT_SINGLE, {2}, 1, 0, 0);
  std::vector<std::string> lines = {"board = ahci-6"};
  const std::string speed =
      " profile=custom channels=1 iops=" + std::to_string(1'000'000 / SERVICE_US);
  for (unsigned p = 0; p < 3; ++p)
    lines.push_back("drive = 0:" + std::to_string(p) + " size=1G memory" + speed);
  if (!r->start_with_volumes(lines, 2, &g_error)) return nullptr;
  g_rig = std::move(r);
  return g_rig.get();
}

void BM_RandomRead(benchmark::State& state) {
  const u8 unit = static_cast<u8>(state.range(0));
  stack_bench::rig* r = rig();
  if (!r) {
    state.SkipWithError(g_error.c_str());
    return;
  }
  const u64 blocks = zbytes::le64(stack_bench::unit_cfg(&r->config, unit) + LD_BLOCKS_ON_VOLUME);
  // Volumes are found in unit order.
  const double f = stack_bench::run(state, r->volumes[unit], blocks, false, DEPTH);
  if (f < 0) {
    state.SkipWithError("commands failed");
    return;
  }
  iops[unit] = f;
}

}  // namespace

int main(int argc, char** argv) {
  kernel_adopt_current("bench");
  benchmark::RegisterBenchmark("single/4KiB_random_read/qd32", BM_RandomRead)
      ->Arg(UNIT_SINGLE)
      ->UseRealTime();
  benchmark::RegisterBenchmark("raid1/4KiB_random_read/qd32", BM_RandomRead)
      ->Arg(UNIT_RAID1)
      ->UseRealTime();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  if (g_rig) g_rig->stop();
  g_rig.reset();
  if (iops.count(UNIT_SINGLE) && iops.count(UNIT_RAID1) && iops[UNIT_SINGLE] > 0) {
    const double ratio = iops[UNIT_RAID1] / iops[UNIT_SINGLE];
    std::printf("\n4 KiB random reads, qd %u, %u us per command on every drive:\n", DEPTH,
                SERVICE_US);
    std::printf("one drive %.0f IOPS, two-copy RAID 1 %.0f IOPS: %.2fx (bar %.1fx: %s)\n",
                iops[UNIT_SINGLE], iops[UNIT_RAID1], ratio, BAR, ratio >= BAR ? "met" : "NOT met");
  }
  benchmark::Shutdown();
  kernel_release_current();
  return 0;
}
