// Mirror rebuild, copy and compare, and the majority repair of the consistency scan, driven on a
// booted machine with file-backed drives: the engine's iterations are called directly, the
// results read back from the image files and checked against the test's own expected data.
#include <fcntl.h>
#include <unistd.h>

#include "firmware/diag/monitor_params.h"
#include "firmware/io/copy_compare.h"
#include "firmware/io/raid/mirror.h"
#include "firmware/io/raid/raid_api.h"
#include "firmware/pal/bkgnd_services.h"
#include "firmware/pal/drive_params.h"
#include "firmware/pal/host_services.h"
#include "firmware/ris/record/ris_layout.h"
#include "volume_io_fixture.h"

namespace {

constexpr u8 REBUILDING = 2;
constexpr u32 SLICE = 256;

// A unit of the test's record installed on the running machine, with data written from the host.
class written_unit : public volume_io {
 protected:
  // Installs the record (unit 0), writes `blocks` of the pattern from block 0 in `pieces` pieces
  // and keeps the unit's configuration.
  void install_and_write(record& rec, u32 blocks, u32 seed, u32 pieces) {
    install(rec);
    if (HasFatalFailure()) return;
    // The tests count the commands each slice sends: the start-up pass's saves come first.
    ASSERT_TRUE(wait_startup_pass());
    v_ = disk(0);
    ASSERT_NE(v_, nullptr);
    expected_ = pattern(0, blocks, seed);
    u8 sense[96] = {};
    ASSERT_EQ(rw(v_, true, 0, blocks, expected_, sense, pieces), 0);
    cfg_ = get_logical_data(0);
    ASSERT_NE(cfg_, nullptr);
  }

  scsi_device* v_ = nullptr;
  u8* cfg_ = nullptr;
  std::vector<u8> expected_;  // what the host wrote from block 0
};

class mirror_rebuild : public written_unit {
 protected:
  // Unit 0: `copies` copies of one primary over ports 0 .. copies - 1, with `blocks` written
  // from the host at block 0.
  void start_mirror(u32 copies, u32 blocks) { start_mirror(1, copies, blocks); }
  // The same over `primary` positions (RAID 1+0 with two copies): position q + c N on port
  // q + c N.
  void start_mirror(u32 primary, u32 copies, u32 blocks) {
    start(primary * copies);
    if (HasFatalFailure()) return;
    make_mirror(primary, copies, blocks);
  }
  // Installs that unit on the running machine and writes its data.
  void make_mirror(u32 primary, u32 copies, u32 blocks) {
    std::vector<u8> drives;
    for (u32 p = 0; p < primary * copies; ++p) drives.push_back(static_cast<u8>(p));
    record rec;
    rec.add({0, 2, static_cast<u8>(copies == 2 ? 2 : 6), drives, static_cast<u8>(primary), 128,
             DATA_OFFSET, PER_DRIVE, primary * PER_DRIVE, static_cast<u8>(copies)});
    install_and_write(rec, blocks, 91, 2);
  }

  // The member's data area from block 0 on, as the test wrote it.
  void expect_member_holds_written_data(u32 port) {
    const std::vector<u8> got =
        image_blocks(port, DATA_OFFSET, static_cast<u32>(expected_.size() / BLOCK));
    for (size_t b = 0; b < expected_.size() / BLOCK; ++b) {
      if (std::memcmp(got.data() + b * BLOCK, expected_.data() + b * BLOCK, BLOCK) != 0) {
        ADD_FAILURE() << "port " << port << " member block " << DATA_OFFSET + b << " differs";
        return;
      }
    }
  }

