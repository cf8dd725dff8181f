// 4 KiB random reads and writes, twice in one run:
//   raw    the same commands sent straight to the AHCI controller model's memory drives, register
//          by register, with no firmware in between (a random drive per command);
//   stack  SCSI commands from the host to a RAID 0 volume (strip 128) over those drives through
//          the whole machine: the SCSI mid-layer, the driver, the firmware's parse, mapper,
//          scheduler and completion, the AHCI layer, the controller model and the same kind of
//          drives.
// Two layouts: four drives on a 6-port controller at queue depth 1, 8 and 32 (reads and writes),
// and eight drives on an 8-port controller at queue depth 64 (reads), where the small commands
// of all eight ports meet in one controller's interrupt and submission paths.
// Both layouts run in one process, one after the other: the 4-drive machine stops before the
// 8-drive one boots, and the end of the run prints one table of both.
// Each reports operations per second (items/s) and, as figures that a busy host changes less,
// the process's processor time and thread switches per operation (cpu_us/op, switches/op). The
// two sides of a case run in alternating slices (raw, stack, raw, stack, ...), so that both meet
// the same load of the host; the end of the run prints, for every case, the median figure of
// each side and the median of the slice-by-slice ratios with their range. The bars: on four
// drives at queue depth 32 the stack keeps at least half; on eight drives at queue depth 64 it
// reaches 400,000 reads a second (printed beside the raw figure of the same run).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ahci_harness.h"
#include "stack_bench.h"
#include "emu/machine/machine.h"
#include "firmware/io/io_tasks.h"
#include "firmware/ris/record/ris.h"
#include "glue/ioctl.h"
#include "interface/byteorder.h"
#include "kernel/chrdev.h"
#include "kernel/scsi.h"
#include "kernel/thread.h"
#include "kernel/time.h"
#include "kernel/uaccess.h"

namespace {

using namespace hw;

constexpr unsigned MAX_MEMBERS = 8;
constexpr u64 DRIVE_SECTORS = 1ull << 21;    // 1 GiB, sparse in memory
constexpr u32 BLOCKS = stack_bench::BLOCKS;  // 4 KiB
constexpr u16 STRIP = 128;
constexpr u64 RESERVED_BLOCKS = 65536;  // the configuration area at every drive's end

// Slices per case and side, alternating between the sides.
constexpr int SLICES = 7;
constexpr double SLICE_SECONDS = 0.3;

// The two machines: drives, the board that carries them, and the host's queue depth per volume.
struct layout {
  unsigned members;
  const char* board;
  int host_depth;
};
constexpr layout LAYOUTS[] = {{4, "ahci-6", 32}, {8, "virtual-8-0", 64}};
constexpr unsigned layout_count = sizeof LAYOUTS / sizeof LAYOUTS[0];

unsigned layout_of(unsigned members) {
  for (unsigned i = 0; i < layout_count; ++i)
    if (LAYOUTS[i].members == members) return i;
  return 0;
}

// Operations per second by case ("4/read/qd32"), one per slice: raw the reference, stack measured.
stack_bench::paired_figures figures;

std::string case_key(unsigned members, bool write, unsigned depth) {
  return std::to_string(members) + "/" + (write ? "write" : "read") + "/qd" + std::to_string(depth);
}

using stack_bench::stopwatch;

// ---- raw: the controller model driven register by register ------------------------------------

struct raw_rig {
  explicit raw_rig(unsigned members) : members(members) {
    emu::ahci_controller_config cfg;
    cfg.hba.ports = members;
    // A bus of its own: the slices alternate with the machine's, whose board holds bus 0 meanwhile.
    cfg.bus = 0x20;
    h = std::make_unique<ahci_test::harness>(cfg);
    for (unsigned p = 0; p < members; ++p) {
      std::string err;
      emu::sata_drive_config c = ahci_test::small_drive(DRIVE_SECTORS);
      // The firmware turns the members' volatile write caches off at start; the raw drives work
      // the same way, so both halves write to the drives' media.
      c.write_cache = false;
      drives.emplace_back(emu::sata_drive_create(c, &err));
      emu::ahci_port_attach(h->hba(), p, emu::sata_drive_device(drives.back().get()));
    }
    h->reset_hba();
    for (unsigned p = 0; p < members; ++p) h->start_port(p);
  }
  ~raw_rig() {
    h.reset();
    drives.clear();
  }
  unsigned members;
  std::vector<emu::sata_drive_ptr> drives;
  std::unique_ptr<ahci_test::harness> h;
};

// Keeps `depth` commands in flight over the rig's ports (up to 32 a port): each command goes to
// a random port and takes the lowest NCQ tag free there, which it gives back when it finishes.
class raw_load {
 public:
  raw_load(ahci_test::harness& h, unsigned members, unsigned depth, bool write, u64 seed)
      : h_(h),
        members_(members),
        depth_(depth),
        write_(write),
        rng_(seed),
        port_of_(depth),
        tag_of_(depth) {
    for (unsigned i = 0; i < depth_; ++i) send(i);
  }
  u64 step() {
    u64 finished = 0;
    for (;;) {
      u32 busy[MAX_MEMBERS];
      for (unsigned p = 0; p < members_; ++p) busy[p] = h_.pread(p, PORT_SACT);
      // A command sent in this pass belongs to an entry already looked at: the snapshot above
      // speaks only of commands sent before it.
      for (unsigned i = 0; i < depth_; ++i) {
        const u32 bit = 1u << tag_of_[i];
        if (busy[port_of_[i]] & bit) continue;
        tags_in_use_[port_of_[i]] &= ~bit;
        send(i);
        ++finished;
      }
      if (finished) return finished;
      std::this_thread::yield();
    }
  }
  void drain() {
    for (unsigned p = 0; p < members_; ++p)
      while (h_.pread(p, PORT_SACT)) std::this_thread::yield();
  }

