// The configuration load's checks and choice over the same copies the ris_load target plants,
// without the I/O path: the load's reads of each drive (every check of each place's copy, the
// list of distinct copies) and its choice of the winning copy (placement, the NVRAM's signature,
// the save counters, the fit on each drive, the majority, the drive ids). The reads reach the
// copies through the row for reserved-area reads, which this target answers from memory: each
// drive's copy lies at its record's first place, every other byte of the area reads zero. What
// follows the choice (installing the winner, reconciling it with the drives found, the save) is
// the ris_load target's, which runs the whole load on the drive bench.
//
// Input: as ris_load's (support/load_scenarios.h): scenario, drives left off or not there,
// drives resealed, the NVRAM's view, patches of the copies.
// ZORVA_FUZZ_TWICE=1: every input runs twice and must choose the same copy for the same drives.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "firmware/io/ris_entry.h"
#include "firmware/pal/pal.h"
#include "firmware/ris/record/reserved_area.h"
#include "firmware/ris/ris_load.h"
#include "firmware/ris/ris_read.h"
#include "firmware/runtime/physical_request.h"
#include "fuzz_machine.h"
#include "kernel/log.h"
#include "load_bench.h"
#include "load_scenarios.h"
#include "ris_decoder.h"
#include "zlib.h"

namespace {

using zfuzz::load::DRIVES;
constexpr u64 RECORD_AT = u64{reserved_sector(reserved_place::ris)} * RESERVED_SECTOR_SIZE;
static_assert(reserved_sector(reserved_place::ris) == ris_model::RECORD_SECTOR);

// Each drive's copy as it lies at the record's first place, for the input's scenario.
using drive_copies = std::array<std::array<u8, ris_model::RECORD_BYTES>, DRIVES>;
const drive_copies* planted_now = nullptr;

// A read of the reserved area answered from memory: the bytes of the drive's copy that the read
// covers, zeros around them.
u8 read_from_memory(u32 device, u32 sector, u32 length, u8* out) {
  const u64 from = u64{sector} * RESERVED_SECTOR_SIZE, to = from + length;
  const u64 first = std::max(from, RECORD_AT);
  const u64 last = std::min(to, RECORD_AT + ris_model::RECORD_BYTES);
  if (first >= last) {
    std::memset(out, 0, length);
    return DRIVER_STATUS_GOOD;
  }
  std::memset(out, 0, first - from);
  std::memcpy(out + (first - from), (*planted_now)[device].data() + (first - RECORD_AT),
              last - first);
  std::memset(out + (last - from), 0, to - last);
  return DRIVER_STATUS_GOOD;
}

class choose_bench : public zfuzz::load::start_bench {
 public:
  explicit choose_bench(bool twice) : start_bench("ris_choose"), twice_(twice) {}

  void open() {
    boot();
    // Each scenario's copies lie apart, so that an input puts back only what the last input of
    // its scenario patched.
    const size_t n = zfuzz::load::scenario_copies().size();
    copies_ = std::make_unique<drive_copies[]>(n);
    for (size_t i = 0; i < n; ++i) {
      planted_.push_back(std::make_unique<zfuzz::load::planted>());
      for (u32 d = 0; d < DRIVES; ++d) planted_.back()->bind(d, copies_[i][d].data());
    }
    zfuzz::load::serve_reserved_reads(read_from_memory);
    start_loop([this] { choose(); });
  }

  void one(const u8* data, size_t size) {
    zfuzz::input in(data, size);
    const u32 pick = zfuzz::load::scenario_of(data, size);
    planted_now = &copies_[pick];
    zfuzz::load::planted::put_in_force(planted_[pick]->plant(in));
    run_once();
    put_back_start();
  }

  // What the choice came to: the winner's bytes and each drive's part in it.
  u32 outcome() const { return outcome_; }

 private:
  // In PARSE: the load's reads and its choice, as a start makes them.
  void choose() {
    std::array<drive_ris_data, RIS_DRIVES> e{};
    ris_copy_list list{};
    const u32 drives = std::min<u32>(PALMGR.MaxDrivesOnCtlr, RIS_DRIVES);
    const u32 read = read_drive_copies(e.data(), &list, drives, buffers_);
    const ris_record* winner = read == READ_RIS_OK ? choose_winning_copy(e.data(), drives) : nullptr;
    if (twice_) outcome_ = sum_up(winner, e);
    // The reads' buffers are kept from input to input as the load keeps them from drive to
    // drive, and a listed copy becomes the next input's spare record buffer in place of one
    // the reads took and did not fill (each copy the reader keeps fills it whole). Large blocks
    // are fresh host allocations: a filled one has its pages in, a fresh one would have them
    // faulted in anew for every input.
    if (list.count) {
      free_ris_memory(buffers_.spare);
      buffers_.spare = list.records[--list.count];
      list.records[list.count] = nullptr;
    }
    free_all_valid_ris_structures(&list);
  }

  static u32 sum_up(const ris_record* winner, const std::array<drive_ris_data, RIS_DRIVES>& e) {
    uLong c = ::crc32(0L, Z_NULL, 0);
    if (winner) c = ::crc32(c, winner->bytes, RIS_SIZE);
    for (const drive_ris_data& d : e) {
      const u8 part[] = {d.candidate, d.drive_id, static_cast<u8>(d.record == winner && winner),
                         static_cast<u8>(d.record != nullptr)};
      c = ::crc32(c, part, sizeof part);
    }
    return static_cast<u32>(c);
  }

  const bool twice_;
  ris_read_buffers buffers_;  // used in PARSE only
  std::unique_ptr<drive_copies[]> copies_;
  std::vector<std::unique_ptr<zfuzz::load::planted>> planted_;
  u32 outcome_ = 0;
};

choose_bench* bench = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!std::getenv("ZORVA_FUZZ_ECHO")) klog_set_echo(nullptr);
  bench = new choose_bench(std::getenv("ZORVA_FUZZ_TWICE") != nullptr);
  bench->open();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  bench->one(data, size);
  static const bool twice = std::getenv("ZORVA_FUZZ_TWICE") != nullptr;
  if (twice) {
    const u32 first = bench->outcome();
    bench->one(data, size);
    if (bench->outcome() != first) {
      std::fprintf(stderr, "ris_choose fuzz: the same input chose differently\n");
      std::abort();
    }
  }
  return 0;
}

// Half the mutations patch a field the checks read and reseal the copy (support/load_scenarios.h).
extern "C" size_t LLVMFuzzerCustomMutator(u8* data, size_t size, size_t max, unsigned seed) {
  return zfuzz::load::mutate(data, size, max, seed);
}
