// Host 4 KiB random reads while a rebuild runs, at each rebuild priority, against the same reads
// without a rebuild, in one run:
//   rebuilding  a two-copy RAID 1 over drives 0 and 1 whose second member is being rebuilt;
//   reference   the same RAID 1 over drives 2 and 3, healthy, no rebuild.
// Both volumes carry the same load at the same time (random 4 KiB reads at a fixed queue depth
// each), so every slice pairs the two figures of one moment of the host. The priority is set as
// a management tool sets it, SENSE_CTLR_PARAMS then SET_CTLR_PARAMS through the pass-through
// ioctl, and a fresh rebuild starts at each priority; it runs through all the slices of its
// priority (more than 16 heartbeats, so the evaluation that can stop the hold windows of a fast
// rebuild takes place) and is stopped before the next priority. A first case measures the mirror
// degraded (its second member failed, nothing rebuilt): what losing a copy alone costs.
//
// The drives are the drive model's disk profile (one head, seeks, rotation, 200 MB/s): the
// firmware paces rebuilds on rotating drives only, and its queue-depth limits and host hold
// windows share drive time out between host and rebuild, which a drive without drive time (the
// memory profile) does not have; there host figures would measure the processor instead.
//
// The end of the run prints, per priority, both volumes' IOPS, their ratio (median of the
// slices' ratios, with the lowest and highest), the rebuild's own progress rate and the host
// queue limits and hold-window evaluations the firmware applied.
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bmic_replies.h"
#include "ctlr_params.h"
#include "firmware/bkgnd/rebuild.h"
#include "firmware/bkgnd/rebuild_quiesce.h"
#include "firmware/drive/hot_plug.h"
#include "firmware/io/io_path.h"
#include "firmware/pal/drive_params.h"
#include "firmware/runtime/rtos.h"
#include "glue/ioctl.h"
#include "interface/byteorder.h"
#include "interface/ciss.h"
#include "kernel/chrdev.h"
#include "kernel/thread.h"
#include "kernel/uaccess.h"
#include "stack_bench.h"

