// Drive-level retries: which refused drive commands go straight back to the drive, counted from
// what the fake drive was sent.
#include <cstring>
#include <vector>

#include "drive_bench.h"
#include "firmware/runtime/physical_request.h"

namespace drivetest {
namespace {

class drive_retry_test : public drive_test {
 protected:
  // A fatal failure of the scan check ends the set-up, and the test body is then skipped, so the
  // tests can count on drive 0 being present.
  void SetUp() override {
    drive_test::SetUp();
    boot_with_sata(1);
    ASSERT_EQ(scan(), 0u);
    drive_params[0].drive_present = 1;
  }
  // One waiting command to drive 0 from the PARSE task; answers its final status.
  u8 run(u8 opcode, u8 parameter) {
    // A value the task body is to overwrite; the lambda writes through a reference, so in_task
    // must have finished before the return reads it.
    u8 status = 0xEE;
    in_task([&] {
      logical_request* l = get_thread_logical();
      physical_request* p = get_physical_from_logical(l);
      p->request_type = PREQ_TYPE_SCSI;
      internal_command_block b{};
      b.device = 0;
      b.opcode = opcode;
      b.parameter = parameter;
      b.buffer = buffer_;
      b.length = 512;
      b.wait = 1;
      b.logical = l;
      b.physical = p;
      l->physical_count = 1;
      status = internal_command(&b);
      // Comes last, because wait = 1 makes internal_command return only with the final status;
      // until then the request is in use.
      finished_with_physical(l);
    });
    return status;
  }
  u8 buffer_[512] = {};
};

TEST_F(drive_retry_test, refused_commands_are_sent_again_unless_the_answer_cannot_change) {
  constexpr u8 FIXED = 0x70, DEFERRED = 0x71;
  // 0x70 is current and 0x71 deferred fixed-format sense. The opcode counts as much as the sense:
  // 2/04/02 stops TEST UNIT READY after one send but lets START STOP UNIT go out three times. For
  // a refused INQUIRY the page decides: one send for B1, three for 83.
  struct row {
    const char* name;
    u8 opcode, parameter;
    u8 response, key, asc, ascq;
    bool info_valid;
    size_t sends;  // the first and every retry (an internal command may be retried twice)
  } rows[] = {
      {"TEST UNIT READY, not ready", 0x00, 0, FIXED, 2, 0x04, 0x02, true, 1},
      {"TEST UNIT READY, aborted", 0x00, 0, FIXED, 0xB, 0x00, 0x00, true, 3},
      {"START STOP UNIT, hardware error", 0x1B, 1, FIXED, 4, 0x00, 0x00, true, 1},
      {"START STOP UNIT, notify required", 0x1B, 1, FIXED, 2, 0x04, 0x11, true, 1},
      {"START STOP UNIT, becoming ready", 0x1B, 1, FIXED, 2, 0x04, 0x01, true, 1},
      {"START STOP UNIT, initialising command required", 0x1B, 1, FIXED, 2, 0x04, 0x02, true, 3},
      {"deferred sense", 0x12, 0, DEFERRED, 0xB, 0x00, 0x00, true, 1},
      {"internal target failure of a SATA drive", 0x12, 0, FIXED, 4, 0x44, 0x00, true, 1},
      {"INQUIRY page B1 refused", 0x12, 0xB1, FIXED, 5, 0x24, 0x00, true, 1},
      {"INQUIRY page 83 refused", 0x12, 0x83, FIXED, 5, 0x24, 0x00, true, 3},
      // A medium error is read again once only; a SATA drive's invalid information field does
      // not change that.
      {"READ, medium error", 0x28, 0, FIXED, 3, 0x11, 0x00, true, 2},
      {"READ, medium error without information", 0x28, 0, FIXED, 3, 0x11, 0x00, false, 2},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // A new fake starts with no recorded commands, so each row counts from zero. sanitize_state
    // belongs to the drive record and not to the fake, so it is reset on its own.
    fake(0) = fake_drive{};
    fake(0).refuse_response = r.response;
    fake(0).refuse_key = r.key;
    fake(0).refuse_asc = r.asc;
    fake(0).refuse_ascq = r.ascq;
    fake(0).refuse_info_valid = r.info_valid;
    drive_params[0].sanitize_state = 0;
    EXPECT_EQ(run(r.opcode, r.parameter), DRIVER_STATUS_FAILED)
        << "a retry never hides the failure";
    // Fatal, since front() below needs at least one command.
    ASSERT_EQ(fake(0).cdbs.size(), r.sends);
    EXPECT_EQ(fake(0).cdbs.front()[0], r.opcode);
    for (const auto& c : fake(0).cdbs) EXPECT_EQ(c, fake(0).cdbs.front()) << "sent unchanged";
  }
}

TEST_F(drive_retry_test, a_sanitizing_drive_is_marked_and_its_command_not_retried) {
  fake(0).refuse_response = 0x70;
  fake(0).refuse_key = 2;
  fake(0).refuse_asc = 0x04;
  // Key 2 with 04/1B is the standard sense for a drive that is not ready because a sanitize is in
  // progress.
  fake(0).refuse_ascq = 0x1B;
  drive_params[0].sanitize_state = 0;
  EXPECT_EQ(run(0x28, 0), DRIVER_STATUS_FAILED);
  EXPECT_EQ(fake(0).cdbs.size(), 1u);
  EXPECT_NE(drive_params[0].sanitize_state, 0) << "marked as sanitizing";
}

TEST_F(drive_retry_test, a_drive_that_does_not_answer_gets_its_test_unit_ready_again_only) {
  struct row {
    u8 opcode;
    size_t sends;
  } rows[] = {{0x00, 3}, {0x28, 1}};
  // TEST UNIT READY (0x00) goes out the full three times, READ(10) (0x28) just once.
  for (const row& r : rows) {
    SCOPED_TRACE(r.opcode);
    fake(0) = fake_drive{};
    fake(0).answers = false;  // iop_error 10: no SCSI status to judge
    EXPECT_EQ(run(r.opcode, 0), DRIVER_STATUS_FAILED);
    EXPECT_EQ(fake(0).cdbs.size(), r.sends);
  }
}

}  // namespace
}  // namespace drivetest
