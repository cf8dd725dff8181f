// The command table, the controller LUN's INQUIRY, sense data of refused commands, unit
// attentions and the small commands, through the host transport.
#include <atomic>
#include <string>
#include <thread>

#include "firmware/board/board.h"
#include "firmware/host/scsi_targets.h"
#include "firmware/nvram/mfg_data.h"
#include "firmware/io/io_path.h"
#include "firmware/bringup/startup.h"
#include "firmware/runtime/utils.h"
#include "target_harness.h"

namespace {

using tgt::command;
using tgt::expect_check_condition;

// Sends hand-built CDBs to the controller LUN and to volumes and checks status, residual, data,
// sense bytes and log text. The two table tests call the opcode lookups and the CDB decoder
// directly, without the fixture. Where a volume has to exist, the test installs a record before
// addressing it. Unit attention reporting and the count of units with pending bits are global in
// IoPathVars, so a test that turns reporting on turns it off again at its end. The last test races
// threads on that count.
std::string text(const u8* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

// INQUIRY text fields are filled with spaces and carry no terminator. A 3-character name in an
// 8-byte field gets five spaces, and a longer one is cut at n.
std::string padded(const char* s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n && s[i]; ++i) out.push_back(s[i]);
  out.resize(n, ' ');
  return out;
}

// ---- table -----------------------------------------------------------------------------------

TEST(scsi_cmd_table, lookups_follow_the_rows) {
  struct row {
    u32 op;
    const char* name;
    u8 length;
    u8 direction;
    u8 supported;
    u8 read_write;
    u8 short_circuit_disable;
    u8 smgr;
  };
  // In these rows direction 0x01 stands with TEST_UNIT_READY, which moves no data, 0x02 with
  // reads, 0x04 with WRITE_10, and 0x06 sets both data bits for XD_WR_RD_10. The value 256 is the
  // first that does not fit an opcode byte and must be answered like an opcode without a name, not
  // read past the table.
  const row rows[] = {
      {0x00, "TEST_UNIT_READY", 6, 0x01, 1, 0, 0, 0},
      {0x12, "INQUIRY", 6, 0x02, 1, 0, 0, 2},
      {0x28, "READ_10", 10, 0x02, 1, 1, 0, 2},
      {0x2A, "WRITE_10", 10, 0x04, 1, 1, 1, 1},
      {0x53, "XD_WR_RD_10", 10, 0x06, 0, 0, 1, 3},
      {0x60, "", 0, 0, 0, 0, 1, 0},
      {0x85, "ATA_PASSTHRU_16", 16, 0, 0, 0, 1, 0},
      {0xA0, "REPORT_LUNS", 12, 0x02, 1, 0, 0, 2},
      {0xC3, "CISS_REPORT_PHYS_LUNS", 16, 0x02, 1, 0, 0, 2},
      {0xD0, "VOXTER_PASSTHRU_16", 16, 0, 0, 0, 1, 0},
      {0xDD, "DROP_DEAD", 0, 0x01, 1, 0, 0, 0},
      {0xF0, "", 0, 0, 0, 0, 1, 0},
      {256, "", 0, 0, 0, 0, 1, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.op);
    EXPECT_STREQ(scsi_opcode_to_ascii(r.op), r.name);
    EXPECT_EQ(scsi_opcode_to_CDB_length(r.op), r.length);
    EXPECT_EQ(scsi_opcode_to_data_direction(r.op), r.direction);
    EXPECT_EQ(scsi_target_opcode_supported(r.op), r.supported);
    EXPECT_EQ(scsi_opcode_is_read_or_write(r.op), r.read_write);
    EXPECT_EQ(scsi_short_circuit_disable_opcode(r.op), r.short_circuit_disable);
    EXPECT_EQ(scsi_opcode_to_smgr_flags(r.op), r.smgr);
  }
  // The name lookup ignores case.
  EXPECT_EQ(scsi_ascii_to_opcode("read_10"), 0x28u);
  EXPECT_EQ(scsi_ascii_to_opcode("Report_Luns"), 0xA0u);
  // A prefix of READ_10 is no match. 256 is the answer for an unknown name because no real opcode
  // can have that value.
  EXPECT_EQ(scsi_ascii_to_opcode("READ_1"), 256u);
  EXPECT_EQ(scsi_ascii_to_opcode("NO_SUCH_COMMAND"), 256u);
  EXPECT_EQ(scsi_opcode_is_atapi_data_out(0xE3), 1);
  EXPECT_EQ(scsi_opcode_is_atapi_data_out(0x28), 0);
}

TEST(scsi_cmd_table, cdb_decoding_of_reads_writes_and_verifies) {
  struct row {
    std::vector<u8> cdb;
    u8 ok;
    u64 lba;
    u32 count;
  };
  // The 6-byte form has a 21-bit address, so 0x1F, 0xFF, 0xFF gives 0x1FFFFF. The 10-byte form
  // takes its count from bytes 7 and 8 (0x01, 0x02 gives 0x102), and the 12-byte form from bytes 6
  // to 9 (0, 0, 0x10, 0 gives 0x1000). The INQUIRY row has no block address and is refused.
  const row rows[] = {
      {{0x08, 0x1F, 0xFF, 0xFF, 0x00, 0}, 1, 0x1FFFFF, 256},  // 0 blocks means 256
      {{0x13, 0x01, 0x02, 0x03, 0x00, 0}, 1, 0x010203, 0},    // not for VERIFY(6)
      {{0x28, 0, 0x12, 0x34, 0x56, 0x78, 0, 0x01, 0x02, 0}, 1, 0x12345678, 0x102},
      {{0xAF, 0, 0, 0, 0, 9, 0, 0, 0x10, 0, 0, 0}, 1, 9, 0x1000},
      {{0x88, 0, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0x20, 0, 0}, 1, 0x0102030405060708ull, 0x20},
      {{0x12, 0, 0, 0, 36, 0}, 0, 0, 0},
  };
  for (const row& r : rows) {
    // The outputs start at 99, so the zeros expected for the refused CDB prove that the decoder
    // writes them even when it returns 0.
    u64 lba = 99;
    u32 count = 99;
    std::vector<u8> cdb = r.cdb;
    // Padding to 16 bytes, the longest form in the rows, keeps the decoder inside the vector for
    // the short CDBs.
    cdb.resize(16);
    EXPECT_EQ(scsi_cdb_to_lba(cdb.data(), &lba, &count), r.ok) << std::hex << +cdb[0];
    EXPECT_EQ(lba, r.lba);
    EXPECT_EQ(count, r.count);
  }
}

class targets : public tgt::target_test {};

// ---- controller LUN --------------------------------------------------------------------------

TEST_F(targets, controller_inquiry_standard_data_field_by_field) {
  command c(64);
  c.controller().cdb({0x12, 0, 0, 0, 64, 0}).run();
  // The reply is 56 bytes: a 64-byte allocation is an underrun, which is success to the host.
  EXPECT_EQ(c.status(), CISS_CMD_DATA_UNDERRUN);
  EXPECT_EQ(c.residual(), 8u);
  const u8* r = c.data.data();
  EXPECT_EQ(r[0], 0x0C) << "storage array controller";
  EXPECT_EQ(r[1], 0);
  EXPECT_EQ(r[2], 5) << "version";
  EXPECT_EQ(r[3], 0x12) << "response data format";
  // The additional length counts the bytes after byte 4: 0x33 is 51, and 51 + 5 = 56, the size of
  // the reply.
  EXPECT_EQ(r[4], 0x33) << "additional length";
  EXPECT_EQ(r[6], 0x10);
  EXPECT_EQ(r[7], 0x02) << "command queuing";
  EXPECT_EQ(text(r + 8, 8), padded(board_vendor_id(), 8));
  EXPECT_EQ(text(r + 16, 16), padded(board_product_id(), 16));
  EXPECT_EQ(text(r + 32, 4), std::string(fw_version_string, 4));
  EXPECT_EQ(r[36], 'C') << "the ASIC letter of revision 2";
  // Bytes 37 to 55 are zeros of the reply; 56 to 63 lie past its end and must keep the zeros the
  // buffer started with.
  for (u32 i = 37; i < 64; ++i) EXPECT_EQ(r[i], 0) << i;
}

TEST_F(targets, controller_inquiry_version_follows_the_fixed_time_out_mode) {
  // The mode is a global that turns the version byte from 5 into 2, so it is reset at the end of
  // the test.
  IoPathVars.fixed_drive_timeout = 1;
  command c(36);
  c.controller().cdb({0x12, 0, 0, 0, 36, 0}).run();
  // The 56-byte reply is cut to 36 bytes and fills the allocation, so this is plain success and
  // not an underrun.
  EXPECT_EQ(c.status(), CISS_CMD_SUCCESS);
  EXPECT_EQ(c.data[2], 2);
  IoPathVars.fixed_drive_timeout = 0;
}

TEST_F(targets, controller_vital_product_data_pages) {
  {
    command c(255);
    c.controller().cdb({0x12, 1, 0x00, 0, 255, 0}).run();
    // Byte 3 counts the page codes that follow the 4-byte header: 3 pages, 7 bytes in all.
    const u8 want[] = {0x0C, 0x00, 0x00, 3, 0x00, 0x80, 0x83};
    EXPECT_EQ(std::vector<u8>(c.data.begin(), c.data.begin() + 7), std::vector<u8>(want, want + 7));
    EXPECT_EQ(c.status(), CISS_CMD_DATA_UNDERRUN);
    EXPECT_EQ(c.residual(), 255u - 7);
  }
  // Only 15 characters are compared; the pages send 16 bytes, the last of them zero.
  const std::string serial(reinterpret_cast<const char*>(get_board_serial_number()), 15);
  {
    command c(20);
    c.controller().cdb({0x12, 1, 0x80, 0, 20, 0}).run();
    EXPECT_EQ(c.data[0], 0x0C);
    EXPECT_EQ(c.data[1], 0x80);
    // 4 bytes of header and 16 of serial number fill the 20-byte allocation exactly.
    EXPECT_EQ(c.data[3], 16);
    EXPECT_EQ(text(c.data.data() + 4, 15), serial);
    EXPECT_EQ(c.data[19], 0);
    EXPECT_EQ(c.status(), CISS_CMD_SUCCESS);
  }
  {
    command c(32);
    c.controller().cdb({0x12, 1, 0x83, 0, 32, 0}).run();
    const u8* r = c.data.data();
    EXPECT_EQ(r[0], 0x00) << "page 0x83 reports the peripheral byte 0";
    EXPECT_EQ(r[1], 0x83);
    // Two designators follow the header: 4 + 16 bytes for the serial number and 4 + 4 for a binary
    // one, 28 together. The second therefore starts at 4 + 20 = 24, with its four value bytes at
    // 28.
    EXPECT_EQ(r[3], 28);
    EXPECT_EQ(r[4], 0x02) << "ASCII designator";
    EXPECT_EQ(r[5], 0x00);
    EXPECT_EQ(r[7], 16);
    EXPECT_EQ(text(r + 8, 15), serial);
    EXPECT_EQ(r[23], 0);
    EXPECT_EQ(r[24], 0x01);
    EXPECT_EQ(r[27], 4);
    for (u32 i = 28; i < 32; ++i) EXPECT_EQ(r[i], 0);
  }
}

TEST_F(targets, inquiry_refusals_name_the_page_byte_and_send_nothing) {
  struct row {
    bool controller;
    u8 evpd;
    u8 page;
  };
  tgt::fixture_ris f;
  f.volume(0, 1000);
  f.install();
  // There are two ways to be refused here: EVPD set with a page the addressed LUN does not offer,
  // and EVPD clear with a page code that is not 0.
  for (const row r :
       {row{true, 1, 0xB0}, row{true, 0, 0x80}, row{false, 1, 0xB2}, row{false, 0, 0x83}}) {
    SCOPED_TRACE(r.page);
    command c(64);
    // A fill of 0xEE tells an untouched buffer from one that was sent zeros.
    std::memset(c.data.data(), 0xEE, c.data.size());
    if (r.controller)
      c.controller();
    else
      c.volume(0);
    c.cdb({0x12, r.evpd, r.page, 0, 64, 0}).run();
    expect_check_condition(c, 0x05, 0x24, 0x00);
    // The page code is byte 2 of the CDB, and the offset counts from the start of the command,
    // hence CL_CDB + 2. The size and value fields then repeat that one byte.
    EXPECT_EQ(c.err[EI_OFFENSE_OFFSET], CL_CDB + 2);
    EXPECT_EQ(c.err[EI_OFFENSE_SIZE], 1);
    EXPECT_EQ(zbytes::le32(c.err + EI_OFFENSE_VALUE), r.page);
    for (u8 b : c.data) ASSERT_EQ(b, 0xEE);
  }
}

TEST_F(targets, unknown_opcodes_are_refused_as_invalid_operation_codes) {
  tgt::fixture_ris f;
  f.volume(0, 1000);
  f.install();
  for (u8 op : {0x60, 0x04, 0xF0, 0x15}) {
    SCOPED_TRACE(op);
    // Both LUN kinds must give the same sense, 5/0x20, so an unknown opcode is refused the same
    // way wherever it is addressed.
    command a, b;
    a.controller().cdb({op, 0, 0, 0, 0, 0}).run();
    expect_check_condition(a, 0x05, 0x20, 0x00);
    b.volume(0).cdb({op, 0, 0, 0, 0, 0}).run();
    expect_check_condition(b, 0x05, 0x20, 0x00);
  }
  EXPECT_TRUE(
      klog_contains("Invalid command, req_type=0x01000003, cmd=0x90, opcode=0x60", log_mark_));
}

TEST_F(targets, commands_of_volumes_only_are_invalid_on_the_controller_lun) {
  // READ(10), 0x28, is a supported opcode in the table test, so here it is the addressed LUN that
  // gets it refused. The sense is the one for an unknown opcode, not the one for a missing unit.
  for (u8 op : {0x1A, 0x25, 0x35, 0x2F, 0x16, 0x28}) {
    command c(64);
    c.controller().cdb({op, 0, 0, 0, 0, 0, 0, 0, 8, 0}).run();
    SCOPED_TRACE(op);
    expect_check_condition(c, 0x05, 0x20, 0x00);
  }
}

TEST_F(targets, drop_dead_is_refused_unless_enabled) {
  command c;
  c.controller().cdb({0xDD, 0, 0, 0, 0, 0}).run();
  expect_check_condition(c, 0x05, 0x20, 0x00);
  // The absent log line tells a refusal from a command that was accepted and then failed.
  EXPECT_FALSE(klog_contains("DROP_DEAD received", log_mark_));
}

// ---- small commands --------------------------------------------------------------------------

TEST_F(targets, test_unit_ready_by_volume_state) {
  struct row {
    u8 state;
    u8 key;
    u8 asc;
    u8 ascq;
  };
  // States 0 and 3 are ready. 2/0x3E/0x01 is a logical unit failure and 2/0x04/0x04 a format in
  // progress. State 2 answers 5/0x25, unit not supported, just as if the volume did not exist.
  const row rows[] = {{0, 0, 0, 0},        {3, 0, 0, 0},        {1, 2, 0x3E, 0x01},
                      {6, 2, 0x3E, 0x01},  {11, 2, 0x3E, 0x01}, {15, 2, 0x04, 0x04},
                      {19, 2, 0x04, 0x04}, {2, 5, 0x25, 0x00}};
  for (const row& r : rows) {
    SCOPED_TRACE(+r.state);
    // Every row builds a new record and patches the state before installing it, so no state
    // carries over from the row before.
    tgt::fixture_ris f;
    f.volume(1, 1000);
    f.ld(1)[LD_VOLUME_STATE] = r.state;
    f.install();
    command c;
    c.volume(1).cdb({0x00, 0, 0, 0, 0, 0}).run();
    if (r.key == 0)
      EXPECT_FALSE(c.error_written());
    else
      expect_check_condition(c, r.key, r.asc, r.ascq);
  }
  // The last row left volume 1 in state 2, and the controller LUN is ready all the same.
  command ctl;
  ctl.controller().cdb({0x00, 0, 0, 0, 0, 0}).run();
  EXPECT_FALSE(ctl.error_written());
  command none;
  // With no record installed, volume 1 gets the same sense as in state 2.
  ris_uninstall();
  none.volume(1).cdb({0x00, 0, 0, 0, 0, 0}).run();
  expect_check_condition(none, 5, 0x25, 0x00);
}

TEST_F(targets, request_sense_reports_no_sense_bounded_by_the_host_buffer) {
  command c(8);
  c.data.resize(8);
  // The CDB allows 252 bytes but the host buffer holds 8, and the smaller of the two limits the
  // transfer. Byte 7 still says that 10 more bytes follow, the length of the full 18-byte fixed
  // format.
  c.controller().cdb({0x03, 0, 0, 0, 252, 0}).run();
  EXPECT_FALSE(c.error_written());
  const u8 want[] = {0x70, 0, 0, 0, 0, 0, 0, 10};
  EXPECT_EQ(c.data, std::vector<u8>(want, want + 8));
}

TEST_F(targets, start_stop_of_the_controller_lun) {
  command start, stop;
  // Bit 0 of byte 4 selects start (1) or stop (0). Both succeed without an error, so only the log
  // line shows which one was carried out.
  start.controller().cdb({0x1B, 0, 0, 0, 0x01, 0}).run();
  EXPECT_FALSE(start.error_written());
  EXPECT_TRUE(klog_contains("Start-Unit cmd rcvd for controller LUN", log_mark_));
  stop.controller().cdb({0x1B, 0, 0, 0, 0x00, 0}).run();
  EXPECT_FALSE(stop.error_written());
  EXPECT_TRUE(klog_contains("Shut-Down cmd rcvd for controller LUN", log_mark_));
}

TEST_F(targets, reserve_and_release_check_the_unit_only) {
  tgt::fixture_ris f;
  f.volume(2, 100);
  f.install();
  for (u8 op : {0x16, 0x17}) {
    // A missing volume is refused as a unit (5/0x25), while the controller LUN refuses the opcode
    // itself (5/0x20).
    command ok, missing, ctl;
    ok.volume(2).cdb({op, 0, 0, 0, 0, 0}).run();
    EXPECT_FALSE(ok.error_written());
    missing.volume(3).cdb({op, 0, 0, 0, 0, 0}).run();
    expect_check_condition(missing, 5, 0x25, 0);
    ctl.controller().cdb({op, 0, 0, 0, 0, 0}).run();
    expect_check_condition(ctl, 5, 0x20, 0);
  }
}

// ---- unit attentions -------------------------------------------------------------------------

TEST_F(targets, a_unit_attention_is_reported_once_with_its_mask_then_cleared) {
  tgt::fixture_ris f;
  f.volume(0, 1000);
  f.install();
  IoPathVars.ua_reporting = 1;
  ASSERT_EQ(SetPendingUAcondition(0, UA_RESET | UA_CONFIG_CHANGED), 0u);
  // The count is of units and not of bits: two conditions on unit 0 make 1.
  EXPECT_EQ(IoPathVars.pending_ua_units.load(), 1u);

  command inquiry(36);
  inquiry.volume(0).cdb({0x12, 0, 0, 0, 36, 0}).run();
  EXPECT_FALSE(inquiry.error_written()) << "INQUIRY never gets a unit attention";
  EXPECT_EQ(IoPathVars.pending_ua_units.load(), 1u);

  command first, second;
  first.volume(0).cdb({0x00, 0, 0, 0, 0, 0}).run();
  // Two bits are pending but one sense code is returned. 0x29/0x03 is the code that bit 0x02 gives
  // alone in the next test, so that bit goes before 0x04.
  expect_check_condition(first, 0x06, 0x29, 0x03);
  // Sense bytes 3 to 6 carry the whole mask, low byte first, so the condition that did not choose
  // the sense code still reaches the host.
  const u8 mask[] = {0x06, 0, 0, 0};
  EXPECT_EQ(std::vector<u8>(first.sense() + 3, first.sense() + 7), std::vector<u8>(mask, mask + 4));
  EXPECT_TRUE(klog_contains("Returning Unit Attention, U00 uabm=0x06", log_mark_));
  EXPECT_EQ(IoPathVars.pending_ua_units.load(), 0u);
  // One report clears both bits, so no second attention follows for 0x04.
  second.volume(0).cdb({0x00, 0, 0, 0, 0, 0}).run();
  EXPECT_FALSE(second.error_written());
  IoPathVars.ua_reporting = 0;
}

TEST_F(targets, unit_attention_sense_by_bit_and_unit_checks) {
  struct row {
    u32 bits;
    u8 asc;
    u8 ascq;
  };
  IoPathVars.ua_reporting = 1;
  // One bit is set per row, and the report clears it before the next row sets its own. Bit 0x20
  // still raises a unit attention, but with no additional sense.
  for (const row r : {row{0x01, 0x29, 0x04}, row{0x02, 0x29, 0x03}, row{0x08, 0x28, 0x00},
                      row{0x10, 0x3F, 0x03}, row{0x20, 0x00, 0x00}}) {
    SCOPED_TRACE(r.bits);
    ASSERT_EQ(SetPendingUAcondition(5, r.bits), 0u);
    command c;
    c.volume(5).cdb({0x00, 0, 0, 0, 0, 0}).run();
    expect_check_condition(c, 0x06, r.asc, r.ascq);
  }
  // Units run from 0 to 63, so 64 is the first one refused; setting and clearing return the same
  // code, 4.
  EXPECT_EQ(SetPendingUAcondition(64, 1), 4u);
  EXPECT_EQ(ClearPendingUAconditions(200), 4u);
  // The second set finds the unit already pending and must not count it again. In the same way,
  // the second clear below finds nothing pending and must not lower the count.
  SetPendingUAcondition(7, 1);
  SetPendingUAcondition(7, 2);
  EXPECT_EQ(IoPathVars.pending_ua_units.load(), 1u);
  ClearPendingUAconditions(7);
  ClearPendingUAconditions(7);
  EXPECT_EQ(IoPathVars.pending_ua_units.load(), 0u);
  // Setting no bits leaves nothing pending, so nothing is counted.
  SetPendingUAcondition(7, 0);
  EXPECT_EQ(IoPathVars.pending_ua_units.load(), 0u);
  // A volume address above 63 is not ready while attentions are reported.
  command high;
  high.volume(70).cdb({0x00, 0, 0, 0, 0, 0}).run();
  expect_check_condition(high, 0x02, 0x04, 0x00);
  IoPathVars.ua_reporting = 0;
}

// Unit attentions are raised by event handling while parsing takes them: the count of units with
// pending bits must follow the bits whatever the interleaving.
TEST_F(targets, the_pending_unit_attention_count_follows_racing_set_and_clear) {
  constexpr u32 ROUNDS = 100000;
  constexpr u32 UNIT = 9;
  std::atomic<bool> go{false};
  // The threads spin until `go` is set, so that none gets through its rounds before the others
  // have started.
  auto setter = [&](u32 bit) {
    while (!go.load()) {
    }
    for (u32 i = 0; i < ROUNDS; ++i) (void)SetPendingUAcondition(UNIT, bit);
  };
  auto clearer = [&] {
    while (!go.load()) {
    }
    for (u32 i = 0; i < ROUNDS; ++i) (void)ClearPendingUAconditions(UNIT);
  };
  std::thread a(setter, 1u), b(setter, 2u), c(clearer);
  go = true;
  a.join();
  b.join();
  c.join();
  // Which thread finishes last is open, so the expected count is taken from the bits that are
  // left: 1 if any is set, otherwise 0.
  const u32 expected = ldd[UNIT].pending_ua.load() != 0 ? 1u : 0u;
  EXPECT_EQ(IoPathVars.pending_ua_units.load(), expected);
  (void)ClearPendingUAconditions(UNIT);
  // After a last clear the count must be 0. An update lost or doubled during the race would leave
  // it off by one or more here.
  EXPECT_EQ(IoPathVars.pending_ua_units.load(), 0u);
}

}  // namespace
