// The host transport driven through its entry points: raw command blocks handed to
// CISS_NewCommand, PARSE's intake run in the test's thread, and the completions the driver's
// entry receives. Each case looks at what the host sees: the error information and the tag.
#include <cstring>
#include <string>
#include <vector>

#include "firmware/host/ciss_host.h"
#include "firmware/io/io_path.h"
#include "firmware/io/io_tasks.h"
#include "firmware/nvram/nvram.h"
#include "firmware/runtime/logical_pool.h"
#include "firmware/runtime/physical_request.h"
#include "firmware/runtime/mem_manager.h"
#include "firmware/bringup/startup.h"
#include "test_blocks.h"
#include "ztest.h"

namespace {

// Feeds hand-built command blocks to the host transport and checks what comes back in the error
// buffer, the tag, the counters and the log. Submitting normally just queues a block; it completes
// when the test runs the intake itself, so the state between the two steps can be inspected. One
// fixture runs that whole path, while a derived one stops after parsing and looks at the decoded
// request. The transport, its queues, the configuration table and the option flags are globals
// shared by the tests, so a changed global option is put back or the state is set up afresh.
constexpr u32 ERR_SIZE = 272;

struct command {
  u8 err[ERR_SIZE] = {};
  u8* block = nullptr;
  // The block is created with the address of this object's own err array, so the object must stay
  // where it was built for as long as the block is in use. The destructor frees the block, and a
  // copy would free it a second time; that is why copying is deleted and containers hold commands
  // by unique_ptr.
  command() { block = test_block_new(err); }
  ~command() { test_block_free(block); }
  command(const command&) = delete;
  command& operator=(const command&) = delete;

  u8* at(u32 offset) { return block + offset; }
  command& lun(std::initializer_list<u8> bytes) {
    std::memcpy(at(CL_LUN), bytes.begin(), bytes.size());
    return *this;
  }
  // Sets the length byte together with the bytes, so the two cannot disagree. Bytes of the CDB
  // field past the given ones keep what they held before.
  command& cdb(std::initializer_list<u8> bytes) {
    std::memcpy(at(CL_CDB), bytes.begin(), bytes.size());
    at(CL_CDB_LENGTH)[0] = static_cast<u8>(bytes.size());
    return *this;
  }
  // The type takes the low three bits and the attribute starts at bit 3: type(2) with the default
  // attribute 4 stores 2 | 32 = 0x22. A command on which this is not called keeps the byte that
  // test_block_new left there.
  command& type(u8 t, u8 attribute = 4) {
    at(CL_TYPE_ATTR_DIR)[0] = static_cast<u8>((t & 7) | (attribute << 3));
    return *this;
  }
  // The total counts chain elements as well as data elements. Ten in the block with a total of 30
  // therefore promises 20 more in chained segments. No check is made here, so tests can state
  // counts that contradict each other.
  command& sg(u8 in_command, u16 total) {
    at(CL_SG_IN_CMD)[0] = in_command;
    zbytes::put_le16(at(CL_SG_TOTAL), total);
    return *this;
  }
  // An element is 16 bytes, little-endian: address at 0, length at 8, flags at 12. The index is
  // not checked, and the block has room for indexes 0 to 31.
  command& element(u32 i, u64 address, u32 length, u32 flags = 0) {
    u8* e = at(CL_SG + i * CL_SG_ELEMENT_SIZE);
    zbytes::put_le64(e, address);
    zbytes::put_le32(e + 8, length);
    zbytes::put_le32(e + 12, flags);
    return *this;
  }
  command& err_length(u32 n) {
    zbytes::put_le32(at(CL_ERR_LENGTH), n);
    return *this;
  }

  // The error mark is read from the tag in the command block, not from err, so it tells whether
  // the firmware reported an error even when the host gave an error length of 0 and no byte of err
  // changed.
  bool error_written() { return zbytes::le32(at(CL_TAG)) & CISS_TAG_ERROR; }
  u16 status() { return zbytes::le16(err + EI_CMD_STATUS); }
  u8 offense_offset() { return err[EI_OFFENSE_OFFSET]; }
  u8 offense_size() { return err[EI_OFFENSE_SIZE]; }
  u32 offense_value() { return zbytes::le32(err + EI_OFFENSE_VALUE); }
  // Normally this queues the command and returns; run_parse must follow before the results are
  // read. Commands that are refused at once, or handed back by the host short circuit, are already
  // complete when it returns.
  void submit() { CISS_NewCommand(reinterpret_cast<ciss_command_list*>(block)); }
};

// A chained segment in host memory, mapped as the driver maps the chain it hands over.
struct segment {
  // Declared before mapping on purpose: members are built in this order, and mapping takes the
  // address of the vector's storage. Destruction runs the other way, so the mapping goes before
  // the memory it covers.
  std::vector<u8> bytes;
  ztest::host_mapping mapping;
  explicit segment(u32 elements)
      : bytes(elements * CL_SG_ELEMENT_SIZE), mapping(bytes.data(), bytes.size()) {}
  void element(u32 i, u64 address, u32 length, u32 flags = 0) {
    u8* e = bytes.data() + i * CL_SG_ELEMENT_SIZE;
    zbytes::put_le64(e, address);
    zbytes::put_le32(e + 8, length);
    zbytes::put_le32(e + 12, flags);
  }
  u64 address() const { return reinterpret_cast<u64>(bytes.data()); }
  u32 length() const { return static_cast<u32>(bytes.size()); }
};

const std::initializer_list<u8> kControllerLun = {0, 0, 0, 0, 0, 0, 0, 0};
// Byte 3 holds the 0x40 that marks a volume address and byte 0 the volume number, so {3, 0, 0,
// 0x40, ...} parses to unit 3.
const std::initializer_list<u8> kVolume0 = {0, 0, 0, 0x40, 0, 0, 0, 0};

class ciss_transport : public ztest::virtual_clock_test {
 protected:
  // The base fixture and the fresh I/O state come first and the transport last, since
  // host_transport_initialize returns 1 while a transport is active. A failed ASSERT here keeps
  // the test body from running, so each body can count on an active CISS transport.
  void SetUp() override {
    ztest::virtual_clock_test::SetUp();
    test_io_path_fresh();
    ASSERT_EQ(MEM_Init(nullptr), 0u);
    ASSERT_EQ(host_transport_initialize(HOST_TRANSPORT_CISS), 0);
  }

