// 4 KiB NCQ reads through the AHCI controller and SATA drive models against a memory drive, with
// 32 commands kept in flight the way a driver would: so the models are never what limits later
// performance work. Reports operations per second (items/s).
#include <benchmark/benchmark.h>

#include <memory>
#include <random>

#include "ahci_harness.h"

namespace {

using namespace hw;
using namespace ahci_test;

constexpr u64 SECTORS = 1ull << 24;  // 8 GiB, sparse in memory

struct rig {
  rig() {
    std::string err;
    emu::sata_drive_config dc = small_drive(SECTORS);
    drive = emu::sata_drive_create(dc, &err);
    emu::ahci_controller_config cfg;
    cfg.hba.ports = 1;
    h = std::make_unique<harness>(cfg);
    emu::ahci_port_attach(h->hba(), 0, emu::sata_drive_device(drive.get()));
    h->reset_hba();
    h->start_port(0);
  }
  ~rig() {
    h.reset();
    drive.reset();
  }
  emu::sata_drive_ptr drive{nullptr, emu::sata_drive_destroy};
  std::unique_ptr<harness> h;
};

void BM_Ncq4KiBRead(benchmark::State& state) {
  rig r;
  harness& h = *r.h;
  std::mt19937_64 rng(42);
  auto lba = [&] { return (rng() % (SECTORS / 8)) * 8; };
  const unsigned depth = static_cast<unsigned>(state.range(0));
  const u32 all = depth == 32 ? 0xFFFFFFFFu : (1u << depth) - 1;
  for (unsigned t = 0; t < depth; ++t)
    h.prepare(0, t, fpdma(false, lba(), 8, t), {h.slot_prd(0, t, 4096)});
  h.issue(0, all, true);
  u32 outstanding = all;
  u64 done = 0;
  for (auto _ : state) {
    u32 finished = 0;
    while (!(finished = outstanding & ~h.pread(0, PORT_SACT))) {
    }
    for (unsigned t = 0; t < depth; ++t)
      if (finished & (1u << t)) h.prepare(0, t, fpdma(false, lba(), 8, t), {h.slot_prd(0, t, 4096)});
    done += static_cast<u64>(__builtin_popcount(finished));
    h.issue(0, finished, true);
  }
  while (h.pread(0, PORT_SACT)) {
  }
  state.SetItemsProcessed(static_cast<int64_t>(done));
  state.SetBytesProcessed(static_cast<int64_t>(done * 4096));
}
BENCHMARK(BM_Ncq4KiBRead)->Arg(1)->Arg(32)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
