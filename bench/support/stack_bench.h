// The whole machine as a benchmark bench: an emulated server booted from description lines, the
// driver loaded in-process, a configuration record installed, the volumes found on the SCSI host,
// and a load that keeps a number of 4 KiB commands in flight on one volume by resending each
// from its completion (so the benchmark's own thread only sleeps through the timed slices).
#pragma once

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "emu/machine/machine.h"
#include "firmware/bringup/fresh_state.h"
#include "firmware/io/io_tasks.h"
#include "firmware/ris/record/ris.h"
#include "glue/ioctl.h"
#include "interface/byteorder.h"
#include "kernel/chrdev.h"
#include "kernel/scsi.h"
#include "kernel/thread.h"
#include "kernel/time.h"
#include "kernel/uaccess.h"

int init_module();
void cleanup_module();

namespace stack_bench {

inline constexpr u32 BLOCKS = 8;  // 4 KiB

// Times the benchmark's loop itself: items per second of wall time, and the processor time and
// thread switches of the whole process (every thread of the machine) meanwhile, figures that a
// busy host moves less than the wall time.
struct stopwatch {
  static double cpu_now() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
  }
  static double switches_now() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_nvcsw + u.ru_nivcsw);
  }
  // Ends the timing of `done` operations: reports processor microseconds and thread switches per
  // operation (cpu_us/op, switches/op) and answers the wall seconds.
  double stop(benchmark::State& state, u64 done) const {
    const double cpu = cpu_now() - cpu_start;
    const double switches = switches_now() - switches_start;
    const double s = seconds();
    if (done > 0) {
      state.counters["cpu_us/op"] = cpu * 1e6 / static_cast<double>(done);
      state.counters["switches/op"] = switches / static_cast<double>(done);
    }
    return s;
  }
  double seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  double cpu_start = cpu_now();
  double switches_start = switches_now();
};

// Figures of two sides measured in alternating slices of one run, so that both meet the same
// load of the host: a busy host moves either side's figure by several times between one second
// and the next, and a ratio of two figures taken a minute apart says more about the host than
// about the code. Each slice adds one figure to its side; the ratio of a case is the median of
// the ratios of the slices that ran next to each other.
struct paired_figures {
  // Operations (or bytes) per second by case, by slice number (0 where a slice has no figure).
  std::map<std::string, std::vector<double>> reference, measured;

  // Records slice `slice`'s figure; the library runs a benchmark more than once while it finds
  // its iteration count, and the last run, the one it reports, is the one kept.
  static void put(std::vector<double>& side, size_t slice, double figure) {
    if (side.size() <= slice) side.resize(slice + 1, 0);
    side[slice] = figure;
  }
  static double median(std::vector<double> v) {
    std::erase_if(v, [](double x) { return !(x > 0); });
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }
  // The per-slice ratios measured / reference of `key`, pairing the i-th slices of both sides.
  std::vector<double> ratios(const std::string& key) const {
    std::vector<double> out;
    const auto r = reference.find(key);
    const auto m = measured.find(key);
    if (r == reference.end() || m == measured.end()) return out;
    for (size_t i = 0; i < std::min(r->second.size(), m->second.size()); ++i)
      if (r->second[i] > 0 && m->second[i] > 0) out.push_back(m->second[i] / r->second[i]);
    return out;
  }
  bool has(const std::string& key) const { return !ratios(key).empty(); }
  double reference_median(const std::string& key) const { return median(reference.at(key)); }
  double measured_median(const std::string& key) const { return median(measured.at(key)); }
  double ratio_median(const std::string& key) const { return median(ratios(key)); }
  double ratio_low(const std::string& key) const {
    const std::vector<double> v = ratios(key);
    return v.empty() ? 0 : *std::min_element(v.begin(), v.end());
  }
  double ratio_high(const std::string& key) const {
    const std::vector<double> v = ratios(key);
    return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
  }
};

// An empty record: every unit unused. Units are added by the caller.
inline void empty_record(ris_record* r) {
  std::memset(r->bytes, 0, sizeof r->bytes);
  std::memcpy(r->bytes + RIS_SIGNATURE, "QXLM_RIS", 8);
  for (u32 u = 0; u < RIS_UNITS; ++u)
    r->bytes[RIS_LOGICAL + u * RIS_LOGICAL_SIZE + LOGICAL_CFG + LD_VOLUME_STATE] =
        VOLUME_STATE_UNUSED;
}
inline u8* unit_cfg(ris_record* r, u32 unit) {
  return r->bytes + RIS_LOGICAL + unit * RIS_LOGICAL_SIZE + LOGICAL_CFG;
}

