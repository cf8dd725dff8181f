// Completion of finished drive requests: which ones complete inline and which go to CMPLT, the
// count of a request built of several drive commands, and what a failed pass-through hands its
// host command (command status, SCSI status and sense as the drive gave them).
#include <cstring>
#include <vector>

#include "firmware/io/completion.h"
#include "firmware/io/io_tasks.h"
#include "firmware/pal/io_engine.h"
#include "firmware/runtime/logical_pool.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/physical_pool.h"
#include "target_harness.h"

namespace {

// Runs the completion code on hand-built requests with no drive behind them. The fixture ties a
// logical request to a physical one and points its callback at a log on the test's stack. A test
// then sets a driver status or error code, calls the completion function, and reads the log, the
// completion queue or the host's error bytes. Queued requests wait until the test itself calls
// process_completions, so it can look at the state before and after. Each test also frees its
// logical request at the end.
struct completion_log {
  int calls = 0;
  u8 status = 0;
};

// Leaves the request allocated, since the tests still use it after completion and free it
// themselves. Calls are counted rather than flagged, so a second completion shows up as 2.
u32 log_and_keep(logical_request*, void* p, u32 status) {
  auto* log = static_cast<completion_log*>(p);
  ++log->calls;
  log->status = static_cast<u8>(status);
  return 0;
}

class completion : public tgt::target_test {
 protected:
  void SetUp() override {
    tgt::target_test::SetUp();
    // request() takes from these pools without checking for null, so they must exist first. A
    // fatal failure here keeps the test body from running.
    ASSERT_GE(init_physical_request_pool(), 0);
    ASSERT_GE(init_logical_request_pool(), 0);
  }
  // A host-I/O logical request waiting for `count` drive commands, and its bound physical one.
  logical_request* request(completion_log* log, u32 count = 1) {
    logical_request* L = alloc_logical_request_no_wait();
    L->request_type = 0x2000001;  // a host volume request
    // Only sets the counter. With a count above 1 the caller must allocate and link the other
    // physical requests itself.
    L->physical_count = count;
    L->callback = log_and_keep;
    L->private_data = log;
    L->fatal_phys_drive = 0xFF;
    L->status = 0;
    physical_request* p = get_physical_from_logical(L);
    p->logical = L;
    p->originator_code = ORIG_HOST_IO;
    p->operation_type = DISK_OPERATION;
    p->driver_status = DRIVER_STATUS_GOOD;
    return L;
  }
  // A failed drive request of a host command whose answer lands in `b`.
  physical_request* failed_for_host(completion_log* log, ciss_list_buffer* b, u32 request_type,
                                    u8 originator) {
    logical_request* L = request(log);
    // Replaces the volume type that request() stored, so the caller chooses between a volume
    // request and a physical LUN.
    L->request_type = request_type;
    L->host.transport_id = HOST_TRANSPORT_CISS;
    // The buffer belongs to the caller's stack, which is why the tests clear L->host before they
    // free the request.
    L->host.parent = b;
    physical_request* p = L->physical;
    p->originator_code = originator;
    p->driver_status = DRIVER_STATUS_FAILED;
    return p;
  }
  // Compares addresses only and does not read through p, so it can be asked about a request that
  // has already completed.
  static bool listed(const physical_request* p) {
    for (const physical_request* q = CompletionVars.Phys_CompleteQHead; q; q = q->next_complete)
      if (q == p) return true;
    return false;
  }
};

TEST_F(completion, what_cannot_block_completes_inline_and_the_rest_goes_to_cmplt) {
  struct row {
    const char* name;
    u8 originator;
    u8 driver_status;
    u32 host_sg;       // elements of the logical request's host list
    u32 request_type;  // ORed into the logical request's
    // True when the callback must have run before physical_request_complete returns; false when
    // the request must sit on the queue until process_completions.
    bool inline_done;
    u8 final_status;  // as the callback sees it
  } rows[] = {
      {"a good host read of one drive command", ORIG_HOST_IO, 0, 1, 0, true, 0},
      {"64 host elements still fit", ORIG_HOST_IO, 0, 64, 0, true, 0},
      {"65 host elements", ORIG_HOST_IO, 0, 65, 0, false, 0},
      {"a failed host read (no recovery yet: the error goes on)", ORIG_HOST_IO, 4, 1, 0, false, 4},
      {"not performed but acceptable", ORIG_HOST_IO, 2, 1, 0, false, 2},
      {"a failed pass-through", ORIG_PASS_THROUGH, 4, 1, 0, false, 4},
      // A fill completes through the cache, which fails a fill whose host list it never saved.
      {"a read fill", ORIG_HOST_IO, 0, 1, 0x400, false, 4},
      {"a cache flush", ORIG_HOST_IO, 0, 1, 0x4, false, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    completion_log log;
    logical_request* L = request(&log);
    // ORed so the volume bits stay: the read fill row becomes 0x2000401.
    L->request_type |= r.request_type;
    L->sg_count = r.host_sg;
    L->retry_count = 0;
    physical_request* p = L->physical;
    p->originator_code = r.originator;
    p->driver_status = r.driver_status;
    physical_request_complete(p);
    EXPECT_EQ(log.calls, r.inline_done ? 1 : 0);
    EXPECT_EQ(listed(p), !r.inline_done);
    // For inline rows this must change nothing: the call count stays at 1.
    process_completions();
    EXPECT_EQ(log.calls, 1) << "completed once, inline or by CMPLT";
    EXPECT_EQ(log.status, r.final_status);
    EXPECT_EQ(CompletionVars.Phys_CompleteQHead, nullptr);
    EXPECT_EQ(CompletionVars.cmplt_posted, 0u);
    L->sg_count = 0;  // the list was never allocated
    free_logical_request(L);
  }
}

TEST_F(completion, a_request_of_three_drive_commands_completes_with_the_last_and_keeps_the_worst) {
  completion_log log;
  // Three commands: the physical request already bound to L, plus the two extras allocated next.
  logical_request* L = request(&log, 3);
  physical_request* extra[2] = {alloc_physical_request(), alloc_physical_request()};
  for (physical_request* p : extra) {
    ASSERT_NE(p, nullptr);
    p->logical = L;
    p->originator_code = ORIG_HOST_IO;
    p->operation_type = DISK_OPERATION;
    p->driver_status = DRIVER_STATUS_GOOD;
  }
  L->retry_count = 0;
  // Sampled after both extras are taken, so the one expected change is extra[0] going back to the
  // pool.
  const u32 free_physicals = physical_requests_available();
  extra[0]->driver_status = DRIVER_STATUS_DATA;  // a failed member of a usable unit
  physical_request_complete(extra[0]);
  process_completions();
  EXPECT_EQ(log.calls, 0);
  EXPECT_EQ(L->physical_count, 2u);
  EXPECT_EQ(physical_requests_available(), free_physicals + 1) << "the first one freed";
  extra[1]->driver_status = DRIVER_STATUS_FAILED;
  physical_request_complete(extra[1]);
  process_completions();
  EXPECT_EQ(log.calls, 0);
  // The count goes 3, 2, 1 and now 0. process_completions is not called after this, so the
  // callback must have run inline even though earlier members failed.
  physical_request_complete(L->physical);
  EXPECT_EQ(log.calls, 1) << "the last, a good one, completes it inline";
  EXPECT_EQ(log.status, LREQ_STATUS_FAILED) << "an error clears 'done without every copy'";
  free_logical_request(L);
}

TEST_F(completion, a_failed_pass_through_hands_its_host_command_the_drives_answer) {
  struct row {
    const char* name;
    u8 iop_error;
    u8 scsi_status;
    u8 additional_sense;  // the drive's additional sense length (byte 7)
    u8 opcode;
    u16 command_status;
    u32 residual;
    // Eight header bytes plus the additional length, capped at 32: 10 gives 18, and 40 gives 48,
    // cut to 32. Opcode 0x85 expects 22 with the same additional length of 40.
    u8 sense_length;
  } rows[] = {
      {"check condition with 18 bytes", IOP_ERR_CHECK, 0x02, 10, 0x28, CISS_CMD_TARGET_STATUS, 512,
       18},
      // 48 bytes of sense reach the host as 32, never more than its area takes.
      {"check condition with 48 bytes", IOP_ERR_CHECK, 0x02, 40, 0x28, CISS_CMD_TARGET_STATUS, 512,
       32},
      {"ATA pass-through sense", IOP_ERR_CHECK, 0x02, 40, 0x85, CISS_CMD_TARGET_STATUS, 512, 22},
      {"busy, no sense", IOP_ERR_CHECK, 0x08, 10, 0x28, CISS_CMD_TARGET_STATUS, 512, 0},
      {"underrun", IOP_ERR_DATA_SHORT, 0, 0, 0x28, CISS_CMD_DATA_UNDERRUN, 512, 0},
      {"overrun", IOP_ERR_DATA_CUT, 0, 0, 0x28, CISS_CMD_DATA_OVERRUN, 0, 0},
      {"hot removed", IOP_ERR_HOT_REMOVED, 0, 0, 0x28, CISS_CMD_ABORTED, 0, 0},
      {"no path", IOP_ERR_NO_PATH, 0, 0, 0x28, CISS_CMD_ABORTED, 0, 0},
      {"selection time-out", IOP_ERR_SELECTION_TIMEOUT, 0, 0, 0x28, CISS_CMD_HARDWARE_ERROR, 0, 0},
      {"a code with no row", 0x63, 0, 0, 0x28, CISS_CMD_TIMEOUT, 0, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    completion_log log;
    ciss_list_buffer b{};
    // A physical LUN addressed by the host.
    physical_request* p = failed_for_host(&log, &b, 0x40000003, ORIG_PASS_THROUGH);
    logical_request* L = p->logical;
    p->iop_error = r.iop_error;
    p->iop_scsi_status = r.scsi_status;
    // Set for every row, so the rows expecting 0 show that the residual is dropped for those
    // errors.
    p->iop_residual = 512;
    p->cdb[0] = r.opcode;
    u8* sense = &p->iop_sense_byte_0;
    // Each byte differs from its neighbours, so a shifted copy fails the compare. The pattern goes
    // in first because bytes 0 and 7 are then overwritten.
    for (u32 i = 0; i < PREQ_SENSE_SIZE; ++i) sense[i] = static_cast<u8>(0xA0 + i);
    sense[0] = 0xF0;
    sense[7] = r.additional_sense;
    EXPECT_EQ(complete_task_process_error(p), 0u);
    const u8* ei = b.error_info;
    EXPECT_EQ(zbytes::le16(ei + EI_CMD_STATUS), r.command_status);
    EXPECT_EQ(zbytes::le32(ei + EI_RESIDUAL), r.residual);
    EXPECT_EQ(ei[EI_SCSI_STATUS], r.iop_error == IOP_ERR_CHECK ? r.scsi_status : 0)
        << "the drive's status byte, unchanged";
    EXPECT_EQ(ei[EI_SENSE_LENGTH], r.sense_length);
    for (u32 i = 0; i < r.sense_length; ++i) ASSERT_EQ(ei[EI_SENSE + i], sense[i]) << i;
    // In the busy row the length is 0, so all 64 bytes must stay zero although the drive's sense
    // area is full of the pattern.
    for (u32 i = r.sense_length; i < 64; ++i)
      ASSERT_EQ(ei[EI_SENSE + i], 0) << "past the length " << i;
    EXPECT_EQ(L->status, DRIVER_STATUS_FAILED);
    L->host = {};
    free_logical_request(L);
  }
}

TEST_F(completion, a_volume_request_leaves_the_host_status_to_logical_completion) {
  completion_log log;
  ciss_list_buffer b{};
  physical_request* p = failed_for_host(&log, &b, 0x2000001, ORIG_HOST_IO);
  logical_request* L = p->logical;
  p->iop_error = IOP_ERR_CHECK;
  p->iop_scsi_status = 0x02;
  EXPECT_EQ(complete_task_process_error(p), 0u);
  // The same check condition as in the pass-through rows, yet the zeroed buffer still reads as
  // success without sense; the failure shows only in L->status.
  EXPECT_EQ(zbytes::le16(b.error_info + EI_CMD_STATUS), CISS_CMD_SUCCESS);
  EXPECT_EQ(b.error_info[EI_SENSE_LENGTH], 0);
  EXPECT_EQ(L->status, LREQ_STATUS_FAILED);
  L->host = {};
  free_logical_request(L);
}

}  // namespace
