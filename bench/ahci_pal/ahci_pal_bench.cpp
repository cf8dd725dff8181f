// Physical requests through the firmware's AHCI layer (slot choice, SCSI-to-ATA translation, PRD
// table, issue, interrupt, completion scan, PAL up-call) into a memory-backed drive on the
// controller model, no RAID above: 4 KiB random NCQ reads and 1 MiB sequential reads and writes
// kept at a queue depth by sending each again as it completes. bench_ahci_ncq (the models driven
// register by register) is the reference: the ratio of the two is the layer's own cost.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "ahci_env.h"
#include "firmware/board/sw_raid/board_sw_raid.h"
#include "hw/pci_ids.h"
#include "kernel/thread.h"

namespace {

using namespace ahcitest;

constexpr u64 SECTORS = 1ull << 24;     // 8 GiB, sparse in memory
constexpr u64 SEQ_WINDOW = 1ull << 21;  // sequential runs wrap inside the first GiB

std::atomic<u64> g_done{0};
std::atomic<bool> g_stop{false};
std::atomic<u32> g_in_flight{0};
std::atomic<u64> g_next{0};
u32 g_blocks = 8;
bool g_random = true;
bool g_write = false;

// The request's READ(10) or WRITE(10) of g_blocks at `lba`, its length and the block fields the
// layers below read from it.
void set_lba(physical_request* r, u32 lba) {
  const std::vector<u8> cdb = rw10(g_write, lba, static_cast<u16>(g_blocks));
  preq_adopt_cdb(r, cdb);
  r->cdb_length = static_cast<u8>(cdb.size());
}

u32 next_lba() {
  const u64 n = g_next.fetch_add(1);
  if (g_random) return static_cast<u32>(((n * 0x9E3779B97F4A7C15ull) >> 20) % (SECTORS / 8) * 8);
  return static_cast<u32>((n * g_blocks) % SEQ_WINDOW);
}

// The completion only hands its request back; the benchmark's thread sends it again. A request
// must not be sent from its own completion: the layer calls it before the request's slot is
// free (a completion scan may even run inside a send, on the sending thread), so a resend from
// there meets its own slot still busy, fails at once, completes again inside that send, and so
// on until the stack runs out.
std::mutex g_pending_mu;
std::vector<physical_request*> g_pending;

std::atomic<u64> g_failed{0};

u32 hand_back(pal_root*, pal_phy_request* pr) {
  g_done.fetch_add(1);
  const auto* r = static_cast<physical_request*>(pr->UserCmdPtr);
  if (!driver_status_ok(r->driver_status)) g_failed.fetch_add(1);
  if (g_stop.load()) {
    g_in_flight.fetch_sub(1);
    return 0;
  }
  std::lock_guard<std::mutex> g(g_pending_mu);
  g_pending.push_back(static_cast<physical_request*>(pr->UserCmdPtr));
  return 0;
}

std::vector<physical_request*> take_pending() {
  std::vector<physical_request*> out;
  std::lock_guard<std::mutex> g(g_pending_mu);
  out.swap(g_pending);
  return out;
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
    g_failed = 0;
    const unsigned depth = static_cast<unsigned>(state.range(0));
    env.set_completion(hand_back);
    std::vector<physical_request*> rs;
    for (unsigned i = 0; i < depth; ++i) {
      physical_request* r = env.request(0, {}, blocks * 512u, write);
      set_lba(r, next_lba());
      rs.push_back(r);
    }
    g_in_flight = depth;
    for (auto* r : rs) (void)env.send(r);
    u64 seen = 0;
    // One iteration a completion; every request handed back is sent again at once.
    for (auto _ : state) {
      for (;;) {
        for (physical_request* r : take_pending()) {
          r->driver_status = 0;
          r->iop_error = 0;
          set_lba(r, next_lba());
          (void)env.send(r);
        }
        if (g_done.load() > seen) break;
      }
      ++seen;
    }
    g_stop = true;
    // Requests handed back but not sent again are no longer in flight.
    while (g_in_flight.load() != 0) g_in_flight.fetch_sub(static_cast<u32>(take_pending().size()));
    if (g_failed.load() != 0) state.SkipWithError("requests failed");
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
