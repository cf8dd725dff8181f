/*
 * Builds single host commands in memory, drives them through the firmware's intake on the calling
 * thread, and checks the sense data that comes back. A command fills its block through chained
 * setters, run() submits it, and the accessors then read the block and the error buffer. The
 * fixture's SetUp prepares the transport and memory that run() relies on; volumes are visible to
 * the firmware once a record is installed.
 */
#include "target_harness.h"

#include "firmware/io/io_path.h"
#include "firmware/io/io_tasks.h"
#include "firmware/runtime/mem_manager.h"
#include "firmware/runtime/utils.h"
#include "test_blocks.h"

namespace tgt {

// The block and the mapping both keep the address of data's storage, so the vector must not be
// resized while the command lives. With a length of 0 the scatter-gather fields stay zero.
command::command(u32 data_length) : data(data_length), mapping(data.data(), data_length) {
  block = test_block_new(err);
  zbytes::put_le32(at(CL_ERR_LENGTH), ERR_SIZE);
  if (data_length) {
    at(CL_SG_IN_CMD)[0] = 1;
    zbytes::put_le16(at(CL_SG_TOTAL), 1);
    zbytes::put_le64(at(CL_SG), reinterpret_cast<u64>(data.data()));
    zbytes::put_le32(at(CL_SG + 8), data_length);
  }
}

command::~command() { test_block_free(block); }

command& command::lun(std::initializer_list<u8> bytes) {
  std::memcpy(at(CL_LUN), bytes.begin(), bytes.size());
  return *this;
}

command& command::cdb(std::initializer_list<u8> bytes) {
  std::memcpy(at(CL_CDB), bytes.begin(), bytes.size());
  at(CL_CDB_LENGTH)[0] = static_cast<u8>(bytes.size());
  return *this;
}

command& command::run() {
  // Comparing with the count taken before submission catches a command completed twice as well as
  // one never completed.
  const s32 before = test_blocks_completed();
  CISS_NewCommand(reinterpret_cast<ciss_command_list*>(block));
  parse_inbound_commands();
  EXPECT_EQ(test_blocks_completed(), before + 1) << "the command completed";
  return *this;
}

void expect_check_condition(command& c, u8 key, u8 asc, u8 ascq, u16 cmd_status) {
  EXPECT_EQ(c.status(), cmd_status);
  EXPECT_EQ(c.scsi_status(), SCSI_STATUS_CHECK_CONDITION);
  // The 18 bytes are the 8 up to and including the additional length, plus the 10 it announces.
  EXPECT_EQ(c.sense_length(), 18);
  const u8* s = c.sense();
  EXPECT_EQ(s[0], 0x70) << "current error, fixed format";
  EXPECT_EQ(s[2], key) << "sense key";
  EXPECT_EQ(s[7], 10) << "additional length";
  EXPECT_EQ(s[12], asc) << "ASC";
  EXPECT_EQ(s[13], ascq) << "ASCQ";
}

fixture_ris::fixture_ris() {
  std::memcpy(r->bytes + RIS_SIGNATURE, "QXLM_RIS", 8);
  for (u32 u = 0; u < RIS_UNITS; ++u) ld(u)[LD_VOLUME_STATE] = VOLUME_STATE_UNUSED;
}

fixture_ris& fixture_ris::volume(u32 unit, u64 blocks, u32 members) {
  u8* d = ld(unit);
  d[LD_VOLUME_STATE] = VOLUME_STATE_OK;
  d[LD_DATA_DISTRIBUTION_MODE] = 2;
  d[LD_FAULT_TOLERANCE_MODE] = 3;
  d[LD_PHYSICAL_DRIVE_COUNT] = static_cast<u8>(members);
  for (u32 m = 0; m < members; ++m) d[LD_DRIVE_MAP + m] = static_cast<u8>(m);
  for (u32 i = 0; i < 256; ++i) d[LD_SPARE_MAP + i] = static_cast<u8>(i);
  zbytes::put_le64(d + LD_BLOCKS_ON_VOLUME, blocks);
  zbytes::put_le16(d + LD_DISTRIBUTION_FACTOR, 128);
  // One member's strip in each row is parity: 3 members give 128 * 2 = 256 data blocks.
  zbytes::put_le32(d + LD_BLOCKS_PER_ROW, 128 * (members - 1));
  d[LD_PAGE_83_DATA] = 0x60;
  for (u32 i = 1; i < LD_PAGE_83_SIZE; ++i) d[LD_PAGE_83_DATA + i] = static_cast<u8>(unit * 16 + i);
  // Recounted over all units, so defining the same unit twice counts it once.
  u32 count = 0;
  for (u32 u = 0; u < RIS_UNITS; ++u) count += ld(u)[LD_VOLUME_STATE] != VOLUME_STATE_UNUSED;
  r->bytes[RIS_LOGICAL_UNIT_COUNT] = static_cast<u8>(count);
  return *this;
}

void fixture_ris::install() { ASSERT_TRUE(ris_install(r.get())); }

void target_test::SetUp() {
  ztest::virtual_clock_test::SetUp();
  // State left by an earlier test must go before memory and transport are initialized again.
  test_io_path_fresh();
  ASSERT_EQ(MEM_Init(nullptr), 0u);
  ASSERT_EQ(host_transport_initialize(HOST_TRANSPORT_CISS), 0);
  version_init();
}

void target_test::TearDown() {
  ris_uninstall();
  ztest::virtual_clock_test::TearDown();
}

}  // namespace tgt
