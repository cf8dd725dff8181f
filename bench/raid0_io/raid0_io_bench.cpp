// 4 KiB random reads and writes at queue depth 1, 8 and 32, twice in one run:
//   raw    the same commands sent straight to the AHCI controller model's four memory drives,
//          register by register, with no firmware in between (a random drive per command);
//   stack  SCSI commands from the host to a 4-drive RAID 0 volume (strip 128) through the whole
//          machine: the SCSI mid-layer, the driver, the firmware's parse, mapper, scheduler and
//          completion, the AHCI layer, the controller model and the same kind of drives.
// Each reports operations per second (items/s) and, as figures that a busy host changes less,
// the process's processor time and thread switches per operation (cpu_us/op, switches/op). The
// two sides of a case run in alternating slices (raw, stack, raw, stack, ...), so that both meet
// the same load of the host; the end of the run prints, for every case, the median figure of
// each side and the median of the slice-by-slice ratios with their range. The bar: at queue
// depth 32 the stack keeps at least half.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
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

constexpr unsigned MEMBERS = 4;
constexpr u64 DRIVE_SECTORS = 1ull << 21;    // 1 GiB, sparse in memory
constexpr u32 BLOCKS = stack_bench::BLOCKS;  // 4 KiB
constexpr u16 STRIP = 128;
constexpr u64 RESERVED_BLOCKS = 65536;  // the configuration area at every drive's end

// Slices per case and side, alternating between the sides.
constexpr int SLICES = 7;
constexpr double SLICE_SECONDS = 0.3;

// Operations per second by case ("read/qd32"), one per slice: raw the reference, stack measured.
stack_bench::paired_figures figures;

std::string case_key(bool write, unsigned depth) {
  return std::string(write ? "write" : "read") + "/qd" + std::to_string(depth);
}

using stack_bench::stopwatch;

// ---- raw: the controller model driven register by register ------------------------------------

struct raw_rig {
  raw_rig() {
    emu::ahci_controller_config cfg;
    cfg.hba.ports = MEMBERS;
    // A bus of its own: the slices alternate with the machine's, whose board holds bus 0 meanwhile.
    cfg.bus = 0x20;
    h = std::make_unique<ahci_test::harness>(cfg);
    for (unsigned p = 0; p < MEMBERS; ++p) {
      std::string err;
      emu::sata_drive_config c = ahci_test::small_drive(DRIVE_SECTORS);
      // The firmware turns the members' volatile write caches off at start; the raw drives work
      // the same way, so both halves write to the drives' media.
      c.write_cache = false;
      drives.emplace_back(emu::sata_drive_create(c, &err));
      emu::ahci_port_attach(h->hba(), p, emu::sata_drive_device(drives.back().get()));
    }
    h->reset_hba();
    for (unsigned p = 0; p < MEMBERS; ++p) h->start_port(p);
  }
  ~raw_rig() {
    h.reset();
    drives.clear();
  }
  std::vector<emu::sata_drive_ptr> drives;
  std::unique_ptr<ahci_test::harness> h;
};

// Keeps `depth` commands in flight over the four ports: command slot i always uses NCQ tag i, on
// whichever port it was sent to, so no two commands of one port share a tag.
class raw_load {
 public:
  raw_load(ahci_test::harness& h, unsigned depth, bool write, u64 seed)
      : h_(h), depth_(depth), write_(write), rng_(seed), port_of_(depth) {
    for (unsigned t = 0; t < depth_; ++t) send(t);
  }
  u64 step() {
    u64 finished = 0;
    for (;;) {
      u32 busy[MEMBERS];
      for (unsigned p = 0; p < MEMBERS; ++p) busy[p] = h_.pread(p, PORT_SACT);
      for (unsigned t = 0; t < depth_; ++t) {
        if (busy[port_of_[t]] & (1u << t)) continue;
        send(t);
        ++finished;
      }
      if (finished) return finished;
      std::this_thread::yield();
    }
  }
  void drain() {
    for (unsigned p = 0; p < MEMBERS; ++p)
      while (h_.pread(p, PORT_SACT)) std::this_thread::yield();
  }

 private:
  void send(unsigned t) {
    const unsigned p = static_cast<unsigned>(rng_() % MEMBERS);
    const u64 lba = (rng_() % (DRIVE_SECTORS / BLOCKS)) * BLOCKS;
    port_of_[t] = p;
    h_.prepare(p, t, ahci_test::fpdma(write_, lba, BLOCKS, t), {h_.slot_prd(p, t, BLOCKS * 512)});
    h_.issue(p, 1u << t, true);
  }
  ahci_test::harness& h_;
  unsigned depth_;
  bool write_;
  std::mt19937_64 rng_;
  std::vector<unsigned> port_of_;
};

// One set of raw drives for the whole run, as the stack keeps its machine: both sides write to
// drives whose memory earlier slices have already touched.
std::unique_ptr<raw_rig> g_raw;

void BM_Raw4KiB(benchmark::State& state) {
  const bool write = state.range(0) != 0;
  const unsigned depth = static_cast<unsigned>(state.range(1));
  if (!g_raw) g_raw = std::make_unique<raw_rig>();
  raw_load load(*g_raw->h, depth, write, 42 + static_cast<u64>(state.range(2)));
  u64 done = 0;
  stopwatch w;
  for (auto _ : state) done += load.step();
  const double s = w.stop(state, done);
  load.drain();
  state.SetItemsProcessed(static_cast<int64_t>(done));
  state.SetBytesProcessed(static_cast<int64_t>(done * BLOCKS * 512));
  stack_bench::paired_figures::put(figures.reference[case_key(write, depth)],
                                   static_cast<size_t>(state.range(2)),
                                   s > 0 ? static_cast<double>(done) / s : 0);
}

