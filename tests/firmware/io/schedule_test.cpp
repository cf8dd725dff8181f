// Drive request scheduling: which drive serves a member's command, commands for members that
// must not serve them, chains, and requests waiting for their host data.
#include <memory>

#include "firmware/drive/hot_plug_neighbours.h"
#include "firmware/io/drive_schedule.h"
#include "firmware/io/io_tasks.h"
#include "firmware/pal/io_engine.h"
#include "firmware/ris/record/ris.h"
#include "firmware/runtime/lockup.h"
#include "io_bench.h"

namespace {

using iotest::io_test;

// The record's stored member-state codes (the fixture writes the bytes).
constexpr u8 GOOD = 0;
constexpr u8 FAILED = 1;
constexpr u8 REBUILD = 2;
// Negative, so it cannot equal a real drive number; this is why the table's drive column is an int
// while the other columns are u8.
constexpr int NOT_SENT = -1;

class schedule_test : public io_test {
 protected:
  // The record is only built here, not installed, so each test can edit its bytes first and then
  // call install().
  void SetUp() override {
    io_test::SetUp();
    drives(5, 0);
    fresh_record();
  }
  void TearDown() override {
    io_test::TearDown();  // a stopped controller's thread lets go of the global lock first
    // rec_ still owns the record at this point, as the fixture's members are destroyed only after
    // TearDown returns.
    ris_uninstall();
  }
  // Unit 0 in state OK over drives 0..3, every drive good, no spare standing in.
  void fresh_record() {
    rec_ = std::make_unique<ris_record>();
    // The loop covers unit 0 as well, so unit 0 must be set to OK after it, not before.
    for (u32 u = 0; u < RIS_UNITS; ++u) ld(u)[LD_VOLUME_STATE] = VOLUME_STATE_UNUSED;
    ld(0)[LD_VOLUME_STATE] = VOLUME_STATE_OK;
    for (u32 d = 0; d < 256; ++d) {
      // An entry that names its own index means no spare stands in for that member. A test puts a
      // spare in by storing another drive's number, such as 3 at index 1.
      ld(0)[LD_SPARE_MAP + d] = static_cast<u8>(d);
      ld(0)[LD_DRIVE_STATE + d] = GOOD;
    }
  }
  // Points into the raw bytes of the current record. fresh_record() replaces that record, so a
  // pointer obtained earlier must not be used after it.
  u8* ld(u32 unit) { return rec_->bytes + RIS_LOGICAL + unit * RIS_LOGICAL_SIZE + LOGICAL_CFG; }
  // A failed ASSERT here leaves only this helper; the calling test carries on unless it checks for
  // the failure itself.
  void install() { ASSERT_TRUE(ris_install(rec_.get())); }
  physical_request* member_request(u8 member, u8 opcode) {
    physical_request* r = req({.drive = member, .block = 64, .opcode = opcode});
    // 0xEE is none of the fixture's five drives, so a request whose drive was never chosen fails
    // the later checks on actual_drive.
    r->actual_drive = 0xEE;  // the scheduler chooses
    r->operation_type = DISK_OPERATION;
    return r;
  }
  std::unique_ptr<ris_record> rec_;
};

TEST_F(schedule_test, a_member_s_command_goes_to_the_drive_that_serves_it_or_ends_without_io) {
  const struct {
    const char* name;
    u8 member_state;
    u8 spare;  // drive standing in for member 1 (1: none)
    u8 spare_state;
    u8 opcode;
    u8 volume_state;
    int drive;  // the drive it is sent to, or NOT_SENT
    u8 status;  // driver_status when not sent
  } cases[] = {
      {"good member, read", GOOD, 1, GOOD, 0x28, VOLUME_STATE_OK, 1, 0},
      {"failed member, write, usable unit", FAILED, 1, GOOD, 0x2A, VOLUME_STATE_OK, NOT_SENT, 2},
      {"failed member, write(16), usable unit", FAILED, 1, GOOD, 0x8A, 3, NOT_SENT, 2},
      {"failed member, write, failed unit", FAILED, 1, GOOD, 0x2A, VOLUME_STATE_FAILED, NOT_SENT,
       4},
      {"failed member, read", FAILED, 1, GOOD, 0x28, VOLUME_STATE_OK, NOT_SENT, 4},
      {"failed member, good spare, read", FAILED, 3, GOOD, 0x28, VOLUME_STATE_OK, 3, 0},
      {"failed member, failed spare, write", FAILED, 3, FAILED, 0x2A, VOLUME_STATE_OK, NOT_SENT, 2},
      {"good member, good spare still in", GOOD, 3, GOOD, 0x28, VOLUME_STATE_OK, 3, 0},
      {"good member, rebuilding spare, write", GOOD, 3, REBUILD, 0x2A, VOLUME_STATE_OK, 3, 0},
      {"good member, rebuilding spare, read", GOOD, 3, REBUILD, 0x28, VOLUME_STATE_OK, 1, 0},
      {"good member, failed spare, write", GOOD, 3, FAILED, 0x2A, VOLUME_STATE_OK, 1, 0},
      {"rebuilding member, read past the rebuilt part", REBUILD, 1, GOOD, 0x88, VOLUME_STATE_OK,
       NOT_SENT, 4},
      {"rebuilding member, write", REBUILD, 1, GOOD, 0x2A, VOLUME_STATE_OK, 1, 0},
      {"wrong replacement, read", 3, 1, GOOD, 0x28, VOLUME_STATE_OK, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_record();
    ld(0)[LD_VOLUME_STATE] = c.volume_state;
    ld(0)[LD_DRIVE_STATE + 1] = c.member_state;
    ld(0)[LD_SPARE_MAP + 1] = c.spare;
    if (c.spare != 1) ld(0)[LD_DRIVE_STATE + c.spare] = c.spare_state;
    install();
    // The count runs on across rows, so it is cleared for the check that this row's request
    // completes exactly once.
    io_requests_completed = 0;
    physical_request* r = member_request(1, c.opcode);
    schedule_drive_request(r, 0);
    if (c.drive == NOT_SENT) {
      EXPECT_TRUE(sent().empty());
      EXPECT_EQ(io_requests_completed.load(), 1u);
      EXPECT_EQ(r->driver_status, c.status);
      EXPECT_EQ(r->iop_error, IOP_ERR_NO_PATH);
    } else {
      ASSERT_EQ(sent().size(), 1u);
      EXPECT_EQ(sent()[0], r);
      EXPECT_EQ(r->actual_drive, c.drive);
      EXPECT_EQ(r->PALPhyReq.Handle, 0x100u + c.drive);
      EXPECT_EQ(r->retry_count, 2);
      // Finish the request and empty the list, as the next row expects to find either nothing sent
      // or exactly one request.
      complete(r);
      sent().clear();
    }
  }
}

TEST_F(schedule_test, a_spare_entry_beyond_the_drive_table_is_never_used_to_index_or_address) {
  ld(0)[LD_SPARE_MAP + 1] = 200;  // a damaged record
  // Drive 200 is marked good so that its state gives no reason to pass it over. The read must fall
  // back to the member's own drive, 1.
  ld(0)[LD_DRIVE_STATE + 200] = GOOD;
  install();
  physical_request* r = member_request(1, 0x28);
  schedule_drive_request(r, 0);
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_EQ(r->actual_drive, 1);
  // A member index the record cannot name ends failed instead of indexing the maps.
  physical_request* bad = member_request(77, 0x28);
  schedule_drive_request(bad, 0);
  // The first read is still in the list, so a size of 1 means the second request was not sent.
  EXPECT_EQ(sent().size(), 1u);
  EXPECT_EQ(bad->driver_status, DRIVER_STATUS_FAILED);
}

TEST_F(schedule_test, a_write_chain_over_a_failed_member_sends_the_others_and_completes_that_one) {
  ld(0)[LD_DRIVE_STATE + 1] = FAILED;
  install();
  physical_request* chain[3];
  for (u8 m = 0; m < 3; ++m) chain[m] = member_request(m, 0x2A);
  chain[0]->next_request = chain[1];
  chain[1]->next_request = chain[2];
  // Only the head is handed over; the other two are reached through next_request, and the failed
  // one in the middle must not cut off the last.
  schedule_drive_request(chain[0], 1);
  EXPECT_EQ(sent(), (std::vector<physical_request*>{chain[0], chain[2]}));
  EXPECT_EQ(chain[1]->driver_status, DRIVER_STATUS_DATA);
  // The two requests that were sent are still outstanding, so only the one for the failed member
  // has been counted.
  EXPECT_EQ(io_requests_completed.load(), 1u);
}

TEST_F(schedule_test, an_internal_command_goes_to_the_drive_it_names) {
  ld(0)[LD_DRIVE_STATE + 1] = FAILED;
  install();
  // A read for failed member 1 would normally end without I/O. The originator code set below makes
  // the scheduler keep actual_drive as given instead of mapping the member.
  physical_request* r = member_request(1, 0x28);
  r->originator_code = ORIG_INTERNAL_COMMAND;
  r->actual_drive = 2;
  schedule_drive_request(r, 0);
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_EQ(r->actual_drive, 2);
}

TEST_F(schedule_test, a_chain_whose_host_data_is_still_copied_starts_when_the_copy_completes) {
  install();
  physical_request* first = member_request(0, 0x2A);
  physical_request* second = member_request(2, 0x2A);
  first->next_request = second;
  // A nonzero count means a copy is still running. Only the head waits on the list, which is why
  // head and tail are both first; second stays linked behind it.
  first->wcxc_transfer_status.sequence_count = 1;
  schedule_drive_request(first, 0);
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(WaitPhysicalList.wait_physical_head, first);
  EXPECT_EQ(WaitPhysicalList.wait_physical_tail, first);
  ASSERT_NE(first->wcxc_transfer_status.callback, nullptr);
  // The copy's completion, as the DMA engine reports it.
  wcxc_transfer_status& st = first->wcxc_transfer_status;
  // The count drops to zero before the callback runs, so the callback finds no copy outstanding
  // and can send the whole chain in order.
  st.sequence_count = 0;
  st.callback(&st);
  EXPECT_EQ(sent(), (std::vector<physical_request*>{first, second}));
  EXPECT_EQ(WaitPhysicalList.wait_physical_head, nullptr);
  EXPECT_EQ(WaitPhysicalList.wait_physical_tail, nullptr);
}

TEST_F(schedule_test, a_host_buffer_copy_moves_exactly_its_blocks_and_a_short_host_list_fails_it) {
  install();
  const struct {
    const char* name;
    u32 host_bytes;  // the host list's one element
    u8 status;
  } cases[] = {{"list long enough", 4096, DRIVER_STATUS_GOOD},
               {"list too short", 1024, DRIVER_STATUS_FAILED}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The host area is larger than either listed length and filled with 0xEE, so a copy that runs
    // past the list shows up as a changed byte inside the vector.
    std::vector<u8> controller(1024), host(8192, 0xEE);
    for (u32 i = 0; i < controller.size(); ++i) controller[i] = static_cast<u8>(i * 7 + 1);
    physical_request* r = member_request(0, 0x28);
    r->operation_type = HOST_BUFFER_OPERATION;
    r->logical->command = 0x28;  // a read: controller to host
    r->logical->sg = r->logical->simple_array;
    r->logical->sg_count = 1;
    r->logical->simple_array[0] = {reinterpret_cast<u64>(host.data()), c.host_bytes, 0};
    r->physical_transfer.sg_array[0] = {reinterpret_cast<u64>(controller.data()), 1024, 0};
    r->physical_transfer.sg_count = 1;
    r->physical_transfer.buffer_size = 2;
    r->physical_transfer.sg_offset = 512;
    // Emptied for each row, so that a head equal to r can only come from this row's failure.
    CompletionVars.Phys_CompleteQHead = CompletionVars.Phys_CompleteQTail = nullptr;
    // Taken before scheduling, because a copy that succeeds lowers the count during the call.
    const u32 count = r->logical->physical_count;
    schedule_drive_request(r, 0);
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(r->driver_status, c.status);
    // It reached completion: counted off at once when done, handed to CMPLT when failed.
    if (c.status == DRIVER_STATUS_GOOD) {
      EXPECT_EQ(r->logical->physical_count, count - 1);
    } else {
      EXPECT_EQ(CompletionVars.Phys_CompleteQHead, r);
    }
    // The model: bytes [512, 512 + 1024) of the host area take the controller buffer, clipped to
    // the host list; nothing else changes.
    for (u32 i = 0; i < host.size(); ++i) {
      // With 4096 host bytes, 512 to 1535 change. With 1024, only 512 to 1023 do, the last taking
      // controller[511]: the part that fits is copied although the request fails.
      const bool inside = i >= 512 && i < 512 + 1024 && i < c.host_bytes;
      ASSERT_EQ(host[i], inside ? controller[i - 512] : 0xEE) << i;
    }
  }
}

// Thread entry for the test below. The controller stops inside the call, so it runs on a thread of
// its own and the test can go on to look at the result.
int schedule_unknown(void* r) {
  queue_all_requests(static_cast<physical_request*>(r));
  return 0;
}

TEST_F(schedule_test, an_unknown_operation_type_stops_the_controller_with_199) {
  install();
  physical_request* r = member_request(0, 0x28);
  r->operation_type = RECOVER_OPERATION_POTENTIAL;
  run_thread(schedule_unknown, r);
  // The stop happens on the other thread, so the log line is awaited before the lockup code is
  // read. The search starts at log_mark_, which keeps earlier output from matching.
  ASSERT_TRUE(klog_wait_for("Waiting for CLI input", 200, log_mark_));
  EXPECT_EQ(current_lockup_code.load(), LU_UNKNOWN_OPERATION_TYPE);
  EXPECT_TRUE(sent().empty());
}

}  // namespace