  // PARSE's intake, as the PARSE task runs it.
  void run_parse() { parse_inbound_commands(); }

  // Takes the first inbound buffer off the list, as PARSE does.
  ciss_list_buffer* take_inbound() {
    ciss_list_buffer* b = ParseVars.cmd_request_q_head;
    if (b) {
      ParseVars.cmd_request_q_head = b->next;
      // Removing the last buffer must clear the tail too; otherwise the tail would still name a
      // buffer that has left the list.
      if (!b->next) ParseVars.cmd_request_q_tail = nullptr;
    }
    return b;
  }

  // Searches from the mark held by the fixture. Tests that loop over several rows take a mark of
  // their own for each row, so that a line logged for an earlier row cannot satisfy a later one.
  bool logged(const std::string& re) { return klog_contains(re, log_mark_); }
};

// ---- intake, completion and the error information -----------------------------------------

TEST_F(ciss_transport, a_successful_command_leaves_the_error_block_and_the_tag_untouched) {
  command c;
  // CDB bytes 7 and 8 below give a transfer length of 4, the size of this buffer, and the single
  // element describes the same four bytes.
  u8 params[4] = {0, 0, 0, 0};  // flush with no power action
  const ztest::host_mapping mapped(params, sizeof params);
  c.lun(kControllerLun).cdb({0x27, 0, 0, 0, 0, 0, 0xC2, 0, 4, 0}).sg(1, 1);
  c.element(0, reinterpret_cast<u64>(params), sizeof params);
  // The fill is a pattern that a write of error information would disturb. Zeros would not do,
  // because err starts zeroed and a cleared block would look untouched.
  std::memset(c.err, 0xAB, sizeof c.err);
  const s32 before = test_blocks_completed();
  c.submit();
  run_parse();
  EXPECT_EQ(test_blocks_completed(), before + 1);
  EXPECT_FALSE(c.error_written());
  for (u8 b : c.err) ASSERT_EQ(b, 0xAB);
  EXPECT_EQ(logical_io_count(), 0u);
  EXPECT_EQ(ParseVars.cmds.load(), 0u);
}

TEST_F(ciss_transport, error_information_is_copied_up_to_the_length_the_host_gives) {
  struct row {
    u32 length;
    u32 copied;
  };
  // A length of 272 is more than the firmware has to give, so 40 bytes arrive; 40 is the exact
  // fit. At 16 the sense data is cut off, and the announced sense length must drop from 18 to 0.
  // At 0 nothing is copied, yet the tag must still report the error.
  for (const row r : {row{272, 40}, row{40, 40}, row{16, 16}, row{0, 0}}) {
    command c;
    c.lun(kControllerLun).cdb({0x60, 0, 0, 0, 0, 0}).err_length(r.length);
    std::memset(c.err, 0xCC, sizeof c.err);
    c.submit();
    run_parse();
    // An opcode the controller LUN does not know: CHECK CONDITION 05/20/00.
    EXPECT_TRUE(c.error_written()) << r.length;
    // Checks just the bytes past the copied part, which must still hold the fill. The row with
    // length 0 checks the whole buffer this way, and its status is not read below because it never
    // reached the host.
    for (u32 i = 0; i < ERR_SIZE; ++i) {
      if (i < r.copied) continue;
      ASSERT_EQ(c.err[i], 0xCC) << "length " << r.length << " byte " << i;
    }
    if (r.copied >= 16) {
      EXPECT_EQ(c.status(), CISS_CMD_TARGET_STATUS);
      EXPECT_EQ(c.err[EI_SCSI_STATUS], SCSI_STATUS_CHECK_CONDITION);
      // Never more sense bytes announced than reached the host.
      EXPECT_EQ(c.err[EI_SENSE_LENGTH], r.copied == 40 ? 18 : 0);
    }
    if (r.copied == 40) {
      EXPECT_EQ(c.err[EI_SENSE + 2], 0x05);
      EXPECT_EQ(c.err[EI_SENSE + 12], 0x20);
    }
  }
}

TEST_F(ciss_transport, two_commands_before_parse_runs_post_one_wake_up_and_run_in_order) {
  command a, b;
  a.lun(kControllerLun).cdb({0x60, 0, 0, 0, 0, 0});
  b.lun(kControllerLun).cdb({0x60, 0, 0, 0, 0, 0});
  a.submit();
  EXPECT_EQ(ParseVars.ciss_parse_posted, 1u);
  b.submit();
  // The intake has not run since the first submission, so a wake-up is still pending and the
  // second command joins the queue without posting another. The intake must bring this back to 0,
  // as checked below, once it has taken both.
  EXPECT_EQ(ParseVars.ciss_parse_posted, 1u);
  ASSERT_NE(ParseVars.cmd_request_q_head, nullptr);
  EXPECT_EQ(ParseVars.cmd_request_q_head->host_command, a.block);
  EXPECT_EQ(ParseVars.cmd_request_q_head->next->host_command, b.block);
  EXPECT_EQ(ParseVars.cmd_request_q_tail->host_command, b.block);
  run_parse();
  EXPECT_EQ(ParseVars.ciss_parse_posted, 0u);
  EXPECT_EQ(ParseVars.cmd_request_q_head, nullptr);
  EXPECT_TRUE(a.error_written());
  EXPECT_TRUE(b.error_written());
  EXPECT_EQ(ParseVars.logical_io_submitted, 2u);
  EXPECT_EQ(ParseVars.logical_io_completed.load(), 2u);
}

TEST_F(ciss_transport, an_exhausted_list_pool_completes_the_next_command_at_once_with_status_10) {
  // Pointers keep each command at a fixed address while the vector grows, which the queued blocks
  // depend on. The commands must also outlive run_parse, which completes them.
  std::vector<std::unique_ptr<command>> held;
  for (u32 i = 0; i < CISS_LIST_BUFFERS; ++i) {
    held.push_back(std::make_unique<command>());
    held.back()->lun(kControllerLun).cdb({0x60, 0, 0, 0, 0, 0});
    held.back()->submit();
  }
  // The index counts the free buffers: 0 means none are left, and CISS_LIST_BUFFERS means that the
  // whole pool is back.
  EXPECT_EQ(listbuff_pool_index, 0u);
  // Taken after the held commands were queued but before any has completed. The refused command
  // then adds 1, and run_parse adds one for each held command.
  const s32 before = test_blocks_completed();
  command extra;
  extra.lun(kControllerLun).cdb({0x60, 0, 0, 0, 0, 0});
  extra.submit();
  EXPECT_EQ(test_blocks_completed(), before + 1);
  EXPECT_TRUE(extra.error_written());
  EXPECT_EQ(extra.status(), CISS_CMD_UNSOLICITED_ABORT);
  // The firmware keeps running: the held commands complete and their buffers come back.
  run_parse();
  EXPECT_EQ(test_blocks_completed(), before + 1 + static_cast<s32>(CISS_LIST_BUFFERS));
  EXPECT_EQ(listbuff_pool_index, CISS_LIST_BUFFERS);
  command again;
  again.lun(kControllerLun).cdb({0x60, 0, 0, 0, 0, 0});
  again.submit();
  run_parse();
  // A target status instead of an abort shows that the command got a list buffer and reached the
  // opcode check, so the returned buffers can be used again.
  EXPECT_EQ(again.status(), CISS_CMD_TARGET_STATUS);
}

TEST_F(ciss_transport, the_host_short_circuit_hands_commands_back_without_error_information) {
  RunFlags.diags_options = DIAGS_HOST_CMD_SHORT_CIRCUIT;
  command c;
  c.lun(kControllerLun).cdb({0x12, 0, 0, 0, 36, 0});
  const s32 before = test_blocks_completed();
  c.submit();
  // There is no run_parse here: the command completes inside submit and does not enter the inbound
  // queue.
  EXPECT_EQ(test_blocks_completed(), before + 1);
  EXPECT_FALSE(c.error_written());
  EXPECT_EQ(ParseVars.cmd_request_q_head, nullptr);
  // RunFlags outlives the test, so the option is cleared by hand. The checks above are EXPECTs,
  // which do not return early, so this line is reached even when one fails.
  RunFlags.diags_options = 0;
}

TEST_F(ciss_transport, the_read10_short_circuit_completes_reads_without_data) {
  RunFlags.diags_options = DIAGS_READ10_SHORT_CIRCUIT;
  command c;
  // A one-block read at block 8 with no elements set. It still goes through the queue and PARSE,
  // unlike the host short circuit, so run_parse is needed to complete it.
  c.lun(kVolume0).cdb({0x28, 0, 0, 0, 0, 8, 0, 0, 1, 0});
  const s32 before = test_blocks_completed();
  c.submit();
  run_parse();
  EXPECT_EQ(test_blocks_completed(), before + 1);
  EXPECT_FALSE(c.error_written());
  EXPECT_EQ(ParseVars.cmds.load(), 0u);
  // Shutdown is refused while host commands are counted as outstanding, so a result of 0 confirms
  // that the short-circuited read left no count behind.
  EXPECT_EQ(host_transport_shutdown(), 0u);
  RunFlags.diags_options = 0;
}

TEST_F(ciss_transport, transport_numbers_other_than_ciss_are_refused_and_a_second_start_too) {
  // SetUp has already started transport 1, so this fails because one is active and not because of
  // its number. The numbers 0 and 2 are tried after the shutdown, where the number itself is the
  // reason for refusal.
  EXPECT_EQ(host_transport_initialize(1), 1);
  EXPECT_TRUE(
      logged("Cannot initialize new transport 1 because current transport 1 is still active"));
  ASSERT_EQ(host_transport_shutdown(), 0u);
  EXPECT_EQ(HostTransport.host_transport, 0u);
  for (u32 n : {0u, 2u}) {
    EXPECT_EQ(host_transport_initialize(n), 1);
    EXPECT_TRUE(
        logged("Specified transport " + std::to_string(n) + " not implemented in this FW version"));
  }
  // With no transport active, a command is refused at once.
  command c;
  c.lun(kControllerLun).cdb({0x00, 0, 0, 0, 0, 0});
  c.submit();
  EXPECT_EQ(c.status(), CISS_CMD_UNSOLICITED_ABORT);
}

// Callers call through the active table without checking its slots, and nothing is left to call
// once the transport is shut down or a start is refused.
TEST_F(ciss_transport, the_active_transport_is_one_complete_table_withdrawn_at_shutdown) {
  // This pointer stays in use for the slot checks before the shutdown; after that, the active
  // table must be asked for again, and the answer is null.
  const host_transport_ops* t = host_transport_ops_active();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->id, HOST_TRANSPORT_CISS);
  EXPECT_EQ(host_transport_id(), HOST_TRANSPORT_CISS);
  const bool filled[] = {
      t->transport_parse != nullptr,          t->transport_notify_completion != nullptr,
      t->transport_set_cmd_status != nullptr, t->transport_set_scsi_resp_data != nullptr,
      t->transport_init != nullptr,           t->transport_shutdown != nullptr,
      t->transport_heartbeat != nullptr,      t->transport_lockup != nullptr,
      t->transport_host_rescan != nullptr};
  for (u32 i = 0; i < std::size(filled); ++i) EXPECT_TRUE(filled[i]) << "slot " << i;
  ASSERT_EQ(host_transport_shutdown(), 0u);
  EXPECT_EQ(host_transport_ops_active(), nullptr);
  EXPECT_EQ(host_transport_id(), HOST_TRANSPORT_NONE);
  EXPECT_EQ(host_transport_initialize(2), 1);
  EXPECT_EQ(host_transport_ops_active(), nullptr) << "a refused start installs nothing";
  // Without a transport the status operations have nowhere to write and answer no sense area.
  lreq_host_command header{};
  host_transport_set_cmd_status(&header, CISS_CMD_INVALID, 0);
  EXPECT_EQ(host_transport_set_scsi_resp_data(&header, SCSI_STATUS_CHECK_CONDITION, 18), nullptr);
}