// ---- stack: the whole machine ----------------------------------------------------------------

// A RAID 0 unit over drives 0..3 with strip 128 in a configuration record held in memory.
void raid0_record(ris_record* r) {
  stack_bench::empty_record(r);
  u8* d = stack_bench::unit_cfg(r, 0);
  const u64 per_drive = (DRIVE_SECTORS - RESERVED_BLOCKS) / STRIP * STRIP;
  d[LD_VOLUME_STATE] = VOLUME_STATE_OK;
  d[LD_DATA_DISTRIBUTION_MODE] = 2;
  d[LD_FAULT_TOLERANCE_MODE] = 0;
  d[LD_PHYSICAL_DRIVE_COUNT] = MEMBERS;
  d[LD_PRIMARY_DRIVE_COUNT] = MEMBERS;
  d[LD_NUM_PARITY_GROUPS] = 1;
  d[LD_DRIVES_PER_PARITY_GROUP] = MEMBERS;
  for (u32 m = 0; m < MEMBERS; ++m) d[LD_DRIVE_MAP + m] = static_cast<u8>(m);
  for (u32 i = 0; i < 256; ++i) d[LD_SPARE_MAP + i] = static_cast<u8>(i);
  zbytes::put_le16(d + LD_DISTRIBUTION_FACTOR, STRIP);
  zbytes::put_le32(d + LD_BLOCKS_PER_ROW, MEMBERS * STRIP);
  zbytes::put_le64(d + LD_OFFSET_TO_DATA, 0);
  zbytes::put_le64(d + LD_BLOCKS_PER_DRIVE, per_drive);
  zbytes::put_le64(d + LD_BLOCKS_ON_VOLUME, per_drive * MEMBERS);
  d[LD_PAGE_83_DATA] = 0x60;
  r->bytes[RIS_LOGICAL_UNIT_COUNT] = 1;
}

std::unique_ptr<stack_bench::rig> g_stack;
std::string g_stack_error;

stack_bench::rig* stack() {
  if (!g_stack && g_stack_error.empty()) {
    auto r = std::make_unique<stack_bench::rig>();
    r->dir = "bench-raid0-var";
    raid0_record(&r->config);
    std::vector<std::string> lines = {"board = ahci-6"};
    for (unsigned p = 0; p < MEMBERS; ++p)
      lines.push_back("drive = 0:" + std::to_string(p) + " size=1G memory");
    if (r->start(lines, &g_stack_error)) {
      g_stack = std::move(r);
    } else {
      r->stop();
      if (g_stack_error.empty()) g_stack_error = "start failed";
    }
  }
  return g_stack.get();
}

void BM_Stack4KiB(benchmark::State& state) {
  const bool write = state.range(0) != 0;
  const unsigned depth = static_cast<unsigned>(state.range(1));
  stack_bench::rig* r = stack();
  if (!r) {
    state.SkipWithError(g_stack_error.c_str());
    return;
  }
  const u64 blocks = zbytes::le64(stack_bench::unit_cfg(&r->config, 0) + LD_BLOCKS_ON_VOLUME);
  const double f = stack_bench::run(state, r->volumes[0], blocks, write, depth);
  if (f < 0) {
    state.SkipWithError("commands failed");
    return;
  }
  stack_bench::paired_figures::put(figures.measured[case_key(write, depth)],
                                   static_cast<size_t>(state.range(2)), f);
}

// Every case's slices in turn, the two sides alternating: raw, stack, raw, stack, ...
void register_benchmarks() {
  for (int write : {0, 1}) {
    for (int depth : {1, 8, 32}) {
      for (int slice = 0; slice < SLICES; ++slice) {
        for (const char* kind : {"raw", "stack"}) {
          const std::string name = std::string(kind) + "/4KiB_random_" +
                                   (write ? "write" : "read") + "/qd" + std::to_string(depth);
          auto* b = benchmark::RegisterBenchmark(name.c_str(),
                                                 kind[0] == 'r' ? BM_Raw4KiB : BM_Stack4KiB);
          b->Args({write, depth, slice})->UseRealTime()->MinTime(SLICE_SECONDS);
        }
      }
    }
  }
}

void print_ratios() {
  std::printf(
      "\nfull stack / raw, 4 KiB random, 4-drive RAID 0 vs the same 4 drives "
      "(medians of %d alternating slices each):\n",
      SLICES);
  std::printf("%-6s %4s %14s %14s %7s %15s\n", "op", "qd", "raw IOPS", "stack IOPS", "ratio",
              "slice range");
  for (bool write : {false, true}) {
    for (unsigned depth : {1u, 8u, 32u}) {
      const std::string key = case_key(write, depth);
      if (!figures.has(key)) continue;
      const double ratio = figures.ratio_median(key);
      std::printf(
          "%-6s %4u %14.0f %14.0f %6.2fx %6.2f-%.2fx%s\n", write ? "write" : "read", depth,
          figures.reference_median(key), figures.measured_median(key), ratio,
          figures.ratio_low(key), figures.ratio_high(key),
          depth == 32 ? (ratio >= 0.5 ? "  (bar 0.5x: met)" : "  (bar 0.5x: NOT met)") : "");
    }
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
