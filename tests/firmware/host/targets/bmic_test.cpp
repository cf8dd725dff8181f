// The BMIC command set through the host transport (raw command blocks into the firmware's intake):
// the table's lookups, refused opcodes and buffers, and the event log's ring, the configuration
// record's log and the event texts.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bmic_replies.h"
#include "firmware/host/bmic.h"
#include "firmware/drive/encl_bay_services.h"
#include "firmware/drive/health_log.h"
#include "firmware/host/collect_buffer.h"
#include "firmware/host/event_log.h"
#include "firmware/host/host_neighbours.h"
#include "firmware/hal/green_backup.h"
#include "firmware/runtime/utils.h"
#include "firmware/nvram/local_nvram_layout.h"
#include "firmware/pal/drive_params.h"
#include "firmware/pal/encl_services.h"
#include "firmware/pal/pal.h"
#include "firmware/pal/pal_io_state.h"
#include "firmware/ris/record/ris_events.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/mem_manager.h"
#include "firmware/runtime/xrram.h"
#include "kernel/log.h"
#include "target_harness.h"
#include "ztest.h"

namespace {

using tgt::command;

// Base for the tests that send commands or log events. The ring and its counters are process-wide,
// so each test starts from a freshly initialised notifier. Without that, absolute expectations
// such as 299 pending events would depend on which tests ran before.
class bmic_commands : public tgt::target_test {
 protected:
  void SetUp() override {
    tgt::target_test::SetUp();
    // Runs after the base class has set up the target, so events logged during that set-up are not
    // counted by the tests.
    init_event_notifier();
  }
};

// A BMIC command to the controller LUN with a host buffer of `length` bytes.
command& send(command& c, const std::vector<u8>& cdb) {
  c.controller();
  // The CDB and its length both come from the vector, so the caller chooses the command form: the
  // builders in bmic:: or a hand-written 12-byte block pass through the same path. The vector has
  // to fit the CDB field of the command block, because the copy is not bounded here.
  std::memcpy(c.at(CL_CDB), cdb.data(), cdb.size());
  c.at(CL_CDB_LENGTH)[0] = static_cast<u8>(cdb.size());
  return c.run();
}

// Opcodes are one byte, so 256 is the first value that cannot be one, and the lookups use it as
// their "none" answer. They must also accept 256 and larger values as input, since one lookup's
// "none" can be handed straight to the next.
TEST(bmic_table, lookups_answer_as_the_table_names_them) {
  // Names match without regard to case: this one is given in lower case and the next in upper
  // case, and both are found.
  EXPECT_EQ(bmic_ascii_to_command("id_ctlr"), 0x11u);
  EXPECT_EQ(bmic_ascii_to_command("NOTIFY_ON_EVENT"), 0xD0u);
  EXPECT_EQ(bmic_ascii_to_command("no_such_command"), 256u);
  EXPECT_STREQ(bmic_command_to_ascii(0x1B), "");
  EXPECT_STREQ(bmic_command_to_ascii(300), "");
  // The pairing runs one way only. 0x47 leads to its sense command 0x44, while 0x44 has no partner
  // of its own and gives 256.
  EXPECT_EQ(bmic_matching_sense_command(0x47), 0x44u);
  EXPECT_EQ(bmic_matching_sense_command(0x44), 256u);
  EXPECT_EQ(bmic_matching_sense_command(256), 256u);
  // Having a name and being supported are separate properties, so a name lookup cannot stand in
  // for this check.
  EXPECT_FALSE(bmic_command_supported(0xFE)) << "named, but answered as invalid";
  EXPECT_TRUE(bmic_command_supported(0x93));
  EXPECT_TRUE(bmic_command_supported(0x11));
  EXPECT_FALSE(bmic_command_supported(0x1B));
  // The direction is answered for opcodes without a name too. That is how an unnamed opcode can
  // still arrive with a data buffer and be refused later, as the 0x5A command test below does.
  EXPECT_EQ(bmic_command_to_data_direction(0x5A), 2) << "unnamed, data to the host";
  EXPECT_EQ(bmic_command_to_data_direction(0x41), 6);
  EXPECT_EQ(bmic_command_to_data_direction(0x1B), 1);
  // A value that is no opcode gets 0, distinct from the 1 given for 0x1B, which is an opcode but
  // unnamed and unsupported.
  EXPECT_EQ(bmic_command_to_data_direction(256), 0);
  EXPECT_TRUE(bmic_command_is_read_or_write(0x20));
  EXPECT_TRUE(bmic_command_is_read_or_write(0x31));
  EXPECT_FALSE(bmic_command_is_read_or_write(0x11));
}

TEST(bmic_table, units_64_to_127_are_valid_only_for_notify_and_firmware_debug) {
  // Value-initialised, so only the unit and the opcode set per row can influence the answer.
  logical_request L{};
  struct row {
    u8 unit, command;
    bool valid;
  };
  // The rows sit on the edges of the restricted range: 64 and 127 are refused for ordinary
  // opcodes, 63 just below is accepted. 200 shows that the restriction ends again above 127 rather
  // than covering all high units.
  for (const row& r : {row{64, 0xD0, true}, row{100, 0xF2, true}, row{64, 0x11, false},
                       row{127, 0x15, false}, row{200, 0x11, true}, row{63, 0x11, true}}) {
    L.unit = r.unit;
    L.command = r.command;
    EXPECT_EQ(valid_bmic_unit(&L) != 0, r.valid) << int(r.unit) << " " << int(r.command);
  }
}

TEST_F(bmic_commands, an_unnamed_opcode_with_data_is_an_illegal_request) {
  command c(64);
  // The direction table says 0x5A sends data to the host, so the 64-byte read is well formed and
  // the opcode alone causes the refusal. Sense 05/20/00 is the SCSI illegal request with an
  // invalid operation code.
  send(c, bmic::cdb(0x5A, true, 0, 64));
  tgt::expect_check_condition(c, 0x05, 0x20, 0x00);
}

TEST_F(bmic_commands, a_drive_number_above_31_is_an_invalid_request) {
  // CDB byte 2 = 5 and byte 9 = 1: drive 261.
  command c(bmic::ID_PHYS_DRIVE_SIZE);
  // The pattern is laid down before the command runs. A refused request that had still copied a
  // partial or zeroed reply would then show as a changed byte.
  std::memset(c.data.data(), 0xAA, c.data.size());
  // The drive number is split over two CDB bytes: 261 = 1 x 256 + 5. A handler that looked at the
  // low byte only would take this for drive 5 and answer it.
  send(c, bmic::id_phys_drive_cdb(261));
  EXPECT_EQ(c.status(), CISS_CMD_INVALID);
  for (u8 b : c.data) ASSERT_EQ(b, 0xAA) << "nothing is sent";
}

TEST_F(bmic_commands,
       identify_replies_stop_at_the_end_of_a_short_buffer_and_leave_a_long_one_past_the_reply) {
  // The host buffer's SG element is shorter or longer than the reply; bytes around it are
  // sentinels the firmware must not touch.
  struct row {
    std::vector<u8> cdb;
    u32 reply, buffer;
  };
  // Each reply is requested once with a buffer smaller than itself and once with a larger one. The
  // length in the CDB agrees with the buffer in each row, so the limit under test is the smaller
  // of request and reply.
  for (const row& r : {row{bmic::cdb(bmic::OP_ID_CTLR, true, 0, 100), 341, 100},
                       row{bmic::cdb(bmic::OP_ID_CTLR, true, 0, 4096), 341, 4096},
                       row{bmic::id_phys_drive_cdb(3, 1000), 2048, 1000},
                       row{bmic::id_phys_drive_cdb(3, 4096), 2048, 4096}}) {
    command c(r.buffer);
    std::memset(c.data.data(), 0xAA, c.data.size());
    send(c, r.cdb);
    // For the 341-byte reply in 4096 bytes this is 341, and bytes 341 to 4095 must still hold
    // 0xAA. For the same reply in 100 bytes it is 100, which leaves the loop below nothing to look
    // at.
    const u32 written = std::min(r.reply, r.buffer);
    for (u32 i = written; i < r.buffer; ++i)
      ASSERT_EQ(c.data[i], 0xAA) << "byte " << i << " of " << r.buffer;
    // 341 picks out the controller replies, and the size condition leaves out the 100-byte row,
    // whose reply is cut off. Decoding the remaining one confirms that the reply reports its own
    // full size.
    if (r.reply == 341 && r.buffer >= 200) {
      bmic::controller ctl;
      ASSERT_TRUE(bmic::decode_controller(c.data, &ctl));
      EXPECT_EQ(ctl.reply_size, 341u);
    }
  }
}

TEST_F(bmic_commands,
       a_transfer_length_of_the_ciss_form_that_overflows_32_bits_is_refused_cleanly) {
  // The second command form carries a 32-bit length; 0xFFFFFFFF with a 512-byte buffer.
  command c(512);
  // Filling with a non-zero pattern makes the zeros expected at the end meaningful: they can only
  // be there if the firmware wrote the record over the whole tail of the buffer.
  std::memset(c.data.data(), 0xAA, c.data.size());
  // Byte 0 selects the second form, byte 1 is the opcode, byte 7 holds the flag bits (0x06 is bits
  // 1 and 2) and bytes 8 to 11 the length. In 32 bits 0xFFFFFFFF + 1 wraps to 0, so arithmetic on
  // this length could make a huge transfer look small. The command completes with status 0, and
  // the data stays within the 512 bytes of the host buffer.
  send(c, {0xC0, 0xD0, 0, 0, 0, 0, 0, 0x06, 0xFF, 0xFF, 0xFF, 0xFF});
  // NOTIFY_ON_EVENT with bits 1 and 2 reads the log at once: no log, "No events to report.".
  EXPECT_EQ(c.status(), 0);
  bmic::event e;
  ASSERT_TRUE(bmic::decode_event(c.data, &e));
  EXPECT_EQ(e.message, "No events to report.");
  for (u32 i = 166; i < 512; ++i) ASSERT_EQ(c.data[i], 0) << "the 512-byte record, zero-filled";
}

TEST_F(bmic_commands, a_device_entry_reporting_more_phys_than_its_tables_is_read_within_them) {
  // A device entry whose phy count (from a physical layer) exceeds its 128-phy tables: the reply
  // reports the count as given and fills the per-phy arrays from the 128 phys that exist.
  std::vector<pal_device_info> table(PAL_MAX_DEVICES);
  // The device table is reached through a global pointer, so the test lends it a table of its own.
  // The pointer must be put back before the local vector goes out of scope.
  pal_device_info* saved = PALMGR.PALDeviceInfo;
  PALMGR.PALDeviceInfo = table.data();
  pal_device_info& e = table[3];
  e.DevPresStatus = 1;
  e.DeviceType = 1;
  // The largest value the 16-bit count can report, far above the 128 entries. A loop running up to
  // NumPhys instead of the array size would read well past the entry.
  e.NumPhys = 0xFFFF;
  e.PathPresentMap = 1;
  // All 128 slots get link rate 10, so the last copied entry differs from the zero that must
  // follow it in the reply.
  for (u32 k = 0; k < PAL_MAX_EXP_PHYS; ++k) {
    e.PhytoIndex[k] = 0xFFFF;
    e.NegLinkRate[k] = 10;
  }
  drive_params[3].drive_present = 1;
  command c(bmic::ID_PHYS_DRIVE_SIZE);
  send(c, bmic::id_phys_drive_cdb(3));
  // Global state is restored before the results are checked, so no failing check can leave the
  // local table or the present flag behind.
  drive_params[3].drive_present = 0;
  PALMGR.PALDeviceInfo = saved;
  EXPECT_EQ(c.status(), 0);
  // The reply's count field is not clamped. Only the copying of the per-phy arrays is bounded, so
  // a reader of the reply can see a count larger than the arrays.
  EXPECT_EQ(zbytes::le16(c.data.data() + 194), 0xFFFF);
  // The link rates start at byte 1224, one byte per phy, so phy 127 is at 1351 and byte 1352 is
  // the first one beyond the array.
  EXPECT_EQ(c.data[1224 + 127], 10) << "phy 127's link rate";
  EXPECT_EQ(c.data[1224 + 128], 0) << "no phy 128";
  // The same bound for the per-phy bytes starting at 196: byte 324 is the first after 128 entries.
  EXPECT_EQ(c.data[196 + 128], 0);
}

// ---- the ring and the configuration record's log --------------------------------------------

TEST_F(bmic_commands, the_ring_takes_298_events_then_an_overflow_record_then_nothing) {
  // Events logged from a thread that is no firmware task wait in the ring.
  for (u32 i = 0; i < 299; ++i) _log_event(5, 0, 1, i, 0, 0, 0, 0);
  // The arguments are class, subclass, detail and then a1 to a5, so the loop logged 299 events
  // that differ in a1. They fill all but one slot of the ring, and the overflow flag must still be
  // clear at this point.
  event_notifier_counts n = event_notifier_snapshot();
  EXPECT_EQ(n.pending_events, 299u);
  EXPECT_EQ(n.total_events_logged, 299u);
  EXPECT_EQ(n.last_event_was_overflow, 0u);
  // This event itself is lost: with one slot left, an overflow record is stored in its place. That
  // is why the pending count rises to 300 while the logged total stays at 299.
  _log_event(5, 0, 1, 299, 0, 0, 0, 0);
  n = event_notifier_snapshot();
  EXPECT_EQ(n.pending_events, 300u) << "the overflow record takes the last slot";
  EXPECT_EQ(n.total_events_logged, 299u) << "the overflow record has no sequence number";
  EXPECT_EQ(n.last_event_was_overflow, 1u);
  // With the overflow record already last in the ring, further events leave no trace, not even a
  // second overflow record.
  _log_event(5, 0, 1, 300, 0, 0, 0, 0);
  EXPECT_EQ(event_notifier_snapshot().pending_events, 300u) << "dropped";
}

TEST_F(bmic_commands, a_pending_duplicate_suppresses_an_unimportant_event_only) {
  // Class 2, subclass 4 is the cache status event. The second, identical call finds the first
  // still pending and adds nothing.
  _log_event(2, 4, 0, 7, 0, 0, 0, 0);
  _log_event(2, 4, 0, 7, 0, 0, 0, 0);
  EXPECT_EQ(event_notifier_snapshot().pending_events, 1u);
  // Only a1 differs from the pending event, 8 instead of 7, and that is enough to make it a new
  // one.
  _log_event(2, 4, 0, 8, 0, 0, 0, 0);
  EXPECT_EQ(event_notifier_snapshot().pending_events, 2u) << "another a1";
  // Two identical class 5 events both enter the ring, so the count goes from 2 to 4.
  _log_event(5, 0, 1, 7, 0, 0, 0, 0);
  _log_event(5, 0, 1, 7, 0, 0, 0, 0);
  EXPECT_EQ(event_notifier_snapshot().pending_events, 4u) << "class 5 is never suppressed";
}

TEST_F(bmic_commands, class_15_is_dropped_outside_the_reduced_mode) {
  // The logged total is checked rather than the pending count, which shows that the event was
  // discarded before it received a sequence number.
  _log_event(15, 0, 0, 0, 0, 0, 0, 0);
  EXPECT_EQ(event_notifier_snapshot().total_events_logged, 0u);
}

TEST_F(bmic_commands,
       in_the_reduced_mode_only_a_few_events_pass_and_a_dropped_one_reaches_nothing) {
  // A configuration record must be installed, otherwise there would be no record log whose count
  // could prove that dropped events stay out of it.
  tgt::fixture_ris f;
  f.install();
  const u32 more = lnv_more_nvram_flags();
  const u8 hba = CtrlrModeVars.all_connectors_hba.load();
  // The reduced mode is entered by setting both this mode variable and the pass-through flag in
  // NVRAM. Both are global and are put back at the end of the test.
  CtrlrModeVars.all_connectors_hba.store(1);
  lnv_set_more_nvram_flags(more | lnv::MORE_INITIATOR_PASS_THROUGH);
  // This counter is compared against a starting value, since it may already have advanced before
  // the test.
  const u32 black_box = health_log_host_events;
  _log_event(4, 0, 0, 2, 0x13, 0, 0, 3);                    // a drive failure: dropped
  // Without bit 15 class 1 passes in this mode, as the hot plug further down shows. The class is
  // compared with the bit still in it, so 0x8001 does not match class 1 and the event is dropped.
  _log_event(EVENT_CLASS_NO_RIS | 1, 0, 0, 2, 0, 0, 3, 0);  // bit 15 is tested as passed: dropped
  EXPECT_EQ(health_log_host_events, black_box) << "not even the black box";
  EXPECT_EQ(ris_event_count(global_ris), 0) << "nor the record";
  EXPECT_EQ(event_notifier_snapshot().total_events_logged, 0u);
  _log_event(15, 0, 0, 0, 0, 0, 0, 0);  // a broadcast passes here
  _log_event(1, 0, 1, 2, 0, 0, 3, 0);   // and a hot plug
  // The memory ECC limit event is the third that passes. Each of the three must arrive in all
  // three places: the ring, the black box and the configuration record.
  _log_event(2, 1, 0, 0, 0, 0, 0, 0);
  EXPECT_EQ(event_notifier_snapshot().total_events_logged, 3u);
  EXPECT_EQ(health_log_host_events, black_box + 3);
  EXPECT_EQ(ris_event_count(global_ris), 3) << "class 15 goes to the record too";
  lnv_set_more_nvram_flags(more);
  CtrlrModeVars.all_connectors_hba.store(hba);
}

// Reads one record of the configuration record's log with NOTIFY_ON_EVENT bit 1 (or 2).
bmic::event read_log(bool oldest) {
  // Reading has state in the firmware. A call with `oldest` set starts at the oldest entry, and
  // each later call without it moves on by one entry, so the order of calls in a test matters.
  command c(bmic::EVENT_RECORD_SIZE);
  send(c, bmic::cdb(bmic::OP_NOTIFY_ON_EVENT, true,
                    oldest ? bmic::NOTIFY_READ_LOG_OLDEST : bmic::NOTIFY_READ_LOG,
                    bmic::EVENT_RECORD_SIZE, 64));
  bmic::event e;
  // ASSERT macros can only be used in functions returning void, so this helper uses EXPECT and
  // hands back whatever was decoded.
  EXPECT_EQ(c.status(), 0);
  EXPECT_TRUE(bmic::decode_event(c.data, &e));
  return e;
}

TEST_F(bmic_commands, the_record_log_wraps_at_128_and_reads_back_127_entries_oldest_first) {
  tgt::fixture_ris f;
  f.install();
  // Puts the host's reading position back to its start. It is kept outside the record, so
  // installing a new record alone should not be relied on to reset it.
  reset_ris_host_event_ptr();
  // Each event carries its own number in a1, which appears in the text as the logical drive. That
  // makes it possible to tell from a message which entry was read.
  for (u32 i = 1; i <= 130; ++i) _log_event(5, 0, 1, i, 0, 0, 0, 0);
  // Not copied: class 0, unimportant events and bit 15.
  _log_event(0, 0, 0, 0, 0, 0, 0, 0);
  // Filtered for being unimportant.
  _log_event(4, 1, 0, 0, 0, 0, 0, 0);
  // A class 5 event would be copied like the 130 before it; bit 15 alone keeps it out. If it
  // slipped in, the next write index would be 3 and number 999 would show up among the messages.
  _log_event(EVENT_CLASS_NO_RIS | 5, 0, 1, 999, 0, 0, 0, 0);
  EXPECT_EQ(ris_event_count(global_ris), 128);
  // 130 - 128 = 2. Event 129 overwrote entry 0 and event 130 entry 1, so entry 2 holds event 3,
  // the oldest still stored.
  EXPECT_EQ(ris_event_next(global_ris), 2) << "130 entries written into 128";
  EXPECT_EQ(zbytes::le32(ris_event_entry(global_ris, 1) + RIS_EVT_ARGS), 130u);
  // The oldest: the entry after the next write index, so entries 3..130 minus the one kept free.
  bmic::event e = read_log(true);
  EXPECT_EQ(e.event_class, 5);
  EXPECT_EQ(e.message, "Media exchanged detected, logical drive 4");
  EXPECT_EQ(e.sequence, 4u);
  // Events 5 to 130 are 126 further reads, which together with the first make 127. Any skipped or
  // repeated entry would break the match between the message and i.
  for (u32 i = 5; i <= 130; ++i) {
    e = read_log(false);
    ASSERT_EQ(e.message, "Media exchanged detected, logical drive " + std::to_string(i));
  }
  EXPECT_TRUE(read_log(false).nothing()) << "127 entries, then nothing";
  // Reaching the end is stable: asking again gives the same empty answer and does not wrap round
  // to entries already read.
  EXPECT_EQ(read_log(false).message, "No events to report.");
}

TEST_F(bmic_commands, a_record_log_header_from_a_drive_out_of_range_is_bounded) {
  tgt::fixture_ris f;
  // The header is damaged before the record is installed, as it would be when it is loaded from a
  // drive. Count and index must be bounded before either is used to address the 128 entries.
  zbytes::put_le16(f.r->bytes + ris_evl::count::offset, 0xFFFF);
  zbytes::put_le16(f.r->bytes + ris_evl::newest::offset, 0x7FFF);
  f.install();
  reset_ris_host_event_ptr();
  _log_event(5, 0, 1, 1, 0, 0, 0, 0);
  // The count is limited to 128 and does not grow with the newly logged event.
  EXPECT_EQ(ris_event_count(global_ris), 128);
  // The index 0x7FFF was replaced by 0, so the event went into entry 0 and the next write goes to
  // entry 1.
  EXPECT_EQ(ris_event_next(global_ris), 1) << "an index past the log starts at 0";
  (void)read_log(true);  // reads inside the log whatever the header said
}

TEST_F(bmic_commands, async_event_notify_as_a_write_with_nothing_held_fails) {
  command c(8);
  send(c, bmic::cdb(bmic::OP_ASYNC_EVENT_NOTIFY, false, 0, 8));
  // Sense 03/11/00 is the SCSI medium error with an unrecovered read error. The same opcode sent
  // as a read, below, succeeds and returns a zero first word.
  tgt::expect_check_condition(c, 0x03, 0x11, 0x00);
  command r(8);
  send(r, bmic::cdb(bmic::OP_ASYNC_EVENT_NOTIFY, true, 0, 8));
  EXPECT_EQ(r.status(), 0);
  EXPECT_EQ(zbytes::le32(r.data.data()), 0u) << "no time-out running";
}

// ---- component flash and the collect buffer -------------------------------------------------

// The controller memory the handlers take their buffers from: the shared-memory pool and the
// transfer-buffer RAM, as start-up lays them out.
class bmic_buffers : public bmic_commands {
 protected:
  void SetUp() override {
    bmic_commands::SetUp();
    // Static, so the backing memory is allocated once and stays valid after a test has ended. Pool
    // structures and global pointers that refer into it therefore never point at freed memory
    // between tests.
    static std::vector<u8> controller_memory(SHRAM_HANDOVER_SIZE + SHRAM_SIZE);
    static std::vector<u8> xrram(1u << 20);
    saved_shram_ = SHRAM_START;
    // The start address has to be set before SHRAM_Init, which lays out the pool at that address.
    SHRAM_START = controller_memory.data();
    SHRAM_Init();
    // Address and size must both be known before XRRAM_Init. The size given here, 1 MiB, is the
    // upper limit for anything the handlers can take from this memory.
    set_xrram_start_address(xrram.data());
    set_xrram_size_in_bytes(static_cast<u32>(xrram.size()));
    XRRAM_Init();
  }
  // Undoes SetUp in reverse order, with the base class last. The shared-memory pool is rebuilt
  // over its earlier memory only if there was any, since a null start address gives SHRAM_Init
  // nothing to lay out.
  void TearDown() override {
    xrram_forget();
    SHRAM_START = saved_shram_;
    if (SHRAM_START) SHRAM_Init();
    bmic_commands::TearDown();
  }
  u8* saved_shram_ = nullptr;
};

// COMPONENT_FLASH with an image of `length` bytes: component type in CDB byte 3, the target (box
// or drive) in byte 2.
u16 component_flash(u8 type, u8 target, u16 length, const std::vector<u8>& image = {}) {
  command c(length);
  // The image is copied to the front of the host buffer and must not be longer than `length`.
  // Without an image the buffer keeps its initial contents, which is enough for cases refused on
  // type, target or length.
  std::copy(image.begin(), image.end(), c.data.begin());
  // Type 2 for target 4 gives 0x04020000, so CDB byte 2 is 4 and byte 3 is 2. The values are
  // widened to u32 first: a u8 is promoted to a signed int, and shifting one of 128 or more left
  // by 24 would not fit it.
  send(c, bmic::cdb(BMIC_COMPONENT_FLASH, false, u32{target} << 24 | u32{type} << 16, length));
  return c.status();
}

// What the back ends' rows saw: none of them may be reached by a refused flash.
struct flash_seen {
  bool flashed = false;
  // 0xFF means that the validator was not called. The argument it gets in this test is 0, so 0
  // could not serve as the mark.
  u32 validated_with = 0xFF;
  // Every call is kept in order, so an empty list proves that the update state was never switched,
  // not even on and off again.
  std::vector<bool> pic_update;
};
// The hooks are plain function pointers and cannot capture anything, so what they observe goes
// into this one object. It has to be reset with `seen = {}` before each case, or an earlier call
// would count against a later one.
flash_seen seen;
// The assignment is intended: it records the call and returns true, so the caller sees a
// successful flash.
bool seen_flash(u32, const u8*, u32) { return seen.flashed = true; }
u8 a_cache_board() { return 1; }
void seen_pic_update(bool on) { seen.pic_update.push_back(on); }
bool unfit_image(u32 f) {
  // Records the argument and then rejects the image, which separates "validated and refused" from
  // "refused before validation".
  seen.validated_with = f;
  return false;
}

// Refusals come before any buffer is taken, host request held off or back end asked (the machine
// tests flash through the back ends; there the background task that holds off exists).
TEST_F(bmic_buffers, a_component_flash_checks_its_image_and_target_before_anything_is_flashed) {
  // The hook tables, two boxes and one drive are global and are saved whole, so the end of the
  // test can restore them whatever the body has changed.
  const auto saved_pal = encl_pal;
  const auto saved_cache = cache_host;
  const auto saved_backup = encl_backup;
  const SAS_ENCLOSURE_DATA saved_box0 = sas_enclosure[0], saved_box1 = sas_enclosure[1];
  const drive_parms saved_drive = drive_params[3];
  // Both flash entry points share one recorder, so a single flag tells whether any back end was
  // reached.
  encl_pal.brisq_backplane_pic_flash = seen_flash;
  encl_pal.online_dovetail_carrier_flash = seen_flash;
  encl_backup.gb_validate_pic_flash_fw = unfit_image;
  // Box 0 has a backplane PIC and box 1 has carriers instead. Together with drive 3 in box 0 this
  // lets a type be aimed at a target that is present but of the wrong kind, so the refusal cannot
  // be explained by an absent target.
  sas_enclosure[0].present = 1;
  sas_enclosure[0].protocol = BOX_PROTOCOL_I2C_BACKPLANE;
  sas_enclosure[1].present = 1;
  sas_enclosure[1].protocol = BOX_PROTOCOL_I2C_CARRIERS;
  drive_params[3].drive_present = 1;
  drive_params[3].box_index = 0;

  struct row {
    const char* what;
    u8 type, target;
    u16 length;
  };
  // Type 0 addresses the cache PIC, 2 a box's backplane PIC, 1 and 3 a drive's carrier; 4 is none
  // of them. The longest image accepted is 61440 bytes, so 61441 is the first length refused. Most
  // rows use 16 bytes, a length that passes, so that only the target or type is at fault.
  const row rows[] = {
      {"no image", 2, 0, 0},
      {"an image one byte too long", 2, 0, 61441},
      {"the backplane PIC of box 4", 2, 4, 16},
      {"a box whose backplane has no PIC", 2, 1, 16},
      {"the carrier of a drive in a backplane-PIC box", 1, 3, 16},
      {"the carrier of an absent drive", 3, 4, 16},
      {"an unknown component", 4, 0, 16},
      {"the cache PIC without a cache module", 0, 0, 16},
  };
  for (const row& r : rows) {
    seen = {};
    EXPECT_EQ(component_flash(r.type, r.target, r.length), CISS_CMD_INVALID) << r.what;
    EXPECT_FALSE(seen.flashed) << r.what;
    EXPECT_EQ(seen.validated_with, 0xFFu) << r.what;
  }
  // A cache module whose PIC image is unfit: refused before anything is held off.
  cache_host.cache_board_present = a_cache_board;
  cache_host.set_pic_update = seen_pic_update;
  seen = {};
  EXPECT_EQ(component_flash(0, 0, 4, {1, 2, 3, 4}), CISS_CMD_INVALID);
  // 0 instead of 0xFF shows that this request got as far as validation, unlike the rows above, and
  // that the rejected image ended it there.
  EXPECT_EQ(seen.validated_with, 0u)
      << "no back end: the backup-power layer answers that the loaded image verifies";
  EXPECT_TRUE(seen.pic_update.empty());
  // The pointer to the loaded image must be null after the refusal, so that no later step can pick
  // up the rejected image through it.
  EXPECT_EQ(RLOT_ADDR_FLASH_PIC_FW, nullptr);

  encl_pal = saved_pal;
  cache_host = saved_cache;
  encl_backup = saved_backup;
  sas_enclosure[0] = saved_box0;
  sas_enclosure[1] = saved_box1;
  drive_params[3] = saved_drive;
}

// A chunk handed to the collect handler as its caller builds the request: chunk size in CDB byte
// 1 and the transfer length (bytes 7-8), chunk count in bytes 2 and 4, chunk number in 3 and 5.
u8 collect(const std::vector<u8>& chunk, u32 size, u32 count, u32 number) {
  // The real chunk and the size claimed in the CDB are separate parameters. They usually agree,
  // but the oversized case claims almost 16 MiB while only 1000 bytes exist, and must be refused
  // before anything is copied.
  command host(static_cast<u32>(chunk.size()));
  std::copy(chunk.begin(), chunk.end(), host.data.begin());
  auto L = std::make_unique<logical_request>();
  // The size is a 24-bit number spread over bytes 1, 7 and 8: 1000 = 0x0003E8 gives 0x00, 0x03 and
  // 0xE8. The count and the chunk number are 16 bits each, with their high and low bytes
  // interleaved in bytes 2 to 5.
  L->cdb[1] = static_cast<u8>(size >> 16);
  L->cdb[7] = static_cast<u8>(size >> 8);
  L->cdb[8] = static_cast<u8>(size);
  L->cdb[2] = static_cast<u8>(count >> 8);
  L->cdb[4] = static_cast<u8>(count);
  L->cdb[3] = static_cast<u8>(number >> 8);
  L->cdb[5] = static_cast<u8>(number);
  // The request uses its own built-in array for the single scatter-gather element, so nothing
  // needs to be released separately. The element points into `host`, which lives until this
  // function returns.
  L->sg = L->simple_array;
  L->sg_count = 1;
  L->sg[0].address = reinterpret_cast<u64>(host.data.data());
  L->sg[0].length = static_cast<u32>(chunk.size());
  // The handler returns 1 for refused chunks as well as accepted ones. Only the request's status
  // tells them apart, so that is what is passed back.
  EXPECT_EQ(bmic_collect_buffer(L.get()), 1u);
  return L->status;
}

// Returns a copy, so a result stays usable after the buffer has been released. An empty vector
// stands for "no buffer".
std::vector<u8> collected() {
  u8* b = nullptr;
  u32 n = 0;
  if (get_collect_buffer(&b, &n) != 0) return {};
  return {b, b + n};
}

TEST_F(bmic_buffers, the_collect_buffer_takes_numbered_chunks_in_order_until_it_is_released) {
  // Both outputs start with non-zero values, so the checks below show that a failed query clears
  // them rather than leaving them alone.
  u8* b = reinterpret_cast<u8*>(1);
  u32 n = 1;
  EXPECT_EQ(get_collect_buffer(&b, &n), -1);
  EXPECT_EQ(b, nullptr);
  EXPECT_EQ(n, 0u);
  const std::vector<u8> one(1000, 0x11), two(1000, 0x22), three(1000, 0x33);
  // A sequence can only be opened by chunk 1. The refused chunk must not allocate anything either,
  // which the empty result after it confirms.
  EXPECT_EQ(collect(two, 1000, 3, 2), BMIC_STATUS_INVALID) << "chunk 2 before chunk 1";
  EXPECT_TRUE(collected().empty());
  EXPECT_EQ(collect(one, 1000, 3, 1), BMIC_STATUS_OK);
  // The whole buffer is visible from the first chunk on, although only 1000 of its 3000 bytes have
  // been received. Its size therefore says nothing about whether the collection is complete.
  EXPECT_EQ(collected().size(), 3000u) << "count x size, taken at the first chunk";
  // Repeating a chunk is refused rather than taken as a restart. The expected number stays at 2,
  // so the correct chunk on the next line is still accepted.
  EXPECT_EQ(collect(one, 1000, 3, 1), BMIC_STATUS_INVALID) << "chunk 2 is expected";
  EXPECT_EQ(collect(two, 1000, 3, 2), BMIC_STATUS_OK);
  // Two chunks fill bytes 0 to 1999, so 1001 more would end at 3001, one past the 3000 allocated.
  // The refusal leaves chunk 3 outstanding, and the version of the right size goes in afterwards.
  EXPECT_EQ(collect(std::vector<u8>(1001, 0x33), 1001, 3, 3), BMIC_STATUS_INVALID)
      << "past the end";
  EXPECT_EQ(collect(three, 1000, 3, 3), BMIC_STATUS_OK);
  EXPECT_EQ(collect(three, 1000, 3, 4), BMIC_STATUS_INVALID) << "above the count";
  std::vector<u8> want = one;
  want.insert(want.end(), two.begin(), two.end());
  want.insert(want.end(), three.begin(), three.end());
  // Comparing the complete contents also shows that none of the refused chunks wrote anything into
  // the buffer.
  EXPECT_EQ(collected(), want);

  command release(0);
  auto L = std::make_unique<logical_request>();
  EXPECT_EQ(bmic_free_collected_buffer(L.get()), 1u);
  EXPECT_EQ(L->status, BMIC_STATUS_OK);
  EXPECT_TRUE(collected().empty());
  // Releasing resets the expected number too. Chunk 2 would otherwise be taken as the continuation
  // of a sequence whose buffer no longer exists.
  EXPECT_EQ(collect(two, 1000, 2, 2), BMIC_STATUS_INVALID) << "a new sequence starts at 1";
  EXPECT_EQ(collect(one, 1000, 2, 1), BMIC_STATUS_OK);
  EXPECT_EQ(free_collected_buffer(), 0);
  // Releasing is repeatable: with no buffer held it still returns 0, so callers need not know
  // whether one exists.
  EXPECT_EQ(free_collected_buffer(), 0) << "nothing left to release";

  // A zero size or a zero count would give a buffer of no bytes, so both are rejected as invalid
  // before any allocation.
  EXPECT_EQ(collect({}, 0, 2, 1), BMIC_STATUS_INVALID) << "a chunk of no bytes";
  EXPECT_EQ(collect(one, 1000, 0, 0), BMIC_STATUS_INVALID) << "no chunks";
  // 65,535 chunks of 16 MiB: more than the transfer-buffer RAM could ever hold.
  const u64 mark = klog_last_seq();
  // 65,535 x 16,777,215 is 1,099,494,785,025, which does not fit 32 bits; truncated it would be
  // 0xFEFF0001. The request is well formed, so it ends as failed, the answer for memory that
  // cannot be had, and not as invalid.
  EXPECT_EQ(collect(one, 0xFFFFFF, 0xFFFF, 1), BMIC_STATUS_FAILED);
  EXPECT_TRUE(klog_contains("Allocating Collect Buffer size=", mark));
  EXPECT_TRUE(collected().empty());
  EXPECT_EQ(collect(one, 1000, 1, 1), BMIC_STATUS_OK) << "the refusal left nothing behind";
  EXPECT_EQ(collected(), one);
  EXPECT_EQ(free_collected_buffer(), 0);
}

// ---- event texts ----------------------------------------------------------------------------

struct text_case {
  // Class, subclass and detail, which together select the text. The members stand in the order of
  // the arguments of fill_detail, and the rows below depend on that order.
  u16 c, s, d;
  // These two are 64 bits wide because some events pass the address of a string in them instead of
  // a number.
  u64 a1, a2;
  u32 a3, a4, a5;
  // Set for an event read back from the configuration record. An address stored there no longer
  // means anything, so the text behind it must not be read: the rows that pass 0x1234 as an
  // address expect an empty message.
  bool from_ris;
  const char* message;
  // Only the bytes listed are compared. A row with an empty list checks the message, the limit on
  // its length and the zeros after it.
  std::vector<std::pair<u32, u8>> fields;  // record offset, byte
};

// The record is cleared before every use, so bytes from the previous case cannot pass for output.
// The message is a zero-terminated string at offset 74 of the 512-byte record.
std::string text_of(const text_case& t, std::vector<u8>* rec) {
  rec->assign(512, 0);
  fill_detail(rec->data(), t.c, t.s, t.d, t.a1, t.a2, t.a3, t.a4, t.a5, t.from_ris);
  return reinterpret_cast<const char*>(rec->data() + 74);
}

// Unknown codes have no uniform answer, so each is written out: 5/0/4 gives an empty text, 3/0/3
// "Invalid Detail" with the location, and 2/2/3 the location alone. An argument too large for its
// byte field is reduced in its own way as well: drive 300 is stored as 255, while lockup code
// 0x1E3 is reported by its low byte, 0xE3 = 227.
TEST(event_texts, every_class_subclass_and_detail_gives_its_text_and_fields) {
  // Real strings for the events that take an address. For class 11, a2 is both the width and the
  // limit: "abc" with 5 is padded on the left to five characters, and with 2 is cut to "ab".
  static const char abc[] = "abc";
  static const char model[] = "MODELX";
  static const char version[] = "HPG4";
  // A bay argument of 0xFF00 names no bay, and the number is then derived from the drive, so drive
  // 6 reads as bay 7. Connector characters can come packed in one argument: 0x3149 is '1' (0x31)
  // followed by 'I' (0x49).
  const u64 pabc = reinterpret_cast<uintptr_t>(abc);
  const u64 pmodel = reinterpret_cast<uintptr_t>(model);
  // Block ranges are built from a high word, a low word and a count, with the last block included:
  // 1, 0x10 and 0x10 give 0x100000010-0x10000001F. A count of 1 therefore shows the same block
  // twice.
  const u64 pversion = reinterpret_cast<uintptr_t>(version);
  // No drive, box or device records are loaded: every connector reads "??", every box 0.
  const std::vector<text_case> cases = {
      {0, 0, 0, 0, 0, 0, 0, 0, false, "No events to report.", {}},
      {0, 0, 1, 0, 0, 0, 0, 0, false, "Event Notifier Disabled.", {}},
      {0, 0, 2, 0, 0, 0, 0, 0, false, "Event timeout reached; no events to report.", {}},
      {0, 0, 3, 0, 0, 0, 0, 0, false, "", {}},
      {0, 1, 0, 0, 0, 0, 0, 0, false, "Event queue overflow.", {}},
      {0, 2, 0, 0, 0, 0, 0, 0, false, "", {}},
      {1,
       0,
       1,
       3,
       1,
       0,
       4,
       0,
       false,
       "Hot-plug drive inserted, Port=?? Box=0 Bay=4 SN=                    ",
       {{10, 3}, {12, 1}, {14, 3}, {15, 4}, {18, '?'}, {19, '?'}}},
      {1, 0, 0, 3, 0, 0, 4, 0, true, "Hot-plug drive removed, Port=?? Box=0 Bay=4", {}},
      {1,
       0,
       0,
       6,
       0,
       0,
       0xFF00,
       0,
       true,
       "Hot-plug drive removed, Port=?? Box=0 Bay=7",
       {{15, 7}, {16, 0xFF}}},
      {1,
       1,
       1,
       1,
       2,
       20,
       0,
       0,
       false,
       "Power supply inserted. Port=?? Box=0",
       {{10, 1}, {12, 2}, {14, 20}}},
      {1, 1, 0, 1, 2, 3, 0, 0, false, "Power supply removed. Port=?? Box=0", {}},
      {1, 2, 1, 0, 0, 3, 9, 0, false, "Fan inserted, Port=??, storage system 0 - ", {{19, 9}}},
      {1, 2, 0, 0, 0, 3, 0, 0, false, "Fan removed, Port=??, storage system 0 - ", {}},
      {1, 3, 1, 0, 0, 3, 0, 0, false, "UPS connected to power supply. Port=?? Box=0", {}},
      {1, 3, 0, 0, 0, 3, 0, 0, false, "UPS removed from power supply. Port=?? Box=0", {}},
      {1, 4, 1, 1, 0, 0, 0, 0, false, "Redundant controller A inserted", {{10, 1}}},
      {1, 4, 0, 2, 0, 0, 0, 0, false, "Redundant controller B removed", {}},
      {1,
       5,
       1,
       4,
       0,
       0,
       0xFF00,
       0,
       false,
       "Hot-plug Non-disk device inserted, Port=?? Box=0 Bay=5",
       {{16, 0xFF}}},
      {1, 5, 0, 4, 0, 0, 2, 0, false, "Hot-plug Non-disk device removed, Port=?? Box=0 Bay=2", {}},
      {1,
       6,
       0,
       40,
       1,
       2,
       0,
       0x01000000,
       false,
       "Enclosure removed, Port=??, storage system 1 - ",
       {{26, 40}, {14, 1}, {15, 2}, {30, 0x01}, {33, 0}}},
      {1, 6, 1, 40, 0, 0, 0, 0, false, "Enclosure added, Port=??, storage system 0 - ", {}},
      {1,
       6,
       2,
       40,
       0,
       0,
       0,
       0,
       false,
       "Enclosure IO module removed, Port=??, storage system 0 - ",
       {}},
      {1,
       6,
       3,
       40,
       0,
       0,
       0,
       0,
       false,
       "Enclosure IO module added, Port=??, storage system 0 - ",
       {}},
      {1, 6, 4, 40, 0, 0, 0, 0, false, "Enclosure repaired, Port=??, storage system 0 - ", {}},
      {1,
       6,
       5,
       40,
       0,
       0,
       0,
       0,
       false,
       "Enclosure IO module repaired, Port=??, storage system 0 - ",
       {}},
      {1,
       6,
       8,
       40,
       0,
       0,
       0,
       0,
       false,
       "External array controller removed, Port=??, storage system 0 - ",
       {}},
      {1,
       6,
       9,
       40,
       0,
       0,
       0,
       0,
       false,
       "External array controller added, Port=??, storage system 0 - ",
       {}},
      {1, 6, 6, 40, 0, 0, 0, 0, false, ", Port=??, storage system 0 - ", {}},
      {1,
       7,
       0,
       5,
       0,
       0,
       6,
       1,
       false,
       "Disk Drive redundant path removed, Port=?? Box=0 Bay=6",
       {{20, 1}}},
      {1, 8, 0, 0, 0, 0, 0, 0, false, "", {}},
      {2,
       0,
       0,
       99,
       0,
       0,
       0,
       0,
       false,
       "The cable attached to P?? is not an authentic QX cable",
       {{10, 99}}},
      {2, 0, 1, 99, 0, 0, 0, 0, false, "The cable attached to P?? mgmt interface has failed", {}},
      {2, 0, 2, 99, 0, 0, 0, 0, false, "The cable attached to P?? is reporting link errors", {}},
      {2, 0, 3, 99, 0, 0, 0, 0, false, "The cable attached to P?? configuration has failed", {}},
      {2, 0, 4, 99, 0, 0, 0, 0, false, "", {}},
      {2, 1, 0, 0, 0, 0, 0, 0, false, "Controller memory ECC error limit exceeded", {}},
      {2, 2, 0, 1, 2, 3, 4, 0, false, "Fan failure, Port=??, storage system 0 - ", {{19, 4}}},
      {2, 2, 1, 1, 2, 3, 4, 0, false, "Fan degraded, Port=??, storage system 0 - ", {}},
      {2, 2, 2, 1, 2, 3, 4, 0, false, "Fan is now operational, Port=??, storage system 0 - ", {}},
      {2, 2, 3, 1, 2, 3, 4, 0, false, ", Port=??, storage system 0 - ", {}},
      {2, 3, 0, 0, 0, 0, 0, 0, false, "", {}},
      {2,
       4,
       0,
       0x12,
       0x345,
       0,
       0,
       0,
       false,
       "Cache disabled, disable_code=0x0012 status=0x00000345",
       {{10, 0x12}}},
      {2, 4, 1, 0, 7, 0, 0, 0, false, "Cache enabled, status=0x00000007", {}},
      {2, 4, 2, 0, 0, 0, 0, 0, false, "Cache battery/Super cap is missing", {}},
      {2, 4, 3, 0, 0, 0, 0, 0, false, "", {}},
      {2, 4, 4, 0, 0, 0, 0, 0, false, "Cache module is missing", {}},
      {2,
       4,
       5,
       0,
       0,
       0,
       0,
       0,
       false,
       "Cache module flash memory is missing (but Super cap is attached)",
       {}},
      {2, 4, 6, 0, 0, 0, 0, 0, false, "Cache module is incompatible with controller", {}},
      {2, 5, 0, 1, 0, 0, 0, 0, false, "SCSI bus speed downshifted, SCSI port 2", {}},
      {2, 5, 1, 1, 0, 0, 0, 0, false, "", {}},
      {2,
       6,
       0,
       20,
       40,
       3,
       0,
       0,
       false,
       "Expander Phy Err Thresh Exceeded, Port=?? Box=0 Exp=0 Phy=3",
       {{15, 3}}},
      {2, 6, 1, 0, 0, 0, 0, 0, false, "", {}},
      {2,
       6,
       8,
       0,
       0,
       40,
       0,
       0,
       false,
       "Controller to Switch Expander Phy Err Thresh Exceeded; Port=?? Phy=40",
       {{34, 0xFE}, {35, 0xFF}, {37, 2}, {38, 0xFF}, {50, 5}, {51, 1}, {55, 2}, {56, 0xFF}}},
      {2,
       6,
       12,
       0,
       2,
       3,
       4,
       0x3149,
       false,
       "Expander Phy Disabled: Excessive Link Errors, Port=1I Box=4 Device=2 Phy=3",
       {{10, '1'}, {11, 'I'}, {13, 4}}},
      {2, 6, 13, 40, 0, 0, 0, 0, false, "", {}},
      {2,
       7,
       0,
       20,
       0x3149,
       5,
       0,
       0,
       false,
       "Unsupported Redundant Cabling detected, Port=1I",
       {{12, '1'}, {13, 'I'}, {14, 5}}},
      {2,
       7,
       0,
       2,
       0x3149,
       5,
       0,
       0,
       false,
       "Unsupported Redundant Cabling detected, Port=1I Box=0",
       {}},
      {2, 7, 1, 2, 0, 0, 0, 0, false, "", {}},
      {2,
       8,
       0,
       9,
       0xABC,
       0,
       0,
       0,
       false,
       "PCI-E LL correctable errors, count=9, LLErrStatus=0x00000ABC",
       {{10, 9}}},
      {2,
       9,
       0,
       40,
       0,
       0,
       0,
       0,
       false,
       "Enclosure IO management module is now operational Device=40 Port=?? Box=0",
       {}},
      {2,
       9,
       1,
       40,
       0,
       0,
       0,
       0,
       false,
       "Enclosure IO management module failure Device=40 Port=?? Box=0",
       {}},
      {2, 9, 2, 40, 0, 0, 0, 0, false, "Enclosure IO management failure - no management Box=0", {}},
      {2, 9, 3, 40, 0, 0, 0, 0, false, "", {}},
      {2, 10, 0, 0, 0, 0, 0, 0, false, "Encryption Self-Test failed", {}},
      {2, 10, 1, 0, 0, 0, 0, 0, false, "", {}},
      {2, 11, 0, 0, 0, 0, 0, 0, false, "", {}},
      {3,
       0,
       0,
       1,
       2,
       3,
       0,
       0,
       false,
       "Temperature limit reached, Port=??, storage system 0 - ",
       {{10, 1}, {12, 2}, {14, 3}}},
      {3, 0, 1, 1, 2, 3, 0, 0, false, "Temperature warning, Port=??, storage system 0 - ", {}},
      {3,
       0,
       2,
       1,
       2,
       3,
       0,
       0,
       false,
       "Temperature now within normal range, Port=??, storage system 0 - ",
       {}},
      {3, 0, 3, 1, 2, 3, 0, 0, false, "Invalid Detail, Port=??, storage system 0 - ", {}},
      {3, 1, 0, 1, 2, 3, 0, 0, false, "Power supply fault, Port=??, storage system 0 - ", {}},
      {3,
       1,
       1,
       1,
       2,
       3,
       0,
       0,
       false,
       "Power supply now operational, Port=??, storage system 0 - ",
       {}},
      {3,
       1,
       5,
       1,
       2,
       3,
       0,
       0,
       false,
       "Power supply now operational, Port=??, storage system 0 - ",
       {}},
      {3, 2, 0, 1, 2, 3, 0, 0, false, "Door open, Port=??, storage system 0 - ", {}},
      {3, 2, 1, 1, 2, 3, 0, 0, false, "Door is now OK (closed), Port=??, storage system 0 - ", {}},
      {3, 3, 0, 1, 2, 3, 0, 0, false, "Door is now OK (closed), Port=??, storage system 0 - ", {}},
      {3, 6, 0, 1, 2, 3, 0, 0, false, "Door is now OK (closed), Port=??, storage system 0 - ", {}},
      {3,
       4,
       0,
       1,
       2,
       3,
       70,
       65,
       false,
       "Controller temperature limit reached, Controller=1 Sensor=2:3 Temp=70 Limit=65",
       {{15, 70}, {16, 65}}},
      {3,
       4,
       1,
       1,
       2,
       3,
       70,
       65,
       false,
       "Controller temperature warning, Controller=1 Sensor=2:3 Temp=70 Limit=65",
       {}},
      {3,
       4,
       2,
       1,
       2,
       3,
       70,
       65,
       false,
       "Controller temperature now within normal range, Controller=1 Sensor=2:3 Temp=70",
       {}},  // cut at 79
      {3,
       4,
       3,
       1,
       2,
       3,
       70,
       65,
       false,
       "Invalid Detail, Controller=1 Sensor=2:3 Temp=70 Limit=65",
       {}},
      {3,
       5,
       0,
       1,
       2,
       3,
       4,
       0x105,
       false,
       "Current Power Mode:1 Next Mode:2 Warning:3 D-State:4 P-Rate:5",
       {{26, 5}}},
      {3,
       5,
       1,
       1,
       2,
       3,
       70,
       65,
       false,
       "Controller is throttling power, Controller=1 Sensor=2:3 Temp=70 Limit=65",
       {}},
      {3,
       5,
       2,
       1,
       2,
       3,
       70,
       65,
       false,
       "Controller returned to normal power levels, Controller=1 Sensor=2:3 Temp=70 Lim",
       {}},  // cut at 79
      {3, 5, 3, 0, 0, 0, 0, 0, false, "", {}},
      {4,
       0,
       0,
       2,
       0x13,
       0,
       0,
       3,
       false,
       "Physical drive failure, Port=?? Box=0 Bay=3 reason=0x13",
       {{12, 0x13}, {16, 3}}},
      {4,
       0,
       1,
       2,
       0x13,
       0,
       0,
       3,
       false,
       "Drive failure imminent, Port=?? Box=0 Bay=3 reason=0x13",
       {}},
      {4,
       0,
       2,
       2,
       0x13,
       0,
       0,
       0xFF00,
       false,
       "Drive is offline/disabled, Port=?? Box=0 Bay=3 reason=0x13",
       {{17, 0xFF}}},
      {4, 0, 3, 2, 0x13, 0, 0, 3, false, "Drive is re-enabled, Port=?? Box=0 Bay=3", {}},
      {4,
       0,
       4,
       2,
       0,
       0,
       0,
       3,
       false,
       "SSD Drive is reporting wear-out conditions, Port=?? Box=0 Bay=3",
       {}},
      {4, 0, 5, 2, 0, 0, 0, 3, false, ", Port=?? Box=0 Bay=3", {}},
      {4, 1, 0, 2, 0, 0, 9, 0, false, "Drive error log updated, Port=?? Box=0 Bay=9", {{16, 9}}},
      {4,
       1,
       1,
       pmodel,
       pversion,
       0,
       0,
       0,
       false,
       "Drive firmware update req., model MODELX (min. ver=HPG4)",
       {{10, 'M'}, {15, 'X'}, {16, 0}, {26, 'H'}, {29, '4'}}},
      {4, 1, 1, 0x1234, 0x5678, 0, 0, 0, true, "", {{10, 0}}},
      {4, 1, 2, 0, 0, 0, 0, 0, false, "", {}},
      {4,
       1,
       3,
       2,
       80,
       1,
       5,
       0,
       false,
       "SSD Wear Status: 80 percent threshold passed, Port=?? Box=0 Bay=5",
       {{17, 80}, {18, 1}}},
      {4,
       1,
       3,
       2,
       30,
       0,
       0xFF00,
       0,
       false,
       "SSD Wear Status: 30 days threshold passed, Port=?? Box=0 Bay=3",
       {{13, 0xFF}}},
      {4, 2, 0, 2, 0, 0, 0, 7, false, "Drive could not be authenticated, Port=?? Box=0 Bay=7", {}},
      {4, 3, 0, 0, 0, 0, 0, 0, false, "", {}},
      {5,
       0,
       0,
       1,
       0,
       3,
       0,
       0,
       false,
       "State change, logical drive 1, new state=DEGRADED",
       {{13, 3}}},
      {5, 0, 0, 1, 0, 40, 0, 0, false, "State change, logical drive 1, new state=INVALID", {}},
      {5, 0, 1, 7, 0, 0, 0, 0, false, "Media exchanged detected, logical drive 7", {{10, 7}}},
      {5,
       0,
       2,
       1,
       2,
       3,
       0,
       0,
       false,
       // Drive 2, which no present box holds, is in bay 3 as identify reports it.
       "Rebuild abort - read err, LDrv=1 Port=?? Box=0 Bay=3",
       {{12, 2}, {13, 3}, {20, 3}}},
      {5,
       0,
       3,
       1,
       300,
       2,
       0,
       0,
       false,
       "Rebuild abort - write err, LDrv=1 Port=?? Box=0 Bay=0",
       {{12, 255}, {14, 255}}},
      {5, 0, 4, 1, 0, 0, 0, 0, false, "", {}},
      {5,
       1,
       0,
       1,
       40,
       5,
       6,
       0x07000008,
       false,
       "Fatal drive error, Port=?? Box=0 Bay=0",
       {{20, 0xFF}, {18, 7}, {16, 8}}},
      {5, 1, 1, 1, 0, 0x1000, 8, 0, false, "Rebuild URE, LDrv=1 LBA=0x000001000-0x000001007", {}},
      {5, 1, 2, 1, 0, 0, 0, 0, false, "", {}},
      {5,
       2,
       0,
       2,
       0,
       0,
       0,
       0,
       false,
       "Parity/consistency initialization complete, logical drive 2",
       {}},
      {5,
       2,
       1,
       2,
       1,
       0x10,
       0x10,
       0,
       false,
       "Surface Scan URE, LDrv=2 LBA=0x100000010-0x10000001F",
       {}},
      {5,
       2,
       2,
       2,
       0,
       0,
       0,
       0,
       false,
       "Surface Scan completed successful pass, logical drive 2",
       {}},
      {5,
       2,
       3,
       2,
       0,
       8,
       1,
       0,
       false,
       "Inconsistent stripe, LDrv=2 LBA=0x000000008-0x000000008",
       {}},
      {5, 2, 4, 2, 0, 0, 0, 40, false, "Fixed inconsistent data drive, Port=?? Box=0 Bay=0", {}},
      {5,
       2,
       5,
       2,
       0,
       8,
       2,
       0,
       false,
       "Fixed inconsistent parity, LDrv=2 LBA=0x000000008-0x000000009",
       {}},
      {5,
       2,
       6,
       2,
       0,
       0,
       0,
       0,
       false,
       "Parity/consistency initialization FORCED complete, logical drive 2",
       {}},
      {5,
       2,
       7,
       2,
       9,
       0,
       0,
       0,
       false,
       "Surface Analysis Pass Information, LDrv=2 Number of passes=9",
       {{12, 9}}},
      {5, 2, 8, 2, 0, 0, 0, 0, false, "", {}},
      {5, 3, 0, 2, 0, 0, 0, 0, false, "", {}},
      {5,
       5,
       0,
       2,
       3,
       0,
       0,
       0,
       false,
       "Brimcache metadata restore failure primary volume 2 cache volume 3",
       {{12, 3}}},
      {6, 0, 0, 5, 6, 0, 0, 0, false, "Redundant controller status change", {{10, 5}, {14, 6}}},
      {6, 0, 1, 0, 0, 0, 0, 0, false, "", {}},
      {7, 0, 0, 0, 0, 0, 0, 0, false, "", {}},
      {10, 0, 0, 0, 0, 0, 0, 0, false, "", {}},
      {11, 0, 0, pabc, 5, 0, 0, 0, false, "  abc", {}},
      {11, 3, 4, pabc, 2, 0, 0, 0, false, "ab", {}},
      {11, 0, 0, 0x1234, 5, 0, 0, 0, true, "", {}},
      {12,
       0,
       0,
       0x1E3,
       0xDEAD,
       0,
       0,
       0,
       false,
       "Previous Firmware Lockup Detected, Lockup Code=227 Detail=0x0000DEAD",
       {{10, 0xE3}, {11, 0xAD}}},
      {12, 1, 0, 0, 0, 0, 0, 0, false, "", {}},
      {13, 0, 0, 0, 0, 0, 0, 0, false, "", {}},
      {13,
       0,
       1,
       0,
       0,
       0,
       0,
       0,
       false,
       "Firmware has been locked and may not be flashed to another version",
       {}},
      {13, 0, 2, 0, 0, 0, 0, 0, false, "Firmware has been unlocked and may now be flashed", {}},
      {13, 1, 1, 0, 0, 0, 0, 0, false, "", {}},
      {14, 0, 7, 0, 0, 0, 0, 0, false, "Encryption has been enabled", {}},
      {14, 0, 8, 0, 0, 0, 0, 0, false, "", {}},
      {14, 1, 11, 0, 0, 0, 0, 0, false, "The encryption role permissions have been reset", {}},
      {14, 2, 10, 0, 0, 0, 0, 0, false, "User login is re-enabled", {}},
      {14,
       3,
       1,
       0,
       0,
       0,
       0,
       0,
       false,
       "Critical security parameters have been zeroized because of a corrupted NVRAM",
       {}},
      {14, 4, 0, 0, 0, 0, 0, 0, false, "A communication failure with oVK has occurred", {}},
      {14,
       5,
       3,
       0,
       0,
       0,
       0,
       0,
       false,
       "Incorrect drive keys were present in the remote key manager",
       {}},
      {14,
       6,
       3,
       0,
       0,
       0,
       0,
       0,
       false,
       "Encrypted logical drives are offline because of a local master key mismatch",
       {}},
      {14,
       7,
       2,
       0,
       0,
       0,
       0,
       0,
       false,
       "Remote key manager configuration is no longer redundant",
       {}},
      {14,
       8,
       0,
       5,
       0,
       0,
       0,
       0,
       false,
       "Logical drive U05 with a different local master key has been imported",
       {}},
      {14, 9, 0, 0, 0, 0, 0, 0, false, "", {}},
      {15, 0, 0, 0, 0, 0, 0, 0, false, "Broadcast Change", {}},
      {15, 0, 5, 0, 0, 0, 0, 0, false, "Broadcast Asynchronous Event", {}},
      {15, 0, 7, 0, 0, 0, 0, 0, false, "Broadcast Reserved 4", {}},
      {15, 0, 8, 0, 0, 0, 0, 0, false, "", {}},
      {15, 1, 0, 0, 0, 0, 0, 0, false, "", {}},
      {16, 0, 0, 0, 0, 0, 0, 0, false, "", {}},
  };
  std::vector<u8> rec;
  for (const text_case& t : cases) {
    const std::string m = text_of(t, &rec);
    // The codes are printed with a failure, because the loop gives no other hint as to which row
    // went wrong.
    EXPECT_EQ(m, t.message) << "(" << t.c << "," << t.s << "," << t.d << ")";
    for (const auto& [off, v] : t.fields)
      EXPECT_EQ(rec[off], v) << "(" << t.c << "," << t.s << "," << t.d << ") +" << off;
    EXPECT_LT(m.size(), 80u);
    // The message field is 80 bytes long, from 74 to 153 with its terminator, so 154 is the first
    // byte that must stay untouched.
    for (u32 i = 154; i < 512; ++i) ASSERT_EQ(rec[i], 0) << "nothing past the message";
  }
}

// A box's connector characters and box number come from its box record, its serial text from
// the enclosure device the enclosure layer names for it; a record without a connector name and
// a box without an enclosure device read "??" and empty.
u32 box_3_holds_device_7(u32 box) { return box == 3 ? 7 : ENCL_BOX_NO_DRIVE; }

// Each case runs twice, first without and then with an enclosure device for box 3. Connector and
// box number must be the same both times, since they come from the box record; only the serial
// text at the end may change.
TEST(event_texts, a_box_reads_its_record_and_its_enclosure_device) {
  const SAS_ENCLOSURE_DATA saved_box = sas_enclosure[3];
  char saved_serial[DRIVE_SERIAL_LENGTH];
  std::memcpy(saved_serial, drive_params[7].serial_number, sizeof saved_serial);
  const auto saved_row = encl_drive.box_drive;

  sas_enclosure[3] = {};
  // Copies the terminator as well. The record and the message show the characters after the
  // leading 'P', so "P2E" becomes Port=2E.
  std::memcpy(sas_enclosure[3].connector_name, "P2E", 4);
  // The number shown as the storage system is this position on the port, 5, and not the box's
  // index, 3.
  sas_enclosure[3].box_on_port = 5;
  // Clearing the field first keeps remains of an earlier, longer serial from following the ten
  // characters written next.
  std::memset(drive_params[7].serial_number, 0, sizeof saved_serial);
  // The leading blanks are deliberate: the text must end in "ENC0123" without them.
  std::memcpy(drive_params[7].serial_number, "   ENC0123", 10);
  // a3 is the box index in these events. The last case names box 4, which has no connector name
  // and for which the hook reports no drive, so it reads the same in both passes.
  const text_case cases[] = {
      {3,
       0,
       0,
       1,
       2,
       3,
       0,
       0,
       false,
       "Temperature limit reached, Port=2E, storage system 5 - ",
       {{16, '2'}, {17, 'E'}, {18, 5}}},
      {2,
       2,
       0,
       1,
       2,
       3,
       4,
       0,
       false,
       "Fan failure, Port=2E, storage system 5 - ",
       {{16, '2'}, {17, 'E'}, {18, 5}}},
      {3,
       0,
       0,
       1,
       2,
       4,
       0,
       0,
       false,
       "Temperature limit reached, Port=??, storage system 0 - ",
       {{16, '?'}, {17, '?'}, {18, 0}}},
  };
  std::vector<u8> rec;
  for (const bool with_device : {false, true}) {
    encl_drive.box_drive = with_device ? box_3_holds_device_7 : saved_row;
    for (const text_case& t : cases) {
      std::string want = t.message;
      // The serial is the last part of the message, so the expected text for box 3 can be formed
      // by appending it.
      if (with_device && t.a3 == 3) want += "ENC0123";
      EXPECT_EQ(text_of(t, &rec), want) << "(" << t.c << "," << t.s << ") box " << t.a3;
      for (const auto& [off, v] : t.fields)
        EXPECT_EQ(rec[off], v) << "(" << t.c << "," << t.s << ") box " << t.a3 << " +" << off;
    }
  }

  encl_drive.box_drive = saved_row;
  sas_enclosure[3] = saved_box;
  std::memcpy(drive_params[7].serial_number, saved_serial, sizeof saved_serial);
}

// The reporting expander's I/O module (+36) is the enclosure layer's module index plus one, 0 for
// none and for a box index above 16 (the layer is not asked then).
u32 io_module_asks = 0;
// Gives three kinds of answer: index 1 for expander 5 of box 3, index 0 for box 4, and 7, which is
// no usable index, for everything else. The call counter runs from program start and is never
// reset, so using this hook in a second test would upset the count expected here.
u32 module_1_holds_expander_5_of_box_3(u32 box, u32 expander) {
  ++io_module_asks;
  return box == 3 && expander == 5 ? 1 : box == 4 ? 0 : 7;
}

TEST(event_texts, a_phy_error_names_the_expanders_io_module_as_the_enclosure_layer_gives_it) {
  std::vector<pal_device_info> table(PAL_MAX_DEVICES);
  pal_device_info* saved_table = PALMGR.PALDeviceInfo;
  PALMGR.PALDeviceInfo = table.data();
  table[5].DevPresStatus = 1;
  table[5].DeviceType = PAL_DEV_EXPANDER;
  const auto saved_row = encl_drive.get_io_module_index_of_exp;
  std::vector<u8> rec;
  // Logs a phy error of expander 5 in the given box and returns the module byte. The message is
  // ignored, since only the record is of interest, and `rec` is cleared on each call by text_of.
  const auto io_module = [&](u64 box) {
    text_of({2, 6, 0, box, 5, 0, 0, 0, false, "", {}}, &rec);
    return rec[36];
  };
  // Runs before the hook is installed, so it shows the default answer and does not add to the
  // counter.
  EXPECT_EQ(io_module(3), 0) << "no expander belongs to an I/O module";
  encl_drive.get_io_module_index_of_exp = module_1_holds_expander_5_of_box_3;
  // Index 1 is stored as 2. The shift by one keeps 0 free for "none", which is why box 4 with
  // index 0 gives 1.
  EXPECT_EQ(io_module(3), 2);
  EXPECT_EQ(io_module(4), 1);
  // Box 16 is the last index for which the layer is still asked. It answers 7, and the result is 0
  // rather than 8.
  EXPECT_EQ(io_module(16), 0) << "any answer above 1 is no module";
  EXPECT_EQ(io_module_asks, 3u);
  // The result alone would not distinguish this from box 16. The unchanged counter proves that the
  // layer was not asked at all.
  EXPECT_EQ(io_module(17), 0);
  EXPECT_EQ(io_module_asks, 3u) << "a box index above 16 is no box";
  encl_drive.get_io_module_index_of_exp = saved_row;
  PALMGR.PALDeviceInfo = saved_table;
}

// The attached-device block of a phy-error record, read back from its bytes.
struct attached_block {
  u16 device;         // +16
  u8 wwn[8];          // +42
  u8 type;            // +50
  // 0xFF for a device that is not an expander and for an expander with flag bit 6 set, 1 for an
  // expander with flag bit 30, 0 for one with neither flag.
  u8 expander_kind;   // +51
  u8 box_index;       // +52
  u8 box_number;      // +53
  // Derived from the reporting box's number and the hop counts. With number 4 at one hop, a device
  // in another box gives 5 at two hops, 4 at one and 3 at none; a device in the same box keeps 4.
  u8 byte54;          // +54
  // 0xFF in the case where the box index is outside 0 to 15, otherwise 0 in the cases below.
  u8 attachment;      // +55
  // 0 for a drive, 1 for an external expander and 2 for an internal one.
  u8 bay;             // +56
};
attached_block decode_attached(const std::vector<u8>& r) {
  attached_block b{};
  // Stored with the low byte first. The shift binds tighter than the OR, so no parentheses are
  // needed.
  b.device = static_cast<u16>(r[16] | r[17] << 8);
  std::memcpy(b.wwn, &r[42], 8);
  b.type = r[50];
  b.expander_kind = r[51];
  b.box_index = r[52];
  b.box_number = r[53];
  b.byte54 = r[54];
  b.attachment = r[55];
  b.bay = r[56];
  return b;
}

TEST(event_texts, a_phy_error_names_the_attached_device_over_the_path_both_share) {
  // Expander 5 of box 1 (box number 4 on its port) reports phy 3, behind which device 7 sits.
  // Path 0 of the two entries leads over different controller phys, path 1 over the same.
  std::vector<pal_device_info> table(PAL_MAX_DEVICES);
  pal_device_info* saved_table = PALMGR.PALDeviceInfo;
  PALMGR.PALDeviceInfo = table.data();
  // Copies all four boxes, 0 to 3, although only 1 to 3 are changed, so that the restore can be a
  // single copy back to the start of the array.
  const std::vector<SAS_ENCLOSURE_DATA> saved_boxes(sas_enclosure, sas_enclosure + 4);
  const drive_parms saved5 = drive_params[5], saved7 = drive_params[7];
  for (u32 b = 1; b < 4; ++b) sas_enclosure[b].present = 1;
  sas_enclosure[1].box_on_port = 4;
  drive_params[5].box_index = 1;
  drive_params[7].phys_bay_in_box = 9;
  pal_device_info& x = table[5];
  x.DevPresStatus = 1;
  x.DeviceType = PAL_DEV_EXPANDER;
  x.External = 1;
  // This entry links the two devices: the event names only expander 5 and phy 3, and device 7 is
  // found through it.
  x.PhytoIndex[3] = 7;
  x.Path[0].CtlrPhyMap = 0x0F;
  x.Path[0].NumHops = 1;
  x.Path[1].CtlrPhyMap = 0xF0;
  x.Path[1].NumHops = 1;
  pal_device_info& a = table[7];
  a.DevPresStatus = 1;
  // 0x01 overlaps the expander's 0x0F on path 0 but is not equal to it, and path 0 must not be
  // chosen. Sharing a path therefore means having the same phy map, not just a phy in common.
  a.Path[0].CtlrPhyMap = 0x01;
  a.Path[1].CtlrPhyMap = 0xF0;
  const u8 wwn[8] = {0x50, 1, 2, 3, 4, 5, 6, 7};
  // Only path 1 gets an address, so finding it in the record proves which path was picked.
  std::memcpy(a.Path[1].WWN, wwn, 8);
  struct row {
    const char* what;
    u8 type;
    u32 flags;
    u8 external;
    u16 hops;
    u8 box_index;
    attached_block want;
  };
  // The address in each `want` is left empty because it is the same for all rows and is compared
  // separately. Rows that change only the hop count or the box show how the box number is formed;
  // the last three vary the expander's flags and its external mark.
  const row rows[] = {
      {"a drive of another box one hop further", 1, 0, 0, 2, 2,
       {7, {}, 1, 0xFF, 2, 5, 0, 0, 9}},
      {"a drive of the same box", 2, 0, 0, 2, 1, {7, {}, 2, 0xFF, 1, 4, 0, 0, 9}},
      {"a drive of another box nearer the controller", 1, 0, 0, 0, 3,
       {7, {}, 1, 0xFF, 3, 3, 0, 0, 9}},
      {"a drive of another box as far", 1, 0, 0, 1, 3, {7, {}, 1, 0xFF, 3, 4, 0, 0, 9}},
      {"a device in no box 0-15", 1, 0, 0, 2, 16, {7, {}, 1, 0xFF, 16, 0, 0xFF, 0, 8}},
      {"a switch expander, internal", PAL_DEV_EXPANDER, 1u << 30, 0, 2, 2,
       {7, {}, PAL_DEV_EXPANDER, 1, 2, 5, 0, 2, 0xFF}},
      {"an expander flagged bit 6, external", PAL_DEV_EXPANDER, 1u << 6, 1, 2, 2,
       {7, {}, PAL_DEV_EXPANDER, 0xFF, 2, 5, 0, 1, 0xFF}},
      {"an expander, external", PAL_DEV_EXPANDER, 0, 1, 2, 2,
       {7, {}, PAL_DEV_EXPANDER, 0, 2, 5, 0, 1, 0xFF}},
  };
  std::vector<u8> rec;
  for (const row& r : rows) {
    // Everything that differs between rows is written on each pass, so no row inherits a value
    // from the one before.
    a.DeviceType = r.type;
    a.Flags = r.flags;
    a.External = r.external;
    a.Path[1].NumHops = r.hops;
    drive_params[7].box_index = r.box_index;
    // Expander link up on phy 3: its expander block, then the attached block.
    text_of({2, 6, 11, 1, 5, 3, 0, 0, false, "", {}}, &rec);
    const attached_block got = decode_attached(rec);
    EXPECT_EQ(got.device, r.want.device) << r.what;
    EXPECT_EQ(std::memcmp(got.wwn, wwn, 8), 0) << r.what << ": path 1's address";
    EXPECT_EQ(got.type, r.want.type) << r.what;
    EXPECT_EQ(got.expander_kind, r.want.expander_kind) << r.what;
    EXPECT_EQ(got.box_index, r.want.box_index) << r.what;
    EXPECT_EQ(got.box_number, r.want.box_number) << r.what;
    EXPECT_EQ(got.byte54, r.want.byte54) << r.what;
    EXPECT_EQ(got.attachment, r.want.attachment) << r.what;
    EXPECT_EQ(got.bay, r.want.bay) << r.what;
    // Offset 13 belongs to the expander's own block. Working out the attached box's number must
    // not alter it.
    EXPECT_EQ(rec[13], 4) << r.what << ": the reporting box's number stays";
  }

  // No path in common: the console names both devices and the block stays empty but for the
  // attached device the expander block names.
  a.DeviceType = 1;
  // Path 0 already differs, 0x01 against 0x0F. The others all need a new value: maps the test
  // never set are 0 in both entries and would count as equal.
  for (u32 path = 1; path < PAL_MAX_PATHS; ++path) a.Path[path].CtlrPhyMap = 0x0F00;
  const u64 mark = klog_last_seq();
  text_of({2, 6, 11, 1, 5, 3, 0, 0, false, "", {}}, &rec);
  // The text is matched as a pattern, hence the escaped parentheses. The attached device comes
  // first and the reporting expander second.
  EXPECT_TRUE(klog_contains("fill_attached_phy_error_info: attached device path invalid \\(007, 005\\)",
                            mark));
  EXPECT_EQ(rec[16], 7);
  for (u32 i = 42; i <= 56; ++i) EXPECT_EQ(rec[i], 0) << "byte " << i;

  // Puts back everything the test borrowed. The table pointer must not outlive the local vector,
  // and later tests expect no box or drive records to be loaded.
  std::copy(saved_boxes.begin(), saved_boxes.end(), sas_enclosure);
  drive_params[5] = saved5;
  drive_params[7] = saved7;
  PALMGR.PALDeviceInfo = saved_table;
}

TEST(event_texts, a_long_message_is_cut_at_79_characters) {
  static const char long_text[] =
      "01234567890123456789012345678901234567890123456789012345678901234567890123456789012345678901"
      "23456789";
  std::vector<u8> rec(512, 0);
  // The string is 100 characters long and a2 asks for all of them, so only the 80-byte message
  // field can be what cuts it.
  fill_detail(rec.data(), 11, 0, 0, reinterpret_cast<uintptr_t>(long_text), 100, 0, 0, 0, false);
  EXPECT_EQ(std::strlen(reinterpret_cast<const char*>(rec.data() + 74)), 79u);
  EXPECT_EQ(rec[74 + 79], 0);
  // The terminator takes byte 153, the last of the field, and the byte after it must still be
  // zero.
  EXPECT_EQ(rec[154], 0);
}

}  // namespace
