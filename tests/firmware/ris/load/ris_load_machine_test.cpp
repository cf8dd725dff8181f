// The configuration coming back at start: records written onto the drive images with the test's
// own model of the stored record, the server started, and what it serves and what it writes back
// read through the host path and from the images.
#include <algorithm>

#include "ris_load_fixture.h"

namespace {

// Two strips of 128 blocks and one more block: strips alternate between the members.
constexpr u32 RESTART_BLOCKS = 257;

std::vector<u8> pattern(size_t bytes, u32 seed) {
  std::vector<u8> b(bytes);
  for (size_t i = 0; i < bytes; ++i) b[i] = static_cast<u8>((i * 131 + seed * 7 + i / 512) & 0xFF);
  return b;
}

// The server side of the restart test: boots on the images in RIS_LOAD_VAR and either writes
// the pattern (RIS_LOAD_PHASE=write) or reads it back and says whether it is the same.
TEST_F(ris_load_machine, DISABLED_serve_one_phase) {
  const char* var = std::getenv("RIS_LOAD_VAR");
  const char* phase = std::getenv("RIS_LOAD_PHASE");
  ASSERT_TRUE(var && phase);
  start({0, 1, 2}, var);
  if (HasFatalFailure()) return;
  ASSERT_NE(ris_current(), nullptr) << "the record on the drives was not loaded";
  ASSERT_EQ(ris_unit_volume_state(0), VOLUME_STATE_OK);
  scsi_device* v = volume();
  ASSERT_NE(v, nullptr);
  const std::vector<u8> data = pattern(RESTART_BLOCKS * 512, 3);
  std::vector<u8> buf = data;
  if (std::string(phase) == "write") {
    ASSERT_EQ(rw(v, true, 0, buf), 0);
    std::fprintf(stderr, "written\n");
  } else {
    std::fill(buf.begin(), buf.end(), 0);
    ASSERT_EQ(rw(v, false, 0, buf), 0);
    std::fprintf(stderr, buf == data ? "same\n" : "different\n");
  }
}

// The server side of the stale-member test, on the virtual board whose local NVRAM outlives a
// stop: "write" writes pattern 1 to the RAID 1 over D0 and D1, pulls D1, waits for the record
// that says so on D0, writes pattern 2 and stops; "read" starts on both drives and says which
// pattern the volume serves, or "held" when it serves none.
TEST_F(ris_load_machine, DISABLED_serve_stale_member_phase) {
  const char* var = std::getenv("RIS_LOAD_VAR");
  const char* phase = std::getenv("RIS_LOAD_PHASE");
  ASSERT_TRUE(var && phase);
  board_ = "virtual-6";
  keep_nvram_ = true;
  start({0, 1}, var);
  if (HasFatalFailure()) return;
  ASSERT_NE(ris_current(), nullptr) << "no record was installed";
  const std::vector<u8> first = pattern(RESTART_BLOCKS * 512, 1);
  const std::vector<u8> second = pattern(RESTART_BLOCKS * 512, 2);
  if (std::string(phase) == "write") {
    scsi_device* v = volume();
    ASSERT_NE(v, nullptr);
    std::vector<u8> buf = first;
    ASSERT_EQ(rw(v, true, 0, buf), 0);
    pull_d1_and_wait_for_its_failure();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(
        d0_saved([](const ris_model::decoded& m) { return m.units[0].drive_state[1] == 1; }));
    buf = second;
    ASSERT_EQ(rw(v, true, 0, buf), 0);
    std::fprintf(stderr, "written\n");
    return;
  }
  std::fprintf(stderr, "unit state %u\n", unsigned(ris_unit_volume_state(0)));
  ztest::revalidate_volumes(ztest::first_scsi_host(), dev_);
  scsi_device* v = ztest::first_disk(ztest::first_scsi_host());
  std::vector<u8> buf(first.size(), 0);
  const u8 cdb[10] = {0x28, 0, 0, 0, 0, 0, 0, 0, static_cast<u8>(RESTART_BLOCKS), 0};
  scatterlist sg{};
  sg_set_buf(&sg, buf.data(), static_cast<u32>(buf.size()));
  u8 sense[96] = {};
  const bool served =
      v && scsi_execute(v, cdb, 10, DMA_FROM_DEVICE, &sg, 1, static_cast<u32>(buf.size()), sense,
                        nullptr, SCSI_DEFAULT_TIMEOUT_TICKS, 0) == 0;
  if (served) {
    std::fprintf(stderr, buf == first ? "stale\n" : buf == second ? "current\n" : "other\n");
    return;
  }
  const bool told =
      logged(
          "^ERROR: Configuration on the drives \\(save [0-9]+\\) is older than the last one "
          "saved \\(save [0-9]+\\): volumes held") &&
      logged("^Unit 0 held: its drives missed the last configuration saves$");
  std::fprintf(stderr, told ? "held, and said why\n" : "held without a word\n");
}

TEST_F(ris_load_machine, a_raid0_volume_and_its_data_come_back_after_a_restart) {
  const std::vector<uint8_t> mem = record(0, {0, 1}, 5);
  for (u32 d : {0u, 1u}) {
    const std::vector<uint8_t> disk = on_drive(mem, d);
    make_image(d, &disk);
  }
  make_image(2, nullptr);
  serve_phase("write", "written\n");
  if (HasFatalFailure()) return;

  // On the images, as the stripe layout puts it: strip 0 on D0, strip 1 on D1, strip 2 on D0.
  const std::vector<u8> data = pattern(RESTART_BLOCKS * 512, 3);
  const auto part = [&data](u32 first_block, u32 blocks) {
    return std::vector<u8>(data.begin() + first_block * 512,
                           data.begin() + (first_block + blocks) * 512);
  };
  EXPECT_EQ(read_at(0, 0, 128 * 512), part(0, 128));
  EXPECT_EQ(read_at(1, 0, 128 * 512), part(128, 128));
  EXPECT_EQ(read_at(0, 128 * 512, 512), part(256, 1));

  serve_phase("read", "same\n");
}

TEST_F(ris_load_machine,
       a_striped_raid1_volume_and_its_data_come_back_on_both_copies_after_a_restart) {
  // One primary and its copy, striped in strips of 128: every block on both drives at its own
  // block number.
  std::vector<uint8_t> mem = record(2, {0, 1}, 5);
  uint8_t* c = mem.data() + ris_model::cfg_at(0);
  c[ris_model::ld::DDM] = 2;
  c[ris_model::ld::PRIMARY_DRIVE_COUNT] = 1;
  c[LD_RAID1] = 2;
  ris_model::put_le32(c + BLOCKS_PER_ROW, 128);
  ris_model::put_le64(c + ris_model::ld::BLOCKS_PER_DRIVE, 1u << 20);
  for (u32 d : {0u, 1u}) {
    const std::vector<uint8_t> disk = on_drive(mem, d);
    make_image(d, &disk);
  }
  make_image(2, nullptr);
  serve_phase("write", "written\n");
  if (HasFatalFailure()) return;
  const std::vector<u8> data = pattern(RESTART_BLOCKS * 512, 3);
  for (u32 d : {0u, 1u}) EXPECT_EQ(read_at(d, 0, data.size()), data) << "copy on D" << d;

  // The volume comes back with the record and serves the same bytes.
  serve_phase("read", "same\n");
}

// A RAID 1 written, member 1 pulled, written again and stopped; then both of member 0's copies of
// the record damaged. Member 1's copy, the only one left, is older than what the controller saved
// last: the volume is held rather than served with the data of before the pull, the kernel log
// says why, and nothing is saved over the copies the administrator decides between.
TEST_F(ris_load_machine, a_member_that_missed_the_last_saves_is_never_served_as_the_current_copy) {
  const std::vector<uint8_t> mem = record(2, {0, 1}, 5);
  for (u32 d : {0u, 1u}) {
    const std::vector<uint8_t> disk = on_drive(mem, d);
    make_image(d, &disk);
  }
  serve_phase("write", "written\n", "DISABLED_serve_stale_member_phase");
  if (HasFatalFailure()) return;
  const ris_model::decoded newest = ris_model::decode(stored(0).data());
  const ris_model::decoded older = ris_model::decode(stored(1).data());
  ASSERT_TRUE(newest.crc_ok());
  ASSERT_GT(newest.save_counter, older.save_counter);

  // Both copies: the saver writes the record twice, back to back.
  const uint64_t at = ris_model::image_offset(DRIVE_BLOCKS);
  const size_t both = 2 * ris_model::RECORD_BYTES;
  for (const char* damage : {"corrupted", "zeroed"}) {
    SCOPED_TRACE(damage);
    std::vector<uint8_t> copies = read_at(0, at, both);
    for (size_t c = 0; c < 2; ++c) {
      if (std::string(damage) == "zeroed")
        std::fill_n(copies.begin() + c * ris_model::RECORD_BYTES, ris_model::RECORD_BYTES, 0);
      else
        copies[c * ris_model::RECORD_BYTES + 1000] ^=
            0x5A;  // inside the span the check value covers
    }
    write_at(0, at, copies);
    const std::vector<uint8_t> d1_before = read_at(1, at, both);
    serve_phase("read", "held, and said why\n", "DISABLED_serve_stale_member_phase");
    EXPECT_EQ(read_at(1, at, both), d1_before) << "the stale copy was saved over";
    EXPECT_EQ(read_at(0, at, both), copies) << "the damaged copies were saved over";
  }
}

// Records whose check value is right but whose unit geometry lies, written onto both members'
// images: no copy is taken, nothing is served from it and nothing is written over it.
struct lying_row {
  const char* name;
  std::function<void(uint8_t* unit)> lie;
};
const lying_row LYING[] = {
    {"data_offset_in_the_reserved_area",
     [](uint8_t* c) {
       ris_model::put_le64(c + ris_model::ld::OFFSET_TO_DATA,
                           DRIVE_BLOCKS - ris_model::RESERVED_BLOCKS);
     }},
    {"data_offset_that_wraps",
     [](uint8_t* c) { ris_model::put_le64(c + ris_model::ld::OFFSET_TO_DATA, ~0ull - 100); }},
    {"volume_of_512_TiB",
     [](uint8_t* c) { ris_model::put_le64(c + ris_model::ld::BLOCKS_ON_VOLUME, 1ull << 40); }},
    {"blocks_per_drive_past_the_drive",
     [](uint8_t* c) { ris_model::put_le64(c + ris_model::ld::BLOCKS_PER_DRIVE, DRIVE_BLOCKS); }},
    {"empty_volume",
     [](uint8_t* c) { ris_model::put_le64(c + ris_model::ld::BLOCKS_ON_VOLUME, 0); }},
    {"one_drive_named_twice", [](uint8_t* c) { c[ris_model::ld::DRIVE_MAP + 1] = 0; }},
    {"block_size_shift_the_size_does_not_divide",
     [](uint8_t* c) {
       c[ris_model::ld::BLK_SIZE_SHIFT] = 3;
       ris_model::put_le64(c + ris_model::ld::BLOCKS_ON_VOLUME, (1u << 21) - 1);
     }},
    {"block_size_shift_past_32_bits", [](uint8_t* c) { c[ris_model::ld::BLK_SIZE_SHIFT] = 40; }},
    {"mirror_without_its_copies",
     [](uint8_t* c) {
       c[ris_model::ld::FAULT_TOLERANCE] = 2;
       c[ris_model::ld::PRIMARY_DRIVE_COUNT] = 2;
     }},
    {"strip_of_zero_blocks",
     [](uint8_t* c) { ris_model::put_le16(c + ris_model::ld::DISTRIBUTION_FACTOR, 0); }},
    {"strip_not_a_power_of_two",
     [](uint8_t* c) { ris_model::put_le16(c + ris_model::ld::DISTRIBUTION_FACTOR, 96); }},
    {"no_data_drive", [](uint8_t* c) { c[ris_model::ld::PRIMARY_DRIVE_COUNT] = 0; }},
    {"more_data_drives_than_members",
     [](uint8_t* c) { c[ris_model::ld::PRIMARY_DRIVE_COUNT] = 3; }},
};

class ris_load_lying : public ris_load_machine, public ::testing::WithParamInterface<lying_row> {};

TEST_P(ris_load_lying, a_record_with_a_right_check_value_and_a_lying_geometry_is_not_used) {
  std::vector<uint8_t> mem = record(0, {0, 1}, 7);
  GetParam().lie(mem.data() + ris_model::cfg_at(0));
  std::vector<std::vector<uint8_t>> disks;
  for (u32 d : {0u, 1u}) {
    disks.push_back(on_drive(mem, d));
    ASSERT_TRUE(ris_model::decode(disks.back().data()).crc_ok());
    make_image(d, &disks.back());
  }
  start({0, 1});
  if (HasFatalFailure()) return;
  EXPECT_EQ(ris_current(), nullptr) << "a copy was installed";
  wait_for_scan();
  EXPECT_EQ(ztest::first_disk(ztest::first_scsi_host()), nullptr) << "a volume is offered";
  for (u32 d : {0u, 1u})
    EXPECT_EQ(stored(d), disks[d]) << "the copy on D" << d << " was written over";
}

INSTANTIATE_TEST_SUITE_P(load, ris_load_lying, ::testing::ValuesIn(LYING),
                         [](const ::testing::TestParamInfo<lying_row>& i) {
                           return std::string(i.param.name);
                         });

TEST_F(ris_load_machine, a_member_missing_at_start_fails_the_raid0_unit_and_the_survivor_says_so) {
  start_without_member_1(0, VOLUME_STATE_FAILED);
  if (HasFatalFailure()) return;
  EXPECT_EQ(stored(0)[GLOBAL_STATE + 1], 1);
  EXPECT_EQ(stored(0)[GLOBAL_STATE + 0], 0);
}

TEST_F(ris_load_machine, a_copy_missing_at_start_degrades_the_raid1_unit_and_the_survivor_says_so) {
  start_without_member_1(2, VOLUME_STATE_DEGRADED);
  if (HasFatalFailure()) return;
  // The survivor serves the volume.
  scsi_device* v = volume();
  ASSERT_NE(v, nullptr);
  const std::vector<u8> data = pattern(64 * 512, 9);
  std::vector<u8> buf = data;
  ASSERT_EQ(rw(v, true, 300, buf), 0);
  std::fill(buf.begin(), buf.end(), 0);
  ASSERT_EQ(rw(v, false, 300, buf), 0);
  EXPECT_EQ(buf, data);
  EXPECT_EQ(read_at(0, 300 * 512, data.size()), data);
}

TEST_F(ris_load_machine, a_copy_two_saves_behind_is_set_to_rebuild_and_all_copies_are_saved_again) {
  mirror_with_a_copy_behind(8);
  if (HasFatalFailure()) return;
  ASSERT_NE(ris_current(), nullptr);
  // Set to rebuild at load; the background task rebuilds it from the others at once.
  ASSERT_TRUE(klog_wait_for("^Starting rebuild U00 D003 ", 60 * HZ, log_mark_))
      << "the copy behind was not set to rebuild";
  ASSERT_TRUE(klog_wait_for("^Ending rebuild U00 D003 status=0x0$", 600 * HZ, log_mark_));
  ASSERT_TRUE(ztest::wait_for(
      [] {
        mrv_guard lock;
        return save_ris_busy == 0 && save_ris_needed == 0;
      },
      60 * HZ));
  EXPECT_EQ(ris_global_drive_state(3), member_state::good);
  const u32 saves = ris_config_save_counter();
  EXPECT_GE(saves, 11u);
  for (u32 d = 0; d < 4; ++d) {
    SCOPED_TRACE("D" + std::to_string(d));
    const ris_model::decoded m = ris_model::decode(stored(d).data());
    EXPECT_TRUE(m.crc_ok());
    EXPECT_EQ(m.drive_id, d);
    EXPECT_EQ(m.save_counter, saves);
    EXPECT_EQ(m.units[0].drive_state[3], 0);
    EXPECT_EQ(m.units[0].drive_state[0], 0);
    EXPECT_EQ(stored(d)[GLOBAL_STATE + 3], 0);
  }
}

TEST_F(ris_load_machine, a_copy_exactly_one_save_behind_in_its_place_is_taken_as_it_is) {
  mirror_with_a_copy_behind(9);
  if (HasFatalFailure()) return;
  ASSERT_NE(ris_current(), nullptr);
  EXPECT_EQ(ris_global_drive_state(3), member_state::good);
  // Nothing changed, so nothing was saved: the images hold what the test wrote.
  for (u32 d = 0; d < 4; ++d)
    EXPECT_EQ(ris_model::decode(stored(d).data()).save_counter, d == 3 ? 9u : 10u) << d;
}

constexpr uint32_t OTHER_SIG = 0x0B0B0B0B;
struct majority_row {
  const char* name;
  std::vector<uint8_t> first, second;  // the drives of each configuration
  uint32_t winner;
};
const majority_row MAJORITY[] = {
    {"tie_goes_to_the_earlier_drive", {0, 1}, {2, 3}, SIG},
    {"larger_group_wins", {0}, {1, 2}, OTHER_SIG},
};

class ris_load_majority : public ris_load_machine,
                          public ::testing::WithParamInterface<majority_row> {};

TEST_P(ris_load_majority, without_a_copy_matching_nvram_the_signature_most_drives_carry_wins) {
  const majority_row& r = GetParam();
  std::vector<uint8_t> a = record(0, r.first, 7);
  std::vector<uint8_t> b = record(0, r.second, 7);
  sign(b, OTHER_SIG);
  std::vector<u32> ports;
  for (uint8_t d : r.first) {
    const std::vector<uint8_t> disk = on_drive(a, d);
    make_image(d, &disk);
    ports.push_back(d);
  }
  for (uint8_t d : r.second) {
    const std::vector<uint8_t> disk = on_drive(b, d);
    make_image(d, &disk);
    ports.push_back(d);
  }
  start(ports);
  if (HasFatalFailure()) return;
  // A fresh controller's NVRAM holds signature 0.
  EXPECT_TRUE(logged("^load_config\\(\\) cfg sig in NVRAM \\(0x0\\) does not match any drives$"));
  ASSERT_NE(ris_current(), nullptr);
  EXPECT_EQ(ris_view_of(ris_current()).get<ris_arr::configuration_signature>(), r.winner);
  const std::vector<uint8_t>& members = r.winner == SIG ? r.first : r.second;
  const u8* ld = get_current_logical_data(0);
  ASSERT_NE(ld, nullptr);
  EXPECT_EQ(ld[LD_PHYSICAL_DRIVE_COUNT], members.size());
  EXPECT_EQ(ld[LD_DRIVE_MAP], members[0]);
}

INSTANTIATE_TEST_SUITE_P(sig, ris_load_majority, ::testing::ValuesIn(MAJORITY),
                         [](const ::testing::TestParamInfo<majority_row>& i) {
                           return std::string(i.param.name);
                         });

TEST_F(ris_load_machine, two_copies_claiming_one_position_load_nothing_and_leave_the_images) {
  const std::vector<uint8_t> mem = record(0, {0, 1}, 4);
  // Both drives hold the copy written for position 0.
  const std::vector<uint8_t> disk = on_drive(mem, 0);
  make_image(0, &disk);
  make_image(1, &disk);
  start({0, 1});
  if (HasFatalFailure()) return;
  EXPECT_EQ(ris_current(), nullptr);
  EXPECT_TRUE(logged("^load_config debug info \\(NULL RIS, sc=0x[0-9A-F]+, ymsc=0x[0-9A-F]+\\):$"));
  EXPECT_TRUE(logged("^  RIS D=0x00 ID=0x00 V=1 Sig=0x5A5A1234 UC=0x4$"));
  EXPECT_TRUE(logged("^  RIS D=0x01 ID=0x00 V=1 Sig=0x5A5A1234 UC=0x4$"));
  EXPECT_EQ(stored(0), disk);
  EXPECT_EQ(stored(1), disk);
}

struct spoiled_record {
  const char* name;
  void (*spoil)(std::vector<uint8_t>&);
};
const spoiled_record SPOILED[] = {
    {"drive_map_entry_200",
     [](std::vector<uint8_t>& m) { m[ris_model::cfg_at(0) + ris_model::ld::DRIVE_MAP + 1] = 200; }},
    {"member_count_200",
     [](std::vector<uint8_t>& m) {
       m[ris_model::cfg_at(0) + ris_model::ld::PHYSICAL_DRIVE_COUNT] = 200;
     }},
    {"drive_id_40", [](std::vector<uint8_t>& m) { m[ris_model::DRIVE_ID] = 40; }},
    {"spare_map_entry_77",
     [](std::vector<uint8_t>& m) { m[ris_model::cfg_at(0) + ris_model::ld::SPARE_MAP + 1] = 77; }},
};

class ris_load_spoiled : public ris_load_machine,
                         public ::testing::WithParamInterface<spoiled_record> {};

TEST_P(ris_load_spoiled, records_whose_indexes_point_outside_the_tables_load_nothing) {
  // Both drives hold the same spoiled copy, each in its own position.
  std::vector<uint8_t> mem = record(0, {0, 1}, 4);
  GetParam().spoil(mem);
  std::vector<std::vector<uint8_t>> disk(2);
  for (u32 d = 0; d < 2; ++d) {
    std::vector<uint8_t> m = mem;
    if (m[ris_model::DRIVE_ID] != 40) m[ris_model::DRIVE_ID] = static_cast<uint8_t>(d);
    disk[d] = ris_model::encode(m);
    make_image(d, &disk[d]);
  }
  start({0, 1});
  if (HasFatalFailure()) return;
  EXPECT_EQ(ris_current(), nullptr);
  for (u32 d = 0; d < 2; ++d) EXPECT_EQ(stored(d), disk[d]) << d;
}

INSTANTIATE_TEST_SUITE_P(bad, ris_load_spoiled, ::testing::ValuesIn(SPOILED),
                         [](const ::testing::TestParamInfo<spoiled_record>& i) {
                           return std::string(i.param.name);
                         });

TEST_F(ris_load_machine,
       a_blank_drive_in_a_good_members_place_while_another_failed_is_a_wrong_replacement) {
  // D3 failed before the last save; D1 was swapped for a drive without a record meanwhile.
  std::vector<uint8_t> mem = record(2, {0, 1, 2, 3}, 12);
  mem[GLOBAL_STATE + 3] = 1;
  mem[ris_model::cfg_at(0) + ris_model::ld::DRIVE_STATE + 3] = 1;
  std::vector<std::vector<uint8_t>> before(4);
  for (u32 d = 0; d < 4; ++d) {
    before[d] = on_drive(mem, d);
    make_image(d, d == 1 ? nullptr : &before[d]);
  }
  start({0, 1, 2, 3});
  if (HasFatalFailure()) return;
  ASSERT_NE(ris_current(), nullptr);
  EXPECT_EQ(ris_unit_volume_state(0), 6);
  EXPECT_EQ(ris_global_drive_state(1), member_state::wrong_replacement);
  EXPECT_EQ(RunFlags.abnormal_volume_state.load(), 1);
  // Nothing is saved from an abnormal configuration.
  save_ris();
  EXPECT_TRUE(klog_wait_for("^SAVE_RIS aborted due to abnormal_volume_state$", 3000, log_mark_));
  for (u32 d : {0u, 2u, 3u}) EXPECT_EQ(stored(d), before[d]) << d;
  EXPECT_EQ(stored(1), std::vector<uint8_t>(ris_model::RECORD_BYTES, 0));
}

TEST_F(ris_load_machine, a_mirror_member_pulled_while_running_is_failed_and_the_spare_stands_in) {
  mirror_and_spare_started(record(2, {0, 1}, 30, 1u << 2));
  if (HasFatalFailure()) return;
  ASSERT_NE(ris_current(), nullptr);
  pull_d1_and_wait_for_its_failure();
  if (HasFatalFailure()) return;
  // The spare is activated by PARSE after the background task passed the request on, and saved.
  ASSERT_TRUE(d0_saved([](const ris_model::decoded& m) { return m.units[0].spare_map[1] == 2; }))
      << "the saved record does not show the spare";
  // The spare is rebuilt and then serves as a good member.
  ASSERT_TRUE(rebuilt_and_saved(2)) << "the spare was not rebuilt";
  for (u32 d : {0u, 2u}) {
    SCOPED_TRACE("D" + std::to_string(d));
    const std::vector<uint8_t> s = stored(d);
    const ris_model::decoded m = ris_model::decode(s.data());
    EXPECT_TRUE(m.crc_ok());
    EXPECT_EQ(m.units[0].spare_map[1], 2);
    EXPECT_EQ(m.units[0].drive_state[1], 1);
    EXPECT_EQ(m.units[0].drive_state[2], 0);
    EXPECT_EQ(s[FAILURE_REASON + 1], 20);
    EXPECT_EQ(s[GLOBAL_STATE + 1], 1);
    EXPECT_EQ(s[GLOBAL_STATE + 2], 0);
  }
}

TEST_F(ris_load_machine, deleting_a_unit_zeroes_the_records_of_drives_it_alone_used) {
  two_raid0_units_on_images(50);
  start({0, 1, 2, 3});
  if (HasFatalFailure()) return;
  ASSERT_NE(ris_current(), nullptr);
  ASSERT_EQ(ris_unit_volume_state(1), VOLUME_STATE_OK);
  // The delete comes from this thread, not from a host command: the driver's own scan (its
  // REPORT LUNS reads the record in PARSE) ends first, as a host's would before it configures.
  wait_for_scan();
  EXPECT_EQ(ris_delete_unit(5, 0, 1), RIS_DELETE_REFUSED) << "an UNUSED unit";
  ASSERT_EQ(ClearPendingUAconditions(0), 0u);
  ASSERT_EQ(ClearPendingUAconditions(1), 0u);
  ASSERT_EQ(SetPendingUAcondition(0, 1), 0u);
  ASSERT_EQ(SetPendingUAcondition(1, 1), 0u);
  ASSERT_EQ(ris_delete_unit(1, 0x77770001, 1), 0u);
  EXPECT_EQ(ris_unit_volume_state(1), VOLUME_STATE_UNUSED);
  EXPECT_EQ(ldd[1].pending_ua.load(), 0u)
      << "a new unit 1 would report the deleted one's attention";
  EXPECT_EQ(ldd[0].pending_ua.load(), 1u) << "the other unit keeps its attention";
  // The save runs in the background task (the call came from outside the firmware's tasks).
  const bool zeroed = ztest::wait_for(
      [&] {
        return stored(2) == std::vector<uint8_t>(ris_model::RECORD_BYTES, 0) &&
               stored(3) == std::vector<uint8_t>(ris_model::RECORD_BYTES, 0) &&
               ris_model::decode(stored(1).data()).configuration_signature == 0x77770001u &&
               ris_model::decode(stored(0).data()).configuration_signature == 0x77770001u;
      },
      30 * HZ);
  EXPECT_TRUE(zeroed) << "the save did not clear the deleted unit's drives and rewrite the others";
  for (u32 d : {0u, 1u}) {
    const ris_model::decoded m = ris_model::decode(stored(d).data());
    EXPECT_TRUE(m.crc_ok()) << d;
    EXPECT_EQ(m.units[1].state, 2) << d;
    EXPECT_EQ(m.units[0].state, 0) << d;
    EXPECT_EQ(m.configuration_signature, 0x77770001u) << d;
    EXPECT_EQ(m.unit_count, 1) << d;
  }
}

TEST_F(ris_load_machine, a_drive_failure_saves_the_record_while_host_io_goes_on_on_another_volume) {
  two_raid0_units_on_images(60);
  start({0, 1, 2, 3});
  if (HasFatalFailure()) return;
  ztest::revalidate_volumes(ztest::first_scsi_host(), dev_);
  std::vector<scsi_device*> disks;
  for (scsi_device* d : ztest::scsi_devices_of(ztest::first_scsi_host()))
    if (d->type == 0) disks.push_back(d);
  ASSERT_EQ(disks.size(), 2u);
  scsi_device* other = disks[1];

  std::atomic<bool> stop_io{false};
  std::atomic<u32> done{0}, failed{0};
  std::thread io([&] {
    std::vector<u8> b = pattern(8 * 512, 9);
    while (!stop_io.load()) (rw(other, true, 0, b) == 0 ? done : failed).fetch_add(1);
  });
  (void)ztest::wait_for([&] { return done.load() != 0; }, 30 * HZ);
  const u64 before = klog_last_seq();
  const u32 at_pull = done.load();
  wait_for_scan();
  ASSERT_TRUE(emu::machine_ahci_pull(*machine_, 0, 1));
  const bool failing = klog_wait_for("^Fail device: D001 .* reason code 0x14 ", 3000, before);
  // (The first host write saved the record once already.)
  const bool saved = ztest::wait_for([&] { return stored(0)[GLOBAL_STATE + 1] == 1; }, 30 * HZ);
  // Writes to the other volume go on across the failure and the save (the save may end before
  // the next one does: wait for it, bounded).
  (void)ztest::wait_for([&] { return done.load() > at_pull; }, 30 * HZ);
  const u32 at_save = done.load();
  stop_io = true;
  io.join();
  ASSERT_TRUE(failing);
  ASSERT_TRUE(saved);
  EXPECT_EQ(failed.load(), 0u);
  EXPECT_GT(at_pull, 0u);
  EXPECT_GT(at_save, at_pull)
      << "host writes to the other volume stopped across the failure and save";
  const std::vector<uint8_t> s0 = stored(0);
  EXPECT_EQ(s0[GLOBAL_STATE + 1], 1);
  EXPECT_EQ(s0[FAILURE_REASON + 1], 20);
  EXPECT_EQ(ris_model::decode(s0.data()).units[0].state, 1);
  EXPECT_EQ(ris_model::decode(s0.data()).units[1].state, 0);
}

std::function<void()> task_body;
std::atomic<u32> task_bodies_done{0};
// The thread was counted among the firmware's running threads when it was created: like a
// firmware task that leaves, it counts itself out, or the driver's removal waits for it in vain
// (and then keeps the runtime's resources, which the next start finds used up).
void task_entry() {
  task_body();
  task_count_exit();
  task_bodies_done.fetch_add(1);
}

TEST_F(ris_load_machine, unfail_drive_refuses_bad_numbers_foreign_threads_and_removed_drives) {
  const std::vector<uint8_t> mem = record(2, {0, 1}, 3);
  for (u32 d : {0u, 1u}) {
    const std::vector<uint8_t> disk = on_drive(mem, d);
    make_image(d, &disk);
  }
  start({0, 1});
  if (HasFatalFailure()) return;
  EXPECT_EQ(unfail_drive(40), UNFAIL_REFUSED);
  EXPECT_TRUE(logged("^Invalid drive number$"));
  EXPECT_EQ(unfail_drive(0), UNFAIL_REFUSED);
  EXPECT_TRUE(logged("^Cannot unfail a drive from current thread$"));

  pull_d1_and_wait_for_its_failure();
  if (HasFatalFailure()) return;
  // The failure comes before the hot-plug removal has cleared the drive's presence.
  // The device table changes under the global lock: read it the same way.
  (void)ztest::wait_for(
      [] {
        mrv_guard lock;
        const pal_device_info* e = pal_entry(1);
        const drive_parms* d = drive_record(1);
        return (!e || e->DevPresStatus == 0) && (!d || !d->drive_present);
      },
      30 * HZ);
  // From a firmware task (a row this machine leaves without a thread).
  u32 removed = 0, good = 0;
  task_body = [&] {
    removed = unfail_drive(1);
    good = unfail_drive(0);
  };
  const u32 target = task_bodies_done.load() + 1;
  const u32 index = 17;
  const char* name = get_thread_name_by_id(index);
  ASSERT_EQ(OS_queue_create(&mailbox[index], name, TASK_MSG_SIZE, nullptr, 0), OS_SUCCESS);
  ASSERT_EQ(OS_thread_create(&task[index], name, task_entry, 0, nullptr, 0, 0, 0, 0, 0),
            OS_SUCCESS);
  OS_thread_resume(&task[index]);
  (void)ztest::wait_for([&] { return task_bodies_done.load() >= target; }, 600 * HZ);
  ASSERT_EQ(task_bodies_done.load(), target);
  EXPECT_EQ(removed, UNFAIL_REFUSED);
  EXPECT_TRUE(
      logged("^D001 Not a valid device to unfail last_failure_reason=14, Presence_status=0000, "
             "currently_present=0$"));
  EXPECT_EQ(good, UNFAIL_REFUSED);
  EXPECT_TRUE(
      logged("^D000 Not a valid device to unfail last_failure_reason=00, Presence_status=0001, "
             "currently_present=1$"));
}

}  // namespace

