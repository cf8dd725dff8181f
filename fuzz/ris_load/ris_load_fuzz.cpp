// The configuration load as a controller runs it at start, over records the input plants on four
// drives: the reader's checks of each copy, the choice of the winning copy, the installed
// record's field checks and its reconciliation with the drives found, and the save that may
// follow. The load runs in process on the drive bench (fake drives answering inline behind the
// scripted physical layer, the PARSE task the harness starts once), so one input costs one load
// and not one machine.
//
// Input: a scenario (one of the records of support/load_scenarios, built by the tests' record
// encoder: each level and state), a byte of drives (bits 0-3: the drive's copy is left off, bits
// 4-7: the drive is not there at this start, its drive record absent), a mask of drives whose
// check value is made right again after the patches, the NVRAM's view (bit 0: the NVRAM names the
// scenario's configuration, bit 1: it remembers a later save than the drives carry), then
// patches: drive, area (0: the record's start, 1 + u: unit u's configuration), u16 offset in it,
// u8 length, the bytes, applied to that drive's copy as it lies on the drive. Between inputs the
// drives, the drive records and the load's state are put back as discovery left them. The same
// inputs drive ris_choose, the load's reads and choice alone with the reads answered from memory.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <type_traits>
#include <vector>

#include "drive_bench.h"
#include "firmware/hal/nvram_entry.h"
#include "firmware/host/event_log.h"
#include "firmware/nvram/local_nvram_layout.h"
#include "firmware/pal/drive_params.h"
#include "firmware/ris/record/reserved_area.h"
#include "firmware/ris/record/ris_layout.h"
#include "firmware/ris/record/ris.h"
#include "firmware/ris/ris_load.h"
#include "firmware/ris/ris_read.h"
#include "firmware/ris/ris_save.h"
#include "firmware/ris/ris_valid.h"
#include "firmware/drive/core/discovery.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/run_flags.h"
#include "fuzz_machine.h"
#include "kernel/log.h"
#include "load_bench.h"
#include "load_scenarios.h"
#include "ris_decoder.h"
#include "zlib.h"

namespace {

using zfuzz::load::DRIVES;
constexpr u64 SECTORS = ris_model::RECORD_BYTES / 512;

class load_bench : public zfuzz::load::start_bench {
 public:
  load_bench() : start_bench("ris_load") {}

  void open() {
    boot();
    // The places the load reads and a save writes lie in one run of blocks of each drive, held
    // flat and sized once; the drives keep no list of commands. An input then allocates nothing,
    // and libFuzzer's leak check, which runs only after an input that allocated more than it
    // freed, stays off.
    for (u32 d = 0; d < DRIVES; ++d) {
      drivetest::fake_drive& f = drivetest::fakes[d];
      f.logs = false;
      f.cdbs.clear();
      f.first_element_lengths.clear();
      f.sg_counts.clear();
      f.ticks.clear();
      f.medium.clear();
      f.flat_first = area(d) + FLAT_FIRST;
      f.flat.assign(FLAT_BLOCKS * 512, 0);
      writes_seen_[d] = f.writes;
      planted_.bind(d, record(d));
    }
    start_loop([] { load_config(0); });
  }

  // What a load left behind: the record it installed and what it wrote on the drives, but for
  // the record's event log (its entries carry the clock, which moves on from input to input).
  static uLong record_crc(uLong c, const u8* r) {
    c = ::crc32(c, r, EVENT_LOG_FIRST);
    return ::crc32(c, r + EVENT_LOG_END, RIS_SIZE - EVENT_LOG_END);
  }
  u32 outcome() {
    uLong c = ::crc32(0L, Z_NULL, 0);
    if (const ris_record* r = ris_current()) c = record_crc(c, r->bytes);
    for (u32 d = 0; d < DRIVES; ++d) {
      const drivetest::fake_drive& f = drivetest::fakes[d];
      const u8* first = record(d);
      const u8* second = first + ris_model::RECORD_BYTES;
      c = ::crc32(c, f.flat.data(), static_cast<uInt>(first - f.flat.data()));
      c = record_crc(record_crc(c, first), second);
      c = ::crc32(c, second + ris_model::RECORD_BYTES,
                  static_cast<uInt>(f.flat.data() + f.flat.size() - second - ris_model::RECORD_BYTES));
      const u32 writes = f.writes - writes_seen_[d];
      c = ::crc32(c, reinterpret_cast<const u8*>(&writes), sizeof writes);
    }
    return static_cast<u32>(c);
  }

  // With keep_outcome, what the load left is summed up for last_outcome (a sum over every
  // drive's run of blocks, which costs more than the load: only a run of each input twice asks).
  void one(zfuzz::input& in, bool keep_outcome) {
    for (u32 d = 0; d < DRIVES; ++d) {
      undo_writes(d);
      if (keep_outcome && !between_places_clear(drivetest::fakes[d]))
        give_up("a load wrote between the record's places");
    }
    zfuzz::load::planted::put_in_force(planted_.plant(in));
    run_once();
    if (keep_outcome) last_outcome_ = outcome();
    forget_load();
  }
  u32 last_outcome() const { return last_outcome_; }

