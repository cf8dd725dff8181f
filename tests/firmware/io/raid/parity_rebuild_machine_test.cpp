// RAID 5 rebuild, parity check and repair, driven on a booted machine with file-backed drives:
// the rebuild and surface iterations are called directly, and what lands on the image files is
// checked against the test's own layout model (data where the rotation puts it, parity the XOR of
// the row's data strips).

#include <random>
#include <thread>

#include "firmware/io/copy_compare.h"
#include "firmware/io/parity_engine.h"
#include "firmware/io/raid/raid5.h"
#include "firmware/pal/bkgnd_services.h"
#include "firmware/pal/host_services.h"
#include "volume_io_fixture.h"

namespace {

constexpr u8 REBUILDING = 2;

class parity_rebuild : public raid5_io {
 protected:
  // Unit 0: RAID 5 over drives 0 .. members - 1 (and `spares` further drives started), `rows`
  // rows written from the host at block 0.
  void start_raid5(u32 members, u16 strip, u32 rows, u32 spares = 0) {
    start(members + spares);
    if (HasFatalFailure()) return;
    create(members, strip, rows);
  }
  void create(u32 members, u16 strip, u32 rows) {
    record rec;
    std::vector<u8> drives;
    for (u32 p = 0; p < members; ++p) drives.push_back(static_cast<u8>(p));
    const u32 data = members - 1;
    rec.add(
        {0, 2, 3, drives, static_cast<u8>(data), strip, DATA_OFFSET, PER_DRIVE, data * PER_DRIVE});
    install(rec);
    v_ = disk(0);
    ASSERT_NE(v_, nullptr);
    m_ = parity_model{members, strip, DATA_OFFSET};
    rows_ = rows;
    written_ = pattern(0, rows * data * strip, 40 + members + strip);
    u8 sense[96] = {};
    ASSERT_EQ(rw(v_, true, 0, rows * data * strip, written_, sense, 2), 0);
    cfg_ = get_logical_data(0);
    ASSERT_NE(cfg_, nullptr);
    for (u64 r = 0; r < rows; ++r) expect_row(m_, r, written_, 0);
    // The background task's start-up pass reads the drives' health; the cases count drive
    // commands after it.
    ASSERT_TRUE(wait_startup_pass()) << "the start-up monitor-and-performance pass never ended";
  }

  u64 member_blocks() const { return u64{rows_} * m_.strip; }

  // The events logged since `first` of class 5, subclass 2 with the detail.
  std::vector<host_event_entry> surface_events(u32 first, u16 detail) {
    std::vector<host_event_entry> out;
    for (u32 n = first; n < host_events_logged.load(); ++n) {
      host_event_entry e{};
      if (host_recent_event(n, &e) && e.event_class == 5 && e.subclass == 2 && e.detail == detail)
        out.push_back(e);
    }
    return out;
  }