namespace {

constexpr u64 DRIVE_SECTORS = 1ull << 23;  // 4 GiB, sparse in memory
constexpr u64 RESERVED_BLOCKS = 65536;     // the configuration area at every drive's end
constexpr u16 STRIP = 128;
constexpr u64 PER_DRIVE = (DRIVE_SECTORS - RESERVED_BLOCKS) / STRIP * STRIP;
constexpr unsigned DEPTH = 32;  // host commands in flight on each volume
constexpr double SLICE_S = 4;
constexpr unsigned SLICES = 5;  // per priority: 20 s, past the 16th heartbeat of the rebuild
constexpr u8 UNIT_REBUILDING = 0;
constexpr u8 UNIT_REFERENCE = 1;
constexpr u8 TARGET = 1;  // drive number of the member rebuilt

// The priorities the controller offers: 0 rebuilds while the host is idle only, up to 0x40 beside
// host I/O unpaced (above 63 the rebuild's commands go first in the drive queues), the letters
// paced.
// The first case rebuilds nothing: the second member failed, the mirror degraded, for the part of
// the cost that is only the missing copy.
struct priority_case {
  u8 code;
  const char* name;
  bool rebuild = true;
};
constexpr priority_case PRIORITIES[] = {
    {0, "degraded", false}, {0, "0"},   {1, "1"},   {64, "64"}, {'D', "D"},
    {'H', "H"},             {'L', "L"}, {'u', "u"}, {'v', "v"}};

struct priority_figures {
  double rebuild_mib_s = 0;                 // median of the slices
  double rebuild_low = 0, rebuild_high = 0;  // slowest and fastest slice
  u16 host_limit_source = 0, host_limit_target = 0;
  u32 skipped = 0, implemented = 0;  // hold-window evaluations
  bool finished_early = false;
};

stack_bench::paired_figures g_iops;  // reference: healthy volume, measured: rebuilding volume
std::map<std::string, priority_figures> g_figures;
std::unique_ptr<stack_bench::rig> g_rig;
std::string g_error;

// One BMIC command through the pass-through ioctl of the controller's character device, as an
// administrator's management tool sends it: 0 with the command's status 0, else -1.
int bmic_command(file* dev, u8 opcode, bool to_host, std::vector<u8>* data) {
  constexpr u64 RECORD_UADDR = 0x10000, BUFFER_UADDR = 0x200000;
  const std::vector<u8> cdb = bmic::cdb(opcode, to_host, 0, static_cast<u16>(data->size()));
  std::vector<u8> rec(PT_RECORD_SIZE, 0);
  const u8 dir = to_host ? CISS_XFER_READ : CISS_XFER_WRITE;
  rec[PT_REQUEST] = static_cast<u8>(cdb.size());
  rec[PT_REQUEST + 1] = static_cast<u8>(CISS_TYPE_CMD | (CISS_ATTR_SIMPLE << 3) | (dir << 6));
  std::copy(cdb.begin(), cdb.end(), rec.begin() + PT_REQUEST + 4);
  zbytes::put_le16(rec.data() + PT_BUF_SIZE, static_cast<u16>(data->size()));
  zbytes::put_le64(rec.data() + PT_BUF, BUFFER_UADDR);
  cred_scope admin(cred{0, 0, true});
  user_memory_scope mem({{RECORD_UADDR, rec.data(), rec.size(), true},
                         {BUFFER_UADDR, data->data(), data->size(), true}});
  if (chrdev_ioctl(dev, ZORVA_IOCTL_PASSTHRU, RECORD_UADDR, false) != 0) return -1;
  return zbytes::le16(rec.data() + PT_ERROR + 2) == 0 ? 0 : -1;
}

// The rebuild priority set as `zorvactl params set rebuild_priority=...` sets it: the current
// parameters read, the one field changed, the buffer sent back; then read back.
bool set_rebuild_priority(file* dev, u8 code) {
  const bmic::ctlr_param* p = bmic::find_ctlr_param("rebuild_priority");
  if (!p) return false;
  std::vector<u8> b(bmic::CTLR_PARAMS_SIZE, 0);
  if (bmic_command(dev, bmic::OP_SENSE_CTLR_PARAMS, true, &b) != 0) return false;
  bmic::set_ctlr_param(b, *p, code);
  if (bmic_command(dev, bmic::OP_SET_CTLR_PARAMS, false, &b) != 0) return false;
  std::vector<u8> again(bmic::CTLR_PARAMS_SIZE, 0);
  return bmic_command(dev, bmic::OP_SENSE_CTLR_PARAMS, true, &again) == 0 &&
         bmic::get_ctlr_param(again, *p) == code;
}

bool wait_until(const std::function<bool()>& pred, double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    msleep(5);
  }
  return true;
}

bool rebuild_running() { return IoPathVars.rebuild_running.load(); }
u64 rebuilt_up_to() { return __atomic_load_n(&rp.large_current_block, __ATOMIC_RELAXED); }
u32 rebuilds_ended() { return __atomic_load_n(&RebuildVars.rebuilds_ended, __ATOMIC_RELAXED); }

// The second member blank again and to be rebuilt from its first block.
bool start_rebuild() {
  {
    mrv_guard lock;
    u8* cfg = get_current_logical_data(UNIT_REBUILDING);
    ld_set_member_state(cfg, TARGET, member_state::rebuild);
    ld_set_byte(cfg, LD_VOLUME_STATE, VOLUME_STATE_NEEDS_REBUILD);
    rebuild_needed = 1;
  }
  return wait_until(rebuild_running, 30);
}

// The second member failed: the mirror degraded, nothing rebuilt.
void fail_member() {
  mrv_guard lock;
  u8* cfg = get_current_logical_data(UNIT_REBUILDING);
  ld_set_member_state(cfg, TARGET, member_state::failed);
  ld_set_byte(cfg, LD_VOLUME_STATE, VOLUME_STATE_DEGRADED);
}

