// Mirror rebuild, copy and compare, and the majority repair of the consistency scan, driven on a
// booted machine with file-backed drives: the engine's iterations are called directly, the
// results read back from the image files and checked against the test's own expected data.
#include <fcntl.h>
#include <unistd.h>

#include "firmware/io/copy_compare.h"
#include "firmware/io/raid/mirror.h"
#include "firmware/pal/bkgnd_services.h"
#include "firmware/pal/drive_params.h"
#include "volume_io_fixture.h"

namespace {

constexpr u8 REBUILDING = 2;
constexpr u32 SLICE = 256;

class mirror_rebuild : public volume_io {
 protected:
  // Unit 0: `copies` copies of one primary over ports 0 .. copies - 1, with `blocks` written
  // from the host at block 0.
  void start_mirror(u32 copies, u32 blocks) {
    start(copies);
    if (HasFatalFailure()) return;
    std::vector<u8> drives;
    for (u32 p = 0; p < copies; ++p) drives.push_back(static_cast<u8>(p));
    record rec;
    rec.add({0, 2, static_cast<u8>(copies == 2 ? 2 : 6), drives, 1, 128, DATA_OFFSET, PER_DRIVE, PER_DRIVE,
             static_cast<u8>(copies)});
    install(rec);
    v_ = disk(0);
    ASSERT_NE(v_, nullptr);
    expected_ = pattern(0, blocks, 91);
    u8 sense[96] = {};
    ASSERT_EQ(rw(v_, true, 0, blocks, expected_, sense, 2), 0);
    cfg_ = get_logical_data(0);
    ASSERT_NE(cfg_, nullptr);
  }

  // The member's data area from block 0 on, as the test wrote it.
  void expect_member_holds_written_data(u32 port) {
    const std::vector<u8> got = image_blocks(port, DATA_OFFSET, static_cast<u32>(expected_.size() / BLOCK));
    for (size_t b = 0; b < expected_.size() / BLOCK; ++b) {
      if (std::memcmp(got.data() + b * BLOCK, expected_.data() + b * BLOCK, BLOCK) != 0) {
        ADD_FAILURE() << "port " << port << " member block " << DATA_OFFSET + b << " differs";
        return;
      }
    }
  }

