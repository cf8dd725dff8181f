// The configuration load as a controller runs it at start, over records the input plants on four
// drives: the reader's checks of each copy, the choice of the winning copy, the installed
// record's field checks and its reconciliation with the drives found, and the save that may
// follow. The load runs in process on the drive bench (fake drives answering inline behind the
// scripted physical layer, the PARSE task the harness starts once), so one input costs one load
// and not one machine.
//
// Input: a scenario (one of the records below, built by the tests' record encoder: each level and
// state), a byte of drives (bits 0-3: the drive's copy is left off, bits 4-7: the drive is not
// there at this start, its drive record absent), a mask of drives whose check value is made right
// again after the patches, the NVRAM's view (bit 0: the NVRAM names the scenario's configuration,
// bit 1: it remembers a later save than the drives carry), then patches: drive, area (0: the
// record's start, 1 + u: unit u's configuration), u16 offset in it, u8 length, the bytes, applied
// to that drive's copy as it lies on the drive. Between inputs the
// drives, the drive records and the load's state are put back as discovery left them.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <type_traits>
#include <vector>

#include "bench_loop.h"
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
#include "ris_decoder.h"
#include "zlib.h"

namespace {

constexpr u32 DRIVES = 4;
constexpr u64 SECTORS = ris_model::RECORD_BYTES / 512;

struct scenario {
  std::vector<ris_model::unit_spec> units;
  // Per drive: member state in every unit it serves (0 good, 1 failed, 2 rebuild).
  u8 member_state[DRIVES] = {};
  u32 spares = 0;  // drives assigned as spares to unit 0
  u8 spare_status = 0;
};

ris_model::unit_spec unit(u8 ft, std::vector<u8> members, u8 state, u8 primary = 0) {
  ris_model::unit_spec s;
  s.ft = ft;
  s.members = std::move(members);
  s.state = state;
  s.primary = primary;
  s.blocks = 1 << 16;
  return s;
}

constexpr u8 FT_RAID0 = 0, FT_RAID1 = 2, FT_RAID5 = 3, FT_NWAY = 6;
constexpr u8 OK = 0, FAILED = 1, DEGRADED = 3, REBUILDING = 5;
constexpr u8 SPARE_ASSIGNED = 0x01;

// Each level and state the load meets: RAID 0, 1, 1+0, three-way mirror, RAID 5; OK, degraded,
// rebuilding, failed; with spares.
std::vector<scenario> scenarios() {
  std::vector<scenario> s;
  s.push_back({{unit(FT_RAID0, {0, 1}, OK), unit(FT_RAID1, {2, 3}, OK, 1)}, {}, 0, 0});
  s.push_back({{unit(FT_RAID1, {0, 1}, OK, 1)}, {}, 0, 0});
  s.push_back({{unit(FT_RAID1, {0, 1, 2, 3}, OK, 2)}, {}, 0, 0});
  s.push_back({{unit(FT_NWAY, {0, 1, 2}, OK, 1)}, {}, 0, 0});
  s.push_back({{unit(FT_RAID5, {0, 1, 2, 3}, OK, 3)}, {}, 0, 0});
  s.push_back({{unit(FT_RAID5, {0, 1, 2}, DEGRADED, 2)}, {0, 1, 0, 0}, 0, 0});
  s.push_back({{unit(FT_RAID1, {0, 1}, DEGRADED, 1)}, {0, 1, 0, 0}, 0x4, SPARE_ASSIGNED});
  s.push_back({{unit(FT_RAID1, {0, 1}, REBUILDING, 1)}, {0, 2, 0, 0}, 0x4, SPARE_ASSIGNED});
  s.push_back({{unit(FT_RAID1, {0, 1, 2, 3}, REBUILDING, 2)}, {0, 0, 2, 0}, 0, 0});
  s.push_back({{unit(FT_RAID0, {0, 1}, FAILED)}, {0, 1, 0, 0}, 0, 0});
  s.push_back({{unit(FT_RAID5, {0, 1, 2}, OK, 2)}, {}, 0x8, SPARE_ASSIGNED});
  return s;
}

constexpr u32 CONFIG_SIG = 0x5A4C4431, SAVE_COUNTER = 40;

// The copy each drive holds for a scenario, as on the drive.
std::vector<u8> encoded(const scenario& s, u32 drive) {
  std::vector<u8> m = ris_model::empty_record();
  for (u32 u = 0; u < s.units.size(); ++u) {
    ris_model::add_unit(m, u, s.units[u]);
    u8* c = m.data() + ris_model::cfg_at(u);
    ris_model::put_le32(c + ris_model::ld::UNIT_SIGNATURE, CONFIG_SIG + u);
    // The unit's world-wide identifier (NAA 6), as every unit that was saved once carries.
    constexpr u32 PAGE_83_DATA = 588;
    c[PAGE_83_DATA] = 0x60;
    c[PAGE_83_DATA + 15] = static_cast<u8>(u + 1);
    for (u8 d : s.units[u].members) c[ris_model::ld::DRIVE_STATE + d] = s.member_state[d];
    if (u == 0 && s.spares) {
      c[13] = s.spare_status;
      ris_model::put_le16(c + ris_model::ld::SPARE_ASSIGNMENT_MAP, static_cast<u16>(s.spares));
      for (u32 d = 0; d < DRIVES; ++d)
        if (s.spares & (1u << d)) c[ris_model::ld::DRIVE_STATE + d] = 0;
    }
  }
  constexpr u32 GLOBAL_DRIVE_STATE = 24624;
  for (u32 d = 0; d < DRIVES; ++d) m[GLOBAL_DRIVE_STATE + d] = s.member_state[d];
  m[ris_model::DRIVE_ID] = static_cast<u8>(drive);
  m[ris_model::CONFIGURED_DRIVE_COUNT] = DRIVES;
  ris_model::put_le32(m.data() + ris_model::CONFIGURATION_SIGNATURE, CONFIG_SIG);
  ris_model::put_le32(m.data() + ris_model::SAVE_COUNTER, SAVE_COUNTER);
  return ris_model::encode(std::move(m));
}

class load_bench : public zfuzz::bench_loop {
 public:
  load_bench() : bench_loop("ris_load") {}

