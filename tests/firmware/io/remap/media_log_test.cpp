// The media-error log on its own: entries made from failed requests the test builds as the
// physical layer completes them, and from the marking of bad blocks; reads answered from the log
// before they reach a drive, and writes and other commands that make its entries stale. The
// sense the log answers with is read by the test's own sense reader (sense_oracle.h).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "firmware/bkgnd/media_error_log.h"
#include "firmware/pal/drive_params.h"
#include "firmware/ris/record/ris.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/physical_request.h"
#include "interface/byteorder.h"
#include "kernel/log.h"
#include "sense_oracle.h"

namespace {

constexpr u8 READ10 = 0x28, WRITE10 = 0x2A, VERIFY10 = 0x2F, READ16 = 0x88, WRITE16 = 0x8A,
             VERIFY16 = 0x8F, TEST_UNIT_READY = 0x00;
constexpr u8 CHECK = 4;      // the physical layer's code: check condition with sense
constexpr u8 FAILED = 4;     // driver status of a failed request
constexpr u8 MARKED = 0x3C;  // how the marking of a bad block logs it
constexpr u64 DRIVE_BLOCKS = 1ull << 36;

physical_request command(u32 drive, u8 opcode, u64 lba, u32 count) {
  physical_request r{};
  r.actual_drive = static_cast<u16>(drive);
  r.drive = static_cast<u8>(drive);
  if (preq_set_rw_cdb(&r, opcode, lba, count)) return r;  // as the firmware builds its commands
  r.cdb[0] = opcode;
  if (opcode == READ16 || opcode == WRITE16 || opcode == VERIFY16) {
    zbytes::put_be64(r.cdb + 2, lba);
    zbytes::put_be32(r.cdb + 10, count);
    r.cdb_length = 16;
  } else {
    zbytes::put_be32(r.cdb + 2, static_cast<u32>(lba));
    zbytes::put_be16(r.cdb + 7, static_cast<u16>(count));
    r.cdb_length = 10;
  }
  return r;
}

// A request as the physical layer completes it after a CHECK CONDITION with fixed sense.
physical_request failed_with(u32 drive, u8 opcode, u64 lba, u32 count, u8 key, u8 asc,
                             const u64* info) {
  physical_request r = command(drive, opcode, lba, count);
  r.driver_status = FAILED;
  r.iop_error = CHECK;
  r.iop_scsi_status = 0x02;
  u8* s = &r.iop_sense_byte_0;
  s[0] = 0x70;
  s[2] = key;
  s[7] = 10;
  s[12] = asc;
  if (info) {
    s[0] |= 0x80;
    zbytes::put_be32(s + 3, static_cast<u32>(*info));
  }
  return r;
}

class media_log : public ::testing::Test {
 protected:
  void SetUp() override {
    for (u32 d = 0; d < DRIVE_PARAMS_COUNT; ++d) {
      drive_params[d].drive_present = d < 4;
      drive_params[d].blocks = DRIVE_BLOCKS;
      drive_params[d].disable_read_ahead = 0;
      drive_params[d].accel_io_path_enabled = 0;
    }
    chkblk_restart();
  }
  void TearDown() override { chkblk_restart(); }
  static u32 entries(u32 d) { return drive_params[d].media_error_count; }
  // Whether a read of [lba, lba + count) is answered from the log, and with what sense.
  static bool answered(u32 d, u8 opcode, u64 lba, u32 count, ztest::host_sense* sense = nullptr,
                       u8 originator = 0) {
    physical_request r = command(d, opcode, lba, count);
    r.originator_code = originator;
    const bool yes = short_circuit_ure(&r) != 0;
    if (yes) {
      EXPECT_EQ(r.driver_status, FAILED);
      EXPECT_EQ(r.iop_error, CHECK);
      EXPECT_EQ(r.iop_scsi_status, 0x02);
      if (sense) *sense = ztest::read_host_sense(&r.iop_sense_byte_0, PREQ_SENSE_SIZE);
    }
    return yes;
  }
};

TEST_F(media_log,
       reads_covering_a_known_bad_block_are_answered_with_its_block_and_others_go_to_the_drive) {
  log_bad_block(1, 1000, 1000, 1, MARKED);
  const u64 wide = 0x123456789ull;
  log_bad_block(1, wide, wide, 1, MARKED);
  EXPECT_EQ(entries(1), 2u);
  struct row {
    const char* what;
    u32 drive;
    u8 opcode;
    u64 lba;
    u32 count;
    u8 originator;
    bool answered;
    u64 info;
  };
  const row rows[] = {
      {"READ(10) of 8 over it", 1, READ10, 996, 8, 0, true, 1000},
      {"READ(10) ending at it", 1, READ10, 993, 8, 0, true, 1000},
      {"READ(10) ending before it", 1, READ10, 992, 8, 0, false, 0},
      {"READ(16) starting after it", 1, READ16, 1001, 8, 0, false, 0},
      {"VERIFY(10) of the block", 1, VERIFY10, 1000, 1, 3, true, 1000},
      {"a pass-through READ", 1, READ10, 1000, 1, 1, false, 0},
      {"another drive", 2, READ10, 1000, 1, 0, false, 0},
      {"READ(16) past 32 bits", 1, READ16, wide - 1, 2, 0, true, wide},
      {"VERIFY(16) past 32 bits", 1, VERIFY16, wide, 1, 0, true, wide},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    ztest::host_sense s;
    ASSERT_EQ(answered(r.drive, r.opcode, r.lba, r.count, &s, r.originator), r.answered);
    if (!r.answered) continue;
    EXPECT_TRUE(s.known);
    EXPECT_EQ(s.descriptor, r.info > 0xFFFFFFFFull);
    EXPECT_EQ(s.key, 3);
    EXPECT_EQ(s.asc, 0x11);
    EXPECT_EQ(s.ascq, 0xEE);
    EXPECT_TRUE(s.info_valid);
    EXPECT_EQ(s.info, r.info);
  }
}

TEST_F(media_log, a_write_over_the_block_ends_the_answers_but_keeps_the_entry_for_a_retest) {
  for (u8 op : {WRITE10, WRITE16}) {
    SCOPED_TRACE(op);
    chkblk_restart();
    log_bad_block(2, 500, 500, 1, MARKED);
    ASSERT_EQ(known_bad_block(2, 500), 1u);
    physical_request beside = command(2, op, 501, 4);
    EXPECT_EQ(short_circuit_ure(&beside), 0u);
    EXPECT_EQ(known_bad_block(2, 500), 1u) << "a write beside the block";
    physical_request over = command(2, op, 498, 4);
    EXPECT_EQ(short_circuit_ure(&over), 0u) << "a write is always sent";
    EXPECT_EQ(known_bad_block(2, 500), 0u);
    EXPECT_FALSE(answered(2, READ10, 500, 1));
    EXPECT_EQ(entries(2), 1u) << "the entry stays for the re-test";
  }
}

TEST_F(media_log, a_command_that_makes_the_log_stale_clears_the_drive_and_others_do_not) {
  struct row {
    const char* what;
    u8 opcode;
    bool clears;
  };
  const row rows[] = {
      {"READ(10)", READ10, false},
      {"TEST UNIT READY", TEST_UNIT_READY, false},
      {"WRITE SAME(10)", 0x41, true},
      {"FORMAT UNIT", 0x04, true},
      {"an opcode without a data direction", 0x60, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    chkblk_restart();
    log_bad_block(3, 40, 40, 1, MARKED);
    log_bad_block(3, 80, 80, 1, MARKED);
    log_bad_block(1, 40, 40, 1, MARKED);
    physical_request c = command(3, r.opcode, 0, 8);
    EXPECT_EQ(short_circuit_ure(&c), 0u);
    EXPECT_EQ(entries(3), r.clears ? 0u : 2u);
    EXPECT_EQ(known_bad_block(3, 40), r.clears ? 0u : 1u);
    EXPECT_EQ(entries(1), 1u) << "another drive's entries stay";
  }
  delete_all_media_errors(1);
  EXPECT_EQ(entries(1), 0u);
}

TEST_F(media_log, failed_drive_requests_are_logged_by_their_sense) {
  const u64 info = 7005;
  struct row {
    const char* what;
    u8 opcode;
    u32 count;
    u8 key, asc;
    bool with_info;
    bool read_ahead_off;
    bool logged;
    bool known_bad;  // later reads of the block are answered from the log
  };
  const row rows[] = {
      {"medium error of one block, read-ahead off", READ10, 1, 3, 0x11, true, true, true, true},
      {"medium error of 8 blocks", READ10, 8, 3, 0x11, true, true, true, false},
      {"medium error of one block, read-ahead on", READ16, 1, 3, 0x11, true, false, true, false},
      {"medium error without information", READ10, 8, 3, 0x11, false, false, false, false},
      {"medium error of an ASC not remapped", READ10, 1, 3, 0x31, true, true, false, false},
      {"recovered error", WRITE10, 8, 1, 0x17, true, false, true, false},
      {"hardware error", READ10, 1, 4, 0x11, true, true, false, false},
      {"VERIFY is not logged", VERIFY10, 1, 3, 0x11, true, true, false, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    chkblk_restart();
    drive_params[0].disable_read_ahead = r.read_ahead_off;
    physical_request f = failed_with(0, r.opcode, info - (r.count - 1), r.count, r.key, r.asc,
                                     r.with_info ? &info : nullptr);
    log_media_error(&f);
    EXPECT_EQ(entries(0), r.logged ? 1u : 0u);
    EXPECT_EQ(known_bad_block(0, info), r.known_bad ? 1u : 0u);
    EXPECT_EQ(answered(0, READ10, info, 1), r.known_bad);
  }
  // A request that succeeded, and one of a drive on the accelerated path, log nothing.
  chkblk_restart();
  physical_request good = failed_with(0, READ10, info, 1, 3, 0x11, &info);
  good.driver_status = 0;
  log_media_error(&good);
  drive_params[0].accel_io_path_enabled = 1;
  physical_request accel = failed_with(0, READ10, info, 1, 3, 0x11, &info);
  log_media_error(&accel);
  EXPECT_EQ(entries(0), 0u);
}

TEST_F(media_log, the_same_error_is_one_entry_and_a_report_that_adds_knowledge_rewrites_it) {
  log_bad_block(1, 100, 104, 8, 0x04);
  log_bad_block(1, 100, 104, 8, 0x04);
  EXPECT_EQ(entries(1), 1u);
  EXPECT_EQ(known_bad_block(1, 104), 0u);
  // The same information block from another command, now known bad: the entry is rewritten.
  log_bad_block(1, 104, 104, 1, MARKED);
  EXPECT_EQ(entries(1), 1u);
  EXPECT_EQ(known_bad_block(1, 104), 1u);
  // A later report with nothing new leaves it as it is.
  log_bad_block(1, 104, 104, 1, 0x04);
  EXPECT_EQ(known_bad_block(1, 104), 1u);
  mark_media_error_unfixable(1, 104);
  EXPECT_EQ(known_bad_block(1, 104), 1u);
}

TEST_F(media_log, a_full_log_reuses_an_entry_that_could_not_be_fixed_and_otherwise_logs_nothing) {
  for (u32 i = 0; i < 100; ++i) log_bad_block(i % 2, 1000 + i, 1000 + i, 1, 0x06);
  EXPECT_EQ(entries(0) + entries(1), 100u);
  const u64 mark = klog_last_seq();
  log_bad_block(2, 9, 9, 1, MARKED);
  log_bad_block(2, 10, 10, 1, MARKED);
  EXPECT_EQ(entries(2), 0u) << "no room";
  EXPECT_EQ(
      klog_count("^NO ROOM to log media error, D002 block=0x9 info=0x9 count=1 flags=0x3C$", mark),
      1u);
  EXPECT_EQ(klog_count("^\\(NO ROOM logging paused\\)$", mark), 1u) << "reported once";
  // Drive 1's block 1001 could not be fixed: its entry goes to the next error.
  mark_media_error_unfixable(1, 1001);
  EXPECT_EQ(klog_count("^Marking unfixable media error D001 block=0x3E9$", mark), 1u);
  log_bad_block(2, 9, 9, 1, MARKED);
  EXPECT_EQ(klog_count("^Re-used CNF media log entry, was for D001 info=0x3E9$", mark), 1u);
  EXPECT_EQ(klog_count("^Logging media error, D002 block=0x9 info=0x9 count=1 flags=0x3C$", mark),
            1u);
  EXPECT_EQ(entries(2), 1u);
  EXPECT_EQ(entries(1), 49u);
  EXPECT_EQ(known_bad_block(2, 9), 1u);
  // A block past the drive's end, and an absent drive, are never logged.
  delete_all_media_errors(0);
  EXPECT_EQ(klog_count("^Clear media error D000 block=0x3E8 info=0x3E8 count=1 flags=0x6$", mark),
            1u);
  EXPECT_EQ(klog_count("^Clear media error D000 ", mark), 50u);
  log_bad_block(0, DRIVE_BLOCKS, DRIVE_BLOCKS, 1, MARKED);
  EXPECT_EQ(klog_count("^LBB not logging block 0x1000000000 since D000 only has 0x1000000000 "
                       "blocks \\(MEF=0x3C\\)$",
                       mark),
            1u);
  log_bad_block(9, 5, 5, 1, MARKED);
  log_bad_block(40, 5, 5, 1, MARKED);
  EXPECT_EQ(entries(0), 0u);
  EXPECT_EQ(entries(9), 0u);
}

// The bad blocks a unit holds: entries of its members whose block lies in its data area on the
// drive, both ends included; other drives' entries and blocks outside do not count.
TEST_F(media_log, bad_blocks_of_a_volume_count_its_members_entries_inside_its_data_area) {
  constexpr u64 OFFSET = 2048, PER_DRIVE = 1u << 20;
  auto record = std::make_unique<ris_record>();
  std::memcpy(record->bytes + RIS_SIGNATURE, "QXLM_RIS", 8);
  for (u32 u = 0; u < RIS_UNITS; ++u)
    record->bytes[RIS_LOGICAL + u * RIS_LOGICAL_SIZE + LOGICAL_CFG + LD_VOLUME_STATE] =
        VOLUME_STATE_UNUSED;
  u8* ld = record->bytes + RIS_LOGICAL + LOGICAL_CFG;  // unit 0: a mirror of drives 0 and 1
  ld[LD_VOLUME_STATE] = VOLUME_STATE_OK;
  ld[LD_FAULT_TOLERANCE_MODE] = 2;
  ld[LD_PHYSICAL_DRIVE_COUNT] = 2;
  ld[LD_PRIMARY_DRIVE_COUNT] = 1;
  ld[LD_DRIVE_MAP] = 0;
  ld[LD_DRIVE_MAP + 1] = 1;
  for (u32 i = 0; i < 256; ++i) ld[LD_SPARE_MAP + i] = static_cast<u8>(i);
  zbytes::put_le64(ld + LD_OFFSET_TO_DATA, OFFSET);
  zbytes::put_le64(ld + LD_BLOCKS_PER_DRIVE, PER_DRIVE);
  ASSERT_TRUE(ris_install(record.get()));
  struct row {
    u32 drive;
    u64 block;
    u32 count;
    bool counted;
  };
  const row rows[] = {
      {0, OFFSET, 4, true},              // the first block of the area
      {1, OFFSET + PER_DRIVE, 2, true},  // the block after the last one still counts
      {0, OFFSET - 1, 8, false},         // the reserved blocks before the area
      {1, OFFSET + PER_DRIVE + 1, 16, false},
      {2, OFFSET + 10, 32, false},  // not a member
  };
  u32 expected = 0;
  for (const row& r : rows) {
    log_bad_block(r.drive, r.block, r.block, r.count, MEDIA_ERROR_INFO_VALID);
    if (r.counted) expected += r.count;
  }
  EXPECT_EQ(count_bad_blocks_in_volume(0), expected);
  EXPECT_EQ(count_bad_blocks_in_volume(1), 0u) << "an unused unit";
  EXPECT_EQ(count_bad_blocks_in_volume(64), 0xFFFFFFFFu) << "not a unit";
  EXPECT_EQ(get_media_error_count(), 5u);
  ris_uninstall();
}

}  // namespace
