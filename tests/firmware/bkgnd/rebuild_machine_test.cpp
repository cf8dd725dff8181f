// The rebuild on a booted machine with file-backed drives: a member of a redundant unit pulled,
// the unit written while degraded, then a blank drive put in the bay or a spare assigned
// beforehand taking over; the background task rebuilds it while the host keeps working, and the
// unit returns to OK. The rebuilt member is checked on its image file after a stop against the
// test's own layout model (the mirror copy, or the row's data and XOR parity for RAID 5).
#include <regex>

#include "firmware/ris/ris_save.h"
#include "firmware/runtime/console.h"
#include "ris_decoder.h"
#include "rebuild_fixture.h"

namespace {

constexpr u32 WRITTEN = 6000;  // blocks of pattern written before the pull
constexpr u64 DEGRADED_LBA = 1000;
constexpr u32 DEGRADED_BLOCKS = 1500;  // written while the unit is degraded
constexpr u32 REBUILD_WAIT_S = 600;

const level_case LEVELS[] = {
    {"raid1", 2, 2, 1, 2, 1},
    {"raid10", 2, 4, 2, 2, 3},
    {"three_way_mirror", 6, 3, 1, 3, 2},
    {"raid5", 3, 3, 2, 0, 1},
};

std::string unit_drive(u32 drive) {
  char s[32];
  std::snprintf(s, sizeof s, "U00 D%03u", drive);
  return s;
}

class rebuild_levels : public rebuild_machine, public ::testing::WithParamInterface<level_case> {
 protected:
  // Writes, pulls `c.pulled`, writes while degraded, lets `replace` put a drive to work, waits for
  // the rebuild of `target` to end and the unit to be OK, reads everything back through the host.
  void degrade_and_rebuild(const level_case& c, u32 target, const std::function<void()>& replace) {
    // From the pull on: a spare assigned beforehand may start its rebuild at once, before the
    // degraded writes.
    const u64 mark = klog_last_seq();
    pull(c.pulled);
    if (HasFatalFailure()) return;
    // A spare assigned beforehand may take over so fast that the unit's degraded state is never
    // seen: its rebuild's start stands for it.
    ASSERT_TRUE(ztest::wait_for(
        [&] {
          return state_now() == DEGRADED ||
                 klog_contains("^Starting rebuild " + unit_drive(target) + " ", mark);
        },
        300 * HZ))
        << "the unit never ran degraded";
    write(DEGRADED_LBA, DEGRADED_BLOCKS, 22);
    if (HasFatalFailure()) return;
    replace();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(klog_wait_for("^Starting rebuild " + unit_drive(target) + " ibc=[0-9]+$",
                              u64{REBUILD_WAIT_S} * HZ, mark))
        << "no rebuild started";
    ASSERT_TRUE(klog_wait_for("^Ending rebuild " + unit_drive(target) + " status=0x0$",
                              u64{REBUILD_WAIT_S} * HZ, mark))
        << "the rebuild did not end well";
    ASSERT_TRUE(wait_state(OK, 60)) << "the unit is " << int(state_now()) << ", not OK";
    EXPECT_EQ(get_logical_data(0)[LD_DRIVE_STATE + target], 0) << "the target is not a good member";
    expect_reads_back(0, WRITTEN);
  }
};

TEST_P(rebuild_levels, a_blank_drive_in_the_bay_of_a_pulled_member_is_rebuilt_and_the_unit_is_ok) {
  const level_case& c = GetParam();
  start(c.members);
  if (HasFatalFailure()) return;
  make_unit(c, WRITTEN);
  if (HasFatalFailure()) return;
  degrade_and_rebuild(c, c.pulled, [&] { insert_blank(c.pulled); });
  if (HasFatalFailure()) return;
  stop();
  expect_member_rebuilt(c.pulled, c.pulled);
  for (u32 m = 0; m < c.members; ++m)
    if (m != c.pulled) expect_member_rebuilt(m, m);
}

TEST_P(rebuild_levels, a_spare_assigned_beforehand_stands_in_for_the_pulled_member_once_rebuilt) {
  const level_case& c = GetParam();
  const u32 spare = c.members;
  start(c.members + 1);
  if (HasFatalFailure()) return;
  make_unit(c, WRITTEN, spare);
  if (HasFatalFailure()) return;
  degrade_and_rebuild(c, spare, [] {});
  if (HasFatalFailure()) return;
  EXPECT_EQ(get_logical_data(0)[LD_SPARE_MAP + c.pulled], spare)
      << "the spare no longer stands in for the member";
  stop();
  expect_member_rebuilt(spare, c.pulled);
}

INSTANTIATE_TEST_SUITE_P(levels, rebuild_levels, ::testing::ValuesIn(LEVELS),
                         [](const ::testing::TestParamInfo<level_case>& i) {
                           return std::string(i.param.name);
                         });

// ---- faults and restarts, on a RAID 1
// ------------------------------------------------------------
const level_case RAID1 = {"raid1", 2, 2, 1, 2, 1};
constexpr u64 DRIVE_BLOCKS = (u64{1} << 30) / BLOCK;  // the machine's 1 GiB drives
constexpr u64 RIS_COPY_SECTORS[] = {2048, 2724};  // the record's two places, in the reserved area

class rebuild_faults : public rebuild_machine {
 protected:
  void add_fault(u32 port, const std::string& words) {
    emu::sata_fault_rule rule;
    std::string error;
    ASSERT_TRUE(emu::sata_parse_fault(words, &rule, &error)) << error;
    emu::sata_drive_add_fault(emu::machine_sata_drive(*machine_, 0, port), rule);
  }
  void clear_faults(u32 port) {
    emu::sata_drive_clear_faults(emu::machine_sata_drive(*machine_, 0, port));
  }
  // RAID 1 written, D001 pulled, written degraded, a blank D001 put back; the rebuild started. The
  // range size the rebuild announced.
  u32 start_raid1_rebuild(const std::function<void()>& before_insert = {}, u32 written = WRITTEN,
                          u64 per_drive = UNIT_PER_DRIVE) {
    start(2);
    if (HasFatalFailure()) return 0;
    make_unit(RAID1, written, 32, per_drive);
    if (HasFatalFailure()) return 0;
    pull(1);
    if (HasFatalFailure()) return 0;
    EXPECT_TRUE(wait_state(DEGRADED)) << "the unit never ran degraded";
    write(DEGRADED_LBA, DEGRADED_BLOCKS, 22);
    if (before_insert) before_insert();
    if (HasFatalFailure()) return 0;
    events_mark_ = host_events_logged.load();
    insert_mark_ = klog_last_seq();
    insert_blank(1);
    if (HasFatalFailure()) return 0;
    klog_line line;
    if (!klog_wait_for("^Starting rebuild U00 D001 ibc=[0-9]+$", u64{REBUILD_WAIT_S} * HZ,
                       insert_mark_, &line)) {
      ADD_FAILURE() << "no rebuild started";
      return 0;
    }
    return static_cast<u32>(std::stoul(line.text.substr(line.text.find("ibc=") + 4)));
  }
  void expect_rebuild_ends(const std::string& status, u64 mark, u32 seconds = REBUILD_WAIT_S) {
    EXPECT_TRUE(
        klog_wait_for("^Ending rebuild U00 D001 status=" + status + "$", u64{seconds} * HZ, mark))
        << "no rebuild end with status " << status;
  }