void heal_mirror() {
  mrv_guard lock;
  u8* cfg = get_current_logical_data(UNIT_REBUILDING);
  ld_set_member_state(cfg, TARGET, member_state::good);
  ld_set_byte(cfg, LD_VOLUME_STATE, VOLUME_STATE_OK);
}

// Ends the running rebuild (its target reported failed: the rebuild ends at its next check) and
// brings the mirror back to health for the next priority. The host load is stopped by then: at
// priority 0 the rebuild takes a step only while the host is idle.
bool stop_rebuild() {
  const u32 ended = rebuilds_ended();
  {
    mrv_guard lock;
    ld_set_member_state(get_current_logical_data(UNIT_REBUILDING), TARGET, member_state::failed);
  }
  const bool stopped = wait_until([&] { return rebuilds_ended() != ended && !rebuild_running(); },
                                  60);
  heal_mirror();
  return stopped;
}

stack_bench::rig* rig() {
  if (g_rig || !g_error.empty()) return g_rig.get();
  auto r = std::make_unique<stack_bench::rig>();
  r->dir = "bench-rebuild-pacing-var";
  r->queue_depth = DEPTH;
  stack_bench::empty_record(&r->config);
  stack_bench::put_unit(&r->config,
                        {UNIT_REBUILDING, {0, 1}, 1, 2, 2, 2, STRIP, 0, PER_DRIVE, false});
  stack_bench::put_unit(&r->config,
                        {UNIT_REFERENCE, {2, 3}, 1, 2, 2, 2, STRIP, 0, PER_DRIVE, false});
  std::vector<std::string> lines = {"board = ahci-6"};
  for (unsigned p = 0; p < 4; ++p)
    lines.push_back("drive = 0:" + std::to_string(p) + " sectors=" +
                    std::to_string(DRIVE_SECTORS) + " memory profile=hdd");
  if (!r->start_with_volumes(lines, 2, &g_error)) return nullptr;
  g_rig = std::move(r);
  return g_rig.get();
}

void BM_ReadsDuringRebuild(benchmark::State& state, const priority_case& pc) {
  stack_bench::rig* r = rig();
  if (!r) {
    state.SkipWithError(g_error.c_str());
    return;
  }
  if (!pc.rebuild) {
    fail_member();
  } else if (!set_rebuild_priority(r->dev, pc.code)) {
    state.SkipWithError("the rebuild priority could not be set");
    return;
  } else if (!start_rebuild()) {
    state.SkipWithError("the rebuild did not start");
    return;
  }
  priority_figures& f = g_figures[pc.name];
  f = {};
  std::vector<double> rebuild_rates;
  double total_s = 0;
  {
    stack_bench::steady_load rebuilding(r->volumes[UNIT_REBUILDING], PER_DRIVE, false, DEPTH);
    stack_bench::steady_load reference(r->volumes[UNIT_REFERENCE], PER_DRIVE, false, DEPTH);
    for (auto _ : state) {
      for (unsigned s = 0; s < SLICES; ++s) {
        const u32 ended = rebuilds_ended();
        const u64 block0 = rebuilt_up_to();
        const u64 a0 = reference.finished(), b0 = rebuilding.finished();
        stack_bench::stopwatch w;
        std::this_thread::sleep_for(std::chrono::duration<double>(SLICE_S));
        const u64 a = reference.finished() - a0, b = rebuilding.finished() - b0;
        const u64 blocks = rebuilt_up_to() - block0;
        const double secs = w.seconds();
        total_s += secs;
        if (pc.rebuild && (rebuilds_ended() != ended || !rebuild_running())) {
          // The rebuild came to its end within the slice: the slice does not count.
          f.finished_early = true;
          if (!start_rebuild()) break;
          continue;
        }
        stack_bench::paired_figures::put(g_iops.reference[pc.name], s, a / secs);
        stack_bench::paired_figures::put(g_iops.measured[pc.name], s, b / secs);
        if (pc.rebuild)
          rebuild_rates.push_back(static_cast<double>(blocks) * 512 / (1 << 20) / secs);
      }
      state.SetIterationTime(total_s);
    }
    const drive_parms* source = drive_record(0);
    const drive_parms* target = drive_record(TARGET);
    f.host_limit_source = source ? rebuild_depth(*source) : 0;
    f.host_limit_target = target ? rebuild_depth(*target) : 0;
    {
      mrv_guard lock;
      f.skipped = rebuild_quiesce.skipped;
      f.implemented = rebuild_quiesce.implemented;
    }
    if (rebuilding.failed() || reference.failed()) {
      state.SkipWithError("commands failed");
      return;
    }
  }
  if (!pc.rebuild) {
    heal_mirror();
  } else if (!stop_rebuild()) {
    state.SkipWithError("the rebuild did not stop");
    return;
  }
  if (!rebuild_rates.empty()) {
    f.rebuild_mib_s = stack_bench::paired_figures::median(rebuild_rates);
    f.rebuild_low = *std::min_element(rebuild_rates.begin(), rebuild_rates.end());
    f.rebuild_high = *std::max_element(rebuild_rates.begin(), rebuild_rates.end());
  }
  if (g_iops.has(pc.name)) {
    state.counters["iops"] = g_iops.measured_median(pc.name);
    state.counters["reference_iops"] = g_iops.reference_median(pc.name);
    state.counters["ratio"] = g_iops.ratio_median(pc.name);
    state.counters["rebuild_MiB/s"] = f.rebuild_mib_s;
  }
}

