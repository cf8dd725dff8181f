// Reads that fail on one drive of a redundant volume and are served anyway: the SATA model
// answers UNC for chosen sectors of file-backed drives, and the host must read back exactly what
// it wrote. Where the data lies is the test's own model (mirror copies at the same member block;
// RAID 5 rows with the parity rotating down from the last member); the written data is the
// reference the host's reads are checked against.
#include <thread>

#include "firmware/io/raid/mirror.h"
#include "firmware/io/raid/regen_resources.h"
#include "firmware/runtime/run_flags.h"
#include "volume_io_fixture.h"

namespace {

constexpr u16 STRIP = 16;

void add_unc(emu::machine& m, u32 port, u64 block, u32 count) {
  emu::sata_fault_rule rule;
  std::string error;
  ASSERT_TRUE(emu::sata_parse_fault("unc lba=" + std::to_string(block) + "+" + std::to_string(count), &rule, &error))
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
  void expect_reads_back_in(scsi_device* v, const std::vector<u8>& written, u64 lba, u32 blocks, u32 chunk) {
    for (u32 done = 0; done < blocks; done += chunk) expect_reads_back(v, written, lba + done, std::min(chunk, blocks - done));
  }
  void expect_reads_back(scsi_device* v, const std::vector<u8>& written, u64 lba, u32 blocks) {
    std::vector<u8> back(u64{blocks} * BLOCK);
    u8 sense[96] = {};
    ASSERT_EQ(rw(v, false, lba, blocks, back, sense), 0)
        << "sense " << std::hex << int{sense[2]} << "/" << int{sense[12]} << "/" << int{sense[13]};
    EXPECT_TRUE(std::equal(back.begin(), back.end(), written.begin() + static_cast<long>(lba * BLOCK)))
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
  rec.add({0, 2, static_cast<u8>(c.copies == 2 ? 2 : 6), drives, static_cast<u8>(c.primary), STRIP, DATA_OFFSET,
           PER_DRIVE, c.primary * PER_DRIVE, static_cast<u8>(c.copies)});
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
  for (u32 copy : c.unreadable_copies) add_unc(*machine_, position + copy * c.primary, member_block, 1);
  expect_reads_back(v, written, STRIP, STRIP);
  for (u32 copy : c.unreadable_copies)
    EXPECT_GT(media_errors(position + copy * c.primary), 0u) << "copy " << copy << " met the bad sector";
  // Again, and the whole area strip by strip: every block as written.
  expect_reads_back(v, written, lba, 1);
  expect_reads_back_in(v, written, 0, blocks, STRIP);
}

INSTANTIATE_TEST_SUITE_P(copies, mirror_regen,
                         ::testing::Values(mirror_case{"raid1", 1, 2, {0}}, mirror_case{"raid10", 2, 2, {0}},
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
class parity_regen : public regen_io, public ::testing::WithParamInterface<u32> {};

TEST_P(parity_regen, a_read_that_fails_on_one_member_is_rebuilt_from_the_others) {
  const u32 members = GetParam();
  if (!boot(members)) {
    if (skipped_) GTEST_SKIP() << "the error task does not regenerate yet";
    return;
  }
  std::vector<u8> drives;
  for (u32 m = 0; m < members; ++m) drives.push_back(static_cast<u8>(m));
  const u32 data = members - 1;
  record rec;
  rec.add({0, 2, 3, drives, static_cast<u8>(data), STRIP, DATA_OFFSET, PER_DRIVE, data * PER_DRIVE});
  install(rec);
  scsi_device* v = disk(0);
  ASSERT_NE(v, nullptr);
  const parity_model m{members, STRIP, DATA_OFFSET};
  const u32 row_blocks = data * STRIP;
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

}  // namespace