  // A rebuild of D001 slowed down on its writes until it checkpoints; the machine is stopped once
  // the checkpoint is saved. The blocks left that the checkpoint holds (0 when none was seen).
  u64 stop_after_a_checkpoint() {
    // A unit written whole, so that every range is copied, and every write of the target taking
    // 8 s: a checkpoint is due ten minutes after the save at the start of the rebuild, with
    // ranges still to go.
    constexpr u64 PER_DRIVE_SLOW = 1u << 18;
    const u32 ibc = start_raid1_rebuild([&] { add_fault(1, "slow delay=8000 op=0x61"); },
                                        static_cast<u32>(PER_DRIVE_SLOW), PER_DRIVE_SLOW);
    if (HasFatalFailure() || ibc == 0) return 0;
    klog_line line;
    if (!klog_wait_for("^Rebuild progress U00 D001: 0x[0-9A-F]+ blocks remaining, [0-9]+\\.[0-9]% "
                       "complete \\(will continue if reset\\)$",
                       3000 * HZ, insert_mark_, &line)) {
      ADD_FAILURE() << "no checkpoint";
      return 0;
    }
    const u64 left = std::stoull(line.text.substr(line.text.find("0x") + 2), nullptr, 16);
    EXPECT_GT(left, 0u);
    EXPECT_LT(left, PER_DRIVE_SLOW);
    // The checkpoint's save, on both members.
    EXPECT_TRUE(ztest::wait_for(
        [&] {
          mrv_guard lock;
          const u8* cp = ris_current()->bytes + ris_arr::REBUILD_PROGRESS;
          return zbytes::le64(cp + 56) == left && save_ris_busy == 0 && save_ris_needed == 0;
        },
        600 * HZ))
        << "the checkpoint was never saved";
    // The target stays slow through the stop: with fast writes the rest of the rebuild could
    // end before the stop took hold, and there would be nothing to resume.
    stop();
    return left;
  }