void register_all() {
  for (const priority_case& pc : PRIORITIES) {
    const std::string name = "raid1/4KiB_random_read/qd" + std::to_string(DEPTH) +
                             (pc.rebuild ? "/rebuild_priority_" : "/") + pc.name;
    benchmark::RegisterBenchmark(name.c_str(), BM_ReadsDuringRebuild, pc)
        ->Iterations(1)
        ->UseManualTime();
  }
}

void stop() {
  if (g_rig) g_rig->stop();
  g_rig.reset();
}

void print() {
  std::printf(
      "\n4 KiB random reads, qd %u on each of two RAID 1 volumes of disk-profile drives, "
      "%u slices of %.0f s per priority;\nthe measured volume (degraded, or being rebuilt at the "
      "priority) against the healthy one in the same slices:\n",
      DEPTH, SLICES, SLICE_S);
  std::printf("%-9s %9s %9s %7s %13s %17s %12s %9s\n", "priority", "healthy", "measured",
              "ratio", "ratio_range", "rebuild_MiB/s", "host_qd_s/t", "windows");
  for (const priority_case& pc : PRIORITIES) {
    if (!g_iops.has(pc.name)) continue;
    const priority_figures& f = g_figures[pc.name];
    char range[32], rate[40], limits[16], windows[16];
    std::snprintf(range, sizeof range, "%.2f-%.2f", g_iops.ratio_low(pc.name),
                  g_iops.ratio_high(pc.name));
    std::snprintf(rate, sizeof rate, "%.1f (%.1f-%.1f)", f.rebuild_mib_s, f.rebuild_low,
                  f.rebuild_high);
    std::snprintf(limits, sizeof limits, "%u/%u", f.host_limit_source, f.host_limit_target);
    std::snprintf(windows, sizeof windows, "%u/%u", f.implemented, f.skipped);
    if (!pc.rebuild) std::strcpy(rate, "-");
    std::printf("%-9s %9.0f %9.0f %6.2fx %13s %17s %12s %9s%s\n", pc.name,
                g_iops.reference_median(pc.name), g_iops.measured_median(pc.name),
                g_iops.ratio_median(pc.name), range, rate, limits, windows,
                f.finished_early ? "  (a rebuild ended within a slice: restarted)" : "");
  }
  std::printf(
      "host_qd_s/t: host commands each drive takes during the rebuild (source/target, 0: no "
      "limit);\nwindows: hold-window evaluations implemented/skipped.\n");
}

}  // namespace

int main(int argc, char** argv) {
  return stack_bench::machine_main(argc, argv, register_all, stop, print);
}