TEST_F(ciss_transport, shutdown_is_refused_while_host_io_is_outstanding) {
  // Raises the outstanding count by hand in place of a real command. It has to come down again
  // before the second shutdown, which would otherwise be refused as well.
  ParseVars.cmds.fetch_add(1);
  EXPECT_EQ(host_transport_shutdown(), 1u);
  EXPECT_TRUE(logged("cannot shutdown host transport 1 while there is outstanding host I/O"));
  EXPECT_EQ(HostTransport.host_transport, HOST_TRANSPORT_CISS);
  ParseVars.cmds.fetch_sub(1);
  EXPECT_EQ(host_transport_shutdown(), 0u);
}

// ---- parsing: rejections name the offending field -----------------------------------------

struct rejection {
  const char* name;
  std::initializer_list<u8> lun;
  u8 type;
  std::initializer_list<u8> cdb;
  const char* text;
  u8 offset;
  u8 size;
  // At most four bytes of the offending field, read little-endian. The LUN field is eight bytes,
  // so size is 8 while the value covers its first half: 41 02 00 40 becomes 0x40000241.
  u32 value;
};

// The offset is the field's byte position in the command block. The BMIC unit is the second CDB
// byte and the CDB starts at byte 24, hence offset 25 with size 1 and value 100.
TEST_F(ciss_transport, rejected_addresses_and_kinds_carry_the_offending_field) {
  const rejection rows[] = {
      {"volume address with byte 1 set",
       {0x41, 0x02, 0x00, 0x40, 0, 0, 0, 0},
       0,
       {0x28, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       "Invalid LUN",
       12,
       8,
       0x40000241},
      {"volume address, type 2",
       {0x01, 0, 0, 0x40, 0, 0, 0, 0},
       2,
       {0x28, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       "Invalid LUN",
       12,
       8,
       0x40000001},
      {"controller, type 2",
       {0, 0, 0, 0, 0, 0, 0, 0},
       2,
       {0x00, 0, 0, 0, 0, 0},
       "Invalid CISS ReqType",
       21,
       1,
       2},
      {"BMIC to unit 100",
       {0, 0, 0, 0, 0, 0, 0, 0},
       0,
       {0x26, 100, 0, 0, 0, 0, 0x11, 0, 0, 0},
       "Invalid BMIC unit",
       25,
       1,
       100},
  };
  for (const rejection& r : rows) {
    command c;
    c.lun(r.lun).type(r.type).cdb(r.cdb);
    const u64 mark = klog_last_seq();
    c.submit();
    run_parse();
    EXPECT_EQ(c.status(), CISS_CMD_INVALID) << r.name;
    EXPECT_TRUE(c.error_written()) << r.name;
    EXPECT_EQ(c.offense_offset(), r.offset) << r.name;
    EXPECT_EQ(c.offense_size(), r.size) << r.name;
    EXPECT_EQ(c.offense_value(), r.value) << r.name;
    EXPECT_TRUE(klog_contains(std::string("ALERT: BAD Command: ") + r.text, mark)) << r.name;
  }
  // Rejected commands are counted as submitted and completed alike.
  EXPECT_EQ(logical_io_count(), 0u);
  EXPECT_EQ(ParseVars.cmds.load(), 0u);
}

TEST_F(ciss_transport, sg_totals_out_of_range_reject_with_the_total_as_offense) {
  struct row {
    u8 in_command;
    u16 total;
  };
  // Three ways for a total to be wrong: 545 is one above the largest accepted total of 544, 4 is
  // less than the 5 elements said to be in the block, and 3 comes with no element in the block to
  // start from. The total is reported as the offense in each case, even where the other count is
  // the odd one.
  for (const row r : {row{1, 545}, row{5, 4}, row{0, 3}}) {
    command c;
    c.lun(kControllerLun).cdb({0x00, 0, 0, 0, 0, 0}).sg(r.in_command, r.total);
    c.submit();
    run_parse();
    EXPECT_EQ(c.status(), CISS_CMD_INVALID) << r.total;
    EXPECT_EQ(c.offense_offset(), 2) << r.total;
    EXPECT_EQ(c.offense_size(), 2) << r.total;
    EXPECT_EQ(c.offense_value(), r.total);
  }
  EXPECT_TRUE(logged("BAD Command: Invalid SG total"));
}

// Builds a command of `in_command` elements whose last is a chain to a segment of `n` elements.
struct chained {
  command c;
  segment seg;
  std::vector<u8> data;
  // Needs in_command between 1 and 32, because its last slot takes the chain element. chain_length
  // is separate from n so that a test can announce a length the segment does not have. With (31,
  // 64, 33, 33 * 16) the block holds 30 data elements and one chain, and 31 + 33 gives the total
  // of 64.
  chained(u8 in_command, u16 total, u32 n, u32 chain_length, u32 chain_flags = SG_DESC_CHAIN)
      : seg(n), data(4096) {
    c.lun(kControllerLun).cdb({0x3B, 0, 0, 0, 0, 0, 0, 0, 0, 0}).sg(in_command, total);
    for (u32 i = 0; i + 1 < in_command; ++i) c.element(i, reinterpret_cast<u64>(data.data()), 512);
    c.element(in_command - 1, seg.address(), chain_length, chain_flags);
    for (u32 i = 0; i < n; ++i) seg.element(i, reinterpret_cast<u64>(data.data()), 512);
  }
};

TEST_F(ciss_transport, bad_sg_chains_are_rejected_before_they_are_walked) {
  struct row {
    const char* name;
    u8 in_command;
    u16 total;
    u32 n;
    u32 chain_length;
    u32 chain_flags;
    const char* text;
  };
  // In the first row 11 of 21 elements are in the block, which leaves 10, but the chain announces
  // 320 bytes or 20 elements. In the others 10 remain, so only the chain element itself is at
  // fault: length 0, a length of 164 that is not a multiple of 16, or no chain flag although more
  // elements are due.
  const row rows[] = {
      {"segment longer than the total allows", 11, 21, 20, 20 * 16, SG_DESC_CHAIN,
       "SG chain exceeds sg_total"},
      {"zero-length chain element", 10, 20, 10, 0, SG_DESC_CHAIN, "Invalid SG chain length"},
      {"chain length not a whole element", 10, 20, 10, 10 * 16 + 4, SG_DESC_CHAIN,
       "Invalid SG chain length"},
      {"last element in the command is no chain", 10, 20, 10, 512, 0, "Missing SG chain ptr"},
  };
  for (const row& r : rows) {
    chained ch(r.in_command, r.total, r.n, r.chain_length, r.chain_flags);
    const u64 mark = klog_last_seq();
    ch.c.submit();
    run_parse();
    EXPECT_EQ(ch.c.status(), CISS_CMD_INVALID) << r.name;
    // A bad list is reported by the start of the element area with size 0 and value 0, without
    // saying which element was wrong.
    EXPECT_EQ(ch.c.offense_offset(), CL_SG) << r.name;
    EXPECT_EQ(ch.c.offense_size(), 0) << r.name;
    EXPECT_EQ(ch.c.offense_value(), 0u) << r.name;
    EXPECT_TRUE(klog_contains(std::string("BAD Command: ") + r.text, mark)) << r.name;
  }
  // No list was kept: every request and list buffer is back.
  EXPECT_EQ(listbuff_pool_index, CISS_LIST_BUFFERS);
}

TEST_F(ciss_transport, elements_said_to_lie_beyond_the_command_block_are_not_read) {
  // 100 elements "in the command": the block holds 32, its driver fields follow them.
  command c;
  c.lun(kControllerLun).cdb({0x3B, 0, 0, 0, 0, 0}).sg(100, 100);
  c.submit();
  run_parse();
  EXPECT_EQ(c.status(), CISS_CMD_INVALID);
  EXPECT_EQ(c.offense_offset(), CL_SG);
  EXPECT_TRUE(logged("BAD Command: Contig SG fetch error"));
}

// The block's element array ends at byte 564, where the driver's own fields (pointers, the slot,
// buffer addresses) begin: a count above 32 in the block would make those fields elements.
TEST_F(ciss_transport, elements_counted_in_the_block_past_its_32_are_refused) {
  struct row {
    u8 in_command;
    u16 total;
  };
  // The first two rows place the entire list in the block, the smallest excess being 33. The third
  // also promises one element outside it, so the limit must hold for chained lists as well.
  for (const row r : {row{33, 33}, row{64, 64}, row{40, 41}}) {
    command c;
    c.lun(kControllerLun).cdb({0x00, 0, 0, 0, 0, 0}).sg(r.in_command, r.total);
    std::vector<u8> data(512);
    // The 32 real slots get valid elements, so that the refusal can come from the count alone.
    for (u32 i = 0; i < 32; ++i) c.element(i, reinterpret_cast<u64>(data.data()), 512);
    const u64 mark = klog_last_seq();
    c.submit();
    run_parse();
    EXPECT_EQ(c.status(), CISS_CMD_INVALID) << int{r.in_command};
    EXPECT_EQ(c.offense_offset(), CL_SG) << int{r.in_command};
    EXPECT_EQ(c.offense_size(), 0) << int{r.in_command};
    EXPECT_TRUE(klog_contains("BAD Command: Contig SG fetch error", mark)) << int{r.in_command};
  }
  EXPECT_EQ(listbuff_pool_index, CISS_LIST_BUFFERS);
  EXPECT_EQ(logical_io_count(), 0u);
}

// 32 elements, all in the block, are the most the driver sends unchained: taken as they are.
TEST_F(ciss_transport, a_full_block_of_32_elements_is_taken_whole) {
  command c;
  std::vector<u8> data(32 * 512);
  c.lun(kControllerLun).cdb({0x00, 0, 0, 0, 0, 0}).sg(32, 32);
  for (u32 i = 0; i < 32; ++i) c.element(i, reinterpret_cast<u64>(data.data()) + i * 512, 512);
  c.submit();
  run_parse();
  // A success writes no error information, so this reads the zero that err was created with.
  // Together with the log check it shows that the count of 32 was not refused.
  EXPECT_EQ(c.status(), CISS_CMD_SUCCESS);
  EXPECT_FALSE(logged("BAD Command"));
}

TEST_F(ciss_transport, a_second_segment_that_does_not_chain_on_is_rejected) {
  // 10 in the command, total 30: the first segment of 10 must end in a chain to 10 more.
  command c;
  segment first(10);
  std::vector<u8> data(512);
  c.lun(kControllerLun).cdb({0x3B, 0, 0, 0, 0, 0}).sg(10, 30);
  for (u32 i = 0; i < 9; ++i) c.element(i, reinterpret_cast<u64>(data.data()), 512);
  c.element(9, first.address(), first.length(), SG_DESC_CHAIN);
  // All ten elements are plain data. After the nine data elements and the chain in the block, 20
  // are still due and this segment holds 10, so its last element would have to be a chain for the
  // walk to go on.
  for (u32 i = 0; i < 10; ++i) first.element(i, reinterpret_cast<u64>(data.data()), 512);
  c.submit();
  run_parse();
  EXPECT_EQ(c.status(), CISS_CMD_INVALID);
  EXPECT_TRUE(logged("BAD Command: Missing SG chain ptr"));
}

// ---- parsing: what a request becomes -------------------------------------------------------

class ciss_parse : public ciss_transport {
 protected:
  // Parses the command the way PARSE does and hands back the request (null: rejected).
  logical_request* parse(command& c) {
    c.submit();
    ciss_list_buffer* b = take_inbound();
    // The real intake clears this mark, and it does not run here. Left set, the next submission
    // would find a wake-up pending.
    ParseVars.ciss_parse_posted = 0;
    if (!b) return nullptr;
    buffers_.push_back(b);
    u8 done = 0;
    logical_request* L = parse_ciss_request(b, &done);
    if (L) requests_.push_back(L);
    return L;
  }
  void TearDown() override {
    // The requests are given back before the base fixture tears down what they came from.
    for (logical_request* L : requests_) free_logical_request(L);
    ciss_transport::TearDown();
  }
  std::vector<ciss_list_buffer*> buffers_;
  std::vector<logical_request*> requests_;
};

TEST_F(ciss_parse, a_chained_list_fetched_in_place_drops_the_chain_element) {
  chained ch(31, 64, 33, 33 * 16);
  logical_request* L = parse(ch.c);
  ASSERT_NE(L, nullptr);
  // 64 elements less the one chain. The list closes up over the gap: slot 30, where the chain
  // stood, now holds the segment's first element, and slot 62 is the last one.
  EXPECT_EQ(L->sg_count, 63u);
  EXPECT_EQ(L->sg, L->simple_array);
  EXPECT_EQ(L->sg[30].address, reinterpret_cast<u64>(ch.data.data()));
  EXPECT_EQ(L->sg[62].flags, 0u);
  // The host's own block is not written beyond its element area.
  EXPECT_EQ(zbytes::le32(ch.c.at(CL_SG + 30 * 16 + 8)), 33u * 16);
}

TEST_F(ciss_parse, the_largest_total_walks_a_chain_of_segments) {
  // 32 in the command, then segments of 100 elements chaining on, 544 in all.
  command c;
  std::vector<u8> data(512);
  const u64 d = reinterpret_cast<u64>(data.data());
  c.lun(kControllerLun).cdb({0x3B, 0, 0, 0, 0, 0}).sg(32, 544);
  for (u32 i = 0; i < 31; ++i) c.element(i, d, 512);
  // Held by pointer because prev must stay valid while this vector grows.
  std::vector<std::unique_ptr<segment>> segs;
  u32 remaining = 544 - 32;
  u32 chains = 1;
  segment* prev = nullptr;
  while (remaining) {
    // The 512 elements left over make five segments of 100 and one of 12. That takes one chain in
    // the block and five between segments, so six entries are dropped and 538 remain.
    const u32 n = std::min(remaining, 100u);
    segs.push_back(std::make_unique<segment>(n));
    segment* s = segs.back().get();
    if (!prev)
      c.element(31, s->address(), s->length(), SG_DESC_CHAIN);
    else
      prev->element(99, s->address(), s->length(), SG_DESC_CHAIN);
    // Fills every slot with data, including the last. The link to the next segment is written over
    // slot 99 in the following round, so it must come after this fill or it would be lost.
    for (u32 i = 0; i < n; ++i) s->element(i, d, 512);
    remaining -= n;
    if (remaining) ++chains;
    prev = s;
  }
  logical_request* L = parse(c);
  ASSERT_NE(L, nullptr);
  EXPECT_EQ(L->sg_count, 544u - chains);
  EXPECT_NE(L->sg, L->simple_array);
  for (u32 i = 0; i < L->sg_count; ++i) {
    // Chain elements carry lengths of 1600 or 192 bytes here, so finding 512 throughout also shows
    // that none was kept as data.
    ASSERT_EQ(L->sg[i].length, 512u) << i;
    if (i + 1 < L->sg_count) {
      ASSERT_EQ(L->sg[i].flags & SG_DESC_CHAIN, 0u) << i;
    }
  }
}

TEST_F(ciss_parse, an_sg_list_held_in_the_command_is_taken_over_without_a_buffer) {
  command c;
  std::vector<u8> data(512);
  c.lun(kControllerLun).cdb({0x3B, 0, 0, 0, 0, 0}).sg(32, 32);
  // Each address is one higher than the one before, so that a moved or repeated element would
  // show, and the flags are nonzero, so that clearing the last element's flags can be seen.
  for (u32 i = 0; i < 32; ++i) c.element(i, reinterpret_cast<u64>(data.data()) + i, 512, 0x5);
  logical_request* L = parse(c);
  ASSERT_NE(L, nullptr);
  EXPECT_EQ(L->sg_count, 32u);
  EXPECT_EQ(L->sg, L->simple_array);
  EXPECT_EQ(L->sg[7].address, reinterpret_cast<u64>(data.data()) + 7);
  EXPECT_EQ(L->sg[31].flags, 0u) << "the last element's flags are cleared";
  EXPECT_EQ(L->sg[30].flags, 0x5u);
  EXPECT_EQ(zbytes::le32(c.at(CL_SG + 31 * 16 + 12)), 0x5u) << "the host's block is not written";
}

TEST_F(ciss_parse, volume_cdbs_decode_block_count_and_write_through) {
  struct row {
    const char* name;
    std::initializer_list<u8> cdb;
    u8 command;
    u64 block;
    u32 count;
  };
  // READ(6) keeps the low five bits of byte 1, so 0xE1 gives 1 and block 0x012233, and a count of
  // 0 means 256. In WRITE(6) the 0x08 of byte 1 belongs to the block number, hence 0x080001 and
  // the plain write 0x30; in the longer writes the same bit turns 0x30 into 0x31.
  const row rows[] = {
      {"READ(6) count 0", {0x08, 0xE1, 0x22, 0x33, 0x00, 0}, 0x20, 0x012233, 256},
      {"WRITE(6) with the FUA bit position", {0x0A, 0x08, 0, 1, 4, 0}, 0x30, 0x080001, 4},
      {"READ(10)", {0x28, 0, 0x01, 0x02, 0x03, 0x04, 0, 0x01, 0x00, 0}, 0x20, 0x01020304, 256},
      {"WRITE(10) FUA without a configuration", {0x2A, 0x08, 0, 0, 0, 9, 0, 0, 2, 0}, 0x31, 9, 2},
      {"VERIFY(10)", {0x2F, 0, 0, 0, 0, 7, 0, 0, 1, 0}, 0x90, 7, 1},
      {"READ(12)", {0xA8, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0}, 0x20, 256, 65536},
      {"READ(16)", {0x88, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0}, 0x20, 1ull << 32, 8},
      {"WRITE(16) FUA", {0x8A, 0x08, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 1, 0, 0}, 0x31, 5, 1},
      {"another opcode", {0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0x90, 0, 0},
  };
  for (const row& r : rows) {
    command c;
    c.lun({0x03, 0, 0, 0x40, 0, 0, 0, 0}).cdb(r.cdb);
    logical_request* L = parse(c);
    ASSERT_NE(L, nullptr) << r.name;
    EXPECT_EQ(L->unit, 3) << r.name;
    EXPECT_EQ(L->request_type, 0x02000003u) << r.name;
    EXPECT_EQ(L->command, r.command) << r.name;
    EXPECT_EQ(L->block, r.block) << r.name;
    EXPECT_EQ(L->block_count, r.count) << r.name;
    EXPECT_EQ(L->retry_count, 3) << r.name;
    EXPECT_EQ(L->priority, 4) << r.name;
  }
}

TEST_F(ciss_parse, controller_path_forms_choose_their_handlers) {
  struct row {
    const char* name;
    std::initializer_list<u8> lun;
    u8 type;
    std::initializer_list<u8> cdb;
    u8 unit;
    u8 command;
    u32 request_type;
  };
  // Unit 64 is the result wherever no unit is addressed, even for a message sent to a volume
  // address. Only the BMIC row takes its unit from CDB byte 1. In the CISS form, 0xC0 passes byte
  // 1 on as the command, while the 0xC1 row ends as 0xFF.
  const row rows[] = {
      {"unsupported LUN",
       {0, 0, 1, 0, 0, 0, 0, 0},
       0,
       {0x12, 0, 0, 0, 36, 0},
       64,
       0x91,
       0x10000003},
      {"message to the controller",
       {0, 0, 0, 0, 0, 0, 0, 0},
       1,
       {0x01, 3, 0, 0, 0, 0},
       64,
       0x96,
       0x20000003},
      {"message to a volume",
       {0, 0, 0, 0x40, 0, 0, 0, 0},
       1,
       {0x01, 3, 0, 0, 0, 0},
       64,
       0x96,
       0x20000003},
      {"physical device",
       {0, 0, 0, 0, 0, 0, 0, 0x01},
       0,
       {0x12, 0, 0, 0, 36, 0},
       64,
       0x90,
       0x40000003},
      {"BMIC without data",
       {0, 0, 0, 0, 0, 0, 0, 0},
       0,
       {0x27, 5, 0, 0, 0, 0, 0x93, 0, 0, 0},
       5,
       0x93,
       0x00000003},
      {"CISS form, unknown command",
       {0, 0, 0, 0, 0, 0, 0, 0},
       0,
       {0xC1, 0x55, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2},
       64,
       0xFF,
       0x00000003},
      {"CISS form, event command",
       {0, 0, 0, 0, 0, 0, 0, 0},
       0,
       {0xC0, 0xD0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2},
       64,
       0xD0,
       0x00000003},
      {"SCSI to the controller",
       {0, 0, 0, 0, 0, 0, 0, 0},
       0,
       {0x12, 0, 0, 0, 36, 0},
       64,
       0x90,
       0x01000003},
  };
  for (const row& r : rows) {
    command c;
    c.lun(r.lun).type(r.type).cdb(r.cdb);
    logical_request* L = parse(c);
    ASSERT_NE(L, nullptr) << r.name;
    EXPECT_EQ(L->unit, r.unit) << r.name;
    EXPECT_EQ(L->command, r.command) << r.name;
    EXPECT_EQ(L->request_type, r.request_type) << r.name;
  }
}

TEST_F(ciss_parse, the_ciss_form_on_the_controller_takes_block_and_count_from_the_cdb) {
  command c;
  // Both numbers are big-endian: the block is in bytes 4 to 7 and the count in bytes 8 to 11,
  // where 00 00 10 20 makes 0x1020.
  c.lun(kControllerLun).cdb({0xC0, 0xD1, 0, 0, 0x01, 0x02, 0x03, 0x04, 0, 0, 0x10, 0x20});
  logical_request* L = parse(c);
  ASSERT_NE(L, nullptr);
  EXPECT_EQ(L->block, 0x01020304u);
  EXPECT_EQ(L->block_count, 0x1020u);
}

TEST_F(ciss_parse, a_failed_drive_request_fills_the_extended_error_information) {
  command c;
  c.lun(kVolume0).cdb({0x28, 0, 0, 0, 0, 8, 0, 0, 1, 0});
  logical_request* L = parse(c);
  ASSERT_NE(L, nullptr);
  physical_request* p = L->physical;
  ASSERT_NE(p, nullptr);
  auto* b = static_cast<ciss_list_buffer*>(L->host.parent);
  p->originator_code = ORIG_HOST_IO;
  p->iop_error = 0x21;
  p->iop_scsi_status = 0x40;  // not above 0x40: left alone
  Update_LMEER_ErrorInfo(p, L);
  for (u32 i = 8; i < 16; ++i) EXPECT_EQ(b->error_info[i], 0) << i;
  // Set before the next update because bytes 10 and 11 of the error information are expected to
  // repeat this command status.
  ciss_set_cmd_status(&L->host, CISS_CMD_HARDWARE_ERROR, 0);
  p->iop_scsi_status = 0x44;
  Update_LMEER_ErrorInfo(p, L);
  EXPECT_EQ(b->error_info[8], 0x44) << "no detail from the physical layer: the SCSI status";
  EXPECT_EQ(b->error_info[9], 0xFF);
  EXPECT_EQ(zbytes::le16(b->error_info + 10), CISS_CMD_HARDWARE_ERROR);
  EXPECT_EQ(b->error_info[12], 0x21);
  // Once the physical layer gives a detail code, its low byte replaces the SCSI status in byte 8
  // and its high byte replaces the 0xFF in byte 9.
  p->PALPhyReq.PLErr = 0x0607;
  Update_LMEER_ErrorInfo(p, L);
  EXPECT_EQ(b->error_info[8], 0x07);
  EXPECT_EQ(b->error_info[9], 0x06);
  p->originator_code = 3;  // internal commands have no host error information
  // A value different from the last one, so that byte 8 staying 0x07 proves that the update was
  // skipped and not just repeated.
  p->PALPhyReq.PLErr = 0x0909;
  Update_LMEER_ErrorInfo(p, L);
  EXPECT_EQ(b->error_info[8], 0x07);
}

// ---- the configuration table ---------------------------------------------------------------

TEST_F(ciss_transport, the_transport_word_follows_the_local_nvram_bit) {
  EXPECT_EQ(zbytes::le32(ciss_cfg_tbl + CFG_TRANSPORT_SUPPORT), 0x86000042u);
  local_nvram_contents[12] |= 0x10;
  // The table does not follow NVRAM by itself: it is reset and built again before the changed bit
  // shows, which adds 0x20 to the word (0x42 becomes 0x62).
  ciss_cfgtable_reset(ciss_cfg_tbl);
  HAL_CO_CISS_ConfigTableInit(ciss_cfg_tbl);
  EXPECT_EQ(zbytes::le32(ciss_cfg_tbl + CFG_TRANSPORT_SUPPORT), 0x86000062u);
  local_nvram_contents[12] &= static_cast<u8>(~0x10);
}

TEST_F(ciss_transport, host_selected_bits_set_the_run_time_options) {
  EXPECT_EQ(IoPathVars.ua_reporting, 0);
  zbytes::put_le32(ciss_cfg_tbl + CFG_DRIVER_SUPPORT, 0x201);
  zbytes::put_le32(ciss_cfg_tbl + CFG_TRANSPORT_REQUEST, 0x04000020);
  HAL_CO_CISS_ConfigTableUpdate();
  EXPECT_EQ(IoPathVars.ua_reporting, 1);
  EXPECT_EQ(unmask_on_chip_sep, 1);
  EXPECT_EQ(TimeoutScaleMode, 1);
  EXPECT_EQ(LMEER_enabled, 1);
  EXPECT_EQ(IoPathVars.fixed_drive_timeout, 0);
  EXPECT_EQ(PerformantMode, 0);
  // The second round uses other bits to show that options are also switched off: ua_reporting and
  // LMEER_enabled go back to 0 when their bits are gone, so an update must not merely add to the
  // previous choice.
  zbytes::put_le32(ciss_cfg_tbl + CFG_DRIVER_SUPPORT, 0x10);
  zbytes::put_le32(ciss_cfg_tbl + CFG_TRANSPORT_ACTIVE, 0x4);
  zbytes::put_le32(ciss_cfg_tbl + CFG_TRANSPORT_REQUEST, 0);
  HAL_CO_CISS_ConfigTableUpdate();
  EXPECT_EQ(IoPathVars.ua_reporting, 0);
  EXPECT_EQ(IoPathVars.fixed_drive_timeout, 1);
  EXPECT_EQ(PerformantMode, 1);
  EXPECT_EQ(LMEER_enabled, 0);
}

// ---- start-up checks that need no machine --------------------------------------------------

TEST(startup_checks, region_0_is_shared_memory_only_with_an_address_room_and_no_flags) {
  struct row {
    const char* name;
    u32 result;
    u8 count;
    u64 base;
    u32 size_kib;
    u32 flags;
    bool usable;
  };
  // Each refused row differs from the first in one value, so it names its own reason. The size
  // limit is strict: 8192 KiB is refused and 8193 accepted. Of the flags, bits 0 and 1 each rule
  // the region out, while 0x30 does not.
  const row rows[] = {
      {"a 64 MiB region", 0, 1, 0x40000000, 65536, 0, true},
      {"the query failed", 1, 1, 0x40000000, 65536, 0, false},
      {"no region", 0, 0, 0x40000000, 65536, 0, false},
      {"flag bit 0", 0, 1, 0x40000000, 65536, 0x1, false},
      {"flag bit 1", 0, 1, 0x40000000, 65536, 0x2, false},
      {"other flags", 0, 1, 0x40000000, 65536, 0x30, true},
      {"no address", 0, 1, 0, 65536, 0, false},
      {"exactly 8 MiB", 0, 1, 0x40000000, 8192, 0, false},
      {"just over 8 MiB", 0, 1, 0x40000000, 8193, 0, true},
  };
  for (const row& r : rows)
    EXPECT_EQ(shared_memory_region_usable(r.result, r.count, r.base, r.size_kib, r.flags), r.usable)
        << r.name;
}

TEST_F(ciss_transport, power_actions_stop_only_what_their_code_asks) {
  struct row {
    u8 action;
    const char* line;  // null: nothing happens
  };
  // The lines are patterns, which is why the dots are escaped. Actions 17 and 21 are logged in
  // hexadecimal as 0x11 and 0x15. The closing $ for action 3 requires the line to end there,
  // without further text.
  const row rows[] = {
      {7, nullptr},
      {22, nullptr},
      {0, nullptr},
      {17, "calling stop_hal_adapter for SPA=0x11\\.\\.\\."},
      {21, "calling stop_hal_adapter for SPA=0x15\\.\\.\\."},
      {3, "calling stop_background_ios\\.\\.\\.$"},
  };
  for (const row& r : rows) {
    const u64 mark = klog_last_seq();
    perform_power_action(r.action);
    if (r.line) {
      EXPECT_TRUE(klog_contains(r.line, mark)) << int(r.action);
    } else {
      EXPECT_FALSE(klog_contains("calling", mark)) << int(r.action);
    }
    EXPECT_FALSE(klog_contains("stop_all_threads", mark)) << int(r.action);
  }
  // Checked once after the loop, because a stop request raised by any of the actions would still
  // be visible here.
  EXPECT_EQ(threads_should_stop.load(), 0u);
}

}  // namespace