  scsi_device* v_ = nullptr;
  u8* cfg_ = nullptr;
  parity_model m_{};
  u32 rows_ = 0;
  std::vector<u8> written_;
};

// A member replaced by a blank drive is rebuilt from parity, slice by slice: each slice reads the
// other members once and writes the target once, and afterwards every row holds what was
// written, with its parity.
TEST_F(parity_rebuild, a_blank_member_is_rebuilt_from_parity_to_what_was_written) {
  struct layout {
    u32 members;
    u16 strip;
    u32 replaced;
    u32 slice;
  };
  const layout layouts[] = {{3, 16, 0, 64}, {4, 16, 2, 64}, {5, 128, 4, 256}, {4, 128, 1, 128}};
  start(5);
  if (HasFatalFailure()) return;
  for (const layout& l : layouts) {
    SCOPED_TRACE(std::to_string(l.members) + " members, strip " + std::to_string(l.strip) +
                 ", member " + std::to_string(l.replaced));
    create(l.members, l.strip, 12);
    if (HasFatalFailure()) return;
    put_image(l.replaced, DATA_OFFSET, std::vector<u8>(member_blocks() * BLOCK, 0));
    cfg_[LD_DRIVE_STATE + l.replaced] = REBUILDING;
    rebuild_init_parity(cfg_);
    ASSERT_EQ(rp.drive_rebuilding, l.replaced);
    EXPECT_EQ(rp.source_drive, REBUILD_NO_DRIVE) << "from parity";
    EXPECT_EQ(rp.spare_rebuild, 0);

    rp.unit = 0;
    rp.compare_mode = 0;
    rp.iteration_block_count = l.slice;
    for (u64 b = DATA_OFFSET; b < DATA_OFFSET + member_blocks(); b += l.slice) {
      std::vector<u64> before;
      for (u32 p = 0; p < l.members; ++p) before.push_back(drive_commands(p));
      rp.large_current_block = b;
      ASSERT_EQ(rebuild_iteration_parity(), COC_OK) << "slice at " << b;
      for (u32 p = 0; p < l.members; ++p)
        EXPECT_EQ(drive_commands(p) - before[p], 1u) << "drive " << p << ", slice at " << b;
    }
    for (u64 r = 0; r < rows_; ++r) expect_row(m_, r, written_, 0);
    // Back in service, the member serves the host its part of what was written.
    cfg_[LD_DRIVE_STATE + l.replaced] = 0;
    std::vector<u8> back(written_.size());
    u8 sense[96] = {};
    ASSERT_EQ(rw(v_, false, 0, static_cast<u32>(written_.size() / BLOCK), back, sense, 2), 0);
    EXPECT_TRUE(back == written_);
  }
}

// A member read of a parity rebuild that fails twice goes to the error task, whose second retry
// reads it into the same XOR: the slice is rebuilt in one run, the other members read once, and
// every row holds what was written, with its parity. Left to the rebuild itself, the failed read
// would end the run, and the whole run, every member's read with it, would be made again.
TEST_F(parity_rebuild, a_member_read_error_that_a_retry_clears_is_recovered_within_the_slice) {
  constexpr u32 MEMBERS = 4, STRIP = 16, SLICE = 64, REPLACED = 2;
  constexpr u32 FAILURES = 2;  // the error task retries a medium error of a rebuild read twice
  start_raid5(MEMBERS, STRIP, 12);
  if (HasFatalFailure()) return;
  // The reads of each member are counted: the host's pause of background work keeps the surface
  // scan (which reads the members of an idle volume) off them.
  const std::vector<u8> pause = {CISS_OP_BMIC_WRITE, 0, 0, 0, 0, 0, 0x98 /* BKGND_DISABLE */, 0, 0, 0};
  ASSERT_EQ(ztest::passthru(dev_, {}, pause, CISS_XFER_NONE, {}).command_status, CISS_CMD_SUCCESS);
  put_image(REPLACED, DATA_OFFSET, std::vector<u8>(member_blocks() * BLOCK, 0));
  cfg_[LD_DRIVE_STATE + REPLACED] = REBUILDING;
  rebuild_init_parity(cfg_);
  ASSERT_EQ(rp.drive_rebuilding, REPLACED);
  rp.unit = 0;
  rp.compare_mode = 0;
  rp.iteration_block_count = SLICE;
  struct bad_block {
    u32 member;
    u64 block;
  };
  const bad_block bad[] = {{0, DATA_OFFSET + SLICE + 5}, {3, DATA_OFFSET + 2 * SLICE + SLICE - 1}};
  for (const bad_block& x : bad) {
    for (u32 k = 0; k < FAILURES; ++k) {
      emu::sata_fault_rule rule;
      std::string error;
      ASSERT_TRUE(
          emu::sata_parse_fault("unc lba=" + std::to_string(x.block) + "+1 once", &rule, &error))
          << error;
      emu::sata_drive_add_fault(emu::machine_sata_drive(*machine_, 0, x.member), rule);
    }
  }
  for (u64 b = DATA_OFFSET; b < DATA_OFFSET + member_blocks(); b += SLICE) {
    std::vector<u64> reads, commands;
    for (u32 p = 0; p < MEMBERS; ++p) {
      reads.push_back(drive_reads(p));
      commands.push_back(drive_commands(p));
    }
    rp.large_current_block = b;
    ASSERT_EQ(rebuild_iteration_parity(), COC_OK) << "slice at " << b;
    for (u32 p = 0; p < MEMBERS; ++p) {
      const bool retried = std::any_of(std::begin(bad), std::end(bad), [&](const bad_block& x) {
        return x.member == p && x.block >= b && x.block < b + SLICE;
      });
      // One read of each other member (and the error task's retries of the one that failed), one
      // write of the target.
      if (p == REPLACED) {
        EXPECT_EQ(drive_commands(p) - commands[p], 1u) << "target at " << b;
        EXPECT_EQ(drive_reads(p), reads[p]) << "target at " << b;
      } else {
        EXPECT_EQ(drive_reads(p) - reads[p], retried ? 1u + FAILURES : 1u)
            << "drive " << p << " at " << b;
      }
    }
  }
  for (const bad_block& x : bad)
    EXPECT_EQ(
        emu::sata_drive_get_counters(emu::machine_sata_drive(*machine_, 0, x.member)).media_errors,
        FAILURES)
        << x.member;
  for (u64 r = 0; r < rows_; ++r) expect_row(m_, r, written_, 0);
  cfg_[LD_DRIVE_STATE + REPLACED] = 0;
}

TEST_F(parity_rebuild, rebuild_init_chooses_the_target_and_its_source_by_the_members_and_spares) {
  start_raid5(4, 16, 1, 2);
  if (HasFatalFailure()) return;
  struct choice_case {
    const char* name;
    std::vector<std::pair<u8, u8>> states;  // drive, state
    std::vector<std::pair<u8, u8>> spares;  // member, active spare
    u8 rebuilding, source, substitute, replaced;
  };
  const choice_case CASES[] = {
      {"healthy", {}, {}, REBUILD_NO_DRIVE, REBUILD_NO_DRIVE, 0, 0},
      {"member_in_rebuild", {{2, 2}}, {}, 2, REBUILD_NO_DRIVE, 0, 0},
      {"spare_copied_back", {{1, 2}}, {{1, 4}}, 1, 4, 0, 0},
      {"spare_for_failed_member", {{3, 1}, {5, 2}}, {{3, 5}}, 5, REBUILD_NO_DRIVE, 1, 3},
      {"member_copied_onto_its_spare", {{4, 2}}, {{0, 4}}, 4, 0, 1, 0},
  };
  for (const choice_case& c : CASES) {
    SCOPED_TRACE(c.name);
    for (u32 d = 0; d < 8; ++d) {
      cfg_[LD_DRIVE_STATE + d] = 0;
      cfg_[LD_SPARE_MAP + d] = static_cast<u8>(d);
    }
    for (auto [d, s] : c.states) cfg_[LD_DRIVE_STATE + d] = s;
    for (auto [m, s] : c.spares) cfg_[LD_SPARE_MAP + m] = s;
    rp.replaced_member = 0;
    rebuild_init_parity(cfg_);
    EXPECT_EQ(rp_logical, cfg_);
    EXPECT_EQ(rp.drive_rebuilding, c.rebuilding);
    if (c.rebuilding == REBUILD_NO_DRIVE) continue;
    EXPECT_EQ(rp.source_drive, c.source);
    EXPECT_EQ(rp.spare_rebuild, c.substitute);
    if (c.substitute) {
      EXPECT_EQ(rp.replaced_member, c.replaced);
    }
  }
  for (u32 d = 0; d < 8; ++d) {
    cfg_[LD_DRIVE_STATE + d] = 0;
    cfg_[LD_SPARE_MAP + d] = static_cast<u8>(d);
  }
}

// A member whose spare holds its data is rebuilt by copying the spare back; the slice whose copy
// cannot be read from the spare is rebuilt from parity in the same call.
TEST_F(parity_rebuild, a_slice_whose_copy_source_fails_is_rebuilt_from_parity) {
  constexpr u32 SLICE = 64;
  // A run whose read came back for another try is repeated until three runs were made.
  constexpr u32 COPY_RUNS = 3;
  start_raid5(4, 16, 12, 1);
  if (HasFatalFailure()) return;
  // Drive 4 stood in for member 1 and holds its data; member 1 came back blank.
  put_image(4, DATA_OFFSET, image_blocks(1, DATA_OFFSET, static_cast<u32>(member_blocks())));
  put_image(1, DATA_OFFSET, std::vector<u8>(member_blocks() * BLOCK, 0));
  cfg_[LD_SPARE_MAP + 1] = 4;
  cfg_[LD_DRIVE_STATE + 1] = REBUILDING;
  rebuild_init_parity(cfg_);
  ASSERT_EQ(rp.drive_rebuilding, 1);
  ASSERT_EQ(rp.source_drive, 4);

  const u64 bad = DATA_OFFSET + 2 * SLICE + 5;  // in the third slice
  emu::sata_fault_rule rule;
  std::string error;
  ASSERT_TRUE(emu::sata_parse_fault("unc lba=" + std::to_string(bad) + "+1", &rule, &error))
      << error;
  emu::sata_drive_add_fault(emu::machine_sata_drive(*machine_, 0, 4), rule);

  rp.unit = 0;
  rp.compare_mode = 0;
  rp.iteration_block_count = SLICE;
  for (u64 b = DATA_OFFSET; b < DATA_OFFSET + member_blocks(); b += SLICE) {
    const bool failing = bad >= b && bad < b + SLICE;
    std::vector<u64> before;
    for (u32 p = 0; p < 5; ++p) before.push_back(drive_reads(p));
    rp.large_current_block = b;
    ASSERT_EQ(rebuild_iteration_parity(), COC_OK) << "slice at " << b;
    // A copy reads the spare alone; the fallback reads the other members too. Before it, each run
    // of the copy hands the spare's failed read to the error task, which rebuilds the unreadable
    // sector from the members (one one-sector read of each) and rewrites it; the spare still
    // cannot read it, and the run is repeated while its tries last.
    for (u32 p : {0u, 2u, 3u})
      EXPECT_EQ(drive_reads(p) - before[p], failing ? 1u + COPY_RUNS : 0u) << p << " at " << b;
    EXPECT_GE(drive_reads(4) - before[4], 1u);
  }
  EXPECT_GE(emu::sata_drive_get_counters(emu::machine_sata_drive(*machine_, 0, 4)).media_errors,
            1u);
  for (u64 r = 0; r < rows_; ++r) expect_row(m_, r, written_, 0);
  emu::sata_drive_clear_faults(emu::machine_sata_drive(*machine_, 0, 4));
}

TEST_F(parity_rebuild, a_rebuild_range_onto_a_member_not_rebuilding_is_refused_without_io) {
  start_raid5(4, 16, 4);
  if (HasFatalFailure()) return;
  std::vector<u64> before;
  for (u32 p = 0; p < 4; ++p) before.push_back(drive_commands(p));
  EXPECT_EQ(generate_or_check_parity(0, 2, 0, DATA_OFFSET, 32, cfg_, PARITY_MODE_GENERATE,
                                     COC_FLAG_REBUILD),
            COC_NOT_POSSIBLE);
  // Another member down: nothing can be generated.
  cfg_[LD_DRIVE_STATE + 2] = REBUILDING;
  cfg_[LD_DRIVE_STATE + 0] = 1;
  EXPECT_EQ(generate_or_check_parity(0, 2, 0, DATA_OFFSET, 32, cfg_, PARITY_MODE_GENERATE,
                                     COC_FLAG_REBUILD),
            COC_NOT_POSSIBLE);
  // A drive outside the unit.
  EXPECT_EQ(generate_or_check_parity(0, 7, 0, DATA_OFFSET, 32, cfg_, PARITY_MODE_CHECK, 0),
            COC_NOT_POSSIBLE);
  cfg_[LD_DRIVE_STATE + 2] = 0;
  cfg_[LD_DRIVE_STATE + 0] = 0;
  for (u32 p = 0; p < 4; ++p) EXPECT_EQ(drive_commands(p), before[p]) << p;
}

// A check reads every member of the range and writes nothing: 0 on consistent rows, 4 once a data
// sector was changed behind the parity, 2 when the target cannot be read.
TEST_F(parity_rebuild, a_check_finds_a_sector_changed_behind_the_parity) {
  start_raid5(4, 16, 4);
  if (HasFatalFailure()) return;
  const u64 row1 = DATA_OFFSET + 16;
  const u32 target = m_.parity_member(1);
  EXPECT_EQ(
      generate_or_check_parity(0, static_cast<u8>(target), 0, row1, 16, cfg_, PARITY_MODE_CHECK, 0),
      COC_OK);
  const u32 data_member = m_.member(48 + 16 + 3);  // row 1, second data strip
  flip(data_member, row1 + 3);
  std::vector<std::vector<u8>> images;
  for (u32 p = 0; p < 4; ++p) images.push_back(image_blocks(p, row1, 16));
  for (u32 mode : {PARITY_MODE_CHECK, PARITY_MODE_CHECK_FIND_MISMATCH}) {
    SCOPED_TRACE(mode);
    std::vector<u64> before;
    for (u32 p = 0; p < 4; ++p) before.push_back(drive_commands(p));
    EXPECT_EQ(generate_or_check_parity(0, static_cast<u8>(target), 0, row1, 16, cfg_, mode, 0),
              COC_DIFFERENT);
    for (u32 p = 0; p < 4; ++p) {
      EXPECT_EQ(drive_commands(p) - before[p], 1u) << p;
      EXPECT_EQ(image_blocks(p, row1, 16), images[p]) << "nothing written to " << p;
    }
  }
  // Any member may be named: the check is of the whole group.
  EXPECT_EQ(generate_or_check_parity(0, static_cast<u8>(data_member), 0, row1, 16, cfg_,
                                     PARITY_MODE_CHECK, 0),
            COC_DIFFERENT);
  // The row's other rows stay consistent.
  EXPECT_EQ(generate_or_check_parity(0, 0, 0, DATA_OFFSET + 32, 32, cfg_, PARITY_MODE_CHECK, 0),
            COC_OK);

  emu::sata_fault_rule rule;
  std::string error;
  ASSERT_TRUE(
      emu::sata_parse_fault("unc lba=" + std::to_string(DATA_OFFSET + 40) + "+1", &rule, &error))
      << error;
  emu::sata_drive_add_fault(emu::machine_sata_drive(*machine_, 0, 2), rule);
  EXPECT_EQ(generate_or_check_parity(0, 2, 0, DATA_OFFSET + 32, 32, cfg_, PARITY_MODE_CHECK, 0),
            COC_TARGET_READ_ERROR);
  EXPECT_EQ(generate_or_check_parity(0, 0, 0, DATA_OFFSET + 32, 32, cfg_, PARITY_MODE_CHECK, 0),
            COC_SOURCE_READ_ERROR);
  emu::sata_drive_clear_faults(emu::machine_sata_drive(*machine_, 0, 2));
}

// The surface step in consistency-check mode: a flipped data sector behind the parity is
// alerted (at most ten times for the scan), repaired by writing the row's parity from its data,
// counted and logged; with the unit set to report only, the difference is alerted and left.
TEST_F(parity_rebuild,
       the_surface_step_alerts_and_repairs_an_inconsistent_row_unless_it_only_reports) {
  constexpr u32 ROWS = 14;
  start_raid5(4, 16, ROWS);
  if (HasFatalFailure()) return;
  cfg_[LD_SURFACE + 1] |= 0x01;  // the parity is known consistent: check it
  surface_scan_slot& slot = SurfaceScan.unit[0];
  slot.inconsistency_count = 0;
  slot.inconsistency_found = 0;
  slot.consecutive_clean.store(0);
  const u32 repairs_before = zbytes::le32(cfg_ + LD_SURFACE + 4);
  const u32 events = host_events_logged.load();
  const u64 mark = klog_last_seq();

  // A clean row: checked, counted clean, nothing written.
  EXPECT_EQ(surface_iteration_parity(0, DATA_OFFSET, 16, 1), 0u);
  EXPECT_EQ(slot.consecutive_clean.load(), 1u);
  EXPECT_FALSE(klog_contains("Inconsistent parity", mark));

  // Rows 1 .. 12 each get one data sector flipped; each step finds and repairs its row.
  for (u64 r = 1; r <= 12; ++r) {
    const u64 lba = r * 48 + (r % 3) * 16 + r;  // one of the row's data strips
    flip(m_.member(lba), m_.drive_block(lba));
    EXPECT_EQ(surface_iteration_parity(0, DATA_OFFSET + r * 16, 16, 1), 0u) << r;
    EXPECT_EQ(slot.last_inconsistent_block, DATA_OFFSET + r * 16);
    // The parity is the XOR of the data as it now stands.
    std::vector<u8> now = written_;
    std::vector<u8> flipped = image_blocks(m_.member(lba), m_.drive_block(lba), 1);
    std::copy(flipped.begin(), flipped.end(), now.begin() + static_cast<long>(lba * BLOCK));
    expect_row(m_, r, now, 0);
    written_ = now;
  }
  EXPECT_EQ(klog_count("Inconsistent parity, U00 LBA=0x[0-9A-F]+ count=0x30", mark), 10u)
      << "ten per scan slot";
  EXPECT_TRUE(klog_contains("Inconsistent parity, U00 LBA=0x30 count=0x30", mark));
  EXPECT_EQ(klog_count("Parity inconsistency repaired, U00 LBA=0x[0-9A-F]+ count=0x30", mark), 12u);
  EXPECT_TRUE(klog_contains("Parity inconsistency repaired, U00 LBA=0x30 count=0x30", mark));
  EXPECT_EQ(zbytes::le32(cfg_ + LD_SURFACE + 4), repairs_before + 12);
  EXPECT_TRUE(cfg_[LD_SURFACE + 1] & 0x02) << "an inconsistency was found";
  EXPECT_EQ(slot.inconsistency_found, 1);
  const std::vector<host_event_entry> found = surface_events(events, 3);
  const std::vector<host_event_entry> repaired = surface_events(events, 5);
  ASSERT_EQ(found.size(), 10u);
  EXPECT_EQ(repaired.size(), 12u);
  // Unit, logical block high and low, the row's blocks, 0x20.
  EXPECT_EQ(std::vector<u32>(found[0].args, found[0].args + 5),
            (std::vector<u32>{0, 0, 48, 48, 0x20}));
  EXPECT_EQ(std::vector<u32>(repaired[1].args, repaired[1].args + 5),
            (std::vector<u32>{0, 0, 96, 48, 0x20}));

  // Report only: the difference stays on the drives.
  cfg_[LD_SURFACE] |= 0x01;
  slot.inconsistency_count = 0;
  const u64 mark2 = klog_last_seq();
  const u64 lba = 13 * 48 + 20;
  flip(m_.member(lba), m_.drive_block(lba));
  const std::vector<u8> parity_before =
      image_blocks(m_.parity_member(13), DATA_OFFSET + 13 * 16, 16);
  EXPECT_EQ(surface_iteration_parity(0, DATA_OFFSET + 13 * 16, 16, 1), 0u);
  EXPECT_TRUE(klog_contains("Inconsistent parity, U00 LBA=0x270 count=0x30", mark2));
  EXPECT_FALSE(klog_contains("Parity inconsistency repaired", mark2));
  EXPECT_EQ(image_blocks(m_.parity_member(13), DATA_OFFSET + 13 * 16, 16), parity_before);
  EXPECT_EQ(
      generate_or_check_parity(0, 0, 0, DATA_OFFSET + 13 * 16, 16, cfg_, PARITY_MODE_CHECK, 0),
      COC_DIFFERENT);
  cfg_[LD_SURFACE] &= static_cast<u8>(~0x01);
}

// Until the unit's parity is known consistent, a new scan writes each row's parity from its data
// without reading the old parity; a step past the end of the unit in consistency-check mode does
// nothing.
TEST_F(parity_rebuild, initialisation_writes_the_parity_and_a_step_past_the_end_does_nothing) {
  start_raid5(4, 16, 4);
  if (HasFatalFailure()) return;
  // Row 2's parity strip is garbage.
  put_image(m_.parity_member(2), DATA_OFFSET + 32, pattern(9999, 16, 3));
  cfg_[LD_SURFACE + 1] &= static_cast<u8>(~0x01);
  SurfaceScan.unit[0].consecutive_clean.store(0);
  std::vector<u64> before;
  for (u32 p = 0; p < 4; ++p) before.push_back(drive_commands(p));
  EXPECT_EQ(surface_iteration_parity(0, DATA_OFFSET + 32, 16, 1), 0u);
  for (u32 p = 0; p < 4; ++p)
    EXPECT_EQ(drive_commands(p) - before[p], 1u) << p;  // reads, one write
  expect_row(m_, 2, written_, 0);

  // A unit that needs no initialisation and only reports differences is checked instead: the
  // difference stays, and outside consistency-check mode it is not alerted.
  cfg_[LD_SURFACE] |= 0x01;
  put_image(m_.parity_member(3), DATA_OFFSET + 48, pattern(7777, 16, 4));  // row 3's parity
  const std::vector<u8> garbage = image_blocks(m_.parity_member(3), DATA_OFFSET + 48, 16);
  const u64 mark = klog_last_seq();
  EXPECT_EQ(surface_iteration_parity(0, DATA_OFFSET + 48, 16, 1), 0u);
  EXPECT_EQ(image_blocks(m_.parity_member(3), DATA_OFFSET + 48, 16), garbage);
  EXPECT_FALSE(klog_contains("Inconsistent parity", mark));
  EXPECT_EQ(SurfaceScan.unit[0].last_inconsistent_block, DATA_OFFSET + 48);
  cfg_[LD_SURFACE] &= static_cast<u8>(~0x01);

  // Consistency-check mode past the unit's last block.
  cfg_[LD_SURFACE + 1] |= 0x01;
  zbytes::put_le64(cfg_ + LD_BLOCKS_ON_VOLUME, 4 * 48);
  before.clear();
  for (u32 p = 0; p < 4; ++p) before.push_back(drive_commands(p));
  EXPECT_EQ(surface_iteration_parity(0, DATA_OFFSET + 4 * 16, 16, 1), 0u);
  for (u32 p = 0; p < 4; ++p) EXPECT_EQ(drive_commands(p), before[p]) << p;
  zbytes::put_le64(cfg_ + LD_BLOCKS_ON_VOLUME, 3 * PER_DRIVE);
}

// Surface steps that write or check and repair parity while the host writes the same rows: every
// row ends consistent with what the host wrote, and the volume reads it back.
TEST_F(parity_rebuild,
       surface_steps_beside_host_writes_to_the_same_rows_leave_every_row_consistent) {
  constexpr u32 ROWS = 8;
  constexpr u32 R = 48;
  start_raid5(4, 16, ROWS);
  if (HasFatalFailure()) return;
  // Reads of drive 0 take a while, so steps and host writes overlap on the other drives.
  for (const char* rule : {"slow delay=5 op=0x60", "slow delay=5 op=0x25"}) {
    emu::sata_fault_rule slow;
    std::string error;
    ASSERT_TRUE(emu::sata_parse_fault(rule, &slow, &error)) << error;
    emu::sata_drive_add_fault(emu::machine_sata_drive(*machine_, 0, 0), slow);
  }
  for (const bool checking : {false, true}) {
    SCOPED_TRACE(checking ? "check and repair" : "initialisation");
    if (checking)
      cfg_[LD_SURFACE + 1] |= 0x01;
    else
      cfg_[LD_SURFACE + 1] &= static_cast<u8>(~0x01);
    std::atomic<bool> writing{true};
    std::atomic<int> failures{0};
    std::thread host([&] {
      std::mt19937 rng(checking ? 7 : 3);
      for (u32 w = 0; w < 120; ++w) {
        const u32 count = 1 + rng() % 20;
        const u64 at = rng() % (ROWS * R - count);
        std::vector<u8> part = pattern(at, count, 300 + w + (checking ? 1000 : 0));
        u8 sense[96] = {};
        if (rw(v_, true, at, count, part, sense) != 0) {
          ++failures;
          continue;
        }
        std::copy(part.begin(), part.end(), written_.begin() + static_cast<long>(at * BLOCK));
      }
      writing.store(false);
    });
    u32 steps = 0;
    while (writing.load() || steps < ROWS) {
      const u64 r = steps++ % ROWS;
      SurfaceScan.unit[0].consecutive_clean.store(0);
      const u32 got = surface_iteration_parity(0, DATA_OFFSET + r * 16, 16, 1);
      if (got != 0) ADD_FAILURE() << "step on row " << r << ": " << got;
      if (steps > 5000) break;
    }
    host.join();
    ASSERT_EQ(failures.load(), 0);
    for (u64 r = 0; r < ROWS; ++r) expect_row(m_, r, written_, 0);
    std::vector<u8> back(written_.size());
    u8 sense[96] = {};
    ASSERT_EQ(rw(v_, false, 0, ROWS * R, back, sense, 2), 0);
    EXPECT_TRUE(back == written_) << "the volume reads back what the host wrote";
  }
}

// The non-blocking form reports its completion to the surface task: a started check of a clean
// row grows the unit's clean run, a refused one has already counted as an error on return.
TEST_F(parity_rebuild, a_non_blocking_check_completes_in_the_background_and_a_refusal_at_once) {
  start_raid5(4, 16, 4);
  if (HasFatalFailure()) return;
  surface_scan_slot& slot = SurfaceScan.unit[0];
  slot.consecutive_clean.store(7);
  slot.error.store(0);
  ASSERT_EQ(generate_or_check_parity_non_blocking(0, 0, 0, DATA_OFFSET, 16, cfg_, PARITY_MODE_CHECK,
                                                  COC_FLAG_SURFACE),
            COC_OK);
  (void)ztest::wait_for([&] { return slot.consecutive_clean.load() != 7; }, 30 * HZ);
  EXPECT_EQ(slot.consecutive_clean.load(), 8u);
  EXPECT_EQ(slot.error.load(), 0);

  cfg_[LD_DRIVE_STATE + 3] = 1;
  EXPECT_EQ(generate_or_check_parity_non_blocking(0, 0, 0, DATA_OFFSET, 16, cfg_, PARITY_MODE_CHECK,
                                                  COC_FLAG_SURFACE),
            COC_NOT_POSSIBLE);
  EXPECT_EQ(slot.consecutive_clean.load(), 0u);
  EXPECT_EQ(slot.error.load(), 1);
  // A surface step on the degraded unit cannot check a row whose other member is gone: 4, no
  // drive hears of it (row 1 keeps its parity on member 2).
  std::vector<u64> before;
  for (u32 p = 0; p < 4; ++p) before.push_back(drive_commands(p));
  cfg_[LD_SURFACE + 1] |= 0x01;
  EXPECT_EQ(surface_iteration_parity(0, DATA_OFFSET + 16, 16, 1), COC_DIFFERENT);
  EXPECT_EQ(surface_iteration_parity(0, DATA_OFFSET + 16, 16, 0), COC_DIFFERENT);
  for (u32 p = 0; p < 4; ++p) EXPECT_EQ(drive_commands(p), before[p]) << p;
  cfg_[LD_DRIVE_STATE + 3] = 0;

  // A non-blocking initialisation step writes row 1's parity from its data in the background.
  put_image(m_.parity_member(1), DATA_OFFSET + 16, pattern(4242, 16, 5));
  cfg_[LD_SURFACE + 1] &= static_cast<u8>(~0x01);
  slot.consecutive_clean.store(0);
  slot.error.store(0);
  EXPECT_EQ(surface_iteration_parity(0, DATA_OFFSET + 16, 16, 0), COC_OK);
  (void)ztest::wait_for([&] { return slot.consecutive_clean.load() != 0; }, 30 * HZ);
  EXPECT_EQ(slot.consecutive_clean.load(), 1u);
  EXPECT_EQ(slot.error.load(), 0);
  expect_row(m_, 1, written_, 0);
}

}  // namespace