  // A mirror of `copies` written over `blocks`, its copy on port `target` blanked and put in
  // rebuild; the rebuild's choice made (from port 0) and its progress set up for copy slices.
  void begin_copy_rebuild(u32 copies, u32 blocks, u8 target) {
    start_mirror(copies, blocks);
    if (HasFatalFailure()) return;
    put_image(target, DATA_OFFSET, std::vector<u8>(u64{blocks} * BLOCK, 0));
    cfg_[LD_DRIVE_STATE + target] = REBUILDING;
    rebuild_init_raid1(cfg_);
    ASSERT_EQ(rp.drive_rebuilding, target);
    ASSERT_EQ(rp.source_drive, 0);
    rp.unit = 0;
    rp.compare_mode = COC_MODE_COPY;
    rp.iteration_block_count = SLICE;
  }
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
  begin_copy_rebuild(3, BLOCKS, 2);
  if (HasFatalFailure()) return;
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
  EXPECT_EQ(
      copy_or_compare_drives(0, 1, 0, DATA_OFFSET, 256, cfg_, COC_MODE_COPY, COC_FLAG_REBUILD),
      COC_OK);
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
    ASSERT_TRUE(emu::sata_parse_fault("unc lba=" + std::to_string(block) + "+1", &rule, &error))
        << error;
    emu::sata_drive_add_fault(emu::machine_sata_drive(*machine_, 0, port), rule);
  };
  unreadable(0, DATA_OFFSET + 30);
  const std::vector<u8> target_before = image_blocks(1, DATA_OFFSET, 64);
  EXPECT_EQ(copy_or_compare_drives(0, 1, 0, DATA_OFFSET, 64, cfg_, COC_MODE_COPY, COC_FLAG_REBUILD),
            COC_SOURCE_READ_ERROR);
  EXPECT_EQ(image_blocks(1, DATA_OFFSET, 64), target_before) << "nothing written";
  EXPECT_EQ(copy_or_compare_drives(0, 1, 0, DATA_OFFSET, 64, cfg_, COC_MODE_COMPARE, 0),
            COC_SOURCE_READ_ERROR);
  emu::sata_drive_clear_faults(emu::machine_sata_drive(*machine_, 0, 0));
  cfg_[LD_DRIVE_STATE + 1] = 0;
  unreadable(1, DATA_OFFSET + 10);
  EXPECT_EQ(copy_or_compare_drives(0, 1, 0, DATA_OFFSET, 64, cfg_, COC_MODE_COMPARE, 0),
            COC_TARGET_READ_ERROR);
  emu::sata_drive_clear_faults(emu::machine_sata_drive(*machine_, 0, 1));
}