// One unit of a configuration record over its drives, each member holding `per_drive` blocks of
// it from block `offset` on.
struct unit_spec {
  u8 number;
  std::vector<u8> drives;
  u8 primary;          // data members
  u8 distribution;     // 1: one drive, 2: striped
  u8 fault_tolerance;  // 0: none, 2: mirror, 3: parity
  u8 copies;           // of a mirror
  u16 strip;           // blocks
  u64 offset;
  u64 per_drive;
  bool consistent;  // parity known consistent (drives that start zeroed hold the parity of zeros)
};

// Adds the unit to the record, with the volume state OK.
inline void put_unit(ris_record* r, const unit_spec& u) {
  u8* d = unit_cfg(r, u.number);
  const u32 n = static_cast<u32>(u.drives.size());
  d[LD_VOLUME_STATE] = VOLUME_STATE_OK;
  d[LD_DATA_DISTRIBUTION_MODE] = u.distribution;
  d[LD_FAULT_TOLERANCE_MODE] = u.fault_tolerance;
  d[LD_PHYSICAL_DRIVE_COUNT] = static_cast<u8>(n);
  d[LD_PRIMARY_DRIVE_COUNT] = u.primary;
  d[LD_RAID1] = u.copies;
  d[LD_NUM_PARITY_GROUPS] = 1;
  d[LD_DRIVES_PER_PARITY_GROUP] = static_cast<u8>(n);
  d[LD_PARITY_DRIVE_COUNT] = static_cast<u8>(u.fault_tolerance == 3 ? n - u.primary : 0);
  for (u32 m = 0; m < n; ++m) d[LD_DRIVE_MAP + m] = u.drives[m];
  for (u32 i = 0; i < 256; ++i) d[LD_SPARE_MAP + i] = static_cast<u8>(i);
  zbytes::put_le16(d + LD_DISTRIBUTION_FACTOR, u.strip);
  zbytes::put_le32(d + LD_BLOCKS_PER_ROW, u32{u.primary} * u.strip);
  zbytes::put_le64(d + LD_OFFSET_TO_DATA, u.offset);
  zbytes::put_le64(d + LD_BLOCKS_PER_DRIVE, u.per_drive);
  zbytes::put_le64(d + LD_BLOCKS_ON_VOLUME, u.per_drive * u.primary);
  if (u.consistent) d[ris_ld::surface_flags::offset] = 1;
  d[LD_PAGE_83_DATA] = 0x60;
  d[LD_PAGE_83_DATA + 1] = u.number;
  ++r->bytes[RIS_LOGICAL_UNIT_COUNT];
}