 private:
  void send(unsigned i) {
    unsigned p = static_cast<unsigned>(rng_() % members_);
    while (tags_in_use_[p] == ~0u) p = (p + 1) % members_;
    const unsigned t = static_cast<unsigned>(__builtin_ctz(~tags_in_use_[p]));
    tags_in_use_[p] |= 1u << t;
    const u64 lba = (rng_() % (DRIVE_SECTORS / BLOCKS)) * BLOCKS;
    port_of_[i] = p;
    tag_of_[i] = t;
    h_.prepare(p, t, ahci_test::fpdma(write_, lba, BLOCKS, t), {h_.slot_prd(p, t, BLOCKS * 512)});
    h_.issue(p, 1u << t, true);
  }
  ahci_test::harness& h_;
  unsigned members_;
  unsigned depth_;
  bool write_;
  std::mt19937_64 rng_;
  std::vector<unsigned> port_of_;
  std::vector<unsigned> tag_of_;
  u32 tags_in_use_[MAX_MEMBERS] = {};
};

// One set of raw drives for the whole run, as the stack keeps its machine: both sides write to
// drives whose memory earlier slices have already touched.
// The rig of the layout now running; the one before it goes when the next layout starts.
std::unique_ptr<raw_rig> g_raw;

void BM_Raw4KiB(benchmark::State& state) {
  const bool write = state.range(0) != 0;
  const unsigned depth = static_cast<unsigned>(state.range(1));
  const unsigned members = static_cast<unsigned>(state.range(3));
  if (!g_raw || g_raw->members != members) {
    g_raw.reset();
    g_raw = std::make_unique<raw_rig>(members);
  }
  raw_load load(*g_raw->h, members, depth, write, 42 + static_cast<u64>(state.range(2)));
  u64 done = 0;
  stopwatch w;
  for (auto _ : state) done += load.step();
  const double s = w.stop(state, done);
  load.drain();
  state.SetItemsProcessed(static_cast<int64_t>(done));
  state.SetBytesProcessed(static_cast<int64_t>(done * BLOCKS * 512));
  stack_bench::paired_figures::put(figures.reference[case_key(members, write, depth)],
                                   static_cast<size_t>(state.range(2)),
                                   s > 0 ? static_cast<double>(done) / s : 0);
}

// ---- stack: the whole machine ----------------------------------------------------------------

// A RAID 0 unit over drives 0 to members - 1 with strip 128 in a configuration record held in
// memory.
void raid0_record(ris_record* r, unsigned members) {
  stack_bench::empty_record(r);
  u8* d = stack_bench::unit_cfg(r, 0);
  const u64 per_drive = (DRIVE_SECTORS - RESERVED_BLOCKS) / STRIP * STRIP;
  d[LD_VOLUME_STATE] = VOLUME_STATE_OK;
  d[LD_DATA_DISTRIBUTION_MODE] = 2;
  d[LD_FAULT_TOLERANCE_MODE] = 0;
  d[LD_PHYSICAL_DRIVE_COUNT] = static_cast<u8>(members);
  d[LD_PRIMARY_DRIVE_COUNT] = static_cast<u8>(members);
  d[LD_NUM_PARITY_GROUPS] = 1;
  d[LD_DRIVES_PER_PARITY_GROUP] = static_cast<u8>(members);
  for (u32 m = 0; m < members; ++m) d[LD_DRIVE_MAP + m] = static_cast<u8>(m);
  for (u32 i = 0; i < 256; ++i) d[LD_SPARE_MAP + i] = static_cast<u8>(i);
  zbytes::put_le16(d + LD_DISTRIBUTION_FACTOR, STRIP);
  zbytes::put_le32(d + LD_BLOCKS_PER_ROW, members * STRIP);
  zbytes::put_le64(d + LD_OFFSET_TO_DATA, 0);
  zbytes::put_le64(d + LD_BLOCKS_PER_DRIVE, per_drive);
  zbytes::put_le64(d + LD_BLOCKS_ON_VOLUME, per_drive * members);
  d[LD_PAGE_83_DATA] = 0x60;
  r->bytes[RIS_LOGICAL_UNIT_COUNT] = 1;
}

// The machine of the layout now running (one driver is loaded at a time): the one before it
// stops when the next layout's first slice starts.
std::unique_ptr<stack_bench::rig> g_stack;
unsigned g_stack_members = 0;
std::string g_stack_error[layout_count];

stack_bench::rig* stack(unsigned members) {
  if (g_stack && g_stack_members != members) {
    g_stack->stop();
    g_stack.reset();
  }
  std::string& error = g_stack_error[layout_of(members)];
  if (!g_stack && error.empty()) {
    const layout& l = LAYOUTS[layout_of(members)];
    auto r = std::make_unique<stack_bench::rig>();
    r->dir = "bench-raid0-var";
    r->queue_depth = l.host_depth;
    raid0_record(&r->config, members);
    std::vector<std::string> lines = {std::string("board = ") + l.board};
    // Memory drives identify as solid state (`ssd`: rotation rate 1), as what holds its data in
    // memory is; left at the model's default they would say 7,200 rpm, and the firmware would
    // sort their queues and watch their latency as it does for a spinning disk.
    for (unsigned p = 0; p < members; ++p)
      lines.push_back("drive = 0:" + std::to_string(p) + " size=1G memory ssd");
    if (r->start(lines, &error)) {
      g_stack = std::move(r);
      g_stack_members = members;
    } else {
      r->stop();
      if (error.empty()) error = "start failed";
    }
  }
  return g_stack.get();
}

void BM_Stack4KiB(benchmark::State& state) {
  const bool write = state.range(0) != 0;
  const unsigned depth = static_cast<unsigned>(state.range(1));
  const unsigned members = static_cast<unsigned>(state.range(3));
  stack_bench::rig* r = stack(members);
  if (!r) {
    state.SkipWithError(g_stack_error[layout_of(members)].c_str());
    return;
  }
  const u64 blocks = zbytes::le64(stack_bench::unit_cfg(&r->config, 0) + LD_BLOCKS_ON_VOLUME);
  const double f = stack_bench::run(state, r->volumes[0], blocks, write, depth);
  if (f < 0) {
    state.SkipWithError("commands failed");
    return;
  }
  stack_bench::paired_figures::put(figures.measured[case_key(members, write, depth)],
                                   static_cast<size_t>(state.range(2)), f);
}

// A case: the drives, reads or writes, and the commands kept in flight.
struct bench_case {
  unsigned members;
  bool write;
  unsigned depth;
};

std::vector<bench_case> cases() {
  std::vector<bench_case> v;
  for (bool write : {false, true})
    for (unsigned depth : {1u, 8u, 32u}) v.push_back({4, write, depth});
  v.push_back({8, false, 64});
  return v;
}

// Every case's slices in turn, the two sides alternating: raw, stack, raw, stack, ...
void register_benchmarks() {
  for (const bench_case& c : cases()) {
    for (int slice = 0; slice < SLICES; ++slice) {
      for (const char* kind : {"raw", "stack"}) {
        const std::string name = std::string(kind) + "/" + std::to_string(c.members) + "drives" +
                                 "/4KiB_random_" + (c.write ? "write" : "read") + "/qd" +
                                 std::to_string(c.depth);
        auto* b =
            benchmark::RegisterBenchmark(name.c_str(), kind[0] == 'r' ? BM_Raw4KiB : BM_Stack4KiB);
        b->Args({c.write ? 1 : 0, c.depth, slice, c.members})
            ->UseRealTime()
            ->MinTime(SLICE_SECONDS);
      }
    }
  }
}

// The bar of a case, printed after its figures: on four drives at queue depth 32 a ratio of at
// least 0.5; on eight drives at queue depth 64, 400,000 reads a second.
constexpr double BAR_RATIO_4_QD32 = 0.5;
constexpr double BAR_IOPS_8_QD64 = 400000;

std::string bar(const bench_case& c) {
  const std::string key = case_key(c.members, c.write, c.depth);
  if (c.members == 4 && c.depth == 32)
    return figures.ratio_median(key) >= BAR_RATIO_4_QD32 ? "  (bar 0.5x: met)"
                                                         : "  (bar 0.5x: NOT met)";
  if (c.members == 8 && c.depth == 64)
    return figures.measured_median(key) >= BAR_IOPS_8_QD64 ? "  (bar 400k: met)"
                                                           : "  (bar 400k: NOT met)";
  return "";
}

void print_ratios() {
  std::printf(
      "\nfull stack / raw, 4 KiB random, RAID 0 vs the same drives driven directly "
      "(medians of %d alternating slices each):\n",
      SLICES);
  std::printf("%-6s %6s %4s %14s %14s %7s %15s\n", "op", "drives", "qd", "raw IOPS", "stack IOPS",
              "ratio", "slice range");
  for (const bench_case& c : cases()) {
    const std::string key = case_key(c.members, c.write, c.depth);
    if (!figures.has(key)) continue;
    std::printf("%-6s %6u %4u %14.0f %14.0f %6.2fx %6.2f-%.2fx%s\n", c.write ? "write" : "read",
                c.members, c.depth, figures.reference_median(key), figures.measured_median(key),
                figures.ratio_median(key), figures.ratio_low(key), figures.ratio_high(key),
                bar(c).c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  return stack_bench::machine_main(
      argc, argv, register_benchmarks,
      [] {
        if (g_stack) g_stack->stop();
        g_stack.reset();
        g_raw.reset();
      },
      print_ratios);
}