// A source read of a rebuild copy that fails twice goes to the error task, whose second retry
// reads it: the copy succeeds in the same run, nothing counts as a rebuild read error of the
// source, and the target holds the source's data. Left to the copy itself, the failed read would
// end the run as a read error of the source, to be tried again in a further run. The failing block
// sits first, inside and last in its slice, and each slice's read gets both retries however many
// reads were retried before it.
TEST_F(mirror_rebuild, a_source_read_error_that_a_retry_clears_is_recovered_within_the_copy) {
  constexpr u32 BLOCKS = 1024;
  constexpr u32 FAILURES = 2;  // the error task retries a medium error of a rebuild read twice
  constexpr u32 REBUILD_READ_ERRORS = 16;  // the drive's monitor counter
  begin_copy_rebuild(2, BLOCKS, 1);
  if (HasFatalFailure()) return;
  const auto counters = [&](u32 port) {
    return emu::sata_drive_get_counters(emu::machine_sata_drive(*machine_, 0, port));
  };
  const u64 bad[] = {DATA_OFFSET, DATA_OFFSET + SLICE + 77, DATA_OFFSET + 3 * SLICE - 1};
  for (u64 b : bad) {
    for (u32 k = 0; k < FAILURES; ++k) {
      emu::sata_fault_rule rule;
      std::string error;
      ASSERT_TRUE(
          emu::sata_parse_fault("unc lba=" + std::to_string(b) + "+1 once", &rule, &error))
          << error;
      emu::sata_drive_add_fault(emu::machine_sata_drive(*machine_, 0, 0), rule);
    }
  }
  const u32 read_errors = mp_get(0, REBUILD_READ_ERRORS, MP_WORKING);
  for (u64 b = DATA_OFFSET; b < DATA_OFFSET + BLOCKS; b += SLICE) {
    const bool failing = std::any_of(std::begin(bad), std::end(bad),
                                     [&](u64 x) { return x >= b && x < b + SLICE; });
    const emu::sata_drive_counters s0 = counters(0), t0 = counters(1);
    const u64 reads0 = drive_reads(0);
    rp.large_current_block = b;
    ASSERT_EQ(rebuild_iteration_raid1(), COC_OK) << "slice at " << b;
    const emu::sata_drive_counters s1 = counters(0), t1 = counters(1);
    EXPECT_EQ(s1.media_errors - s0.media_errors, failing ? FAILURES : 0u) << b;
    // The slice's read, and for the failing one the error task's retries of it, the last of which
    // reads the whole slice; nothing written to the source.
    EXPECT_EQ(drive_reads(0) - reads0, failing ? 1u + FAILURES : 1u) << b;
    EXPECT_EQ(s1.sectors_read - s0.sectors_read, u64{SLICE}) << b;
    EXPECT_EQ(s1.sectors_written, s0.sectors_written) << b;
    // One write of the whole slice to the target.
    EXPECT_EQ(t1.commands - t0.commands, 1u) << b;
    EXPECT_EQ(t1.sectors_written - t0.sectors_written, u64{SLICE}) << b;
  }
  EXPECT_EQ(mp_get(0, REBUILD_READ_ERRORS, MP_WORKING), read_errors);
  expect_member_holds_written_data(1);
  expect_member_holds_written_data(0);
  cfg_[LD_DRIVE_STATE + 1] = 0;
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
  EXPECT_EQ(
      copy_or_compare_drives(0, 1, 0, DATA_OFFSET, 256, cfg_, COC_MODE_COPY, COC_FLAG_REBUILD),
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
  (void)ztest::wait_for([] { return !(drive_record(0) && drive_record(0)->drive_present); },
                        30 * HZ);
  {
    // The pull has the firmware look at the unit's states (spare activation) meanwhile.
    mrv_guard lock;
    cfg_[LD_DRIVE_STATE + 1] = REBUILDING;
  }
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
TEST_F(mirror_rebuild,
       a_non_blocking_surface_copy_completes_in_the_background_and_a_refusal_at_once) {
  start_mirror(2, 512);
  if (HasFatalFailure()) return;
  flip(1, DATA_OFFSET + 40);
  surface_scan_slot& slot = SurfaceScan.unit[0];
  slot.consecutive_clean.store(5);
  slot.error.store(0);
  ASSERT_EQ(copy_or_compare_non_blocking(0, 1, 0, DATA_OFFSET, 128, cfg_, COC_MODE_COPY,
                                         COC_FLAG_SURFACE),
            COC_OK);
  (void)ztest::wait_for([&] { return slot.consecutive_clean.load() != 5; }, 30 * HZ);
  EXPECT_EQ(slot.consecutive_clean.load(), 6u);
  EXPECT_EQ(slot.error.load(), 0);
  expect_member_holds_written_data(1);

  cfg_[LD_DRIVE_STATE + 0] = 1;  // the source left the unit
  const u64 before1 = drive_commands(1);
  EXPECT_EQ(copy_or_compare_non_blocking(0, 1, 0, DATA_OFFSET, 128, cfg_, COC_MODE_COPY,
                                         COC_FLAG_SURFACE),
            COC_NOT_POSSIBLE);
  EXPECT_EQ(slot.consecutive_clean.load(), 0u);
  EXPECT_EQ(slot.error.load(), 1);
  EXPECT_EQ(drive_commands(1), before1);
  cfg_[LD_DRIVE_STATE + 0] = 0;
}

// ---- consistency-check mode --------------------------------------------------------------------
// With the unit's copies known to agree (surface byte 1 bit 0), the scan compares the copies of
// each primary position and reports what differs: an alert per difference (ten per scan slot),
// an event when the controller asks for them, the unit flagged. Two copies are left as they are
// (which one is right cannot be told); three copies are repaired from the majority.

constexpr u32 STRIP = 128;
constexpr u8 CONSISTENCY_MODE = 0x01;     // surface byte 1
constexpr u8 INCONSISTENCY_FOUND = 0x02;  // surface byte 1
constexpr u8 READ_ERROR_SEEN = 0x30;      // surface byte 1
constexpr u8 MIRROR_EVENTS = 0x10;        // controller misc_cfg_flags
constexpr const char* INCONSISTENT =
    "Inconsistent mirrored drives, U00 LBA=0x[0-9A-F]+ count=0x[0-9A-F]+";
constexpr const char* MAY_BE_NORMAL =
    "Inconsistent mirrors may be normal due to OS page files, delayed writes, etc";

class mirror_consistency : public mirror_rebuild {
 protected:
  // The machine with drives for every layout of the cases; a layout installed and written.
  void SetUp() override {
    mirror_rebuild::SetUp();
    if (HasFatalFailure()) return;
    start(4);
  }
  void layout(u32 primary, u32 copies, u32 rows) {
    make_mirror(primary, copies, rows * primary * STRIP);
    if (HasFatalFailure()) return;
    primary_ = primary;
    copies_ = copies;
    model_ = stripe_model{primary, STRIP, DATA_OFFSET};
    cfg_[LD_SURFACE + 1] = CONSISTENCY_MODE;
    surface_scan_slot& slot = SurfaceScan.unit[0];
    slot.inconsistency_count = 0;
    slot.inconsistency_found = 0;
    slot.consecutive_clean.store(0);
  }
  void TearDown() override {
    if (cfg_) cfg_[LD_SURFACE + 1] = 0;
    set_mirror_events(false);
    mirror_rebuild::TearDown();
  }
  static void set_mirror_events(bool on) {
    ris_record* r = ris_current();
    if (!r) return;
    u8& flags = r->bytes[ris_ctlr::misc_cfg_flags::offset];
    flags = static_cast<u8>(on ? flags | MIRROR_EVENTS : flags & ~MIRROR_EVENTS);
  }
  // The port of copy c of logical block L, and the block's 512 bytes on it.
  u32 port_of(u64 lba, u32 copy) const { return model_.member(lba) + copy * primary_; }
  std::vector<u8> written_block(u64 lba) const {
    return {expected_.begin() + static_cast<long>(lba * BLOCK),
            expected_.begin() + static_cast<long>((lba + 1) * BLOCK)};
  }
  // Every copy of every written block holds what the host wrote, except the blocks listed with
  // the copy and content they hold instead.
  struct held {
    u64 lba;
    u32 copy;
    std::vector<u8> data;
  };
  void expect_copies(const std::vector<held>& exceptions = {}) {
    for (u32 c = 0; c < copies_; ++c) {
      for (u64 lba = 0; lba < expected_.size() / BLOCK; ++lba) {
        std::vector<u8> want = written_block(lba);
        for (const held& h : exceptions)
          if (h.lba == lba && h.copy == c) want = h.data;
        if (image_blocks(port_of(lba, c), model_.drive_block(lba), 1) != want) {
          ADD_FAILURE() << "copy " << c << " of logical block " << lba << " on port "
                        << port_of(lba, c);
          return;
        }
      }
    }
  }
  // Changes byte 17 of copy c of logical block L on its image; the block's new content.
  std::vector<u8> damage(u64 lba, u32 copy, u8 with) {
    std::vector<u8> b = image_blocks(port_of(lba, copy), model_.drive_block(lba), 1);
    b[17] ^= with;
    put_image(port_of(lba, copy), model_.drive_block(lba), b);
    return b;
  }
  std::vector<host_event_entry> inconsistency_events(u32 first) {
    std::vector<host_event_entry> out;
    for (u32 n = first; n < host_events_logged.load(); ++n) {
      host_event_entry e{};
      if (host_recent_event(n, &e) && e.event_class == 5 && e.subclass == 2 && e.detail == 3)
        out.push_back(e);
    }
    return out;
  }

  u32 primary_ = 1, copies_ = 2;
  stripe_model model_{1, STRIP, DATA_OFFSET};
};

struct consistency_case {
  const char* name;
  u32 primary, copies;
  u64 lba;                                  // the damaged logical block (in row 1)
  std::vector<std::pair<u32, u8>> damaged;  // copy, byte-17 XOR
  bool repaired;                            // the majority rewrote the odd copy
  bool reported;
};

TEST_F(mirror_consistency,
       a_difference_between_copies_is_reported_and_repaired_only_by_a_majority) {
  const consistency_case CASES[] = {
      {"raid1_copy_1_differs", 1, 2, 128 + 77, {{1, 0x5A}}, false, true},
      {"raid1_copy_0_differs", 1, 2, 128 + 3, {{0, 0x21}}, false, true},
      {"raid10_second_position_differs", 2, 2, 256 + 128 + 9, {{1, 0x5A}}, false, true},
      {"raid10_first_position_differs", 2, 2, 256 + 100, {{0, 0x11}}, false, true},
      {"three_way_copy_2_differs", 1, 3, 128 + 40, {{2, 0x5A}}, true, false},
      {"three_way_copy_0_differs", 1, 3, 128 + 41, {{0, 0x5A}}, true, false},
      {"three_way_all_differ", 1, 3, 128 + 42, {{1, 0x5A}, {2, 0x33}}, false, true},
  };
  for (const consistency_case& c : CASES) {
    SCOPED_TRACE(c.name);
    layout(c.primary, c.copies, 3);
    if (HasFatalFailure()) return;
    set_mirror_events(true);
    std::vector<held> kept;
    for (const auto& [copy, with] : c.damaged)
      kept.push_back({c.lba, copy, damage(c.lba, copy, with)});
    const u32 events = host_events_logged.load();
    const u64 mark = klog_last_seq();
    // Row 1 of the unit, every position: the member blocks of the row, the strip's count.
    const u64 row = c.lba / (u64{c.primary} * STRIP);
    EXPECT_EQ(surface_iteration_raid1(0, DATA_OFFSET + row * STRIP, STRIP, 1), 0u);

    if (c.repaired)
      expect_copies();
    else
      expect_copies(kept);
    const surface_scan_slot& slot = SurfaceScan.unit[0];
    EXPECT_EQ(cfg_[LD_SURFACE + 1] & INCONSISTENCY_FOUND, c.reported ? INCONSISTENCY_FOUND : 0);
    EXPECT_EQ(slot.inconsistency_found, c.reported ? 1 : 0);
    EXPECT_EQ(slot.inconsistency_count, c.reported ? 1u : 0u);
    const std::vector<host_event_entry> found = inconsistency_events(events);
    if (!c.reported) {
      EXPECT_FALSE(klog_contains(INCONSISTENT, mark));
      EXPECT_TRUE(found.empty());
    } else {
      // The logical block of the damaged position's strip in the row, the strip's count.
      const u64 strip_lba = c.lba / STRIP * STRIP;
      char line[96];
      std::snprintf(line, sizeof line, "Inconsistent mirrored drives, U00 LBA=0x%llX count=0x80",
                    static_cast<unsigned long long>(strip_lba));
      EXPECT_EQ(klog_count(INCONSISTENT, mark), 1u);
      EXPECT_TRUE(klog_contains(line, mark)) << line;
      EXPECT_TRUE(klog_contains(MAY_BE_NORMAL, mark)) << "the first of the scan";
      ASSERT_EQ(found.size(), 1u);
      // Unit, logical block high and low, count, the drive of the position's first copy.
      EXPECT_EQ(std::vector<u32>(found[0].args, found[0].args + 5),
                (std::vector<u32>{0, 0, static_cast<u32>(strip_lba), STRIP, model_.member(c.lba)}));
    }
    set_mirror_events(false);
  }
}

// Ten alerts per scan slot, the first with the note that such differences may be normal; the unit
// keeps the differences, and without the controller's event flag nothing is logged.
TEST_F(mirror_consistency, alerts_stop_after_ten_and_events_follow_the_controller_flag) {
  constexpr u32 ROWS = 12;
  layout(1, 2, ROWS);
  if (HasFatalFailure()) return;
  const u32 events = host_events_logged.load();
  const u64 mark = klog_last_seq();
  std::vector<held> kept;
  for (u64 r = 0; r < ROWS; ++r) {
    const u64 lba = r * STRIP + r;
    kept.push_back({lba, 1, damage(lba, 1, 0x5A)});
    EXPECT_EQ(surface_iteration_raid1(0, DATA_OFFSET + r * STRIP, STRIP, 1), 0u) << r;
  }
  EXPECT_EQ(klog_count(INCONSISTENT, mark), 10u);
  EXPECT_EQ(klog_count(MAY_BE_NORMAL, mark), 1u);
  EXPECT_TRUE(klog_contains("Inconsistent mirrored drives, U00 LBA=0x480 count=0x80", mark));
  EXPECT_FALSE(klog_contains("Inconsistent mirrored drives, U00 LBA=0x500 count=0x80", mark));
  EXPECT_EQ(SurfaceScan.unit[0].inconsistency_count, 10u);
  EXPECT_TRUE(inconsistency_events(events).empty());
  expect_copies(kept);
}

// At the end of the volume the compared range is cut to the blocks left, and a step past the end
// reads nothing.
TEST_F(mirror_consistency, the_check_stops_at_the_end_of_the_volume) {
  layout(1, 2, 3);
  if (HasFatalFailure()) return;
  zbytes::put_le64(cfg_ + LD_BLOCKS_ON_VOLUME, 2 * STRIP + 50);
  std::vector<held> kept;
  kept.push_back({2 * STRIP + 60, 1, damage(2 * STRIP + 60, 1, 0x5A)});  // beyond the end
  const u64 mark = klog_last_seq();
  const emu::sata_drive_counters before =
      emu::sata_drive_get_counters(emu::machine_sata_drive(*machine_, 0, 0));
  EXPECT_EQ(surface_iteration_raid1(0, DATA_OFFSET + 2 * STRIP, STRIP, 1), 0u);
  const emu::sata_drive_counters after =
      emu::sata_drive_get_counters(emu::machine_sata_drive(*machine_, 0, 0));
  EXPECT_EQ(after.sectors_read - before.sectors_read, 50u) << "only the blocks left in the volume";
  EXPECT_FALSE(klog_contains(INCONSISTENT, mark));
  // Within the blocks left, a difference is found and reported with the cut count.
  kept.push_back({2 * STRIP + 10, 1, damage(2 * STRIP + 10, 1, 0x5A)});
  EXPECT_EQ(surface_iteration_raid1(0, DATA_OFFSET + 2 * STRIP, STRIP, 1), 0u);
  EXPECT_TRUE(klog_contains("Inconsistent mirrored drives, U00 LBA=0x100 count=0x32", mark));
  // Past the end: no drive command at all.
  const u64 commands0 = drive_commands(0), commands1 = drive_commands(1);
  EXPECT_EQ(surface_iteration_raid1(0, DATA_OFFSET + 3 * STRIP, STRIP, 1), 0u);
  EXPECT_EQ(drive_commands(0), commands0);
  EXPECT_EQ(drive_commands(1), commands1);
  expect_copies(kept);
  zbytes::put_le64(cfg_ + LD_BLOCKS_ON_VOLUME, PER_DRIVE);
}

// A read error met by the check is a read error, not an inconsistency: the unit is flagged and the
// read-error event logged, no alert is printed, and the step reports the problem.
TEST_F(mirror_consistency, a_read_error_is_not_reported_as_an_inconsistency) {
  layout(1, 2, 2);
  if (HasFatalFailure()) return;
  emu::sata_fault_rule rule;
  std::string error;
  ASSERT_TRUE(emu::sata_parse_fault("unc lba=" + std::to_string(DATA_OFFSET + STRIP + 5) + "+1",
                                    &rule, &error))
      << error;
  emu::sata_drive_add_fault(emu::machine_sata_drive(*machine_, 0, 0), rule);
  const u32 events = host_events_logged.load();
  const u64 mark = klog_last_seq();
  EXPECT_EQ(surface_iteration_raid1(0, DATA_OFFSET + STRIP, STRIP, 1), COC_DIFFERENT);
  emu::sata_drive_clear_faults(emu::machine_sata_drive(*machine_, 0, 0));
  EXPECT_FALSE(klog_contains(INCONSISTENT, mark));
  EXPECT_EQ(cfg_[LD_SURFACE + 1] & (READ_ERROR_SEEN | INCONSISTENCY_FOUND), READ_ERROR_SEEN);
  bool read_error_event = false;
  for (u32 n = events; n < host_events_logged.load(); ++n) {
    host_event_entry e{};
    if (host_recent_event(n, &e) && e.event_class == 5 && e.subclass == 2 && e.detail == 1) {
      read_error_event = true;
      EXPECT_EQ(std::vector<u32>(e.args, e.args + 5), (std::vector<u32>{0, 0, STRIP, STRIP, 0}));
    }
  }
  EXPECT_TRUE(read_error_event);
  expect_copies();
}

// ---- RAID 0: a member copied onto its spare, a spare copied back onto its member ----------------

// Unit 0: RAID 0 over drives 0 and 1 (strip 128) with drive 2 as member 1's active spare; the
// rebuild pair is taken from the RAID operations table the firmware installed.
class raid0_rebuild : public written_unit {
 protected:
  static constexpr u32 STRIP = 128;
  static constexpr u32 BLOCKS = 2 * STRIP * 5 + 77;  // five whole rows and part of a sixth

  void SetUp() override {
    volume_io::SetUp();
    start(3);
    if (HasFatalFailure()) return;
    record rec;
    rec.add({0, 2, 0, {0, 1}, 2, STRIP, DATA_OFFSET, PER_DRIVE, 2 * PER_DRIVE});
    rec.ld(0)[LD_SPARE_MAP + 1] = 2;
    install_and_write(rec, BLOCKS, 46, 3);
    if (HasFatalFailure()) return;
    ASSERT_NE(raid_api[0].rebuild_init, nullptr);
    ASSERT_NE(raid_api[0].rebuild_iteration, nullptr);
  }

  // What member 1 holds by the striping rule over `rows` rows: each of its strips in row order.
  std::vector<u8> member1_rows(u32 rows) const {
    const stripe_model m{2, STRIP, DATA_OFFSET};
    std::vector<u8> out(u64{rows} * STRIP * BLOCK, 0);
    for (u64 lba = 0; lba < BLOCKS; ++lba) {
      if (m.member(lba) != 1 || m.drive_block(lba) >= DATA_OFFSET + u64{rows} * STRIP) continue;
      std::memcpy(out.data() + (m.drive_block(lba) - DATA_OFFSET) * BLOCK,
                  expected_.data() + lba * BLOCK, BLOCK);
    }
    return out;
  }

  // Runs the rebuild over `rows` rows of strips in slices of one strip.
  void copy_rows(u32 rows) {
    rp.unit = 0;
    rp.compare_mode = COC_MODE_COPY;
    rp.iteration_block_count = STRIP;
    ASSERT_LT(rp.source_drive, 3);
    ASSERT_LT(rp.drive_rebuilding, 3);
    for (u32 r = 0; r < rows; ++r) {
      rp.large_current_block = DATA_OFFSET + u64{r} * STRIP;
      const u64 before[3] = {drive_commands(0), drive_commands(1), drive_commands(2)};
      ASSERT_EQ(raid_api[0].rebuild_iteration(), COC_OK) << "row " << r;
      const u64 source = rp.source_drive, target = rp.drive_rebuilding;
      EXPECT_EQ(drive_commands(static_cast<u32>(source)) - before[source], 1u) << "row " << r;
      EXPECT_EQ(drive_commands(static_cast<u32>(target)) - before[target], 1u) << "row " << r;
      EXPECT_EQ(drive_commands(0) - before[0], source == 0 ? 1u : 0u) << "member 0 is no party";
    }
  }

  // Marks `drive` rebuilding and checks the pair the unit's rebuild set-up chooses for it.
  void choose_pair(u32 drive, u32 source, u32 spare_rebuild) {
    cfg_[LD_DRIVE_STATE + drive] = REBUILDING;
    raid_api[0].rebuild_init(cfg_);
    ASSERT_EQ(rp.drive_rebuilding, drive);
    EXPECT_EQ(rp.source_drive, source);
    EXPECT_EQ(rp.spare_rebuild, spare_rebuild);
  }
};

TEST_F(raid0_rebuild, a_readable_member_is_copied_onto_its_rebuilding_spare) {
  constexpr u32 ROWS = 6;
  put_image(2, DATA_OFFSET, std::vector<u8>(u64{ROWS} * STRIP * BLOCK, 0));
  choose_pair(2, 1, 1);
  if (HasFatalFailure()) return;
  EXPECT_EQ(rp.replaced_member, 1);
  EXPECT_EQ(rp.member_examined, 1);
  EXPECT_EQ(rp.member_spare, 2);
  EXPECT_EQ(rp_logical, cfg_);
  copy_rows(ROWS);
  EXPECT_TRUE(image_blocks(2, DATA_OFFSET, ROWS * STRIP) == member1_rows(ROWS));
  EXPECT_TRUE(image_blocks(1, DATA_OFFSET, ROWS * STRIP) == member1_rows(ROWS));
}

TEST_F(raid0_rebuild, a_replaced_member_takes_back_its_spare_s_copy) {
  constexpr u32 ROWS = 6;
  // The spare holds member 1's data (it served while the member was out); the member came back
  // blank.
  put_image(2, DATA_OFFSET, member1_rows(ROWS));
  put_image(1, DATA_OFFSET, std::vector<u8>(u64{ROWS} * STRIP * BLOCK, 0));
  choose_pair(1, 2, 0);
  if (HasFatalFailure()) return;
  copy_rows(ROWS);
  EXPECT_TRUE(image_blocks(1, DATA_OFFSET, ROWS * STRIP) == member1_rows(ROWS));
}

TEST_F(raid0_rebuild, nothing_is_chosen_without_a_spare_or_a_good_source) {
  const struct {
    const char* what;
    u8 spare_of_1;
    u8 state1, state2;
  } rows[] = {
      {"no member has a spare", 1, REBUILDING, 0},
      {"the spare rebuilds but its member failed", 2, 1, REBUILDING},
      {"the member rebuilds but its spare failed", 2, REBUILDING, 1},
      {"both good: nothing to rebuild", 2, 0, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    cfg_[LD_SPARE_MAP + 1] = r.spare_of_1;
    cfg_[LD_DRIVE_STATE + 1] = r.state1;
    cfg_[LD_DRIVE_STATE + 2] = r.state2;
    rp.drive_rebuilding = 7;
    raid_api[0].rebuild_init(cfg_);
    EXPECT_EQ(rp.drive_rebuilding, REBUILD_NO_DRIVE);
    EXPECT_EQ(raid_api[0].rebuild_iteration(), COC_NOT_POSSIBLE);
  }
  cfg_[LD_SPARE_MAP + 1] = 2;
  cfg_[LD_DRIVE_STATE + 1] = 0;
  cfg_[LD_DRIVE_STATE + 2] = 0;
}

}  // namespace
