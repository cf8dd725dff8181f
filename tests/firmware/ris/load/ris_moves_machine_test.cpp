// Drives that moved, arrived from another controller, were replaced or lost their spares while
// the server was off: images written with the test's own record model, moved between ports, the
// server started on them, and what it serves and saves back read through the host path and from
// the images.
#include "ris_load_fixture.h"

#include "firmware/drive/core/discovery.h"
#include "firmware/drive/hot_plug.h"
#include "firmware/ris/ris_import.h"
#include "firmware/ris/ris_moves.h"
#include "firmware/ris/ris_valid.h"

namespace {

constexpr uint32_t OTHER_SIG = 0x0B0B0B0B;
constexpr uint8_t RULE_OFFSET = 3;  // drive_type_mix_allowance in a unit configuration
constexpr uint32_t BOX_TABLE = 24160;
constexpr uint32_t DEVICE_TABLE = 16416;

std::vector<u8> pattern(size_t bytes, u32 seed) {
  std::vector<u8> b(bytes);
  for (size_t i = 0; i < bytes; ++i) b[i] = static_cast<u8>((i * 29 + seed * 13 + i / 512) & 0xFF);
  return b;
}

uint64_t le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

// Blocks a drive must have to serve unit 0 of `mem`: the unit's data on each drive and the
// reserved area after it.
uint64_t needed_blocks(const std::vector<uint8_t>& mem, uint32_t unit = 0) {
  const uint8_t* c = mem.data() + ris_model::cfg_at(unit);
  return le64(c + ris_model::ld::OFFSET_TO_DATA) + le64(c + ris_model::ld::BLOCKS_PER_DRIVE) +
         ris_model::RESERVED_BLOCKS;
}

bool spare_bit(const std::vector<uint8_t>& disk, uint32_t unit, uint32_t d) {
  const uint8_t* m = disk.data() + ris_model::cfg_at(unit) + ris_model::ld::SPARE_ASSIGNMENT_MAP;
  return (ris_model::be16(m + 2 * (d / 16)) >> (d % 16)) & 1;
}

class ris_moves_machine : public ris_load_machine {
 public:
  // The record builders, for the tables below.
  using ris_load_machine::record;
  using ris_load_machine::sign;

