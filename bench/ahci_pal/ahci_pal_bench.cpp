// Physical requests through the firmware's AHCI layer (slot choice, SCSI-to-ATA translation, PRD
// table, issue, interrupt, completion scan, PAL up-call) into a memory-backed drive on the
// controller model, no RAID above: 4 KiB random NCQ reads and 1 MiB sequential reads and writes
// kept at a queue depth by resubmitting from the completion. bench_ahci_ncq (the models driven
// register by register) is the reference: the ratio of the two is the layer's own cost.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>

#include "ahci_env.h"
#include "firmware/board/sw_raid/board_sw_raid.h"
#include "hw/pci_ids.h"
#include "kernel/thread.h"

namespace {

using namespace ahcitest;

constexpr u64 SECTORS = 1ull << 24;        // 8 GiB, sparse in memory
constexpr u64 SEQ_WINDOW = 1ull << 21;     // sequential runs wrap inside the first GiB

std::atomic<u64> g_done{0};
std::atomic<bool> g_stop{false};
std::atomic<u32> g_in_flight{0};
std::atomic<u64> g_next{0};
u32 g_blocks = 8;
bool g_random = true;
bool g_write = false;

void set_lba(physical_request* r, u32 lba) {
  r->cdb[2] = static_cast<u8>(lba >> 24);
  r->cdb[3] = static_cast<u8>(lba >> 16);
  r->cdb[4] = static_cast<u8>(lba >> 8);
  r->cdb[5] = static_cast<u8>(lba);
}

u32 next_lba() {
  const u64 n = g_next.fetch_add(1);
  if (g_random) return static_cast<u32>(((n * 0x9E3779B97F4A7C15ull) >> 20) % (SECTORS / 8) * 8);
  return static_cast<u32>((n * g_blocks) % SEQ_WINDOW);
}

u32 resubmit(pal_root* root, pal_phy_request* pr) {
  g_done.fetch_add(1);
  if (g_stop.load()) {
    g_in_flight.fetch_sub(1);
    return 0;
  }
  auto* r = static_cast<physical_request*>(pr->UserCmdPtr);
  r->driver_status = 0;
  r->iop_error = 0;
  set_lba(r, next_lba());
  (void)PAL_AHCI_SendRequest(root, pr);
  return 0;
}

struct rig {
  rig() {
    kernel_adopt_current("bench");
    env.start();
    controller& c = env.add_controller(1);
    env.attach(c, 0, ahci_env::small(SECTORS));
    ok = env.bring_up(hw::BOARD_ID_WEXIL_AHCI_6, SW_RAID_ARCH_6_SINGLE) && env.scan();
    physical_request* inq = env.request(0, {0x12, 0, 0, 0, 36, 0}, 36);
    ok = ok && env.send(inq) && ztest::wait_for([&] { return env.done(inq); }, HZ, 1);
  }
  ~rig() {
    env.shutdown();
    kernel_release_current();
  }
  void run(benchmark::State& state, bool random, bool write, u32 blocks) {
    if (!ok) {
      state.SkipWithError("bring-up failed");
      return;
    }
    g_random = random;
    g_write = write;
    g_blocks = blocks;
    g_stop = false;
    g_done = 0;
    const unsigned depth = static_cast<unsigned>(state.range(0));
    env.set_completion(resubmit);
    std::vector<physical_request*> rs;
    for (unsigned i = 0; i < depth; ++i) {
      const auto cdb = rw10(write, 0, static_cast<u16>(blocks));
      physical_request* r = env.request(0, {}, blocks * 512u, write);
      std::memcpy(r->cdb, cdb.data(), cdb.size());
      set_lba(r, next_lba());
      rs.push_back(r);
    }
    g_in_flight = depth;
    for (auto* r : rs) (void)env.send(r);
    u64 seen = 0;
    for (auto _ : state) {
      while (g_done.load() == seen) {
      }
      ++seen;
    }
    g_stop = true;
    while (g_in_flight.load() != 0) {
    }
    state.SetItemsProcessed(static_cast<int64_t>(seen));
    state.SetBytesProcessed(static_cast<int64_t>(seen * blocks * 512));
  }
  ahci_env env;
  bool ok = false;
};

void BM_PalAhci4KiBRandomRead(benchmark::State& state) {
  rig r;
  r.run(state, true, false, 8);
}
BENCHMARK(BM_PalAhci4KiBRandomRead)->Arg(1)->Arg(32)->UseRealTime();

void BM_PalAhci1MiBSequentialRead(benchmark::State& state) {
  rig r;
  r.run(state, false, false, 2048);
}
BENCHMARK(BM_PalAhci1MiBSequentialRead)->Arg(4)->UseRealTime();

void BM_PalAhci1MiBSequentialWrite(benchmark::State& state) {
  rig r;
  r.run(state, false, true, 2048);
}
BENCHMARK(BM_PalAhci1MiBSequentialWrite)->Arg(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
