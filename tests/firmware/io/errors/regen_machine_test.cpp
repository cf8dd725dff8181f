// Reads that fail on one drive of a redundant volume and are served anyway: the SATA model
// answers UNC for chosen sectors of file-backed drives, and the host must read back exactly what
// it wrote. Where the data lies is the test's own model (mirror copies at the same member block;
// RAID 5 rows with the parity rotating down from the last member); the written data is the
// reference the host's reads are checked against.
#include <thread>

#include "firmware/io/raid/mirror.h"
#include "firmware/io/raid/raid5.h"
#include "firmware/io/raid/regen_resources.h"
#include "firmware/ris/ris_states.h"
#include "firmware/runtime/lockup.h"
#include "firmware/runtime/physical_request.h"
#include "firmware/runtime/run_flags.h"
#include "hw/scsi.h"
#include "volume_io_fixture.h"

namespace {

constexpr u16 STRIP = 16;
// diags_options bit 29: the mappers take every member as readable.
constexpr u32 DIAGS_EVERY_MEMBER_READABLE = 1u << 29;

void add_unc(emu::machine& m, u32 port, u64 block, u32 count) {
  emu::sata_fault_rule rule;
  std::string error;
  ASSERT_TRUE(emu::sata_parse_fault(
      "unc lba=" + std::to_string(block) + "+" + std::to_string(count), &rule, &error))
      << error;
  emu::sata_drive_add_fault(emu::machine_sata_drive(m, 0, port), rule);
}

class regen_io : public volume_io {
 protected:
  // Boots the machine; false (the case skipped) while the error task hands regeneration nothing
  // to run on.
  bool boot(u32 drives) {
    start(drives);
    if (HasFatalFailure()) return false;
    if (!RegenResources.requests) {
      skipped_ = true;
      return false;
    }
    return true;
  }
  bool skipped_ = false;
  // Unit 0: RAID 5 over drives 0 to 3 on a booted machine; null when the case is skipped or
  // failed.
  scsi_device* raid5_of_four() {
    if (!boot(4)) return nullptr;
    record rec;
    rec.add({0, 2, 3, {0, 1, 2, 3}, 3, STRIP, DATA_OFFSET, PER_DRIVE, 3 * PER_DRIVE});
    install(rec);
    scsi_device* v = disk(0);
    EXPECT_NE(v, nullptr);
    return v;
  }
  void TearDown() override {
    RunFlags.diags_options.store(0);
    volume_io::TearDown();
  }
  u64 media_errors(u32 port) {
    return emu::sata_drive_get_counters(emu::machine_sata_drive(*machine_, 0, port)).media_errors;
  }
  u64 sectors_read(u32 port) {
    return emu::sata_drive_get_counters(emu::machine_sata_drive(*machine_, 0, port)).sectors_read;
  }
  // Writes `blocks` of the pattern from block 0, checked as they land.
  std::vector<u8> write_all(scsi_device* v, u32 blocks, u32 seed) {
    std::vector<u8> data = pattern(0, blocks, seed);
    u8 sense[96] = {};
    EXPECT_EQ(rw(v, true, 0, blocks, data, sense, 2), 0);
    return data;
  }
  // Reads [lba, lba + blocks) and compares it with what was written, one command of at most
  // `chunk` blocks at a time.
  void expect_reads_back_in(scsi_device* v, const std::vector<u8>& written, u64 lba, u32 blocks,
                            u32 chunk) {
    for (u32 done = 0; done < blocks; done += chunk)
      expect_reads_back(v, written, lba + done, std::min(chunk, blocks - done));
  }
  void expect_reads_back(scsi_device* v, const std::vector<u8>& written, u64 lba, u32 blocks) {
    std::vector<u8> back(u64{blocks} * BLOCK);
    u8 sense[96] = {};
    ASSERT_EQ(rw(v, false, lba, blocks, back, sense), 0)
        << "sense " << std::hex << int{sense[2]} << "/" << int{sense[12]} << "/" << int{sense[13]};
    EXPECT_TRUE(
        std::equal(back.begin(), back.end(), written.begin() + static_cast<long>(lba * BLOCK)))
        << "the data of blocks " << lba << " + " << blocks;
  }
};

// Copy c of a mirror's block L: position (L mod N S) / S + c N, member block offset +
// (L / N S) S + L mod S; here the unit's positions are ports 0 .. N C - 1.
struct mirror_case {
  const char* name;
  u32 primary, copies;
  std::vector<u32> unreadable_copies;  // copies whose sector is unreadable (never all)
};

class mirror_regen : public regen_io, public ::testing::WithParamInterface<mirror_case> {};

TEST_P(mirror_regen, a_read_that_fails_on_one_copy_is_served_from_another) {
  const mirror_case& c = GetParam();
  if (!boot(c.primary * c.copies)) {
    if (skipped_) GTEST_SKIP() << "the error task does not regenerate yet";
    return;
  }
  std::vector<u8> drives;
  for (u32 p = 0; p < c.primary * c.copies; ++p) drives.push_back(static_cast<u8>(p));
  record rec;
  rec.add({0, 2, static_cast<u8>(c.copies == 2 ? 2 : 6), drives, static_cast<u8>(c.primary), STRIP,
           DATA_OFFSET, PER_DRIVE, c.primary * PER_DRIVE, static_cast<u8>(c.copies)});
  install(rec);
  scsi_device* v = disk(0);
  ASSERT_NE(v, nullptr);
  const u32 blocks = 4 * c.primary * STRIP;
  const std::vector<u8> written = write_all(v, blocks, 17);
  // Reads go to copy 0 first: the failure is met on the copy the test chose.
  RunFlags.diags_options.store(DIAGS_MIRROR_PIN_PRIMARY);
  const u64 lba = STRIP + 5;  // position 1 % N, row 0
  const u32 position = static_cast<u32>((lba % (u64{c.primary} * STRIP)) / STRIP);
  const u64 member_block = DATA_OFFSET + (lba / (u64{c.primary} * STRIP)) * STRIP + lba % STRIP;
  for (u32 copy : c.unreadable_copies)
    add_unc(*machine_, position + copy * c.primary, member_block, 1);
  expect_reads_back(v, written, STRIP, STRIP);
  for (u32 copy : c.unreadable_copies)
    EXPECT_GT(media_errors(position + copy * c.primary), 0u)
        << "copy " << copy << " met the bad sector";
  // Again, and the whole area strip by strip: every block as written.
  expect_reads_back(v, written, lba, 1);
  expect_reads_back_in(v, written, 0, blocks, STRIP);
}

INSTANTIATE_TEST_SUITE_P(copies, mirror_regen,
                         ::testing::Values(mirror_case{"raid1", 1, 2, {0}},
                                           mirror_case{"raid10", 2, 2, {0}},
                                           mirror_case{"three_way", 1, 3, {0, 1}}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(regen_io, a_mirror_read_unreadable_on_every_copy_fails_with_a_medium_error) {
  if (!boot(2)) {
    if (skipped_) GTEST_SKIP() << "the error task does not regenerate yet";
    return;
  }
  record rec;
  rec.add({0, 2, 2, {0, 1}, 1, STRIP, DATA_OFFSET, PER_DRIVE, PER_DRIVE, 2});
  install(rec);
  scsi_device* v = disk(0);
  ASSERT_NE(v, nullptr);
  const std::vector<u8> written = write_all(v, 64, 5);
  add_unc(*machine_, 0, DATA_OFFSET + 9, 1);
  add_unc(*machine_, 1, DATA_OFFSET + 9, 1);
  std::vector<u8> back(8 * BLOCK);
  u8 sense[96] = {};
  EXPECT_NE(rw(v, false, 8, 8, back, sense), 0);
  expect_sense(sense, 3, 0x11, 0);
  // The rest of the volume is untouched.
  expect_reads_back(v, written, 16, 16);
}

// RAID 5 placement: the fixture's parity_model (parity rotating down from the last member).
class parity_regen : public regen_io, public ::testing::WithParamInterface<u32> {
 protected:
  // Unit 0: RAID 5 over drives 0 .. members - 1 with the test's strip; false when the case is
  // skipped or failed.
  bool make_unit(u32 members) {
    if (!boot(members)) return false;
    std::vector<u8> drives;
    for (u32 m = 0; m < members; ++m) drives.push_back(static_cast<u8>(m));
    const u32 data = members - 1;
    record rec;
    rec.add(
        {0, 2, 3, drives, static_cast<u8>(data), STRIP, DATA_OFFSET, PER_DRIVE, data * PER_DRIVE});
    install(rec);
    members_ = members;
    m_ = parity_model{members, STRIP, DATA_OFFSET};
    row_blocks_ = data * STRIP;
    v_ = disk(0);
    EXPECT_NE(v_, nullptr);
    return v_ != nullptr;
  }
  scsi_device* v_ = nullptr;
  u32 members_ = 0, row_blocks_ = 0;
  parity_model m_{3, STRIP, DATA_OFFSET};
};

TEST_P(parity_regen, a_read_that_fails_on_one_member_is_rebuilt_from_the_others) {
  if (!make_unit(GetParam())) {
    if (skipped_) GTEST_SKIP() << "the error task does not regenerate yet";
    return;
  }
  scsi_device* v = v_;
  const parity_model& m = m_;
  const u32 row_blocks = row_blocks_;
  const u32 blocks = 6 * row_blocks;
  const std::vector<u8> written = write_all(v, blocks, 23);
  // Unreadable sectors in rows 1 and 4, each in a data strip of its row: one sector, and a run
  // of three.
  struct bad {
    u64 lba;
    u32 count;
  };
  const bad bads[] = {{row_blocks + STRIP + 3, 1}, {4 * row_blocks + 2, 3}};
  for (const bad& b : bads) add_unc(*machine_, m.member(b.lba), m.drive_block(b.lba), b.count);
  // A read within the strip, one across the bad run's strip into the next, and the whole area.
  expect_reads_back(v, written, row_blocks + STRIP, 8);
  expect_reads_back(v, written, 4 * row_blocks, STRIP + 4);
  for (const bad& b : bads) EXPECT_GT(media_errors(m.member(b.lba)), 0u);
  expect_reads_back_in(v, written, 0, blocks, STRIP);
}

INSTANTIATE_TEST_SUITE_P(members, parity_regen, ::testing::Values(3u, 4u),
                         [](const auto& i) { return std::to_string(i.param) + "_drives"; });

TEST_F(regen_io, a_raid5_read_unreadable_on_two_members_fails_with_a_medium_error) {
  if (!boot(3)) {
    if (skipped_) GTEST_SKIP() << "the error task does not regenerate yet";
    return;
  }
  record rec;
  rec.add({0, 2, 3, {0, 1, 2}, 2, STRIP, DATA_OFFSET, PER_DRIVE, 2 * PER_DRIVE});
  install(rec);
  scsi_device* v = disk(0);
  ASSERT_NE(v, nullptr);
  const parity_model m{3, STRIP, DATA_OFFSET};
  const std::vector<u8> written = write_all(v, 8 * 2 * STRIP, 31);
  // Row 0: block 4 on its data member, and the same drive block on another member of the row.
  const u64 lba = 4;
  const u32 holder = m.member(lba);
  const u32 other = (holder + 1) % 3;
  add_unc(*machine_, holder, m.drive_block(lba), 1);
  add_unc(*machine_, other, m.drive_block(lba), 1);
  std::vector<u8> back(8 * BLOCK);
  u8 sense[96] = {};
  EXPECT_NE(rw(v, false, 0, 8, back, sense), 0);
  expect_sense(sense, 3, 0x11, 0);
  expect_reads_back(v, written, 2 * STRIP, 2 * STRIP);
}

// A degraded unit (one member out) whose surviving member has an unreadable sector. What the gone
// member held is rebuilt where every other member reads, and is a medium error where the bad
// sector was needed; the survivor's own sector is lost too. A write whose parity would need the
// lost sector (over the bad sector itself, or over the gone member's strip at the same blocks)
// fails with the medium error and leaves every block as it was; other writes of the row land.
// Nothing stops the controller, whether the gone member's reads are left out by the mapper or
// sent to the scheduler and refused there (every member taken as readable).
struct degraded_case {
  const char* name;
  bool pulled;        // the member is pulled; otherwise it is failed in the unit
  bool all_readable;  // diags_options bit 29 while writing
};

// Unit 0: RAID 5 over drives 0 to 3 with its parity model; the case is skipped while the error
// task does not regenerate.
class raid5_regen : public regen_io {
 protected:
  static constexpr u32 R = 3 * STRIP;  // the data blocks of a row
  static constexpr parity_model MODEL{4, STRIP, DATA_OFFSET};
  void SetUp() override {
    regen_io::SetUp();
    if (HasFatalFailure()) return;
    v_ = raid5_of_four();
    if (skipped_) GTEST_SKIP() << "the error task does not regenerate yet";
    ASSERT_NE(v_, nullptr);
  }
  scsi_device* v_ = nullptr;
};

class degraded_regen : public raid5_regen, public ::testing::WithParamInterface<degraded_case> {};

TEST_P(degraded_regen, an_unreadable_sector_on_a_survivor_is_lost_alone_and_nothing_locks_up) {
  const degraded_case& dc = GetParam();
  scsi_device* const v = v_;
  const parity_model& m = MODEL;
  std::vector<u8> volume = write_all(v, 6 * R, 41);
  const auto state_now = [] {
    mrv_guard lock;
    return ris_unit_volume_state(0);
  };
  constexpr u32 GONE = 1;
  if (dc.pulled) {
    ASSERT_TRUE(emu::machine_ahci_pull(*machine_, 0, GONE));
  } else {
    mrv_guard lock;
    u8* cfg = get_logical_data(0);
    cfg[LD_DRIVE_STATE + GONE] = 1;
    cfg[LD_VOLUME_STATE] = VOLUME_STATE_DEGRADED;
  }
  (void)ztest::wait_for([&] { return state_now() == VOLUME_STATE_DEGRADED; }, 30 * HZ);
  ASSERT_EQ(state_now(), VOLUME_STATE_DEGRADED);
  // Row 1 (parity on member 2): data strip 0 on member 0, the survivor with the bad sector, and
  // data strip 1 on the gone member.
  const u64 bad_lba = R;
  const u64 gone_lba = R + STRIP;
  ASSERT_EQ(m.parity_member(1), 2u);
  ASSERT_EQ(m.member(bad_lba), 0u);
  ASSERT_EQ(m.member(gone_lba), GONE);
  constexpr u32 K = 5;  // the bad sector's place in its strip
  add_unc(*machine_, 0, m.drive_block(bad_lba + K), 1);
  const auto expect_lost = [&](u64 lba, u32 blocks) {
    std::vector<u8> back(u64{blocks} * BLOCK);
    u8 sense[96] = {};
    EXPECT_EQ(rw(v, false, lba, blocks, back, sense) & 0xFF, CHECK_CONDITION)
        << lba << " + " << blocks;
    expect_sense(sense, 3, 0x11, 0);
  };
  // A failed write leaves its own blocks undefined, old or new: `maybe` holds the new data of
  // the blocks it marks.
  std::vector<u8> maybe(volume.size());
  std::vector<bool> either(volume.size() / BLOCK, false);
  // Every block of rows 0 to 2 reads as `volume` holds it (or as `maybe` where a failed write
  // went), but the two lost sectors.
  const auto expect_rows_as_written = [&] {
    for (u64 lba = 0; lba < 3 * R; ++lba) {
      if (lba == bad_lba + K || lba == gone_lba + K) {
        expect_lost(lba, 1);
        continue;
      }
      std::vector<u8> back(BLOCK);
      u8 sense[96] = {};
      ASSERT_EQ(rw(v, false, lba, 1, back, sense), 0) << "block " << lba;
      const auto at = static_cast<long>(lba * BLOCK);
      const bool old_data = std::equal(back.begin(), back.end(), volume.begin() + at);
      const bool new_data = either[lba] && std::equal(back.begin(), back.end(), maybe.begin() + at);
      EXPECT_TRUE(old_data || new_data) << "block " << lba;
    }
  };

  struct read_case {
    const char* what;
    u64 lba;
    u32 blocks;
    bool lost;
  };
  const read_case reads[] = {
      {"the gone strip before the bad sector", gone_lba, K, false},
      {"the gone strip's sector", gone_lba + K, 1, true},
      {"the gone strip whole", gone_lba, STRIP, true},
      {"the gone strip after the bad sector", gone_lba + K + 1, STRIP - K - 1, false},
      {"the survivor's sector", bad_lba + K, 1, true},
      {"the survivor's strip before it", bad_lba, K, false},
      {"the row before", 0, R, false},
  };
  for (const read_case& c : reads) {
    SCOPED_TRACE(c.what);
    if (c.lost)
      expect_lost(c.lba, c.blocks);
    else
      expect_reads_back(v, volume, c.lba, c.blocks);
  }

  struct write_case {
    const char* what;
    u64 lba;
    u32 blocks;
    bool lands;
    // Its parity needs the gone member's data over its range, which holds the bad sector's block:
    // left out when the mapper knows the member is gone, read (and refused) when every member is
    // taken as readable, and then the write fails.
    bool reads_gone = false;
  };
  const write_case writes[] = {
      {"over the survivor's bad sector", bad_lba + K - 2, 5, false},
      {"over the gone strip at the bad sector", gone_lba + K - 2, 5, false},
      {"the survivor's strip before the bad sector", bad_lba, K - 1, true},
      {"the gone strip after the bad sector", gone_lba + K + 2, 4, true},
      {"the row's last data strip over the bad sector's blocks", R + 2 * STRIP + 3, 6, true, true},
      {"the row's last data strip past them", R + 2 * STRIP + 9, 4, true},
  };
  if (dc.all_readable) RunFlags.diags_options.store(DIAGS_EVERY_MEMBER_READABLE);
  for (const write_case& c : writes) {
    SCOPED_TRACE(c.what);
    std::vector<u8> part = pattern(c.lba, c.blocks, 77);
    u8 sense[96] = {};
    const int r = rw(v, true, c.lba, c.blocks, part, sense);
    ASSERT_EQ(current_lockup_code.load(), 0u);
    if (c.lands && !(dc.all_readable && c.reads_gone)) {
      EXPECT_EQ(r, 0);
      std::copy(part.begin(), part.end(), volume.begin() + static_cast<long>(c.lba * BLOCK));
    } else {
      EXPECT_EQ(r & 0xFF, CHECK_CONDITION);
      expect_sense(sense, 3, 0x11, 0);
      std::copy(part.begin(), part.end(), maybe.begin() + static_cast<long>(c.lba * BLOCK));
      for (u32 b = 0; b < c.blocks; ++b) either[c.lba + b] = true;
    }
  }
  RunFlags.diags_options.store(0);
  expect_rows_as_written();
  EXPECT_EQ(current_lockup_code.load(), 0u);
  EXPECT_EQ(state_now(), VOLUME_STATE_DEGRADED);
}

INSTANTIATE_TEST_SUITE_P(
    kinds, degraded_regen,
    ::testing::Values(degraded_case{"pulled", true, false}, degraded_case{"failed", false, false},
                      degraded_case{"pulled_every_member_taken_as_readable", true, true},
                      degraded_case{"failed_every_member_taken_as_readable", false, true}),
    [](const auto& i) { return std::string(i.param.name); });

// A write over blocks whose old data is needed for the row's parity, where that data is on the
// gone member and cannot be rebuilt (the survivor's sector is unreadable): the write does not go
// ahead with a parity that would leave out what could not be read. No drive is written, the host
// sees the medium error, and every readable block of the row reads as before: no member's image of
// the row changes.
TEST_F(raid5_regen, a_write_whose_old_data_cannot_be_rebuilt_writes_nothing) {
  scsi_device* const v = v_;
  const parity_model& m = MODEL;
  const std::vector<u8> volume = write_all(v, 3 * R, 53);
  constexpr u32 GONE = 1;
  {
    mrv_guard lock;
    u8* cfg = get_logical_data(0);
    cfg[LD_DRIVE_STATE + GONE] = 1;
    cfg[LD_VOLUME_STATE] = VOLUME_STATE_DEGRADED;
  }
  // Row 1: the gone member holds data strip 1, member 0 (strip 0) has the bad sector at K.
  const u64 bad_lba = R;
  const u64 gone_lba = R + STRIP;
  ASSERT_EQ(m.member(bad_lba), 0u);
  ASSERT_EQ(m.member(gone_lba), GONE);
  constexpr u32 K = 5;
  add_unc(*machine_, 0, m.drive_block(bad_lba + K), 1);
  // Row 1 on every member's image (the configuration saves write elsewhere on the drives).
  const auto row_on = [&](u32 port) { return image_blocks(port, m.drive_block(R), STRIP); };
  // Every member taken as readable: the old data of the gone member is asked for, and refused.
  RunFlags.diags_options.store(DIAGS_EVERY_MEMBER_READABLE);
  const std::vector<u8> before[4] = {row_on(0), row_on(1), row_on(2), row_on(3)};
  const u64 mark = klog_last_seq();
  std::vector<u8> part = pattern(gone_lba + K - 2, 5, 78);
  u8 sense[96] = {};
  EXPECT_EQ(rw(v, true, gone_lba + K - 2, 5, part, sense) & 0xFF, CHECK_CONDITION);
  expect_sense(sense, 3, 0x11, 0);
  RunFlags.diags_options.store(0);
  EXPECT_EQ(current_lockup_code.load(), 0u);
  for (u32 port = 0; port < 4; ++port)
    EXPECT_TRUE(row_on(port) == before[port]) << "port " << port << " was written";
  EXPECT_FALSE(klog_contains("URE overwrite handling triggered", mark));
  // The row reads as written but for the two lost sectors.
  for (u64 lba = R; lba < 2 * R; ++lba) {
    if (lba == bad_lba + K || lba == gone_lba + K) continue;
    expect_reads_back(v, volume, lba, 1);
  }
}

// A parity sector of a row whose data is being written is rebuilt from the chain's new data, not
// from the drives: with every data strip of the row in the chain, nothing is read. Another member
// out of the unit, or a block outside the data area, cannot be rebuilt, and nothing is read either.
TEST_F(parity_regen, a_sector_of_a_row_being_written_is_rebuilt_from_the_new_data) {
  if (!make_unit(3)) {
    if (skipped_) GTEST_SKIP() << "the error task does not regenerate yet";
    return;
  }
  // The background task's start-up pass reads the drives' health; it ends before the counting.
  ASSERT_TRUE(wait_startup_pass()) << "the start-up monitor-and-performance pass never ended";
  u8* cfg = get_logical_data(0);
  ASSERT_NE(cfg, nullptr);
  ASSERT_NE(RegenResources.buffer, nullptr);
  const u64 row = 2;
  const u32 parity = m_.parity_member(row);
  const u64 block = DATA_OFFSET + row * STRIP + 5;
  // The chain: a WRITE(10) of 8 blocks from block - 3 to each data member of the row, each from
  // its own buffer.
  std::vector<std::vector<u8>> fresh = {pattern(4000, 8, 1), pattern(4100, 8, 2)};
  auto chain = std::make_unique<physical_request[]>(2);
  std::vector<u32> data_members;
  for (u32 x = 0; x < 3; ++x) {
    if (x == parity) continue;
    const u32 k = static_cast<u32>(data_members.size());
    data_members.push_back(x);
    physical_request& w = chain[k];
    w.drive = static_cast<u8>(x);
    w.parity_drive = static_cast<u8>(parity);
    w.operation_type = DISK_OPERATION;
    (void)preq_set_rw_cdb(&w, hw::SCSI_WRITE_10, block - 3, 8);
    w.physical_transfer.sg_array[0].address = reinterpret_cast<u64>(fresh[k].data());
    w.physical_transfer.sg_array[0].length = 8 * BLOCK;
    w.physical_transfer.sg_count = 1;
  }
  chain[0].next_request = &chain[1];
  // The model: the new parity sector is the XOR of the two new data sectors.
  std::vector<u8> want(BLOCK);
  for (u32 i = 0; i < BLOCK; ++i) want[i] = fresh[0][3 * BLOCK + i] ^ fresh[1][3 * BLOCK + i];
  std::memset(RegenResources.buffer, 0xEE, BLOCK);
  std::vector<u64> before;
  for (u32 p = 0; p < 3; ++p)
    before.push_back(
        emu::sata_drive_get_counters(emu::machine_sata_drive(*machine_, 0, p)).commands);
  const auto commands_unchanged = [&] {
    for (u32 p = 0; p < 3; ++p)
      EXPECT_EQ(emu::sata_drive_get_counters(emu::machine_sata_drive(*machine_, 0, p)).commands,
                before[p])
          << p;
  };

  EXPECT_EQ(regen_sector_parity(static_cast<u8>(parity), block, 0, cfg, &chain[0]),
            DRIVER_STATUS_GOOD);
  EXPECT_EQ(std::memcmp(RegenResources.buffer, want.data(), BLOCK), 0);
  commands_unchanged();

  struct refusal {
    const char* what;
    u32 failed;  // member set to failed; 3: none
    u64 block;
  };
  // Members are walked in order: the sector of member 2 meets the failed member 0 first.
  const refusal refusals[] = {
      {"below_the_data_area", 3, DATA_OFFSET - 1},
      {"past_the_data_area", 3, DATA_OFFSET + PER_DRIVE},
      {"another_member_failed", 0, block},
  };
  for (const refusal& r : refusals) {
    SCOPED_TRACE(r.what);
    if (r.failed < 3) cfg[LD_DRIVE_STATE + r.failed] = 1;
    EXPECT_EQ(regen_sector_parity(2, r.block, 0, cfg, nullptr), DRIVER_STATUS_FAILED);
    if (r.failed < 3) cfg[LD_DRIVE_STATE + r.failed] = 0;
    commands_unchanged();
  }
}

}  // namespace