struct rig {
  // Boots the machine of `lines`, loads the driver, installs `config` and finds its disks, in
  // unit order.
  bool start(const std::vector<std::string>& lines, std::string* why) {
    emu::machine_desc d;
    d.var_dir = dir;
    std::string err;
    for (const std::string& l : lines)
      if (!emu::parse_machine_line(l, &d, &err)) return fail(why, err);
    m = std::make_unique<emu::machine>(std::move(d));
    started = true;
    if (!m->boot(&err)) return fail(why, err);
    if (init_module() != 0) return fail(why, "init_module failed");
    loaded = true;
    for (int i = 0; i < 12000 && !parse_ready_to_accept_cmd.load(); ++i) msleep(10);
    if (!parse_ready_to_accept_cmd.load()) return fail(why, "the firmware never became ready");
    for (int i = 0; i < 3000 && !dev; ++i) {
      for (int n = 0; n < 8 && !dev; ++n)
        if (chrdev_open("zorva" + std::to_string(n), &dev) != 0) dev = nullptr;
      if (!dev) msleep(10);
    }
    if (!dev) return fail(why, "no character device");
    if (!ris_install(&config)) return fail(why, "the configuration record was refused");
    for (unsigned n = 0; n < 8 && !host; ++n) host = scsi_host_lookup(n);
    if (!host) return fail(why, "no SCSI host");
    for (int i = 0; i < 1000 && !scsi_scan_done(host); ++i) msleep(10);
    {
      cred_scope admin(cred{0, 0, true});
      if (chrdev_ioctl(dev, ZORVA_IOCTL_REVALIDVOLS, 0, false) != 0)
        return fail(why, "rescan failed");
    }
    std::vector<scsi_device*> devs(64);
    const int n = scsi_host_devices(host, devs.data(), static_cast<int>(devs.size()));
    for (int i = 0; i < n; ++i)
      if (devs[i]->type == 0) volumes.push_back(devs[i]);
    if (volumes.empty()) return fail(why, "no volume appeared");
    for (scsi_device* v : volumes) scsi_change_queue_depth(v, queue_depth);
    return true;
  }
  // start, with `count` volumes found; on a failure the machine is stopped again and `why` says
  // what failed.
  bool start_with_volumes(const std::vector<std::string>& lines, size_t count, std::string* why) {
    if (!start(lines, why)) {
      stop();
      if (why->empty()) *why = "start failed";
      return false;
    }
    if (volumes.size() != count) {
      *why = "expected " + std::to_string(count) + " volumes, found " +
             std::to_string(volumes.size());
      stop();
      return false;
    }
    return true;
  }
  static bool fail(std::string* why, const std::string& text) {
    *why = text;
    return false;
  }
  void stop() {
    if (dev) chrdev_release(dev);
    dev = nullptr;
    if (loaded) cleanup_module();
    loaded = false;
    if (m) m->shutdown();
    m.reset();
    ris_uninstall();
    // A later rig in this process starts from a fresh load's firmware, as a process of its own
    // would.
    if (started) firmware_reset_state();
    started = false;
  }
  std::string dir = "bench-var";
  int queue_depth = 32;  // the host's queue depth on each volume
  std::unique_ptr<emu::machine> m;
  bool loaded = false;
  bool started = false;  // the firmware may have run: its state needs the reset at the stop
  file* dev = nullptr;
  Scsi_Host* host = nullptr;
  std::vector<scsi_device*> volumes;
  ris_record config{};
};

struct load;

// One host command slot: its buffer, kept in flight by resending from its completion.
struct slot {
  load* owner = nullptr;
  u64 seed = 0;
  std::vector<u8> data = std::vector<u8>(BLOCKS * 512, 0x5A);
  scatterlist sg[1];
};

// Picks a command's first block (called from completion threads); empty: random and aligned.
using block_picker = std::function<u64(slot&)>;

struct load {
  scsi_device* volume = nullptr;
  bool write = false;
  u64 volume_blocks = 0;
  std::atomic<u64> finished{0};
  std::atomic<u64> failed{0};
  std::atomic<bool> stopping{false};
  std::atomic<unsigned> in_flight{0};
  std::vector<slot> slots;
  u32 blocks = BLOCKS;  // a command's length
  block_picker pick;
};

inline void send(slot* sl);

// Runs on the mid-layer's completion thread: counts the command and sends the slot's next one.
inline void complete_and_resend(scsi_cmnd* c, void* ctx) {
  auto* sl = static_cast<slot*>(ctx);
  load* s = sl->owner;
  if (c->result != 0) s->failed.fetch_add(1);
  scsi_cmd_free(c);
  s->finished.fetch_add(1);
  if (s->stopping.load()) {
    s->in_flight.fetch_sub(1);
    return;
  }
  send(sl);
}

inline void send(slot* sl) {
  load* s = sl->owner;
  // A per-slot generator: the completion threads need no shared state to pick a block.
  sl->seed = sl->seed * 6364136223846793005ull + 1442695040888963407ull;
  const u32 n = s->blocks;
  const u64 lba = s->pick ? s->pick(*sl) : ((sl->seed >> 17) % (s->volume_blocks / n)) * n;
  scsi_cmnd* c = scsi_cmd_alloc(s->volume);
  const u8 op = s->write ? 0x2A : 0x28;
  const u8 cdb[10] = {op,
                      0,
                      static_cast<u8>(lba >> 24),
                      static_cast<u8>(lba >> 16),
                      static_cast<u8>(lba >> 8),
                      static_cast<u8>(lba),
                      0,
                      static_cast<u8>(n >> 8),
                      static_cast<u8>(n),
                      0};
  std::memcpy(c->cmnd, cdb, sizeof cdb);
  c->cmd_len = sizeof cdb;
  c->sc_data_direction = s->write ? DMA_TO_DEVICE : DMA_FROM_DEVICE;
  sg_init_table(sl->sg, 1);
  sg_set_buf(&sl->sg[0], sl->data.data(), n * 512);
  c->sglist = sl->sg;
  c->sg_count = 1;
  c->request_bufflen = n * 512;
  c->timeout_ticks = SCSI_DEFAULT_TIMEOUT_TICKS;
  c->allowed = 0;
  if (scsi_submit(c, complete_and_resend, sl) != 0) {
    scsi_cmd_free(c);
    s->failed.fetch_add(1);
    s->in_flight.fetch_sub(1);
  }
}