  // The record copies on a drive image, as stored.
  std::vector<u8> stored_record(u32 port, u64 sector) {
    return image_blocks(port, DRIVE_BLOCKS - ris_model::RESERVED_BLOCKS + sector,
                        ris_model::RECORD_BYTES / BLOCK);
  }
  void put_record(u32 port, u64 sector, const std::vector<u8>& r) {
    put_image(port, DRIVE_BLOCKS - ris_model::RESERVED_BLOCKS + sector, r);
  }

  // The unit's disk after a new start.
  void find_volume_again() {
    ztest::revalidate_volumes(ztest::first_scsi_host(), dev_);
    ASSERT_TRUE(ztest::wait_for([&] { return (v_ = disk(0)) != nullptr; }, 60 * HZ));
  }

  u64 insert_mark_ = 0;  // the controller log before the blank drive went in
};

TEST_F(rebuild_faults,
       unreadable_source_blocks_are_marked_bad_reported_once_and_healed_by_a_write) {
  constexpr u64 BAD = 3000;  // two unreadable blocks of the copy left, inside the written data
  const u32 ibc = start_raid1_rebuild(
      [&] { add_fault(0, "unc lba=" + std::to_string(DATA_OFFSET + BAD) + "+2"); });
  if (HasFatalFailure() || ibc == 0) return;
  expect_rebuild_ends("0x0", insert_mark_);
  ASSERT_TRUE(wait_state(OK, 60));
  // One event for the range: unit, stripe-logical block of the range (high, low), its span.
  const std::vector<event_seen> marked = events(EVENT_CLASS_UNIT, 1);
  ASSERT_EQ(marked.size(), 1u);
  EXPECT_EQ(marked[0].detail, 1);
  EXPECT_EQ(marked[0].args[0], 0u);
  EXPECT_EQ(marked[0].args[1], 0u);
  EXPECT_EQ(marked[0].args[2], BAD / ibc * ibc);
  EXPECT_EQ(marked[0].args[3], ibc <= STRIP ? STRIP : ibc);
  const std::vector<event_seen> unit_events = events(EVENT_CLASS_UNIT, 0);
  EXPECT_TRUE(std::none_of(unit_events.begin(), unit_events.end(), [](const event_seen& e) {
    return e.detail == 2 || e.detail == 3;
  })) << "the rebuild was given up";

  // The marked blocks answer a medium error; their neighbours read as written.
  for (u64 lba : {BAD, BAD + 1}) {
    std::vector<u8> back(BLOCK, 0);
    u8 sense[96] = {};
    EXPECT_EQ(rw(v_, false, lba, 1, back, sense) & 0xFF, CHECK_CONDITION) << lba;
    EXPECT_EQ(sense[2] & 0x0F, 3) << "block " << lba << " is not a medium error";
  }
  expect_reads_back(BAD - 8, 8);
  expect_reads_back(BAD + 2, 8);

  // The drive behind the copy left reallocates the blocks; a host write makes them whole again.
  clear_faults(0);
  write(BAD, 2, 33);
  expect_reads_back(BAD - 8, 18);
  stop();
  expect_member_rebuilt(1, 1);
  expect_member_rebuilt(0, 0);
}

// While a rebuild runs, the console's "bkgnd show" lists its progress record field by field (the
// unit, the target, the source, the slice size the start line named), the unit's blocks per
// drive, the time it has run, and the quiesce figures last.
TEST_F(rebuild_faults, the_console_shows_the_running_rebuilds_progress) {
  const u32 ibc = start_raid1_rebuild([&] { add_fault(1, "slow delay=2000 op=0x61"); });
  if (HasFatalFailure() || ibc == 0) return;
  const u64 mark = klog_last_seq();
  const std::string text = "bkgnd show\n";
  u32 r = 2;
  (void)ztest::wait_for(
      [&] { return (r = cli_pass_through(text.c_str(), static_cast<u32>(text.size()))) != 2; },
      10 * HZ);
  ASSERT_EQ(r, 0u);
  ASSERT_TRUE(klog_wait_for("^  Skipped Quiesce: [0-9]+  Implemented Quiesce: [0-9]+$", 60 * HZ,
                            mark));
  const auto field = [&](const std::string& name, const std::string& value) {
    return klog_contains("^  " + name + " +=" + value + "$", mark);
  };
  EXPECT_TRUE(field("rebuild_needed/running", " [01], 1"));
  EXPECT_TRUE(field("unit", " 0x00 += 0"));
  EXPECT_TRUE(field("drive_rebuilding", " 0x01 += 1"));
  EXPECT_TRUE(field("source_drive", " 0x00 += 0"));
  EXPECT_TRUE(field("iteration_block_count", " 0x[0-9A-F]{8} = " + std::to_string(ibc)));
  EXPECT_TRUE(field("blocks per drive", " " + std::to_string(UNIT_PER_DRIVE)));
  EXPECT_TRUE(field("elapsed rebuild time", " [0-9]+ minutes"));
  expect_rebuild_ends("0x0", mark);
}

TEST_F(rebuild_faults, a_target_pulled_mid_rebuild_ends_it_with_status_8_and_event_5_0_3) {
  const u32 ibc = start_raid1_rebuild([&] { add_fault(1, "slow delay=2000 op=0x61"); });
  if (HasFatalFailure() || ibc == 0) return;
  events_mark_ = host_events_logged.load();
  const u64 mark = klog_last_seq();
  pull(1);
  if (HasFatalFailure()) return;
  expect_rebuild_ends("0x8", mark);
  ASSERT_TRUE(ztest::wait_for(
      [&] {
        for (const event_seen& e : events(EVENT_CLASS_UNIT, 0))
          if (e.detail == 3) return true;
        return false;
      },
      60 * HZ))
      << "no target-failed event";
  for (const event_seen& e : events(EVENT_CLASS_UNIT, 0)) {
    if (e.detail != 3) continue;
    EXPECT_EQ(e.args[0], 0u);
    EXPECT_EQ(e.args[1], 1u);
    EXPECT_EQ(e.args[2], 1u);
  }
  EXPECT_TRUE(wait_state(DEGRADED, 60));
  EXPECT_NE(ld_byte(get_logical_data(0), LD_UNIT_FLAGS) & 0x02, 0) << "target-failed flag";
  expect_reads_back(0, WRITTEN);
}

TEST_F(rebuild_faults,
       a_restart_mid_rebuild_resumes_from_the_checkpoint_and_ends_with_the_data_right) {
  const u64 left = stop_after_a_checkpoint();
  if (HasFatalFailure() || left == 0) return;
  const u64 mark = klog_last_seq();
  start(2);
  if (HasFatalFailure()) return;
  char resumed[96];
  std::snprintf(resumed, sizeof resumed,
                "^Resuming rebuild of U00 D001, 0x%llX blocks remaining\\.$",
                static_cast<unsigned long long>(left));
  EXPECT_TRUE(klog_wait_for(resumed, 120 * HZ, mark)) << "not resumed where it was";
  expect_rebuild_ends("0x0", mark);
  EXPECT_FALSE(klog_contains("^Starting rebuild", mark)) << "the rebuild started over";
  ASSERT_TRUE(wait_state(OK, 60));
  find_volume_again();
  if (HasFatalFailure()) return;
  expect_reads_back(0, WRITTEN);
  stop();
  expect_member_rebuilt(1, 1);
}

TEST_F(rebuild_faults,
       a_checkpoint_corrupted_on_the_drives_is_discarded_and_the_rebuild_starts_over) {
  const u64 left = stop_after_a_checkpoint();
  if (HasFatalFailure() || left == 0) return;
  // The checkpoint's next block is set beyond the drive, the records sealed again: a record the
  // controller accepts, with a checkpoint it must not follow.
  for (u32 port : {0u, 1u}) {
    for (u64 sector : RIS_COPY_SECTORS) {
      std::vector<u8> r = stored_record(port, sector);
      ASSERT_EQ(std::memcmp(r.data() + ris_model::SIGNATURE, ris_model::SIGNATURE_TEXT, 8), 0);
      ris_model::put_be32(r.data() + ris_arr::REBUILD_PROGRESS + 48, 0x7FFFFFFF);
      ris_model::reseal(r);
      put_record(port, sector, r);
    }
  }
  const u64 mark = klog_last_seq();
  start(2);
  if (HasFatalFailure()) return;
  EXPECT_TRUE(klog_wait_for("^Starting rebuild U00 D001 ibc=[0-9]+$", 120 * HZ, mark))
      << "the rebuild did not start over";
  expect_rebuild_ends("0x0", mark);
  EXPECT_FALSE(klog_contains("^Resuming rebuild", mark)) << "the corrupted checkpoint was followed";
  ASSERT_TRUE(wait_state(OK, 60));
  stop();
  expect_member_rebuilt(1, 1);
}

// A unit of 2^16 blocks has 8 zones of 2^13 blocks (the highest bit of its block count less 3).
TEST_F(rebuild_faults, zones_the_host_never_wrote_are_passed_over_and_those_it_wrote_are_rebuilt) {
  constexpr u64 ZONE = 1u << 13;
  start(2);
  if (HasFatalFailure()) return;
  make_unit(RAID1, 0, 32, UNIT_PER_DRIVE, true);
  if (HasFatalFailure()) return;
  // Zone 0 and zone 5 written, from inside their first range to past it.
  write(0, 3000, 11);
  write(5 * ZONE + 100, 2500, 12);
  if (HasFatalFailure()) return;
  pull(1);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(wait_state(DEGRADED));
  const u64 mark = klog_last_seq();
  const u64 written_before =
      emu::sata_drive_get_counters(emu::machine_sata_drive(*machine_, 0, 1)).sectors_written;
  insert_blank(1);
  if (HasFatalFailure()) return;
  expect_rebuild_ends("0x0", mark);
  ASSERT_TRUE(wait_state(OK, 60));
  EXPECT_NE(ld_byte(get_logical_data(0), LD_UNIT_FLAGS) & 0x10, 0) << "no zone was passed over";
  // Two zones of eight rebuilt (and the record written): far less than the whole member.
  const u64 written =
      emu::sata_drive_get_counters(emu::machine_sata_drive(*machine_, 0, 1)).sectors_written -
      written_before;
  EXPECT_LT(written, UNIT_PER_DRIVE / 2);
  expect_reads_back(0, 3000);
  expect_reads_back(5 * ZONE + 100, 2500);
  stop();
  expect_member_rebuilt(1, 1);
}

}  // namespace
