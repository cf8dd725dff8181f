// 4 KiB random reads and writes at queue depth 1, 8 and 32, twice in one run:
//   raw    the same commands sent straight to the AHCI controller model's four memory drives,
//          register by register, with no firmware in between (a random drive per command);
//   stack  SCSI commands from the host to a 4-drive RAID 0 volume (strip 128) through the whole
//          machine: the SCSI mid-layer, the driver, the firmware's parse, mapper, scheduler and
//          completion, the AHCI layer, the controller model and the same kind of drives.
// Each reports operations per second (items/s); the end of the run prints the stack's share of
// the raw figure for every case. The bar: at queue depth 32 the stack keeps at least half.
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
#include "kernel/thread.h"
#include "volume_rig.h"

namespace {

using namespace hw;

constexpr unsigned MEMBERS = 4;
constexpr u64 DRIVE_SECTORS = 1ull << 21;  // 1 GiB, sparse in memory
constexpr u32 BLOCKS = 8;                  // 4 KiB
constexpr u16 STRIP = 128;
constexpr u64 RESERVED_BLOCKS = 65536;     // the configuration area at every drive's end

// Operations per second by (kind, write, depth), for the closing table.
struct figure_key {
  std::string kind;
  bool write;
  unsigned depth;
  bool operator<(const figure_key& o) const {
    return std::tie(kind, write, depth) < std::tie(o.kind, o.write, o.depth);
  }
};
std::map<figure_key, double> figures;

// Times the benchmark's loop itself: items per second of wall time.
struct stopwatch {
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  double seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
};

void record(benchmark::State& state, const char* kind, bool write, unsigned depth, u64 done,
            double seconds) {
  state.SetItemsProcessed(static_cast<int64_t>(done));
  state.SetBytesProcessed(static_cast<int64_t>(done * BLOCKS * 512));
  if (seconds > 0) figures[{kind, write, depth}] = static_cast<double>(done) / seconds;
}

// ---- raw: the controller model driven register by register ------------------------------------

struct raw_rig {
  raw_rig() {
    emu::ahci_controller_config cfg;
    cfg.hba.ports = MEMBERS;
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

void BM_Raw4KiB(benchmark::State& state) {
  const bool write = state.range(0) != 0;
  const unsigned depth = static_cast<unsigned>(state.range(1));
  raw_rig r;
  raw_load load(*r.h, depth, write, 42);
  u64 done = 0;
  stopwatch w;
  for (auto _ : state) done += load.step();
  const double s = w.seconds();
  load.drain();
  record(state, "raw", write, depth, done, s);
}

// ---- stack: the whole machine ----------------------------------------------------------------

// A RAID 0 unit over drives 0..3 with strip 128.
const std::vector<zbench::volume_desc> RAID0_UNITS = {
    {0, 2, 0, {0, 1, 2, 3}, MEMBERS, STRIP, (DRIVE_SECTORS - RESERVED_BLOCKS) / STRIP * STRIP}};

std::unique_ptr<zbench::volume_rig> g_stack;
std::string g_stack_error;

zbench::volume_rig* stack() {
  if (!g_stack && g_stack_error.empty()) {
    auto r = std::make_unique<zbench::volume_rig>();
    if (r->start("bench-raid0-var", MEMBERS, DRIVE_SECTORS, RAID0_UNITS, &g_stack_error)) {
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
  zbench::volume_rig* r = stack();
  if (!r) {
    state.SkipWithError(g_stack_error.c_str());
    return;
  }
  zbench::command_load load;
  load.volume = r->volume(0);
  load.write = write;
  load.blocks = BLOCKS;
  const u64 slots = r->volume_blocks(0) / BLOCKS;
  // A per-slot generator: the completion threads need no shared state to pick a block.
  std::vector<u64> seeds(depth);
  for (unsigned i = 0; i < depth; ++i) seeds[i] = 42 + i;
  load.next_lba = [&](u32 slot) {
    u64& s = seeds[slot];
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return ((s >> 17) % slots) * BLOCKS;
  };
  load.run(depth);
  // The host's side only waits: the commands are resent from their completions, so this thread
  // sleeps through each timed slice instead of taking a processor from the machine.
  const u64 first = load.finished.load();
  stopwatch w;
  for (auto _ : state) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const double s = w.seconds();
  const u64 seen = load.finished.load() - first;
  load.stop();
  if (load.failed.load() != 0) {
    state.SkipWithError("commands failed");
    return;
  }
  record(state, "stack", write, depth, seen, s);
}

void register_benchmarks() {
  for (const char* kind : {"raw", "stack"}) {
    for (int write : {0, 1}) {
      for (int depth : {1, 8, 32}) {
        const std::string name = std::string(kind) + "/4KiB_random_" + (write ? "write" : "read") +
                                 "/qd" + std::to_string(depth);
        auto* b = benchmark::RegisterBenchmark(name.c_str(),
                                               kind[0] == 'r' ? BM_Raw4KiB : BM_Stack4KiB);
        b->Args({write, depth})->UseRealTime();
      }
    }
  }
}

void print_ratios() {
  std::printf("\nfull stack / raw, 4 KiB random, 4-drive RAID 0 vs the same 4 drives:\n");
  std::printf("%-6s %4s %14s %14s %7s\n", "op", "qd", "raw IOPS", "stack IOPS", "ratio");
  for (bool write : {false, true}) {
    for (unsigned depth : {1u, 8u, 32u}) {
      const auto raw = figures.find({"raw", write, depth});
      const auto full = figures.find({"stack", write, depth});
      if (raw == figures.end() || full == figures.end() || raw->second <= 0) continue;
      const double ratio = full->second / raw->second;
      std::printf("%-6s %4u %14.0f %14.0f %6.2fx%s\n", write ? "write" : "read", depth, raw->second,
                  full->second, ratio, depth == 32 ? (ratio >= 0.5 ? "  (bar 0.5x: met)" : "  (bar 0.5x: NOT met)") : "");
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  kernel_adopt_current("bench");
  register_benchmarks();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  if (g_stack) g_stack->stop();
  g_stack.reset();
  print_ratios();
  benchmark::Shutdown();
  kernel_release_current();
  return 0;
}
