// Volumes on SATA SSDs (the drive model's ssd profile: about 550 MB/s, 90,000 random 4 KiB reads
// a second at a full queue, tens of microseconds a command), through the whole machine, each
// against one of the same drives alone as a one-drive volume in the same run:
//   raid0_read   4 KiB random reads at queue depth 64 on a 4-drive RAID 0, against 4 x one drive
//                (queue depth 32, its full queue);
//   raid5x5_seq  sequential full-row writes (four 64 KiB strips) on a 5-drive RAID 5, against
//                4 x one drive's sequential 64 KiB writes, both at queue depth 16;
//   raid5x8_seq  the same on an 8-drive RAID 5 (seven strips a row), against 7 x one drive;
//   raid5_rmw    4 KiB random writes at queue depth 64 on the 5-drive RAID 5, whose parity is
//                known consistent, so that each is a read-modify-write (old data and old parity
//                read, new data and new parity written: four drive commands), against the ideal
//                of 5/4 x one drive's 4 KiB random writes at queue depth 32;
//   raid1_read   4 KiB random reads at queue depth 64 on a two-copy RAID 1, against one drive.
// The two sides of a case run in alternating slices (one drive, volume, one drive, ...) so that
// both meet the same load of the host; the end of the run prints each side's median and the
// median of the slice-by-slice ratios with their range, against each case's bar. Writes land in
// windows written once before anything is timed. The drive's figures are the profile's, so the
// one-drive side also shows how near the stack comes to the drive itself.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "hw/pci_ids.h"
#include "stack_bench.h"