  scsi_device* v_ = nullptr;
  u8* cfg_ = nullptr;
  std::vector<u8> expected_;
};

TEST_F(mirror_rebuild, a_blank_replacement_is_rebuilt_slice_by_slice_to_equal_its_copy) {
  constexpr u32 BLOCKS = 3000;  // not a whole number of slices
  start_mirror(2, BLOCKS);
  if (HasFatalFailure()) return;
  put_image(1, DATA_OFFSET, std::vector<u8>(u64{BLOCKS} * BLOCK, 0));
  cfg_[LD_DRIVE_STATE + 1] = REBUILDING;

  rebuild_init_raid1(cfg_);
  ASSERT_EQ(rp.drive_rebuilding, 1);
  EXPECT_EQ(rp.source_drive, 0);
  EXPECT_EQ(rp.spare_rebuild, 0);
  rp.unit = 0;
  rp.compare_mode = COC_MODE_COPY;
  rp.iteration_block_count = SLICE;
  u32 slices = 0;
  for (u64 b = DATA_OFFSET; b < DATA_OFFSET + BLOCKS; b += SLICE, ++slices) {
    rp.large_current_block = b;
    const u64 before0 = drive_commands(0), before1 = drive_commands(1);
    ASSERT_EQ(rebuild_iteration_raid1(), COC_OK) << "slice at " << b;
    // One read of the slice from the source, one write of it to the target.
    EXPECT_EQ(drive_commands(0) - before0, 1u) << b;
    EXPECT_EQ(drive_commands(1) - before1, 1u) << b;
  }
  EXPECT_EQ(slices, (BLOCKS + SLICE - 1) / SLICE);
  expect_member_holds_written_data(1);
  expect_member_holds_written_data(0);
}

// A blank third copy of a 3-way mirror is rebuilt from the first good copy.
TEST_F(mirror_rebuild, a_blank_third_copy_is_rebuilt_slice_by_slice_to_equal_the_others) {
  constexpr u32 BLOCKS = 1800;
  start_mirror(3, BLOCKS);
  if (HasFatalFailure()) return;
  put_image(2, DATA_OFFSET, std::vector<u8>(u64{BLOCKS} * BLOCK, 0));
  cfg_[LD_DRIVE_STATE + 2] = REBUILDING;
  rebuild_init_raid1(cfg_);
  ASSERT_EQ(rp.drive_rebuilding, 2);
  EXPECT_EQ(rp.source_drive, 0);
  rp.unit = 0;
  rp.compare_mode = COC_MODE_COPY;
  rp.iteration_block_count = SLICE;
  for (u64 b = DATA_OFFSET; b < DATA_OFFSET + BLOCKS; b += SLICE) {
    rp.large_current_block = b;
    ASSERT_EQ(rebuild_iteration_raid1(), COC_OK) << "slice at " << b;
  }
  for (u32 k = 0; k < 3; ++k) expect_member_holds_written_data(k);
}

// A copy of 256 blocks moves them in one READ of 256 from the source and one WRITE of 256 to the
// target.
TEST_F(mirror_rebuild, a_copy_of_256_blocks_is_one_read_and_one_write_of_256) {
  start_mirror(2, 512);
  if (HasFatalFailure()) return;
  put_image(1, DATA_OFFSET, std::vector<u8>(256 * BLOCK, 0));
  cfg_[LD_DRIVE_STATE + 1] = REBUILDING;
  const auto counters = [&](u32 port) {
    return emu::sata_drive_get_counters(emu::machine_sata_drive(*machine_, 0, port));
  };
  const emu::sata_drive_counters s0 = counters(0), t0 = counters(1);
  EXPECT_EQ(copy_or_compare_drives(0, 1, 0, DATA_OFFSET, 256, cfg_, COC_MODE_COPY, COC_FLAG_REBUILD), COC_OK);
  const emu::sata_drive_counters s1 = counters(0), t1 = counters(1);
  EXPECT_EQ(s1.commands - s0.commands, 1u);
  EXPECT_EQ(s1.sectors_read - s0.sectors_read, 256u);
  EXPECT_EQ(s1.sectors_written - s0.sectors_written, 0u);
  EXPECT_EQ(t1.commands - t0.commands, 1u);
  EXPECT_EQ(t1.sectors_written - t0.sectors_written, 256u);
  EXPECT_EQ(t1.sectors_read - t0.sectors_read, 0u);
  EXPECT_EQ(image_blocks(1, DATA_OFFSET, 256), image_blocks(0, DATA_OFFSET, 256));
}

// Read errors are told apart: the source's in a copy (1, nothing written), the target's in a
// compare (2).
TEST_F(mirror_rebuild, a_source_read_error_answers_1_and_a_target_read_error_in_a_compare_2) {
  start_mirror(2, 512);
  if (HasFatalFailure()) return;
  cfg_[LD_DRIVE_STATE + 1] = REBUILDING;
  const auto unreadable = [&](u32 port, u64 block) {
    emu::sata_fault_rule rule;
    std::string error;
    ASSERT_TRUE(emu::sata_parse_fault("unc lba=" + std::to_string(block) + "+1", &rule, &error)) << error;
    emu::sata_drive_add_fault(emu::machine_sata_drive(*machine_, 0, port), rule);
  };
  unreadable(0, DATA_OFFSET + 30);
  const std::vector<u8> target_before = image_blocks(1, DATA_OFFSET, 64);
  EXPECT_EQ(copy_or_compare_drives(0, 1, 0, DATA_OFFSET, 64, cfg_, COC_MODE_COPY, COC_FLAG_REBUILD),
            COC_SOURCE_READ_ERROR);
  EXPECT_EQ(image_blocks(1, DATA_OFFSET, 64), target_before) << "nothing written";
  EXPECT_EQ(copy_or_compare_drives(0, 1, 0, DATA_OFFSET, 64, cfg_, COC_MODE_COMPARE, 0), COC_SOURCE_READ_ERROR);
  emu::sata_drive_clear_faults(emu::machine_sata_drive(*machine_, 0, 0));
  cfg_[LD_DRIVE_STATE + 1] = 0;
  unreadable(1, DATA_OFFSET + 10);
  EXPECT_EQ(copy_or_compare_drives(0, 1, 0, DATA_OFFSET, 64, cfg_, COC_MODE_COMPARE, 0), COC_TARGET_READ_ERROR);
  emu::sata_drive_clear_faults(emu::machine_sata_drive(*machine_, 0, 1));
}

TEST_F(mirror_rebuild, rebuild_init_finds_nothing_to_rebuild_in_a_healthy_mirror) {
  start_mirror(2, 64);
  if (HasFatalFailure()) return;
  rebuild_init_raid1(cfg_);
  EXPECT_EQ(rp.drive_rebuilding, REBUILD_NO_DRIVE);
}

TEST_F(mirror_rebuild, a_rebuild_copy_onto_a_target_not_being_rebuilt_is_refused_without_io) {
  start_mirror(2, 512);
  if (HasFatalFailure()) return;
  const std::vector<u8> target_before = image_blocks(1, DATA_OFFSET, 512);
  const u64 before0 = drive_commands(0), before1 = drive_commands(1);
  EXPECT_EQ(copy_or_compare_drives(0, 1, 0, DATA_OFFSET, 256, cfg_, COC_MODE_COPY, COC_FLAG_REBUILD),
            COC_NOT_POSSIBLE);
  EXPECT_EQ(drive_commands(0), before0);
  EXPECT_EQ(drive_commands(1), before1);
  EXPECT_EQ(image_blocks(1, DATA_OFFSET, 512), target_before);
}

struct compare_case {
  const char* name;
  u32 mode;
  s64 flipped;  // block of the range flipped on the target's image; -1 none
  u32 status;
};
const compare_case COMPARES[] = {
    {"equal", COC_MODE_COMPARE, -1, COC_OK},
    {"first_block_differs", COC_MODE_COMPARE, 0, COC_DIFFERENT},
    {"last_block_differs", COC_MODE_COMPARE, 255, COC_DIFFERENT},
    {"locating_mode_differs", COC_MODE_FIND_MISMATCH, 100, COC_DIFFERENT},
    {"locating_mode_equal", COC_MODE_FIND_MISMATCH, -1, COC_OK},
};

TEST_F(mirror_rebuild, compare_finds_a_flipped_sector_and_writes_nothing) {
  start_mirror(2, 512);
  if (HasFatalFailure()) return;
  for (const compare_case& c : COMPARES) {
    SCOPED_TRACE(c.name);
    put_image(1, DATA_OFFSET, image_blocks(0, DATA_OFFSET, 256));
    if (c.flipped >= 0) flip(1, DATA_OFFSET + static_cast<u64>(c.flipped));
    const std::vector<u8> source_before = image_blocks(0, DATA_OFFSET, 256);
    const std::vector<u8> target_before = image_blocks(1, DATA_OFFSET, 256);
    const u64 before0 = drive_commands(0), before1 = drive_commands(1);
    EXPECT_EQ(copy_or_compare_drives(0, 1, 0, DATA_OFFSET, 256, cfg_, c.mode, 0), c.status);
    // One read on each drive; no write anywhere.
    EXPECT_EQ(drive_commands(0) - before0, 1u);
    EXPECT_EQ(drive_commands(1) - before1, 1u);
    EXPECT_EQ(image_blocks(0, DATA_OFFSET, 256), source_before);
    EXPECT_EQ(image_blocks(1, DATA_OFFSET, 256), target_before);
  }
}

TEST_F(mirror_rebuild, a_copy_from_a_pulled_source_is_not_possible) {
  start_mirror(2, 512);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(emu::machine_ahci_pull(*machine_, 0, 0));
  for (int i = 0; i < 3000 && drive_record(0) && drive_record(0)->drive_present; ++i) msleep(10);
  cfg_[LD_DRIVE_STATE + 1] = REBUILDING;
  EXPECT_EQ(copy_or_compare_drives(0, 1, 0, DATA_OFFSET, 64, cfg_, COC_MODE_COPY, COC_FLAG_REBUILD),
            COC_NOT_POSSIBLE);
}

struct vote_case {
  const char* name;
  std::vector<u32> flipped_copies;  // copies whose block 10 is flipped on the image
  u32 result;
  bool converged;  // every copy holds the written data afterwards
};

TEST_F(mirror_rebuild, a_three_way_mirror_converges_on_the_majority_after_the_surface_iteration) {
  const vote_case CASES[] = {
      {"copy_2_differs", {2}, 0, true},
      {"copy_0_differs", {0}, 0, true},
      {"copy_1_differs", {1}, 0, true},
      {"all_agree", {}, 0, true},
  };
  start_mirror(3, 512);
  if (HasFatalFailure()) return;
  for (const vote_case& c : CASES) {
    SCOPED_TRACE(c.name);
    for (u32 k : c.flipped_copies) flip(k, DATA_OFFSET + 10);
    // A long clean run: the iteration compares before it repairs.
    SurfaceScan.unit[0].consecutive_clean.store(100);
    EXPECT_EQ(surface_iteration_raid1(0, DATA_OFFSET, 128, 1), c.result);
    for (u32 k = 0; k < 3; ++k) expect_member_holds_written_data(k);
  }
}

// Two copies give no majority: a difference is repaired from copy 0, unless the unit asks for
// mismatches to be reported only.
TEST_F(mirror_rebuild, a_two_way_difference_is_rewritten_from_copy_0_unless_the_unit_only_reports) {
  struct {
    const char* name;
    bool report_only;
    u32 result;
  } const CASES[] = {{"repairs", false, 0}, {"reports_only", true, COC_DIFFERENT}};
  start_mirror(2, 512);
  if (HasFatalFailure()) return;
  for (const auto& c : CASES) {
    SCOPED_TRACE(c.name);
    put_image(1, DATA_OFFSET, image_blocks(0, DATA_OFFSET, 128));
    flip(1, DATA_OFFSET + 3);
    const std::vector<u8> differing = image_blocks(1, DATA_OFFSET, 128);
    cfg_[LD_SURFACE] = c.report_only ? 0x01 : 0x00;
    SurfaceScan.unit[0].consecutive_clean.store(100);
    SurfaceScan.unit[0].last_inconsistent_block = 0;
    EXPECT_EQ(surface_iteration_raid1(0, DATA_OFFSET, 128, 1), c.result);
    EXPECT_EQ(SurfaceScan.unit[0].last_inconsistent_block, DATA_OFFSET);
    EXPECT_EQ(SurfaceScan.unit[0].consecutive_clean.load(), 0u);
    if (c.report_only)
      EXPECT_EQ(image_blocks(1, DATA_OFFSET, 128), differing);
    else
      expect_member_holds_written_data(1);
    expect_member_holds_written_data(0);
  }
}

// A short clean run: the iteration copies copy 0 over the others without comparing first.
TEST_F(mirror_rebuild, a_new_scan_copies_copy_0_over_the_others) {
  start_mirror(3, 512);
  if (HasFatalFailure()) return;
  flip(1, DATA_OFFSET + 7);
  flip(2, DATA_OFFSET + 8);
  SurfaceScan.unit[0].consecutive_clean.store(0);
  EXPECT_EQ(surface_iteration_raid1(0, DATA_OFFSET, 128, 1), 0u);
  for (u32 k = 0; k < 3; ++k) expect_member_holds_written_data(k);
}

// The non-blocking form finishes in the completion path: the copy lands and the unit's clean run
// grows; a refused run has already completed, as an error, when the call returns.
TEST_F(mirror_rebuild, a_non_blocking_surface_copy_completes_in_the_background_and_a_refusal_at_once) {
  start_mirror(2, 512);
  if (HasFatalFailure()) return;
  flip(1, DATA_OFFSET + 40);
  surface_scan_slot& slot = SurfaceScan.unit[0];
  slot.consecutive_clean.store(5);
  slot.error.store(0);
  ASSERT_EQ(copy_or_compare_non_blocking(0, 1, 0, DATA_OFFSET, 128, cfg_, COC_MODE_COPY, COC_FLAG_SURFACE),
            COC_OK);
  for (int i = 0; i < 3000 && slot.consecutive_clean.load() == 5; ++i) msleep(1);
  EXPECT_EQ(slot.consecutive_clean.load(), 6u);
  EXPECT_EQ(slot.error.load(), 0);
  expect_member_holds_written_data(1);

  cfg_[LD_DRIVE_STATE + 0] = 1;  // the source left the unit
  const u64 before1 = drive_commands(1);
  EXPECT_EQ(copy_or_compare_non_blocking(0, 1, 0, DATA_OFFSET, 128, cfg_, COC_MODE_COPY, COC_FLAG_SURFACE),
            COC_NOT_POSSIBLE);
  EXPECT_EQ(slot.consecutive_clean.load(), 0u);
  EXPECT_EQ(slot.error.load(), 1);
  EXPECT_EQ(drive_commands(1), before1);
  cfg_[LD_DRIVE_STATE + 0] = 0;
}

}  // namespace