 protected:
  // Writes each image's copy of `mem` (recorded at position d for image d<d>).
  void write_copies(const std::vector<uint8_t>& mem, const std::vector<u32>& drives) {
    for (u32 d : drives) {
      const std::vector<uint8_t> disk = on_drive(mem, d);
      make_image(d, &disk);
    }
  }
  // Places image d<d> at port p of connector 0 for each {d, p}.
  void place(const std::vector<std::pair<u32, u32>>& where) {
    for (u32 d = 0; d < 32; ++d)
      if (images_.known(name(d))) images_.pull(name(d));
    for (auto [d, p] : where) images_.move(name(d), "0:" + std::to_string(p));
  }
  std::vector<u8> read_volume(scsi_device* v, u32 lba, u32 blocks) {
    std::vector<u8> b(blocks * 512, 0);
    EXPECT_EQ(rw(v, false, lba, b), 0);
    return b;
  }
  // A RAID 1 pair (save 10, drive-type rule `rule`) on D0 and D1, D1's copy saved as number
  // `second_counter` and D1 `blocks_off` blocks larger than the unit needs of it; started.
  void mirror_with_second_drive_sized(int64_t blocks_off, uint8_t rule, uint32_t second_counter) {
    std::vector<uint8_t> mem = record(2, {0, 1}, 10);
    mem[ris_model::cfg_at(0) + RULE_OFFSET] = rule;
    // Data starting past the drive's first blocks: the size a drive needs counts them too.
    ris_model::put_le64(mem.data() + ris_model::cfg_at(0) + ris_model::ld::OFFSET_TO_DATA, 2048);
    std::vector<uint8_t> second = mem;
    ris_model::put_le32(second.data() + ris_model::SAVE_COUNTER, second_counter);
    const uint64_t need = needed_blocks(mem);
    const std::vector<uint8_t> d0 = on_drive(mem, 0), d1 = on_drive(second, 1);
    make_image(0, &d0);
    make_image(1, &d1, static_cast<uint64_t>(static_cast<int64_t>(need) + blocks_off));
    place({{0, 0}, {1, 1}});
    start_placed();
    if (HasFatalFailure()) return;
    ASSERT_NE(ris_current(), nullptr);
  }
  // The volumes the host sees, in unit order.
  std::vector<scsi_device*> volumes() {
    ztest::revalidate_volumes(ztest::first_scsi_host(), dev_);
    std::vector<scsi_device*> v;
    for (scsi_device* d : ztest::scsi_devices_of(ztest::first_scsi_host()))
      if (d->type == 0) v.push_back(d);
    return v;
  }
};

// Strip 0 of a two-member RAID 0 unit on its first member, strip 1 on its second.
constexpr u32 STRIP = 128;

TEST_F(ris_moves_machine, two_member_images_swapped_between_ports_keep_their_unit_and_data) {
  const std::vector<uint8_t> mem = record(0, {0, 1}, 5);
  write_copies(mem, {0, 1});
  const std::vector<u8> data = pattern(2 * STRIP * 512, 4);
  write_at(0, 0, std::vector<u8>(data.begin(), data.begin() + STRIP * 512));
  write_at(1, 0, std::vector<u8>(data.begin() + STRIP * 512, data.end()));
  place({{0, 1}, {1, 0}});
  start_placed();
  if (HasFatalFailure()) return;
  ASSERT_NE(ris_current(), nullptr);
  EXPECT_TRUE(logged("^MoveDrive: D000 was previously in position D001$"));
  EXPECT_TRUE(logged("^MoveDrive: D001 was previously in position D000$"));
  EXPECT_TRUE(swapped_cables & SC_POSITIONS_CHANGED);
  EXPECT_EQ(ris_unit_volume_state(0), VOLUME_STATE_OK);
  wait_for_scan();
  const std::vector<scsi_device*> v = volumes();
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(read_volume(v[0], 0, 2 * STRIP), data) << "the strips were read from the wrong drives";
  // Each image now holds a copy for its new position, the members renumbered, one save later.
  for (u32 img : {0u, 1u}) {
    SCOPED_TRACE("image d" + std::to_string(img));
    const std::vector<uint8_t> s = stored(img);
    const ris_model::decoded m = ris_model::decode(s.data());
    EXPECT_TRUE(m.crc_ok());
    EXPECT_EQ(m.drive_id, 1 - img);
    EXPECT_EQ(m.save_counter, 6u);
    EXPECT_EQ(m.units[0].drive_map[0], 1);
    EXPECT_EQ(m.units[0].drive_map[1], 0);
    EXPECT_EQ(m.units[0].drive_state[0], 0);
    EXPECT_EQ(m.units[0].drive_state[1], 0);
  }
}

// Another controller's unit (signature OTHER_SIG, its members recorded at 0 and 1) brought in on
// ports 2 and 3 beside this controller's RAID 0 unit on 0 and 1.
std::vector<uint8_t> foreign_unit(uint8_t ft) {
  std::vector<uint8_t> f = ris_moves_machine::record(ft, {0, 1}, 40);
  ris_moves_machine::sign(f, OTHER_SIG);
  f[ris_model::cfg_at(0) + 588] = 0x62;  // its own identifier
  return f;
}

struct import_row {
  const char* name;
  uint8_t ft;
  std::vector<u32> foreign_ports;  // where the foreign drives are (image d2 is its member 0)
  bool imported;
};
const import_row IMPORTS[] = {
    {"both_mirror_drives", 2, {2, 3}, true},
    {"both_raid0_drives", 0, {2, 3}, true},
    {"only_one_mirror_drive", 2, {2}, false},
};

class ris_moves_import : public ris_moves_machine,
                         public ::testing::WithParamInterface<import_row> {};

TEST_P(ris_moves_import, a_unit_from_another_controller_is_imported_once_all_its_drives_are_found) {
  const import_row& r = GetParam();
  const std::vector<uint8_t> own = record(0, {0, 1}, 7);
  write_copies(own, {0, 1});
  const std::vector<uint8_t> f = foreign_unit(r.ft);
  std::vector<std::vector<uint8_t>> foreign_disk;
  for (u32 i = 0; i < 2; ++i) {
    foreign_disk.push_back(on_drive(f, i));
    make_image(2 + i, &foreign_disk[i]);
  }
  // The foreign unit's first strip (a mirror's first block on both copies).
  const std::vector<u8> data = pattern(STRIP * 512, 8);
  write_at(2, 0, data);
  if (r.ft == 2) write_at(3, 0, data);
  std::vector<std::pair<u32, u32>> where = {{0, 0}, {1, 1}};
  for (u32 i = 0; i < r.foreign_ports.size(); ++i) where.push_back({2 + i, r.foreign_ports[i]});
  place(where);
  start_placed();
  if (HasFatalFailure()) return;
  ASSERT_NE(ris_current(), nullptr);
  EXPECT_EQ(ris_view_of(ris_current()).get<ris_arr::configuration_signature>(), SIG);
  EXPECT_EQ(ris_unit_volume_state(0), VOLUME_STATE_OK);
  if (!r.imported) {
    EXPECT_EQ(ris_unit_volume_state(1), VOLUME_STATE_UNUSED);
    EXPECT_FALSE(swapped_cables & SC_UNIT_ADDED);
    EXPECT_EQ(stored(2), foreign_disk[0]) << "the lone foreign drive was written";
    return;
  }
  EXPECT_TRUE(swapped_cables & SC_UNIT_ADDED);
  ASSERT_EQ(ris_unit_volume_state(1), VOLUME_STATE_OK);
  const u8* ld = get_current_logical_data(1);
  ASSERT_NE(ld, nullptr);
  EXPECT_EQ(ld[LD_FAULT_TOLERANCE_MODE], r.ft);
  EXPECT_EQ(ld[LD_DRIVE_MAP + 0], 2);
  EXPECT_EQ(ld[LD_DRIVE_MAP + 1], 3);
  EXPECT_EQ(ris_volume_count(), 2);
  // Saved on all four drives as one configuration.
  for (u32 d = 0; d < 4; ++d) {
    SCOPED_TRACE("D" + std::to_string(d));
    const ris_model::decoded m = ris_model::decode(stored(d).data());
    EXPECT_TRUE(m.crc_ok());
    EXPECT_EQ(m.configuration_signature, SIG);
    EXPECT_EQ(m.drive_id, d);
    EXPECT_EQ(m.unit_count, 2);
    EXPECT_EQ(m.units[1].drive_map[0], 2);
    EXPECT_EQ(m.units[1].drive_map[1], 3);
    EXPECT_EQ(m.units[0].drive_map[0], 0);
  }
  if (r.ft != 0) return;  // the mirror data path is not part of this machine yet
  wait_for_scan();
  const std::vector<scsi_device*> v = volumes();
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(read_volume(v[1], 0, STRIP), data);
}

INSTANTIATE_TEST_SUITE_P(foreign, ris_moves_import, ::testing::ValuesIn(IMPORTS),
                         [](const ::testing::TestParamInfo<import_row>& i) {
                           return std::string(i.param.name);
                         });

TEST_F(ris_moves_machine,
       a_move_that_makes_a_drive_member_and_spare_of_one_unit_drops_the_configuration) {
  // A RAID 1 pair whose D1 failed and is served by spare D2; D0's image now sits where the spare
  // was, and D1 and the spare are gone: D2 would be a member and the spare standing in for D1.
  std::vector<uint8_t> mem = record(2, {0, 1}, 9, 1u << 2);
  uint8_t* c = mem.data() + ris_model::cfg_at(0);
  c[ris_model::ld::DRIVE_STATE + 1] = 1;
  c[ris_model::ld::DRIVE_STATE + 2] = 2;
  c[ris_model::ld::SPARE_MAP + 1] = 2;
  c[SPARE_STATUS] = 0x11;
  mem[24624 + 1] = 1;
  write_copies(mem, {0, 1, 2});
  const std::vector<uint8_t> before = stored(0);
  place({{0, 2}});
  start_placed();
  if (HasFatalFailure()) return;
  EXPECT_TRUE(logged("^MoveDrive: D002 was previously in position D000$"));
  EXPECT_EQ(ris_current(), nullptr);
  EXPECT_TRUE(swapped_cables & SC_MOVE_DROPPED);
  EXPECT_TRUE(logged("^load_config debug info \\(NULL RIS, sc=0x[0-9A-F]+, ymsc=0x[0-9A-F]+\\):$"));
  EXPECT_EQ(stored(0), before);
}

TEST_F(ris_moves_machine, a_spare_left_in_a_moved_members_place_is_taken_off_the_unit) {
  // RAID 0 over D0 and D1 with spare D2; D1's image now sits where the spare was, and the spare is
  // gone. The idle spare's place is a member's now: the unit keeps its member and loses the spare.
  const std::vector<uint8_t> mem = record(0, {0, 1}, 9, 1u << 2);
  write_copies(mem, {0, 1, 2});
  place({{0, 0}, {1, 2}});
  start_placed();
  if (HasFatalFailure()) return;
  ASSERT_NE(ris_current(), nullptr);
  EXPECT_TRUE(logged("^MoveDrive: D002 was previously in position D001$"));
  EXPECT_EQ(ris_unit_volume_state(0), VOLUME_STATE_OK);
  const ris_model::decoded m = ris_model::decode(stored(1).data());
  EXPECT_EQ(m.drive_id, 2);
  EXPECT_EQ(m.units[0].drive_map[1], 2);
  EXPECT_FALSE(spare_bit(stored(1), 0, 2));
}

// A RAID 1 pair whose second drive's copy is two saves behind: at load it is a returned drive
// to be rebuilt, and it is checked as a replacement.
struct replacement_row {
  const char* name;
  int64_t blocks_off;  // the second drive's size against what the unit needs of it
  uint8_t rule;
  bool admitted;
  uint8_t reason;  // of the failure when not admitted
};
const replacement_row REPLACEMENTS[] = {
    {"exactly_large_enough", 0, 1, true, 0},
    {"one_block_short", -1, 1, false, 1},
    {"sata_drive_for_rotating_sas_rule_2", 0, 2, false, 38},
    {"sata_drive_for_any_sata_rule_8", 0, 8, true, 0},
};

class ris_moves_replacement : public ris_moves_machine,
                              public ::testing::WithParamInterface<replacement_row> {};

TEST_P(ris_moves_replacement,
       a_returned_drive_is_rebuilt_only_when_its_size_and_type_fit_the_unit) {
  const replacement_row& r = GetParam();
  mirror_with_second_drive_sized(r.blocks_off, r.rule, 8);
  if (HasFatalFailure()) return;
  if (r.admitted) {
    // Set to rebuild, and rebuilt by the background task.
    EXPECT_TRUE(klog_wait_for("^Starting rebuild U00 D001 ", 60 * HZ, log_mark_));
    EXPECT_TRUE(rebuilt_and_saved(1));
    EXPECT_EQ(ris_global_drive_state(1), member_state::good);
    EXPECT_EQ(get_current_logical_data(0)[LD_DRIVE_STATE + 1], 0);
    EXPECT_FALSE(logged("^Fail device: D001 "));
  } else {
    EXPECT_FALSE(logged("^Starting rebuild "));
    char line[64];
    std::snprintf(line, sizeof line, "^Fail device: D001 .* reason code 0x%X ", r.reason);
    EXPECT_TRUE(logged(line));
    EXPECT_EQ(ris_global_drive_state(1), member_state::failed);
    EXPECT_EQ(get_current_logical_data(0)[LD_DRIVE_STATE + 1], 1);
  }
}

INSTANTIATE_TEST_SUITE_P(load, ris_moves_replacement, ::testing::ValuesIn(REPLACEMENTS),
                         [](const ::testing::TestParamInfo<replacement_row>& i) {
                           return std::string(i.param.name);
                         });

struct online_row {
  const char* name;
  int64_t blocks_off;
  bool online;
};
const online_row ONLINE[] = {
    {"exactly_large_enough", 0, true},
    {"one_block_short", -1, false},
};

class ris_moves_online : public ris_moves_machine,
                         public ::testing::WithParamInterface<online_row> {};

TEST_P(ris_moves_online, a_drive_coming_back_online_must_still_fit_the_units_it_serves) {
  const online_row& r = GetParam();
  mirror_with_second_drive_sized(r.blocks_off, 1, 10);
  if (HasFatalFailure()) return;
  if (!r.online) {
    // A current copy on a drive too small for it is not taken: the drive is not served as a
    // member in the first place, and fails as too small.
    EXPECT_TRUE(logged("^RIS on Drive 1: unit 0 does not fit the drive, copy not used$"));
    EXPECT_EQ(ris_global_drive_state(1), member_state::failed);
    EXPECT_EQ(ris_view_of(ris_current()).get<ris_arr::drive_failure_reason>(1), 1);
    EXPECT_EQ(get_current_logical_data(0)[LD_DRIVE_STATE + 1], 1);
    return;
  }
  // The driver's own scan reads the unit's state without the lock (a state change meanwhile
  // races with it).
  wait_for_scan();
  drive_go_offline(1, OFFLINE_ERASE);
  EXPECT_TRUE(logged("^Taking drive offline: D001 - offline reason code 0x80$"));
  EXPECT_EQ(get_current_logical_data(0)[LD_DRIVE_STATE + 1], 1);
  __atomic_store_n(&rebuild_needed, u8{0}, __ATOMIC_RELAXED);  // BKGND reads it meanwhile
  drive_go_online(1);
  if (r.online) {
    EXPECT_EQ(drive_params[1].offline, 0);
    EXPECT_EQ(get_current_logical_data(0)[LD_DRIVE_STATE + 1], 2);
    EXPECT_EQ(rebuild_needed, 1);
  } else {
    EXPECT_NE(drive_params[1].offline, 0);
    EXPECT_EQ(drive_params[1].init_failure_reason, OFFLINE_TOO_SMALL);
    EXPECT_EQ(ris_view_of(ris_current()).get<ris_arr::drive_failure_reason>(1), OFFLINE_TOO_SMALL);
    EXPECT_EQ(get_current_logical_data(0)[LD_DRIVE_STATE + 1], 1);
    EXPECT_EQ(rebuild_needed, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(erase_end, ris_moves_online, ::testing::ValuesIn(ONLINE),
                         [](const ::testing::TestParamInfo<online_row>& i) {
                           return std::string(i.param.name);
                         });

// Unit 0: RAID 0 over D0 and D1; unit 1: RAID 0 over D2 and D3.
std::vector<uint8_t> two_units(uint32_t counter, uint32_t unit0_spares, uint32_t unit1_spares) {
  std::vector<uint8_t> mem = ris_moves_machine::record(0, {0, 1}, counter, unit0_spares);
  ris_model::unit_spec second;
  second.members = {2, 3};
  second.blocks = 1u << 21;
  ris_model::add_unit(mem, 1, second);
  uint8_t* c1 = mem.data() + ris_model::cfg_at(1);
  c1[588] = 0x61;
  ris_model::put_le32(c1 + ris_model::ld::UNIT_SIGNATURE, SIG + 1);
  for (u32 d : {2u, 3u}) mem[24624 + d] = 0;
  for (u32 d = 0; d < 32; ++d)
    if (unit1_spares & (1u << d)) {
      ris_model::put_le16(c1 + ris_model::ld::SPARE_ASSIGNMENT_MAP + (d / 16) * 2,
                          static_cast<uint16_t>(1u << (d % 16)));
      c1[13] = 0x01;
    }
  return mem;
}

TEST_F(ris_moves_machine,
       a_spare_that_became_another_units_member_is_replaced_by_the_smallest_blank_drive) {
  // D2 is a member of unit 1 and still listed as unit 0's spare.
  const std::vector<uint8_t> mem = two_units(20, 1u << 2, 0);
  write_copies(mem, {0, 1, 2, 3});
  make_image(4, nullptr, 2 * DRIVE_BLOCKS);  // blank, larger
  make_image(5, nullptr, DRIVE_BLOCKS);      // blank, large enough and smaller
  place({{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}});
  start_placed("ahci-6");
  if (HasFatalFailure()) return;
  ASSERT_NE(ris_current(), nullptr);
  EXPECT_TRUE(logged("^MoveSpares: spare drive reassignment triggered$"));
  EXPECT_TRUE(swapped_cables & SC_POSITIONS_CHANGED);
  for (u32 d : {0u, 5u}) {
    SCOPED_TRACE("D" + std::to_string(d));
    const std::vector<uint8_t> s = stored(d);
    const ris_model::decoded m = ris_model::decode(s.data());
    EXPECT_TRUE(m.crc_ok());
    EXPECT_FALSE(spare_bit(s, 0, 2));
    EXPECT_TRUE(spare_bit(s, 0, 5));
    EXPECT_FALSE(spare_bit(s, 0, 4));
    EXPECT_EQ(m.units[0].drive_state[5], 2);
    EXPECT_EQ(m.units[1].drive_state[2], 0) << "the member of unit 1 keeps its state";
  }
  EXPECT_EQ(stored(4), std::vector<uint8_t>(ris_model::RECORD_BYTES, 0))
      << "the larger blank drive";
}

struct absent_spare_row {
  const char* name;
  bool member_present;  // D1 (unit 0 is RAID 0: without it the unit is FAILED)
  bool spare_present;
  bool reassigned;  // the spare's place goes to the blank drive D3
};
const absent_spare_row ABSENT_SPARES[] = {
    {"absent_spare_of_an_intact_unit", true, false, true},
    {"absent_spare_of_a_failed_unit", false, false, false},
    {"present_spare", true, true, false},
};

class ris_moves_absent_spare : public ris_moves_machine,
                               public ::testing::WithParamInterface<absent_spare_row> {};

TEST_P(ris_moves_absent_spare, an_absent_spare_is_replaced_only_while_its_unit_can_use_one) {
  const absent_spare_row& r = GetParam();
  std::vector<uint8_t> mem = record(0, {0, 1}, 30, 1u << 2);
  if (!r.member_present) {
    mem[ris_model::cfg_at(0) + ris_model::ld::VOLUME_STATE] = 1;
    mem[ris_model::cfg_at(0) + ris_model::ld::DRIVE_STATE + 1] = 1;
    mem[24624 + 1] = 1;
  }
  write_copies(mem, {0, 1, 2});
  make_image(3, nullptr);
  std::vector<std::pair<u32, u32>> where = {{0, 0}, {3, 3}};
  if (r.member_present) where.push_back({1, 1});
  if (r.spare_present) where.push_back({2, 2});
  place(where);
  start_placed();
  if (HasFatalFailure()) return;
  ASSERT_NE(ris_current(), nullptr);
  const u8* ld = get_current_logical_data(0);
  const auto assigned = [ld](u32 d) {
    return ris_map_bit<ris_ld::spare_assignment_map>(ris_ld_cview{ld}, d);
  };
  EXPECT_EQ(logged("MoveSpares"), r.reassigned);
  EXPECT_EQ(assigned(2), !r.reassigned);
  EXPECT_EQ(assigned(3), r.reassigned);
  if (r.reassigned) {
    EXPECT_EQ(ris_model::decode(stored(3).data()).drive_id, 3);
  }
}

INSTANTIATE_TEST_SUITE_P(spares, ris_moves_absent_spare, ::testing::ValuesIn(ABSENT_SPARES),
                         [](const ::testing::TestParamInfo<absent_spare_row>& i) {
                           return std::string(i.param.name);
                         });

TEST_F(ris_moves_machine,
       spares_naming_each_others_members_are_dropped_and_replaced_without_a_loop) {
  // Unit 0's spare is unit 1's member D2, unit 1's spare is unit 0's member D0.
  const std::vector<uint8_t> mem = two_units(21, 1u << 2, 1u << 0);
  write_copies(mem, {0, 1, 2, 3});
  make_image(4, nullptr);
  make_image(5, nullptr, 3 * DRIVE_BLOCKS);
  place({{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}});
  start_placed();
  if (HasFatalFailure()) return;
  ASSERT_NE(ris_current(), nullptr);
  const std::vector<uint8_t> s = stored(0);
  EXPECT_TRUE(ris_model::decode(s.data()).crc_ok());
  EXPECT_FALSE(spare_bit(s, 0, 2));
  EXPECT_FALSE(spare_bit(s, 1, 0));
  // Equal needs: the lower old spare index (unit 1's D0) is served first, with the smaller drive.
  EXPECT_TRUE(spare_bit(s, 1, 4));
  EXPECT_TRUE(spare_bit(s, 0, 5));
  EXPECT_EQ(ris_unit_volume_state(0), VOLUME_STATE_OK);
  EXPECT_EQ(ris_unit_volume_state(1), VOLUME_STATE_OK);
}

TEST_F(ris_moves_machine,
       a_spare_found_at_another_index_is_taken_back_before_a_smaller_blank_drive) {
  // RAID 0 over D0 and D1 with spare D2, whose copy is a save behind (so it names no position);
  // the spare's drive now sits on port 4, a smaller blank drive on port 3.
  std::vector<uint8_t> mem = record(0, {0, 1}, 16, 1u << 2);
  uint8_t* entry = mem.data() + DEVICE_TABLE + 28 * 2;
  // The identity the drive reports: its serial number, space-padded to 20 characters.
  const std::string serial = "LOADDRV2            ";
  std::memcpy(entry, serial.data(), serial.size());
  entry[23] = 0x01 | 0x08;  // present, an assigned spare
  std::vector<uint8_t> behind = mem;
  ris_model::put_le32(behind.data() + ris_model::SAVE_COUNTER, 15);
  write_copies(mem, {0, 1});
  const std::vector<uint8_t> stale = on_drive(behind, 2);
  make_image(2, &stale, 2 * DRIVE_BLOCKS);
  make_image(3, nullptr);
  place({{0, 0}, {1, 1}, {3, 3}, {2, 4}});
  start_placed();
  if (HasFatalFailure()) return;
  ASSERT_NE(ris_current(), nullptr);
  EXPECT_TRUE(logged("^MoveSpares: spare drive reassignment triggered$"));
  const u8* ld = get_current_logical_data(0);
  const auto assigned = [ld](u32 d) {
    return ris_map_bit<ris_ld::spare_assignment_map>(ris_ld_cview{ld}, d);
  };
  EXPECT_TRUE(assigned(4));
  EXPECT_FALSE(assigned(3));
  EXPECT_FALSE(assigned(2));
}

struct bad_index_row {
  const char* name;
  void (*spoil)(std::vector<uint8_t>&);
};
const bad_index_row BAD_FOREIGN[] = {
    {"member_index_77",
     [](std::vector<uint8_t>& m) { m[ris_model::cfg_at(0) + ris_model::ld::DRIVE_MAP + 1] = 77; }},
    {"drive_id_200", [](std::vector<uint8_t>& m) { m[ris_model::DRIVE_ID] = 200; }},
    {"box_and_bay_past_the_tables",
     [](std::vector<uint8_t>& m) {
       for (u32 b = 0; b < 16; ++b) {
         uint8_t* e = m.data() + BOX_TABLE + 24 * b;
         e[0] = 0x50, e[8] = 3, e[14] = 1, e[18] = 250, e[19] = 200;
       }
       for (u32 d = 0; d < 32; ++d)
         m[DEVICE_TABLE + 28 * d + 21] = 255, m[DEVICE_TABLE + 28 * d + 22] = 255;
     }},
};

class ris_moves_bad_foreign : public ris_moves_machine,
                              public ::testing::WithParamInterface<bad_index_row> {};

TEST_P(ris_moves_bad_foreign, foreign_records_naming_places_outside_the_tables_import_nothing) {
  const std::vector<uint8_t> own = record(0, {0, 1}, 7);
  write_copies(own, {0, 1});
  std::vector<uint8_t> f = foreign_unit(0);
  std::vector<std::vector<uint8_t>> disk;
  for (u32 i = 0; i < 2; ++i) {
    std::vector<uint8_t> m = f;
    m[ris_model::DRIVE_ID] = static_cast<uint8_t>(i);
    GetParam().spoil(m);
    disk.push_back(ris_model::encode(m));
    make_image(2 + i, &disk[i]);
  }
  place({{0, 0}, {1, 1}, {2, 2}, {3, 3}});
  start_placed();
  if (HasFatalFailure()) return;
  ASSERT_NE(ris_current(), nullptr);
  EXPECT_EQ(ris_unit_volume_state(0), VOLUME_STATE_OK);
  const bool boxes_only = std::string(GetParam().name) == "box_and_bay_past_the_tables";
  // A foreign record with bad box values still names good members: it is imported, and its box
  // values are never used as indexes.
  EXPECT_EQ(ris_unit_volume_state(1), boxes_only ? VOLUME_STATE_OK : VOLUME_STATE_UNUSED);
  if (!boxes_only) {
    for (u32 i = 0; i < 2; ++i) EXPECT_EQ(stored(2 + i), disk[i]) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(bad, ris_moves_bad_foreign, ::testing::ValuesIn(BAD_FOREIGN),
                         [](const ::testing::TestParamInfo<bad_index_row>& i) {
                           return std::string(i.param.name);
                         });

TEST_F(ris_moves_machine,
       an_installed_record_with_box_values_past_the_tables_loads_and_keeps_its_units) {
  std::vector<uint8_t> mem = record(0, {0, 1}, 11);
  bad_index_row{"", BAD_FOREIGN[2].spoil}.spoil(mem);
  write_copies(mem, {0, 1});
  place({{0, 1}, {1, 0}});  // a move, so the former-position map is built too
  start_placed();
  if (HasFatalFailure()) return;
  ASSERT_NE(ris_current(), nullptr);
  EXPECT_EQ(ris_unit_volume_state(0), VOLUME_STATE_OK);
  EXPECT_EQ(get_current_logical_data(0)[LD_DRIVE_MAP], 1);
}

TEST_F(ris_moves_machine, a_failed_member_that_moved_keeps_the_spare_standing_in_for_it) {
  // RAID 1 over D0 and D1; D1 failed and spare D2 serves in its place. D1's image moved to port 3.
  std::vector<uint8_t> mem = record(2, {0, 1}, 12, 1u << 2);
  uint8_t* c = mem.data() + ris_model::cfg_at(0);
  c[ris_model::ld::DRIVE_STATE + 1] = 1;
  c[ris_model::ld::SPARE_MAP + 1] = 2;
  c[SPARE_STATUS] = 0x11;
  mem[24624 + 1] = 1;
  write_copies(mem, {0, 1, 2});
  place({{0, 0}, {1, 3}, {2, 2}});
  start_placed();
  if (HasFatalFailure()) return;
  ASSERT_NE(ris_current(), nullptr);
  EXPECT_TRUE(logged("^MoveDrive: D003 was previously in position D001$"));
  const u8* ld = get_current_logical_data(0);
  EXPECT_EQ(ld[LD_DRIVE_MAP + 1], 3);
  EXPECT_EQ(ld[LD_SPARE_MAP + 3], 2) << "the moved member lost the spare serving it";
  EXPECT_EQ(ld[LD_SPARE_MAP + 1], 1);
  const ris_model::decoded m = ris_model::decode(stored(0).data());
  EXPECT_EQ(m.units[0].drive_map[1], 3);
  EXPECT_EQ(m.units[0].spare_map[3], 2);
}

TEST_F(ris_moves_machine,
       an_imported_units_spares_keep_their_place_unless_another_array_holds_one) {
  // This controller: RAID 0 over D0 and D1 with spare D4. The foreign unit (members recorded at 0
  // and 1, spares at 4 and 5) arrives on ports 2 and 3: its spare 4 clashes with this
  // controller's spare and would move by the members' offset (2) to 6, where there is no drive;
  // its spare 5 stays.
  const std::vector<uint8_t> own = record(0, {0, 1}, 7, 1u << 4);
  write_copies(own, {0, 1, 4});
  std::vector<uint8_t> f = ris_moves_machine::record(0, {0, 1}, 40, (1u << 4) | (1u << 5));
  sign(f, OTHER_SIG);
  f[ris_model::cfg_at(0) + 588] = 0x62;
  for (u32 i = 0; i < 2; ++i) {
    const std::vector<uint8_t> disk = on_drive(f, i);
    make_image(2 + i, &disk);
  }
  make_image(5, nullptr);
  place({{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}});
  start_placed();
  if (HasFatalFailure()) return;
  ASSERT_NE(ris_current(), nullptr);
  ASSERT_EQ(ris_unit_volume_state(1), VOLUME_STATE_OK);
  const u8* imported = get_current_logical_data(1);
  const auto spare = [](const u8* ld, u32 d) {
    return ris_map_bit<ris_ld::spare_assignment_map>(ris_ld_cview{ld}, d);
  };
  EXPECT_TRUE(spare(imported, 5)) << "a spare that needed no relocation was dropped";
  EXPECT_FALSE(spare(imported, 4));
  EXPECT_FALSE(spare(imported, 6));
  EXPECT_TRUE(spare(get_current_logical_data(0), 4));
  EXPECT_FALSE(spare(get_current_logical_data(0), 6));
}

struct vanished_box_row {
  const char* name;
  bool member_in_box;   // D1, absent, sat in the vanished box
  uint8_t flags_after;  // of the box's entry on the re-saved copies (0: entry zeroed)
};
const vanished_box_row VANISHED[] = {
    {"without_configured_drives_it_is_dropped", false, 0x00},
    {"with_an_absent_member_it_is_kept_as_missing", true, 0x05},
};

class ris_moves_vanished_box : public ris_moves_machine,
                               public ::testing::WithParamInterface<vanished_box_row> {};

TEST_P(ris_moves_vanished_box, a_drive_cage_that_vanished_leaves_the_box_table_as_its_drives_need) {
  const vanished_box_row& r = GetParam();
  // RAID 0 over D0 and D1 (D1 absent when it sat in the cage), and box 3, an I2C cage of four
  // carriers on connector "1I", which is gone.
  std::vector<uint8_t> mem = record(0, {0, 1}, 15);
  uint8_t* box = mem.data() + BOX_TABLE + 24 * 3;
  box[8] = 4, box[10] = '1', box[11] = 'I', box[12] = 1, box[14] = 0x01, box[18] = 0, box[19] = 4;
  if (r.member_in_box) {
    mem[DEVICE_TABLE + 28 * 1 + 21] = 3;
    mem[DEVICE_TABLE + 28 * 1 + 22] = 2;
  }
  write_copies(mem, {0, 1});
  place(r.member_in_box ? std::vector<std::pair<u32, u32>>{{0, 0}}
                        : std::vector<std::pair<u32, u32>>{{0, 0}, {1, 1}});
  start_placed();
  if (HasFatalFailure()) return;
  ASSERT_NE(ris_current(), nullptr);
  const std::vector<uint8_t> s = stored(0);
  EXPECT_TRUE(ris_model::decode(s.data()).crc_ok());
  EXPECT_GT(ris_model::decode(s.data()).save_counter, 15u) << "the record was not saved";
  const uint8_t* saved_box = s.data() + BOX_TABLE + 24 * 3;
  EXPECT_EQ(saved_box[14], r.flags_after);
  if (r.flags_after) {
    EXPECT_EQ(saved_box[8], 4) << "the missing cage's entry was not kept";
  } else {
    EXPECT_EQ(std::vector<uint8_t>(saved_box, saved_box + 24), std::vector<uint8_t>(24, 0));
  }
}

INSTANTIATE_TEST_SUITE_P(boxes, ris_moves_vanished_box, ::testing::ValuesIn(VANISHED),
                         [](const ::testing::TestParamInfo<vanished_box_row>& i) {
                           return std::string(i.param.name);
                         });

// This controller's record (counter 20): unit 0, RAID 0 over D0 and D1, and unit 1 over D4 and
// D5. A copy of unit 0 that went its own way sits on D2 and D3 (its members recorded at 0 and 1).
struct remerge_row {
  const char* name;
  bool unit_failed;      // D1 is gone and unit 0 FAILED
  uint32_t foreign_sig;  // of the copy's configuration
  uint32_t foreign_counter;
  bool taken;
  bool branched;  // the re-merge message and the cache invalidation
};
const remerge_row REMERGES[] = {
    {"failed_unit_from_the_same_configuration", true, SIG, 25, true, false},
    {"failed_unit_from_another_configuration", true, OTHER_SIG, 25, true, true},
    {"same_configuration_one_save_ahead", false, SIG, 21, false, false},
    {"same_configuration_two_saves_ahead", false, SIG, 22, true, false},
};

class ris_moves_remerge : public ris_moves_machine,
                          public ::testing::WithParamInterface<remerge_row> {};

TEST_P(ris_moves_remerge,
       a_branched_copy_of_a_unit_is_merged_back_only_when_it_is_newer_or_the_unit_failed) {
  const remerge_row& r = GetParam();
  std::vector<uint8_t> mem = two_units(20, 0, 0);
  // Unit 1 moves to D4 and D5 (each in its recorded position).
  uint8_t* c1 = mem.data() + ris_model::cfg_at(1);
  c1[ris_model::ld::DRIVE_MAP] = 4, c1[ris_model::ld::DRIVE_MAP + 1] = 5;
  c1[ris_model::ld::DRIVE_STATE + 2] = 1, c1[ris_model::ld::DRIVE_STATE + 3] = 1;
  c1[ris_model::ld::DRIVE_STATE + 4] = 0, c1[ris_model::ld::DRIVE_STATE + 5] = 0;
  for (u32 d : {4u, 5u}) mem[24624 + d] = 0;
  for (u32 d : {2u, 3u}) mem[24624 + d] = 1;
  std::vector<uint8_t> branch = mem;
  ris_model::put_le32(branch.data() + ris_model::CONFIGURATION_SIGNATURE, r.foreign_sig);
  ris_model::put_le32(branch.data() + ris_model::SAVE_COUNTER, r.foreign_counter);
  // The branch holds unit 0 alone.
  branch[ris_model::cfg_at(1) + ris_model::ld::VOLUME_STATE] = 2;
  branch[ris_model::LOGICAL_UNIT_COUNT] = 1;
  if (r.unit_failed) {
    uint8_t* c0 = mem.data() + ris_model::cfg_at(0);
    c0[ris_model::ld::VOLUME_STATE] = 1;
    c0[ris_model::ld::DRIVE_STATE + 1] = 1;
    mem[24624 + 1] = 1;
  }
  write_copies(mem, {0, 1, 4, 5});
  for (u32 i = 0; i < 2; ++i) {
    const std::vector<uint8_t> disk = on_drive(branch, i);
    make_image(2 + i, &disk);
  }
  std::vector<std::pair<u32, u32>> where = {{0, 0}, {2, 2}, {3, 3}, {4, 4}, {5, 5}};
  if (!r.unit_failed) where.push_back({1, 1});
  place(where);
  start_placed();
  if (HasFatalFailure()) return;
  ASSERT_NE(ris_current(), nullptr);
  EXPECT_EQ(ris_view_of(ris_current()).get<ris_arr::configuration_signature>(), SIG);
  const u8* ld = get_current_logical_data(0);
  EXPECT_EQ(ld[LD_DRIVE_MAP], r.taken ? 2 : 0);
  EXPECT_EQ(ld[LD_DRIVE_MAP + 1], r.taken ? 3 : 1);
  EXPECT_EQ(get_current_logical_data(1)[LD_DRIVE_MAP], 4) << "the other unit was touched";
  EXPECT_EQ(ris_unit_volume_state(2), VOLUME_STATE_UNUSED) << "the copy was imported as a new unit";
  EXPECT_EQ(logged("^Re-merging previously branched unit U00$"), r.branched);
  // The cache's restart after the load dropped what it held of the re-merged unit, once.
  EXPECT_EQ(logged("^Invalidating cache for re-merged unit 0$"), r.branched);
  EXPECT_EQ(remerged_units_needing_cache_invalidation[0], 0u);
  EXPECT_FALSE(check_invalidate_cache_for_remerged_units());
  EXPECT_EQ(klog_count("^Invalidating cache for re-merged unit 0$", log_mark_),
            r.branched ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(branches, ris_moves_remerge, ::testing::ValuesIn(REMERGES),
                         [](const ::testing::TestParamInfo<remerge_row>& i) {
                           return std::string(i.param.name);
                         });

}  // namespace