namespace {

constexpr unsigned DRIVES = 10;  // both AHCI controllers of the default board, full
constexpr u8 SINGLE_DRIVE = 9;
constexpr u64 DRIVE_BLOCKS = 8ull << 21;              // 8 GiB, sparse in memory
constexpr u64 REGION = 1ull << 21;                    // 1 GiB of every drive for each unit
constexpr u16 STRIP = 128;                            // 64 KiB
constexpr u64 WRITE_WINDOW_PER_DRIVE = 32ull * 2048;  // writes stay in 32 MiB of every drive

constexpr unsigned MSIX_VECTORS = 2;  // per AHCI controller

constexpr int SLICES = 5;
constexpr double SLICE_SECONDS = 0.5;

enum unit_no : u8 { U_SINGLE, U_RAID0, U_RAID5X5, U_RAID5X8, U_RAID1, UNITS };

const stack_bench::unit_spec kUnits[] = {
    {U_SINGLE, {SINGLE_DRIVE}, 1, 1, 0, 0, STRIP, 0, REGION, false},
    {U_RAID0, {0, 1, 2, 3}, 4, 2, 0, 0, STRIP, 0, REGION, false},
    {U_RAID5X5, {0, 1, 2, 3, 4}, 4, 2, 3, 0, STRIP, 1 * REGION, REGION, true},
    {U_RAID5X8, {0, 1, 2, 3, 4, 5, 6, 7}, 7, 2, 3, 0, STRIP, 2 * REGION, REGION, true},
    {U_RAID1, {0, 1}, 1, 2, 2, 2, STRIP, 3 * REGION, REGION, false},
};

void put_units(ris_record* r) {
  stack_bench::empty_record(r);
  for (const stack_bench::unit_spec& u : kUnits) stack_bench::put_unit(r, u);
}

// One side of a case: what is sent, to which unit.
struct load_def {
  u8 unit;
  bool write;
  bool sequential;
  u32 blocks;
  unsigned depth;
  u64 window;  // blocks of the volume the commands stay in
};

struct case_def {
  const char* key;
  const char* what;
  load_def single, volume;
  double ideal;  // the volume's ideal in one-drive figures
  double bar;    // of the volume's figure to the ideal
};

constexpr u64 FULL_READS = REGION;  // reads range over a whole unit (absent data costs nothing)

const case_def kCases[] = {
    {"raid0_read",
     "RAID 0 x4, 4 KiB random reads, qd 64",
     {U_SINGLE, false, false, 8, 32, FULL_READS},
     {U_RAID0, false, false, 8, 64, FULL_READS * 4},
     4,
     0.8},
    {"raid5x5_seq",
     "RAID 5 x5, full-row sequential writes",
     {U_SINGLE, true, true, STRIP, 16, WRITE_WINDOW_PER_DRIVE},
     {U_RAID5X5, true, true, 4u * STRIP, 16, WRITE_WINDOW_PER_DRIVE * 4},
     4,
     0.8},
    {"raid5x8_seq",
     "RAID 5 x8, full-row sequential writes",
     {U_SINGLE, true, true, STRIP, 16, WRITE_WINDOW_PER_DRIVE},
     {U_RAID5X8, true, true, 7u * STRIP, 16, WRITE_WINDOW_PER_DRIVE * 7},
     7,
     0.8},
    {"raid5_rmw",
     "RAID 5 x5, 4 KiB random read-modify-writes, qd 64",
     {U_SINGLE, true, false, 8, 32, WRITE_WINDOW_PER_DRIVE},
     {U_RAID5X5, true, false, 8, 64, WRITE_WINDOW_PER_DRIVE * 4},
     5.0 / 4,
     0.8},
    {"raid1_read",
     "RAID 1 x2, 4 KiB random reads, qd 64",
     {U_SINGLE, false, false, 8, 32, FULL_READS},
     {U_RAID1, false, false, 8, 64, FULL_READS},
     2,
     0.9},
};

// Bytes per second by case and slice: the one drive times the case's ideal (the reference) and
// the volume (measured).
stack_bench::paired_figures figures;

// A description line for one of the board's AHCI functions (slot 31), as the board itself places
// it, with MSI-X_VECTORS vectors.
std::string ahci_line(unsigned ports, u16 device, u16 subdevice, unsigned func) {
  char line[160];
  std::snprintf(line, sizeof line,
                "ahci = ports=%u device=0x%04X subsystem=0x%04X:0x%04X slot=31 func=%u msix=%u",
                ports, device, hw::PCI_VENDOR_QX_BOARD, subdevice, func, MSIX_VECTORS);
  return line;
}

std::unique_ptr<stack_bench::rig> g_rig;
std::string g_error;

stack_bench::rig* rig() {
  if (g_rig || !g_error.empty()) return g_rig.get();
  auto r = std::make_unique<stack_bench::rig>();
  r->dir = "bench-ssd-var";
  // Each volume takes as many commands at once as the deepest case keeps in flight (the rig's
  // default of 32 held the depth-64 cases at 32).
  for (const case_def& c : kCases)
    r->queue_depth =
        std::max(r->queue_depth, static_cast<int>(std::max(c.single.depth, c.volume.depth)));
  put_units(&r->config);
  // The board's two AHCI controllers, each offering two MSI-X vectors: port 0 interrupts on the
  // first, the other ports on the second, and either interrupt serves every port with work
  // pending. With a single vector one thread ran every completion and the work each one starts
  // (the parity XOR and the write phase of a read-modify-write) one after another.
  std::vector<std::string> lines = {
      "board = virtual-6-4",
      ahci_line(6, hw::PCI_DEVICE_AHCI_6_PORT, hw::PCI_SUBDEVICE_WEXIL_AHCI_6, 2),
      ahci_line(4, hw::PCI_DEVICE_AHCI_4_PORT, hw::PCI_SUBDEVICE_WEXIL_AHCI_4, 5)};
  for (unsigned i = 0; i < DRIVES; ++i) {
    const unsigned c = i < 6 ? 0 : 1, p = i < 6 ? i : i - 6;
    lines.push_back("drive = " + std::to_string(c) + ":" + std::to_string(p) +
                    " sectors=" + std::to_string(DRIVE_BLOCKS) + " memory profile=ssd");
  }
  if (!r->start(lines, &g_error) || r->volumes.size() != UNITS) {
    if (g_error.empty()) g_error = "the volumes did not appear";
    r->stop();
    return nullptr;
  }
  // Every write window written once, before anything is timed.
  for (const case_def& c : kCases)
    for (const load_def* l : {&c.single, &c.volume})
      if (l->write &&
          !stack_bench::warm(r->volumes[l->unit], l->window, kUnits[l->unit].primary * STRIP, 16)) {
        g_error = "a warming write to unit " + std::to_string(l->unit) + " failed";
        r->stop();
        return nullptr;
      }
  g_rig = std::move(r);
  return g_rig.get();
}

void BM_Side(benchmark::State& state, const case_def* c, bool volume) {
  stack_bench::rig* r = rig();
  if (!r) {
    state.SkipWithError(g_error.c_str());
    return;
  }
  const load_def& l = volume ? c->volume : c->single;
  std::atomic<u64> next{0};
  stack_bench::block_picker pick;
  const u64 slots = l.window / l.blocks;
  if (l.sequential)
    pick = [&](stack_bench::slot&) { return (next.fetch_add(1) % slots) * l.blocks; };
  const double per_second =
      stack_bench::run(state, r->volumes[l.unit], l.window, l.write, l.depth, l.blocks, pick);
  if (per_second < 0) {
    state.SkipWithError("commands failed");
    return;
  }
  const double bytes = per_second * l.blocks * 512;
  const auto slice = static_cast<size_t>(state.range(0));
  if (volume)
    stack_bench::paired_figures::put(figures.measured[c->key], slice, bytes);
  else
    stack_bench::paired_figures::put(figures.reference[c->key], slice, bytes * c->ideal);
}

void register_benchmarks() {
  for (const case_def& c : kCases)
    for (int slice = 0; slice < SLICES; ++slice)
      for (bool volume : {false, true}) {
        const std::string name = std::string(c.key) + (volume ? "/volume" : "/one_drive");
        benchmark::RegisterBenchmark(name.c_str(), BM_Side, &c, volume)
            ->Arg(slice)
            ->UseRealTime()
            ->MinTime(SLICE_SECONDS);
      }
}

void print_ratios() {
  std::printf(
      "\nVolumes on ssd-profile drives against one drive (medians of %d alternating slices):\n",
      SLICES);
  std::printf("%-52s %12s %12s %8s %15s\n", "case", "one drive", "volume", "ideal",
              "volume / ideal");
  for (const case_def& c : kCases) {
    if (!figures.has(c.key)) continue;
    const bool small = c.single.blocks == 8;
    const double scale = small ? 4096.0 : double{1 << 20};
    const char* unit = small ? "IOPS" : "MiB/s";
    const double one = figures.reference_median(c.key) / c.ideal / scale;
    const double vol = figures.measured_median(c.key) / scale;
    const double ratio = figures.ratio_median(c.key);
    std::printf(
        "%-52s %7.0f %-4s %7.0f %-4s %5.2fx  %5.2fx (%.2f-%.2f) bar %.1fx of one drive: %s\n",
        c.what, one, unit, vol, unit, c.ideal, ratio, figures.ratio_low(c.key),
        figures.ratio_high(c.key), c.bar * c.ideal, ratio >= c.bar ? "met" : "NOT met");
  }
}

}  // namespace

int main(int argc, char** argv) {
  return stack_bench::machine_main(
      argc, argv, register_benchmarks,
      [] {
        if (g_rig) g_rig->stop();
        g_rig.reset();
      },
      print_ratios);
}
