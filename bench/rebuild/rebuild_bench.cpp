// The rebuild's throughput through the whole machine, in one run:
//   copy     one drive's own sequential copy: 1 MiB host reads of a one-drive volume on drive 2,
//            each written to a one-drive volume on drive 3 before the next is read;
//   rebuild  a two-copy RAID 1 over drives 0 and 1 whose second member is blank and in rebuild
//            state, rebuilt by the background task at the highest rebuild priority, no host load.
// Every drive moves data at the same media rate on the real clock (the drive model's custom
// profile), so drive time, not processor time, decides. The end of the run prints the rebuild's
// rate as a ratio to the copy's; the bar is 0.5x.
#include <cstdio>
#include <map>
#include <string>

#include "firmware/bkgnd/rebuild.h"
#include "firmware/drive/hot_plug.h"
#include "firmware/runtime/rtos.h"
#include "interface/byteorder.h"
#include "kernel/thread.h"
#include "stack_bench.h"

namespace {

constexpr u64 PER_DRIVE = 1ull << 18;  // 128 MiB of each drive in its unit
constexpr u64 OFFSET = 2048;
constexpr u16 STRIP = 128;
constexpr u32 CHUNK = 2048;    // blocks of one host command of the copy (1 MiB)
constexpr u32 MEDIA_MBPS = 400;
constexpr double BAR = 0.5;
constexpr u8 UNIT_MIRROR = 0;
constexpr u8 UNIT_FROM = 1;
constexpr u8 UNIT_TO = 2;
constexpr u8 HIGHEST_PRIORITY = 'v';

std::map<std::string, double> mib_per_s;
std::unique_ptr<stack_bench::rig> g_rig;
std::string g_error;

int rw(scsi_device* v, bool write, u64 lba, u32 blocks, std::vector<u8>& buf) {
  u8 cdb[16] = {static_cast<u8>(write ? 0x8A : 0x88)};
  zbytes::put_be64(cdb + 2, lba);
  zbytes::put_be32(cdb + 10, blocks);
  scatterlist sg{};
  sg_set_buf(&sg, buf.data(), blocks * 512);
  return scsi_execute(v, cdb, 16, write ? DMA_TO_DEVICE : DMA_FROM_DEVICE, &sg, 1, blocks * 512,
                      nullptr, nullptr, SCSI_DEFAULT_TIMEOUT_TICKS, 0);
}

// Every block of the volume written once (the mirror's second member is failed meanwhile, so the
// data lands on its first only).
bool fill(scsi_device* v) {
  std::vector<u8> buf(u64{CHUNK} * 512);
  for (u64 lba = 0; lba < PER_DRIVE; lba += CHUNK) {
    for (size_t i = 0; i < buf.size(); i += 8) zbytes::put_le64(buf.data() + i, lba * 4096 + i);
    if (rw(v, true, lba, CHUNK, buf) != 0) return false;
  }
  return true;
}

stack_bench::rig* rig() {
  if (g_rig || !g_error.empty()) return g_rig.get();
  auto r = std::make_unique<stack_bench::rig>();
  r->dir = "bench-rebuild-var";
  stack_bench::empty_record(&r->config);
  stack_bench::put_unit(&r->config,
                        {UNIT_MIRROR, {0, 1}, 1, 2, 2, 2, STRIP, OFFSET, PER_DRIVE, false});
  stack_bench::put_unit(&r->config, {UNIT_FROM, {2}, 1, 1, 0, 0, STRIP, OFFSET, PER_DRIVE, false});
  stack_bench::put_unit(&r->config, {UNIT_TO, {3}, 1, 1, 0, 0, STRIP, OFFSET, PER_DRIVE, false});
  u8* mirror = stack_bench::unit_cfg(&r->config, UNIT_MIRROR);
  mirror[LD_DRIVE_STATE + 1] = static_cast<u8>(member_state::failed);
  mirror[LD_VOLUME_STATE] = VOLUME_STATE_DEGRADED;
  r->config.bytes[RIS_CTLR_REBUILD_PRIORITY] = HIGHEST_PRIORITY;
  std::vector<std::string> lines = {"board = ahci-6"};
  const std::string speed = " profile=custom mbps=" + std::to_string(MEDIA_MBPS);
  for (unsigned p = 0; p < 4; ++p)
    lines.push_back("drive = 0:" + std::to_string(p) + " size=1G memory" + speed);
  if (!r->start(lines, &g_error)) {
    r->stop();
    if (g_error.empty()) g_error = "start failed";
    return nullptr;
  }
  if (r->volumes.size() != 3 || !fill(r->volumes[UNIT_MIRROR]) || !fill(r->volumes[UNIT_FROM])) {
    g_error = "the volumes could not be set up";
    r->stop();
    return nullptr;
  }
  g_rig = std::move(r);
  return g_rig.get();
}

void BM_SequentialCopy(benchmark::State& state) {
  stack_bench::rig* r = rig();
  if (!r) {
    state.SkipWithError(g_error.c_str());
    return;
  }
  std::vector<u8> buf(u64{CHUNK} * 512);
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    for (u64 lba = 0; lba < PER_DRIVE; lba += CHUNK) {
      if (rw(r->volumes[UNIT_FROM], false, lba, CHUNK, buf) != 0 ||
          rw(r->volumes[UNIT_TO], true, lba, CHUNK, buf) != 0) {
        state.SkipWithError("commands failed");
        return;
      }
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(s);
    mib_per_s["copy"] = PER_DRIVE * 512.0 / (1 << 20) / s;
  }
}

void BM_Rebuild(benchmark::State& state) {
  stack_bench::rig* r = rig();
  if (!r) {
    state.SkipWithError(g_error.c_str());
    return;
  }
  for (auto _ : state) {
    const u32 ended = RebuildVars.rebuilds_ended;
    const auto t0 = std::chrono::steady_clock::now();
    {
      mrv_guard lock;
      u8* cfg = get_current_logical_data(UNIT_MIRROR);
      ld_set_member_state(cfg, 1, member_state::rebuild);
      ld_set_byte(cfg, LD_VOLUME_STATE, VOLUME_STATE_NEEDS_REBUILD);
      rebuild_needed = 1;
    }
    while (RebuildVars.rebuilds_ended == ended) msleep(1);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(s);
    if (RebuildVars.last_status != REBUILD_DONE) {
      state.SkipWithError("the rebuild did not end well");
      return;
    }
    mib_per_s["rebuild"] = PER_DRIVE * 512.0 / (1 << 20) / s;
  }
}

}  // namespace

int main(int argc, char** argv) {
  kernel_adopt_current("bench");
  benchmark::RegisterBenchmark("copy/one_drive_to_another/1MiB_sequential", BM_SequentialCopy)
      ->Iterations(1)
      ->UseManualTime();
  benchmark::RegisterBenchmark("rebuild/raid1_member/priority_v", BM_Rebuild)
      ->Iterations(1)
      ->UseManualTime();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  if (g_rig) g_rig->stop();
  g_rig.reset();
  if (mib_per_s.count("copy") && mib_per_s.count("rebuild") && mib_per_s["copy"] > 0) {
    const double ratio = mib_per_s["rebuild"] / mib_per_s["copy"];
    std::printf("\n128 MiB of one drive, %u MB/s media rate on every drive:\n", MEDIA_MBPS);
    std::printf("sequential copy %.1f MiB/s, RAID 1 rebuild %.1f MiB/s: %.2fx (bar %.1fx: %s)\n",
                mib_per_s["copy"], mib_per_s["rebuild"], ratio, BAR,
                ratio >= BAR ? "met" : "NOT met");
  }
  benchmark::Shutdown();
  kernel_release_current();
  return 0;
}