  void open() {
    SetUp();
    for (u32 d = 0; d < DRIVES; ++d) drivetest::fakes[d].stores = true;
    boot_with_sata(DRIVES);
    in_task([] { do_device_discovery(); }, 30000);
    for (u32 d = 0; d < DRIVES; ++d)
      if (drive_params[d].drive_present != 1) give_up("a bench drive was not found");
    ris_restart();
    ris_uninstall();
    // The firmware's prints stay in its own serial buffer: the host log would keep every line.
    mute_uart = 1;
    std::memcpy(static_cast<void*>(&found_), drive_params, sizeof found_);
    std::memcpy(nvram_, local_nvram_contents, sizeof nvram_);
    for (const scenario& s : scenarios()) {
      std::array<std::vector<u8>, DRIVES> copies;
      for (u32 d = 0; d < DRIVES; ++d) copies[d] = encoded(s, d);
      base_.push_back(std::move(copies));
    }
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
      patched_[d].reserve(PATCHES_KEPT);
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
    const u32 pick = in.byte() % static_cast<u32>(base_.size());
    const u8 absent = in.byte(), reseal = in.byte(), nvram = in.byte();
    for (u32 d = 0; d < DRIVES; ++d) {
      restore(d, pick, (absent & (1u << d)) != 0);
      if (keep_outcome && !between_places_clear(drivetest::fakes[d]))
        give_up("a load wrote between the record's places");
    }
    while (!in.empty()) {
      const u32 d = in.byte() % DRIVES;
      // Where the patch goes: area 0 from the record's start, area 1 + u unit u's configuration.
      const u32 area = in.byte();
      const u32 from = area == 0 ? 0 : ris_model::cfg_at((area - 1) % 64);
      const u32 at = (from + in.u16_()) % ris_model::RECORD_BYTES;
      const std::span<const u8> bytes =
          in.view(std::min<u32>(in.byte(), ris_model::RECORD_BYTES - at));
      if (bytes.empty() || planted_[d] == NONE) continue;
      std::memcpy(record(d) + at, bytes.data(), bytes.size());
      if (patched_[d].size() < PATCHES_KEPT)
        patched_[d].push_back({at, static_cast<u32>(bytes.size())});
      else
        planted_[d] = STALE;  // too many to undo one by one: the next input copies it whole
    }
    for (u32 d = 0; d < DRIVES; ++d) {
      if (!(reseal & (1u << d)) || planted_[d] == NONE) continue;
      ris_model::reseal(record(d));
    }
    for (u32 d = 0; d < DRIVES; ++d)
      if (absent & (0x10u << d)) drive_params[d].drive_present = 0;
    lnv_set_global_config_sig((nvram & 1) ? CONFIG_SIG : 0);
    lnv_set32(lnv::last_save_counter, (nvram & 2) ? SAVE_COUNTER + 1 : 0);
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
  static constexpr u32 NONE = ~0u, STALE = ~0u - 1;
  static constexpr size_t PATCHES_KEPT = 4096;
  struct patch {
    u32 at, length;
  };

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

  // Puts drive d as a start finds it for this input: the scenario's copy at the record's first
  // place (none when absent) and nothing else. What the last input changed is undone: its
  // patches and check value when nothing else changed, the record's places after a write (the
  // whole run after one outside it).
  void restore(u32 d, u32 pick, bool absent) {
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
      planted_[d] = NONE;
      patched_[d].clear();
    }
    const u32 want = absent ? NONE : pick;
    const std::vector<u8>& copy = base_[pick][d];
    if (planted_[d] == want) {
      if (want == NONE) return;
      for (const patch& p : patched_[d]) std::memcpy(record(d) + p.at, copy.data() + p.at, p.length);
      std::memcpy(record(d) + ris_model::CRC, copy.data() + ris_model::CRC, 4);
    } else if (want == NONE) {
      std::memset(record(d), 0, ris_model::RECORD_BYTES);
    } else {
      std::memcpy(record(d), copy.data(), ris_model::RECORD_BYTES);
    }
    planted_[d] = want;
    patched_[d].clear();
  }

  // What a start has before its load (put back after each): no record installed, no drive counted as configured, the
  // drive records and the NVRAM as discovery left them.
  void forget_load() {
    ris_uninstall();
    init_event_notifier();  // the events a load logs, and their sequence numbers
    ris_load_complete = 0;
    drive_was_configured = 0;
    save_ris_needed.store(0);
    swapped_cables = 0;
    more_swapped_cables = 0;
    yet_more_swapped_cables = 0;
    RunFlags.abnormal_volume_state.store(0, std::memory_order_relaxed);
    std::memcpy(static_cast<void*>(drive_params), &found_, sizeof found_);
    std::memcpy(local_nvram_contents, nvram_, sizeof nvram_);
  }

  std::vector<std::array<std::vector<u8>, DRIVES>> base_;
  std::array<u32, DRIVES> planted_{NONE, NONE, NONE, NONE};
  std::array<std::vector<patch>, DRIVES> patched_;
  std::array<u32, DRIVES> writes_seen_{};
  std::array<drive_parms, DRIVE_PARAMS_COUNT> found_;
  u8 nvram_[LOCAL_NVRAM_IMAGE_SIZE] = {};
  u32 last_outcome_ = 0;
};
static_assert(std::is_trivially_copyable_v<drive_parms>);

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
