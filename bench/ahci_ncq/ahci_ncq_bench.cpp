// 4 KiB NCQ reads through the AHCI controller and SATA drive models against memory drives, with
// the commands kept in flight the way a driver would: so the models are never what limits later
// performance work. Reports operations per second (items/s).
//
// BM_Ncq4KiBReadPorts keeps 1, 2 or 4 ports of one controller busy, each from its own thread as
// a driver's per-port completion paths would: the total must grow with the ports (4 busy ports at
// least 3 times the reads of one), or something shared in the controller or the platform is what
// limits the machine.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "ahci_harness.h"

namespace {

using namespace hw;
using namespace ahci_test;

constexpr u64 SECTORS = 1ull << 24;  // 8 GiB, sparse in memory

struct rig {
  explicit rig(unsigned ports) {
    emu::ahci_controller_config cfg;
    cfg.hba.ports = ports;
    h = std::make_unique<harness>(cfg);
    for (unsigned p = 0; p < ports; ++p) {
      std::string err;
      drives.emplace_back(emu::sata_drive_create(small_drive(SECTORS), &err));
      emu::ahci_port_attach(h->hba(), p, emu::sata_drive_device(drives.back().get()));
    }
    h->reset_hba();
    for (unsigned p = 0; p < ports; ++p) h->start_port(p);
  }
  ~rig() {
    h.reset();
    drives.clear();
  }
  std::vector<emu::sata_drive_ptr> drives;
  std::unique_ptr<harness> h;
};

// Keeps `depth` random 4 KiB reads in flight on one port: each call reaps what finished and
// issues as many new ones; answers how many finished.
class port_load {
 public:
  port_load(harness& h, unsigned port, unsigned depth, u64 seed)
      : h_(h),
        port_(port),
        depth_(depth),
        rng_(seed),
        all_(depth == 32 ? 0xFFFFFFFFu : (1u << depth) - 1) {
    for (unsigned t = 0; t < depth_; ++t) prepare(t);
    h_.issue(port_, all_, true);
  }
  u64 step() {
    u32 finished = 0;
    // Polls as a driver's completion thread would, giving the processor up between polls, so
    // that the ports' own workers are not crowded out where there are fewer processors than
    // threads.
    while (!(finished = all_ & ~h_.pread(port_, PORT_SACT))) std::this_thread::yield();
    for (unsigned t = 0; t < depth_; ++t)
      if (finished & (1u << t)) prepare(t);
    h_.issue(port_, finished, true);
    return static_cast<u64>(__builtin_popcount(finished));
  }
  void drain() {
    while (h_.pread(port_, PORT_SACT)) std::this_thread::yield();
  }

 private:
  void prepare(unsigned t) {
    const u64 lba = (rng_() % (SECTORS / 8)) * 8;
    h_.prepare(port_, t, fpdma(false, lba, 8, t), {h_.slot_prd(port_, t, 4096)});
  }
  harness& h_;
  unsigned port_, depth_;
  std::mt19937_64 rng_;
  u32 all_;
};

void BM_Ncq4KiBRead(benchmark::State& state) {
  rig r(1);
  port_load load(*r.h, 0, static_cast<unsigned>(state.range(0)), 42);
  u64 done = 0;
  for (auto _ : state) done += load.step();
  load.drain();
  state.SetItemsProcessed(static_cast<int64_t>(done));
  state.SetBytesProcessed(static_cast<int64_t>(done * 4096));
}
BENCHMARK(BM_Ncq4KiBRead)->Arg(1)->Arg(32)->UseRealTime();

// A four-port controller with range(0) ports busy at queue depth 32.
void BM_Ncq4KiBReadPorts(benchmark::State& state) {
  constexpr unsigned PORTS = 4;
  const unsigned busy = static_cast<unsigned>(state.range(0));
  rig r(PORTS);
  // The other ports count only between `go` and `stop`, the span the main loop is timed over.
  std::atomic<bool> go{false}, stop{false};
  std::atomic<u64> others{0};
  std::vector<std::thread> threads;
  for (unsigned p = 1; p < busy; ++p)
    threads.emplace_back([&, p] {
      port_load load(*r.h, p, 32, 42 + p);
      while (!go.load()) load.step();
      u64 n = 0;
      while (!stop.load(std::memory_order_relaxed)) n += load.step();
      load.drain();
      others.fetch_add(n);
    });
  port_load load(*r.h, 0, 32, 42);
  u64 done = 0;
  go.store(true);
  for (auto _ : state) done += load.step();
  stop.store(true);
  for (auto& t : threads) t.join();
  load.drain();
  done += others.load();
  state.SetItemsProcessed(static_cast<int64_t>(done));
  state.SetBytesProcessed(static_cast<int64_t>(done * 4096));
  state.counters["ports"] = busy;
}
BENCHMARK(BM_Ncq4KiBReadPorts)->Arg(1)->Arg(2)->Arg(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