 private:
  // The flat run of each drive: from the legacy place to the end of the second record place.
  static constexpr u64 FLAT_FIRST = reserved_sector(reserved_place::ris_legacy);
  static constexpr u64 FLAT_BLOCKS = reserved_sector(reserved_place::ris_second) +
                                     reserved_bytes(reserved_place::ris_second) / 512 - FLAT_FIRST;
  static_assert(ris_model::RECORD_SECTOR >= FLAT_FIRST &&
                ris_model::RECORD_SECTOR + SECTORS <= FLAT_FIRST + FLAT_BLOCKS);
  static_assert(reserved_sector(reserved_place::ris_second) ==
                reserved_sector(reserved_place::ris) + SECTORS);
  static constexpr u32 EVENT_LOG_FIRST = RIS_SEC_EVENT_LOG;
  static constexpr u32 EVENT_LOG_END = ris_evl::ENTRIES + ris_evl::ENTRY_SIZE * ris_evl::ENTRY_COUNT;

  u64 area(u32 d) const { return found_[d].blocks - ris_model::RESERVED_BLOCKS; }
  const u8* record(u32 d) const {
    return drivetest::fakes[d].flat.data() + (ris_model::RECORD_SECTOR - FLAT_FIRST) * 512;
  }
  u8* record(u32 d) {
    return drivetest::fakes[d].flat.data() + (ris_model::RECORD_SECTOR - FLAT_FIRST) * 512;
  }

  // The record's places in the flat run: what a load's save writes (the legacy place it clears,
  // both record places).
  static constexpr std::array<reserved_place, 3> SAVED_PLACES = {
      reserved_place::ris_legacy, reserved_place::ris, reserved_place::ris_second};
  static u8* place(drivetest::fake_drive& f, reserved_place p) {
    return f.flat.data() + (reserved_sector(p) - FLAT_FIRST) * 512;
  }
  // Whether the run holds zeros between the record's places, where no load writes.
  static bool between_places_clear(drivetest::fake_drive& f) {
    const u8* from = f.flat.data();
    for (reserved_place p : SAVED_PLACES) {
      const u8* to = place(f, p);
      for (const u8* b = from; b < to; ++b)
        if (*b) return false;
      from = to + reserved_bytes(p);
    }
    return from == f.flat.data() + f.flat.size();
  }

  // What the last load wrote on drive d is cleared: the record's places after a write, the
  // whole run after one outside them. The drive's copy is then planted whole.
  void undo_writes(u32 d) {
    drivetest::fake_drive& f = drivetest::fakes[d];
    const bool outside = !f.medium.empty();
    if (outside) {
      std::memset(f.flat.data(), 0, f.flat.size());
      f.medium.clear();
    } else if (f.writes != writes_seen_[d]) {
      for (reserved_place p : SAVED_PLACES) std::memset(place(f, p), 0, reserved_bytes(p));
    }
    if (outside || f.writes != writes_seen_[d]) {
      writes_seen_[d] = f.writes;
      planted_.forget(d);
    }
  }

  // What a start has before its load (put back after each): no record installed, no drive counted as configured, the
  // drive records and the NVRAM as discovery left them.
  void forget_load() {
    ris_uninstall();
    init_event_notifier();  // the events a load logs, and their sequence numbers
    ris_load_complete = 0;
    save_ris_needed.store(0);
    RunFlags.abnormal_volume_state.store(0, std::memory_order_relaxed);
    put_back_start();
  }

  zfuzz::load::planted planted_;
  std::array<u32, DRIVES> writes_seen_{};
  u32 last_outcome_ = 0;
};

load_bench* bench = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!std::getenv("ZORVA_FUZZ_ECHO")) klog_set_echo(nullptr);
  bench = new load_bench;
  bench->open();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  // ZORVA_FUZZ_TWICE: every input runs twice and must leave the same record and drives, as a
  // bench that puts everything back between inputs does.
  static const bool twice = std::getenv("ZORVA_FUZZ_TWICE") != nullptr;
  zfuzz::input in(data, size);
  bench->one(in, twice);
  if (twice) {
    const u32 first = bench->last_outcome();
    zfuzz::input again(data, size);
    bench->one(again, true);
    if (bench->last_outcome() != first) {
      std::fprintf(stderr, "ris_load fuzz: the same input loaded differently\n");
      std::abort();
    }
  }
  return 0;
}

// Half the mutations patch a field the checks read and reseal the copy (support/load_scenarios.h).
extern "C" size_t LLVMFuzzerCustomMutator(u8* data, size_t size, size_t max, unsigned seed) {
  return zfuzz::load::mutate(data, size, max, seed);
}
