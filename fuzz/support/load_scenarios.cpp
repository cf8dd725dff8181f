#include "load_scenarios.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <span>
#include <utility>

#include "firmware/nvram/local_nvram_layout.h"
#include "firmware/pal/drive_params.h"
#include "ris_decoder.h"

extern "C" size_t LLVMFuzzerMutate(u8* data, size_t size, size_t max);

namespace zfuzz::load {

namespace {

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

}  // namespace

const copies& scenario_copies() {
  static const copies all = [] {
    copies c;
    for (const scenario& s : scenarios()) {
      std::array<std::vector<u8>, DRIVES> by_drive;
      for (u32 d = 0; d < DRIVES; ++d) by_drive[d] = encoded(s, d);
      c.push_back(std::move(by_drive));
    }
    return c;
  }();
  return all;
}

u32 scenario_of(const u8* data, size_t size) {
  return size ? data[0] % static_cast<u32>(scenario_copies().size()) : 0;
}

planted::planted() : base_(scenario_copies()) {
  for (std::vector<patch>& p : patched_) p.reserve(PATCHES_KEPT);
}

void planted::forget(u32 d) {
  planted_[d] = NONE;
  patched_[d].clear();
}

asks planted::plant(input& in) {
  const u32 pick = in.byte() % static_cast<u32>(base_.size());
  const asks a{in.byte(), in.byte(), in.byte()};
  for (u32 d = 0; d < DRIVES; ++d) restore(d, pick, (a.absent & (1u << d)) != 0);
  while (!in.empty()) {
    const u32 d = in.byte() % DRIVES;
    // Where the patch goes: area 0 from the record's start, area 1 + u unit u's configuration.
    const u32 area = in.byte();
    const u32 from = area == 0 ? 0 : ris_model::cfg_at((area - 1) % 64);
    const u32 at = (from + in.u16_()) % ris_model::RECORD_BYTES;
    const std::span<const u8> bytes =
        in.view(std::min<u32>(in.byte(), ris_model::RECORD_BYTES - at));
    if (bytes.empty() || planted_[d] == NONE) continue;
    std::memcpy(at_[d] + at, bytes.data(), bytes.size());
    if (patched_[d].size() < PATCHES_KEPT)
      patched_[d].push_back({at, static_cast<u32>(bytes.size())});
    else
      planted_[d] = STALE;  // too many to undo one by one: the next input copies it whole
  }
  for (u32 d = 0; d < DRIVES; ++d)
    if ((a.reseal & (1u << d)) && planted_[d] != NONE) ris_model::reseal(at_[d]);
  return a;
}

void planted::put_in_force(const asks& a) {
  for (u32 d = 0; d < DRIVES; ++d)
    if (a.absent & (0x10u << d)) drive_params[d].drive_present = 0;
  lnv_set_global_config_sig((a.nvram & 1) ? CONFIG_SIG : 0);
  lnv_set32(lnv::last_save_counter, (a.nvram & 2) ? SAVE_COUNTER + 1 : 0);
}

// Puts drive d's copy as a start finds it for this input: the scenario's copy (none when
// absent). What the last input patched is undone when it was planted the same.
void planted::restore(u32 d, u32 pick, bool absent) {
  const u32 want = absent ? NONE : pick;
  const std::vector<u8>& copy = base_[pick][d];
  if (planted_[d] == want) {
    if (want == NONE) return;
    for (const patch& p : patched_[d]) std::memcpy(at_[d] + p.at, copy.data() + p.at, p.length);
    std::memcpy(at_[d] + ris_model::CRC, copy.data() + ris_model::CRC, 4);
  } else if (want == NONE) {
    std::memset(at_[d], 0, ris_model::RECORD_BYTES);
  } else {
    std::memcpy(at_[d], copy.data(), ris_model::RECORD_BYTES);
  }
  planted_[d] = want;
  patched_[d].clear();
}


namespace {

// A field of the copy the checks read: its area in the input's patch form (0 the record, 1 a
// unit's configuration), offset, width, and how many of them an array holds.
struct field {
  u8 area;
  u16 at;
  u8 width;
  u16 count;
};
namespace lf = ris_model::ld;
constexpr u16 DRIVE_STATE_UPPER = lf::DRIVE_STATE + 128;  // the spare map's first half, on the drive
constexpr field FIELDS[] = {
    {0, ris_model::DRIVE_ID, 1, 1},
    {0, ris_model::VERSION, 2, 1},
    {0, ris_model::SIZE_IN_BLKS, 2, 1},
    {0, ris_model::VALID_LENGTH, 4, 1},
    {0, ris_model::UPDATE_COUNTER, 4, 1},
    {0, static_cast<u16>(ris_model::CONFIGURATION_SIGNATURE), 4, 1},
    {0, static_cast<u16>(ris_model::SAVE_COUNTER), 4, 1},
    {0, static_cast<u16>(ris_model::LOGICAL_UNIT_COUNT), 1, 1},
    {0, static_cast<u16>(ris_model::CONFIGURED_DRIVE_COUNT), 1, 1},
    {0, static_cast<u16>(ris_model::LAST_UNIT_IN_USE), 1, 1},
    {0, static_cast<u16>(ris_model::EXPAND_COUNT), 1, 1},
    {0, static_cast<u16>(ris_model::EXPAND_LIST), 1, 8},
    {1, lf::VOLUME_STATE, 1, 1},
    {1, lf::DDM, 1, 1},
    {1, lf::PHYSICAL_DRIVE_COUNT, 1, 1},
    {1, lf::PRIMARY_DRIVE_COUNT, 1, 1},
    {1, lf::FAULT_TOLERANCE, 1, 1},
    {1, lf::DRIVE_MAP, 1, 8},
    {1, lf::SPARE_ASSIGNMENT_MAP, 2, 4},
    {1, lf::DRIVE_STATE, 1, 8},
    {1, DRIVE_STATE_UPPER, 1, 8},
    {1, lf::SPARE_MAP, 1, 8},
    {1, lf::DISTRIBUTION_FACTOR, 2, 1},
    {1, lf::BLOCKS_ON_VOLUME, 8, 1},
    {1, lf::BLK_SIZE_SHIFT, 1, 1},
    {1, lf::OFFSET_TO_DATA, 8, 1},
    {1, lf::BLOCKS_PER_DRIVE, 8, 1},
};
// Values at the edges of the indexes and counts the checks compare.
constexpr u8 EDGES[] = {0, 1, 2, 3, 4, 7, 8, 15, 16, 31, 32, 33, 63, 64, 127, 128, 254, 255};

}  // namespace

size_t mutate(u8* data, size_t size, size_t max, unsigned seed) {
  std::minstd_rand rng(seed);
  constexpr size_t HEAD = 4, PATCH_HEAD = 5;
  const field& f = FIELDS[rng() % std::size(FIELDS)];
  if (size < HEAD || rng() % 2 != 0 || size + PATCH_HEAD + f.width > max)
    return LLVMFuzzerMutate(data, size, max);
  const u8 drive = static_cast<u8>(rng() % DRIVES);
  data[1] = static_cast<u8>(data[1] & ~(0x11u << drive));  // the drive and its copy are there
  data[2] = static_cast<u8>(data[2] | 1u << drive);      // and resealed after the patch
  const u8 area = f.area == 0 ? 0 : static_cast<u8>(1 + rng() % 2);
  const u16 at = static_cast<u16>(f.at + (rng() % f.count) * f.width);
  u8* p = data + size;
  p[0] = drive;
  p[1] = area;
  p[2] = static_cast<u8>(at);
  p[3] = static_cast<u8>(at >> 8);
  p[4] = f.width;
  for (u32 i = 0; i < f.width; ++i)
    p[PATCH_HEAD + i] = rng() % 2 ? EDGES[rng() % std::size(EDGES)] : static_cast<u8>(rng());
  return size + PATCH_HEAD + f.width;
}

}  // namespace zfuzz::load