// A load that runs until it is stopped: `depth` commands kept in flight on the volume (random
// 4 KiB reads unless `write`, `blocks` and `pick` say otherwise), for a bench that times its own
// slices or keeps loads on several volumes at once.
struct steady_load {
  steady_load(scsi_device* volume, u64 volume_blocks, bool write, unsigned depth,
              u32 blocks = BLOCKS, block_picker pick = {}) {
    l.volume = volume;
    l.write = write;
    l.volume_blocks = volume_blocks;
    l.blocks = blocks;
    l.pick = std::move(pick);
    l.slots.resize(depth);
    l.in_flight = depth;
    for (unsigned i = 0; i < depth; ++i) {
      l.slots[i].owner = &l;
      l.slots[i].seed = 42 + i;
      l.slots[i].data.assign(u64{blocks} * 512, 0x5A);
    }
    for (slot& sl : l.slots) send(&sl);
  }
  ~steady_load() { stop(); }
  steady_load(const steady_load&) = delete;
  steady_load& operator=(const steady_load&) = delete;
  u64 finished() const { return l.finished.load(); }
  u64 failed() const { return l.failed.load(); }
  // Sends no more and waits until every command in flight has come back.
  void stop() {
    l.stopping = true;
    while (l.in_flight.load() != 0) std::this_thread::yield();
  }
  load l;
};

// Keeps `depth` commands in flight on the volume for the benchmark's slices (random 4 KiB ones
// unless `blocks` and `pick` say otherwise); the commands finished per second of wall time, or a
// negative figure when any failed.
inline double run(benchmark::State& state, scsi_device* volume, u64 volume_blocks, bool write,
                  unsigned depth, u32 blocks = BLOCKS, block_picker pick = {}) {
  steady_load sl(volume, volume_blocks, write, depth, blocks, std::move(pick));
  const u64 first = sl.finished();
  stopwatch w;
  for (auto _ : state) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const u64 seen = sl.finished() - first;
  const double s = w.stop(state, seen);
  sl.stop();
  state.SetItemsProcessed(static_cast<int64_t>(seen));
  state.SetBytesProcessed(static_cast<int64_t>(seen * blocks * 512));
  if (sl.failed() != 0) return -1;
  return s > 0 ? static_cast<double>(seen) / s : 0;
}

// Writes blocks [0, window_blocks) of the volume once, `blocks` a command with `depth` in flight,
// before anything is timed: a drive in memory takes its memory on the first write of each piece,
// and timed writes should meet drives that hold their data already, as real ones do. False when
// a write failed.
inline bool warm(scsi_device* volume, u64 window_blocks, u32 blocks, unsigned depth) {
  load l;
  l.volume = volume;
  l.write = true;
  l.volume_blocks = window_blocks;
  l.blocks = blocks;
  const u64 commands = window_blocks / blocks;
  std::atomic<u64> next{0};
  // Past the window's end the slots rewrite its first command, then stop.
  l.pick = [&](slot&) {
    const u64 n = next.fetch_add(1);
    if (n + 1 >= commands) l.stopping = true;
    return (n < commands ? n : 0) * blocks;
  };
  l.slots.resize(std::min<u64>(depth, std::max<u64>(1, commands)));
  l.in_flight = static_cast<unsigned>(l.slots.size());
  for (slot& sl : l.slots) {
    sl.owner = &l;
    sl.data.assign(u64{blocks} * 512, 0);
  }
  for (slot& sl : l.slots) send(&sl);
  while (l.in_flight.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return l.failed.load() == 0;
}

// The main of a machine benchmark: the benchmarks `register_all` registers run, then `stop` shuts
// the machine down and `print` prints the figures the run collected.
inline int machine_main(int argc, char** argv, void (*register_all)(), void (*stop)(),
                        void (*print)()) {
  kernel_adopt_current("bench");
  register_all();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  stop();
  print();
  benchmark::Shutdown();
  kernel_release_current();
  return 0;
}

}  // namespace stack_bench