namespace {

TEST_F(ris_load_machine,
       a_roaming_spare_takes_the_failed_members_place_and_the_member_becomes_a_spare) {
  std::vector<uint8_t> mem = record(2, {0, 1}, 30, 1u << 2);
  mem[ris_model::cfg_at(0) + MORE_UNIT_FLAGS] |= 1;
  mirror_and_spare_started(mem);
  if (HasFatalFailure()) return;
  ASSERT_NE(ris_current(), nullptr);
  pull_d1_and_wait_for_its_failure();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(d0_saved([](const ris_model::decoded& m) { return m.units[0].drive_map[1] == 2; }))
      << "the saved record does not show the spare in the member's place";
  ASSERT_TRUE(rebuilt_and_saved(2)) << "the new member was not rebuilt";
  for (u32 d : {0u, 2u}) {
    SCOPED_TRACE("D" + std::to_string(d));
    const std::vector<uint8_t> s = stored(d);
    const ris_model::decoded m = ris_model::decode(s.data());
    EXPECT_TRUE(m.crc_ok());
    EXPECT_EQ(m.units[0].drive_map[0], 0);
    EXPECT_EQ(m.units[0].drive_map[1], 2);
    EXPECT_EQ(m.units[0].drive_state[2], 0) << "the new member was rebuilt";
    EXPECT_EQ(m.units[0].spare_map[2], 2) << "nobody stands in for the new member";
    EXPECT_EQ(
        ris_model::be16(s.data() + ris_model::cfg_at(0) + ris_model::ld::SPARE_ASSIGNMENT_MAP),
        1u << 1)
        << "the old member is the unit's assigned spare now, the old spare is not";
  }
}

TEST_F(ris_load_machine, the_records_controller_settings_take_effect_at_load) {
  EXPECT_EQ(with_settings(28), 0x5A) << "a current record keeps its rebuild progress";
}

TEST_F(ris_load_machine, a_record_too_old_for_rebuild_progress_has_it_cleared_at_load) {
  EXPECT_EQ(with_settings(26), 0);
}

TEST_F(ris_load_machine, a_remap_cut_short_on_a_drive_that_is_gone_is_cleared_and_saved) {
  constexpr uint32_t REMAP_IN_PROGRESS = 26168, REMAP_DRIVE = 26170;
  std::vector<uint8_t> mem = record(0, {0, 1}, 5);
  mem[REMAP_IN_PROGRESS] = 1;
  mem[REMAP_DRIVE] = 4;  // no drive on port 4
  for (u32 d : {0u, 1u}) {
    const std::vector<uint8_t> disk = on_drive(mem, d);
    make_image(d, &disk);
  }
  start({0, 1});
  if (HasFatalFailure()) return;
  ASSERT_NE(ris_current(), nullptr);
  const bool cleared = ztest::wait_for(
      [&] { return stored(0)[REMAP_IN_PROGRESS] == 0 && stored(1)[REMAP_IN_PROGRESS] == 0; },
      30 * HZ);
  EXPECT_TRUE(cleared) << "the stale remap is still recorded on the drives";
  EXPECT_TRUE(ris_model::decode(stored(0).data()).crc_ok());
}

TEST_F(ris_load_machine,
       a_unit_without_an_identifier_gets_one_and_a_not_available_unit_is_reevaluated) {
  std::vector<uint8_t> mem = record(0, {0, 1}, 5);
  uint8_t* c = mem.data() + ris_model::cfg_at(0);
  std::memset(c + PAGE_83, 0, 16);
  c[ris_model::ld::VOLUME_STATE] = 11;  // NOT_AVAILABLE, with both members present and good
  for (u32 d : {0u, 1u}) {
    const std::vector<uint8_t> disk = on_drive(mem, d);
    make_image(d, &disk);
  }
  start({0, 1});
  if (HasFatalFailure()) return;
  ASSERT_NE(ris_current(), nullptr);
  EXPECT_EQ(ris_unit_volume_state(0), VOLUME_STATE_OK);
  const bool saved = ztest::wait_for(
      [&] {
        const std::vector<uint8_t> s0 = stored(0);
        return (s0[ris_model::cfg_at(0) + PAGE_83] & 0xF0) == 0x60 &&
               s0[ris_model::cfg_at(0) + ris_model::ld::VOLUME_STATE] == 0;
      },
      30 * HZ);
  ASSERT_TRUE(saved) << "the new identifier and state were not saved";
  for (u32 d : {0u, 1u}) {
    const std::vector<uint8_t> s = stored(d);
    EXPECT_TRUE(ris_model::decode(s.data()).crc_ok()) << d;
    EXPECT_NE(std::vector<uint8_t>(s.begin() + ris_model::cfg_at(0) + PAGE_83,
                                   s.begin() + ris_model::cfg_at(0) + PAGE_83 + 16),
              std::vector<uint8_t>(16, 0))
        << d;
  }
  // Past the drive's own id (bytes 0..3) both members carry the same record.
  const std::vector<uint8_t> first = stored(0), second = stored(1);
  EXPECT_TRUE(std::equal(first.begin() + 4, first.end(), second.begin() + 4, second.end()));
}

TEST_F(ris_load_machine, verbose_failure_prints_the_failing_request_before_the_failure) {
  const std::vector<uint8_t> mem = record(2, {0, 1}, 3);
  for (u32 d : {0u, 1u}) {
    const std::vector<uint8_t> disk = on_drive(mem, d);
    make_image(d, &disk);
  }
  start({0, 1});
  if (HasFatalFailure()) return;
  char set[] = "verbose_failure";
  char two[] = "2";
  char* none[] = {set};
  EXPECT_EQ(cli_set_verbose_failure(1, none), -1);
  EXPECT_TRUE(logged("^   Usage: set verbose_failure <1\\|0>$"));
  char* on[] = {set, two};
  EXPECT_EQ(cli_set_verbose_failure(2, on), 0);
  EXPECT_TRUE(logged("^Verbose drive failure logging ON \\(2\\)$"));

  physical_request r{};
  const uint8_t cdb[16] = {0x88, 0, 0, 0, 0, 0, 0, 0, 0x12, 0x34, 0, 0, 0, 8, 0, 0};
  std::memcpy(r.cdb, cdb, sizeof cdb);
  r.iop_sense_key = 3;
  r.iop_sense_code = 0x11;
  r.iop_sense_qual = 4;
  r.iop_sense_fru_code = 0xA;
  r.iop_sense_product_unique = 200;
  fail_drive(1, &r, 57);
  EXPECT_TRUE(logged("^Drive serial number .. : +LOADDRV1 *$"));
  EXPECT_TRUE(
      logged("^Drive CDB ............ : 0x88 0x0 0x0 0x0 0x0 0x0 0x0 0x0 0x12 0x34 0x0 0x0 0x0 0x8 "
             "0x0 0x0$"));
  EXPECT_TRUE(logged("^Sense code ........... : 0x11 - 17$"));
  EXPECT_TRUE(logged("^Sense key ............ : 0x3 - 3$"));
  EXPECT_TRUE(logged("^Sense fru code ....... : 0xA - 10$"));
  EXPECT_TRUE(logged("^Sense qualifier ...... : 0x4 - 4$"));
  EXPECT_TRUE(logged("^Sense product unique . : 0xC8 - 200$"));
  EXPECT_TRUE(logged("^Fail device: D001 PR=0x"));

  char zero[] = "0";
  char* off[] = {set, zero};
  EXPECT_EQ(cli_set_verbose_failure(2, off), 0);
  EXPECT_TRUE(logged("^Verbose drive failure logging OFF \\(0\\)$"));
  const u64 quiet = klog_last_seq();
  fail_drive(0, &r, 57);
  bool printed = false;
  for (const klog_line& l : klog_lines_since(quiet)) printed |= l.text.rfind("Drive CDB", 0) == 0;
  EXPECT_FALSE(printed) << "with verbose failure off the request is not printed";
}

}  // namespace
