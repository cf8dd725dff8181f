// Drive dispatch: time-outs by opcode and length, the gates and their codes, failing what a drive
// holds.
#include "firmware/io/drive_dispatch.h"
#include "firmware/io/elevator.h"
#include "firmware/pal/drive_params.h"
#include "firmware/pal/io_engine.h"
#include "firmware/pal/io_sense.h"
#include "firmware/drive/hot_plug_neighbours.h"
#include "io_bench.h"

namespace {

using iotest::io_test;
using iotest::request_shape;

// The time-out a sent command got: its deadline less the second it was sent in.
u32 timeout_of(const physical_request* r) { return r->timeout_value - one_sec_tick.load(); }

TEST_F(io_test, each_command_gets_the_time_out_of_its_opcode_length_and_the_drive_s_load) {
  struct step {
    u8 opcode;
    u32 blocks = 8;
    u8 byte1 = 0;
  };
  const struct {
    const char* name;
    std::vector<step> before;  // sent first and left outstanding
    step command;
    u32 seconds;
    bool long_command;
  } cases[] = {
      {"READ(10) of 1,024 blocks", {}, {0x28, 1024}, 20, false},
      {"READ(10) of 1,025 blocks", {}, {0x28, 1025}, 60, true},
      {"WRITE(16) of 1,025 blocks", {}, {0x8A, 1025}, 60, true},
      {"READ(16) of 8 blocks", {}, {0x88, 8}, 20, false},
      {"WRITE BUFFER", {}, {0x3B}, 600, true},
      {"READ(10) behind a WRITE BUFFER", {{0x3B}}, {0x28, 8}, 60, false},
      {"READ(10) behind a long READ", {{0x28, 2000}}, {0x28, 8}, 60, false},
      {"TEST UNIT READY to an idle drive", {}, {0x00}, 5, false},
      {"TEST UNIT READY to a busy drive", {{0x28}}, {0x00}, 20, false},
      {"INQUIRY to an idle drive", {}, {0x12}, 5, false},
      {"READ CAPACITY(16) to an idle drive", {}, {0x9E, 0, 0x10}, 5, false},
      {"another SERVICE ACTION IN to an idle drive", {}, {0x9E, 0, 0x11}, 20, false},
      {"SYNCHRONIZE CACHE(10)", {}, {0x35}, 60, true},
      {"SYNCHRONIZE CACHE(16)", {}, {0x91}, 60, true},
      {"REASSIGN BLOCKS", {}, {0x07}, 60, true},
      {"START STOP UNIT", {}, {0x1B}, 20, false},
      {"any other opcode", {}, {0x15}, 20, false},
  };
  drives(1, 0);
  one_sec_tick = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const step& s : c.before)
      ASSERT_EQ(queue_drive_request(req({.opcode = s.opcode, .blocks = s.blocks})), QDR_SENT);
    physical_request* r = req({.opcode = c.command.opcode, .blocks = c.command.blocks});
    r->cdb[1] = c.command.byte1;
    const u32 long_before = pal_drive_io[0].long_cmds.load();
    ASSERT_EQ(queue_drive_request(r), QDR_SENT);
    EXPECT_EQ(timeout_of(r), c.seconds);
    EXPECT_EQ((r->queue_flags & PREQ_QUEUE_LONG_CMD) != 0, c.long_command);
    EXPECT_EQ(pal_drive_io[0].long_cmds.load(), long_before + (c.long_command ? 1 : 0));
    for (physical_request* s : std::vector<physical_request*>(sent())) complete(s);
    sent().clear();
    EXPECT_EQ(pal_drive_io[0].long_cmds.load(), 0u);
    EXPECT_EQ(pal_drive_io[0].outstanding.load(), 0u);
    EXPECT_EQ(PreqTimeoutList.outstanding_physicals_head, nullptr);
  }
}

TEST_F(io_test, a_fixed_time_out_gives_every_command_sixty_seconds_but_a_pass_through_its_own) {
  drives(1, 0);
  IoPathVars.fixed_drive_timeout = 1;
  for (u8 op : {u8{0x28}, u8{0x3B}, u8{0x00}}) {
    SCOPED_TRACE(op);
    physical_request* r = req({.opcode = op, .blocks = 4096});
    ASSERT_EQ(queue_drive_request(r), QDR_SENT);
    EXPECT_EQ(timeout_of(r), 60u);
    EXPECT_EQ(r->queue_flags, 0);
  }
  EXPECT_EQ(pal_drive_io[0].long_cmds.load(), 0u);
  physical_request* pass = req({.opcode = 0x28, .originator = ORIG_PASS_THROUGH});
  pass->timeout_value = 33;
  ASSERT_EQ(queue_drive_request(pass), QDR_SENT);
  EXPECT_EQ(timeout_of(pass), 33u);
}

TEST_F(io_test, a_resent_pass_through_command_keeps_its_time_out_not_the_deadline_it_was_given) {
  drives(1, 0);
  one_sec_tick = 100;
  physical_request* r = req({.opcode = 0x28, .originator = ORIG_PASS_THROUGH});
  r->timeout_value = 30;
  ASSERT_EQ(queue_drive_request(r), QDR_SENT);
  EXPECT_EQ(r->timeout_value, 130u);  // the list's deadline
  complete(r);
  one_sec_tick = 200;
  ASSERT_EQ(queue_drive_request(r), QDR_SENT);  // as a retry sends it again
  EXPECT_EQ(r->timeout_value, 230u);
  // The same for a logical request that asks for its own time-out.
  physical_request* own = req({.opcode = 0x28, .request_type = 0x04000000});
  own->timeout_value = 45;
  ASSERT_EQ(queue_drive_request(own), QDR_SENT);
  EXPECT_EQ(own->timeout_value, 245u);
  complete(own);
  one_sec_tick = 300;
  ASSERT_EQ(queue_drive_request(own), QDR_SENT);
  EXPECT_EQ(own->timeout_value, 345u);
}

TEST_F(io_test, a_sent_command_is_counted_listed_and_addressed_to_the_drive_s_active_path) {
  drives(2, 0);
  physical_request* r = req({.drive = 1, .opcode = 0x28, .blocks = 16});
  ASSERT_EQ(queue_drive_request(r), QDR_SENT);
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_EQ(r->PALPhyReq.UserCmdPtr, r);
  EXPECT_EQ(r->PALPhyReq.PALRootPtr, &PALRoot[0]);
  EXPECT_EQ(r->PALPhyReq.Handle, 0x101u);
  EXPECT_EQ(r->PALPhyReq.RequestType, PAL_REQ_TYPE_SAS);
  EXPECT_EQ(r->bus_id, 0);
  EXPECT_EQ(r->iop, reinterpret_cast<void*>(uintptr_t{PREQ_IOP_MARKER}));
  EXPECT_EQ(pal_drive_io[1].outstanding.load(), 1u);
  EXPECT_EQ(PalIoVars.physicals_outstanding.load(), 1u);
  EXPECT_EQ(drive_params[1].cached_sectors_read, 16u);
  EXPECT_EQ(PreqTimeoutList.outstanding_physicals_head, r);
  complete(r);
  EXPECT_EQ(PreqTimeoutList.outstanding_physicals_head, nullptr);
  EXPECT_EQ(PalIoVars.physicals_outstanding.load(), 0u);
}

TEST_F(io_test, every_gate_refuses_with_its_code_and_leaves_the_request_to_be_sent_again) {
  const struct {
    const char* name;
    void (*arm)();
    request_shape shape;
    int code;
  } cases[] = {
      {"queue depth reached",
       [] {
         drive_params[0].qdepth_limit = 1;
         pal_drive_io[0].outstanding = 1;
       },
       {},
       QDR_QUEUE_FULL},
      {"I/O halted", [] { PalIoVars.sas_io_is_halted = 1; }, {}, QDR_HALTED},
      {"device frozen",
       [] { PALMGR.PALDeviceInfo[0].DevState = DEVSTATE_IO_FROZEN; },
       {},
       QDR_DEVICE_BUSY},
      {"removal pending",
       [] { PALMGR.PALDeviceInfo[0].DevState = DEVSTATE_REMOVAL_PENDING; },
       {},
       QDR_DEVICE_BUSY},
      {"bus-reset delay",
       [] {
         IoPathVars.bus_reset_recovery_active = 1;
         bus_reset_delay_counter[0] = 3;
       },
       {},
       QDR_ADAPTER_RECOVERY},
      {"drive waits for its reset-recovery command",
       [] {
         IoPathVars.bus_reset_recovery_active = 1;
         pal_drive_io[0].reset_recovery = 1;
       },
       {},
       QDR_DRIVE_RECOVERY},
      {"driver disabled", [] { PalIoVars.driver_disabled = 1; }, {}, QDR_HALTED},
      {"driver disabled, background internal command",
       [] { PalIoVars.driver_disabled = 1; },
       {.originator = ORIG_INTERNAL_COMMAND, .wake_id = 5},
       QDR_HALTED},
      {"rebuild throttling",
       [] {
         IoPathVars.rebuild_running = 1;
         drive_params[0].rebuild_queue_depth = 1;
         pal_drive_io[0].outstanding = 2;
       },
       {.request_type = LREQ_TYPE_HOST_VOLUME_IO},
       QDR_QUEUE_FULL},
  };
  drives(1, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arm();
    physical_request* r = req(c.shape);
    EXPECT_EQ(queue_drive_request(r), c.code);
    EXPECT_EQ(preq_reject_code(r), c.code);
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(PreqTimeoutList.outstanding_physicals_head, nullptr);
    EXPECT_EQ(io_requests_completed.load(), 0u);
    // Disarm: the same request goes out.
    drive_params[0].qdepth_limit = 0;
    drive_params[0].rebuild_queue_depth = 0;
    pal_drive_io[0].outstanding = 0;
    pal_drive_io[0].reset_recovery = 0;
    PalIoVars.sas_io_is_halted = 0;
    PalIoVars.driver_disabled = 0;
    IoPathVars.bus_reset_recovery_active = 0;
    IoPathVars.rebuild_running = 0;
    bus_reset_delay_counter[0] = 0;
    dev(0).DevState = 0;
    EXPECT_EQ(queue_drive_request(r), QDR_SENT);
    EXPECT_EQ(preq_reject_code(r), 0);
    ASSERT_EQ(sent().size(), 1u);
    complete(r);
    sent().clear();
    io_requests_completed = 0;
  }
}

TEST_F(io_test,
       requests_the_driver_must_still_send_while_disabled_and_a_throttled_read_forces_unit_access) {
  drives(1, 0);
  PalIoVars.driver_disabled = 1;
  for (u16 wake : {u16{0}, u16{1}}) {
    physical_request* r = req({.originator = ORIG_INTERNAL_COMMAND, .wake_id = wake});
    EXPECT_EQ(queue_drive_request(r), QDR_SENT) << wake;
  }
  physical_request* unowned = req({.originator = ORIG_INTERNAL_COMMAND});
  unowned->logical = nullptr;
  EXPECT_EQ(queue_drive_request(unowned), QDR_SENT);
  EXPECT_EQ(sent().size(), 3u);
  PalIoVars.driver_disabled = 0;

  IoPathVars.rebuild_running = 1;
  drive_params[0].rebuild_queue_depth = 8;
  const struct {
    u32 protocol;
    u32 request_type;
    u8 fua;
  } cases[] = {
      {0, LREQ_TYPE_HOST_VOLUME_IO, 0x08},
      {1, LREQ_TYPE_HOST_VOLUME_IO, 0x08},
      {2, LREQ_TYPE_HOST_VOLUME_IO, 0},
      {3, LREQ_TYPE_HOST_VOLUME_IO, 0},
      {0, LREQ_TYPE_HOST_VOLUME_IO | LREQ_TYPE_REBUILD, 0},  // the rebuild's own read
      {0, 0, 0},                                             // not host volume I/O
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocol);
    PALRoot[0].Protocol = c.protocol;
    physical_request* read = req({.opcode = 0x28, .request_type = c.request_type});
    ASSERT_EQ(queue_drive_request(read), QDR_SENT);
    EXPECT_EQ(read->cdb[1] & 0x08, c.fua);
  }
}

TEST_F(io_test, a_command_for_a_failed_or_absent_drive_ends_failed_without_reaching_it) {
  drives(2, 0);
  dev(0).DevState = DEVSTATE_FAILED;
  physical_request* r = req(0, 10);
  EXPECT_EQ(queue_drive_request(r), QDR_SENT);
  EXPECT_EQ(r->driver_status, DRIVER_STATUS_FAILED);
  EXPECT_EQ(r->iop_error, IOP_ERR_NO_PATH);
  EXPECT_EQ(io_requests_completed.load(), 1u);
  dev(1).DevPresStatus = 0;
  physical_request* gone = req(1, 10);
  EXPECT_EQ(queue_drive_request(gone), QDR_SENT);
  EXPECT_EQ(gone->driver_status, DRIVER_STATUS_FAILED);
  EXPECT_EQ(io_requests_completed.load(), 2u);
  physical_request* outside = req(40, 10);
  EXPECT_EQ(queue_drive_request(outside), QDR_DEVICE_BUSY);
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(PalIoVars.physicals_outstanding.load(), 0u);
}

TEST_F(io_test, a_bus_reset_delay_keeps_commands_queued_until_the_adapter_restarts) {
  drives(2, 4);
  IoPathVars.bus_reset_recovery_active = 1;
  bus_reset_delay_counter[0] = 3;
  for (u16 d = 0; d < 2; ++d)
    for (u64 b = 0; b < 3; ++b) queue_elevator_request(req(d, 100 * b), 0);
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(pdd[0].queued, 3u);
  EXPECT_EQ(pdd[1].queued, 3u);
  EXPECT_EQ(elevator_submit(0), QDR_ADAPTER_RECOVERY);
  EXPECT_EQ(pdd[0].queued, 3u);
  bus_reset_delay_counter[0] = 0;
  IoPathVars.bus_reset_recovery_active = 0;
  restart_adapter(0);
  EXPECT_EQ(sent().size(), 6u);
  EXPECT_EQ(pdd[0].queued + pdd[1].queued, 0u);
}

TEST_F(io_test, failing_a_drive_ends_its_queued_requests_and_resets_it_for_those_in_flight) {
  drives(1, 1);
  physical_request* running = req(0, 0);
  queue_elevator_request(running, 0);
  std::vector<physical_request*> queued;
  for (u64 b = 1; b <= 3; ++b) {
    queued.push_back(req(0, b * 10));
    queue_elevator_request(queued.back(), 0);
  }
  fail_outstanding_drive_requests(0);
  for (physical_request* r : queued) {
    EXPECT_EQ(r->driver_status, DRIVER_STATUS_FAILED);
    EXPECT_EQ(r->iop_error, IOP_ERR_NO_PATH);
  }
  EXPECT_EQ(io_requests_completed.load(), 3u);
  EXPECT_EQ(pdd[0].queued, 0u);
  ASSERT_EQ(scripted::pl(0).tm_calls.size(), 1u);  // a reset ends the one in flight
  EXPECT_EQ(scripted::pl(0).tm_calls[0].handle, 0x100u);
  EXPECT_EQ(sent().size(), 1u);
}

TEST_F(io_test, failing_a_drive_on_a_failed_adapter_ends_its_commands_as_the_layer_would) {
  drives(2, 0);
  std::vector<physical_request*> running;
  for (u64 b = 0; b < 3; ++b) {
    running.push_back(req(0, b));
    ASSERT_EQ(queue_drive_request(running.back()), QDR_SENT);
  }
  physical_request* other = req(1, 0);
  ASSERT_EQ(queue_drive_request(other), QDR_SENT);
  PALRoot[0].AdapterState = PAL_ADAPTER_FAILED;
  fail_outstanding_drive_requests(0);
  for (physical_request* r : running) {
    EXPECT_EQ(r->driver_status, DRIVER_STATUS_FAILED);
    EXPECT_EQ(r->iop_error, IOP_ERR_DRIVE_FAILED);
  }
  EXPECT_EQ(pal_drive_io[0].outstanding.load(), 0u);
  EXPECT_EQ(pal_drive_io[1].outstanding.load(), 1u);
  EXPECT_EQ(PreqTimeoutList.outstanding_physicals_head, other);
  EXPECT_TRUE(scripted::pl(0).tm_calls.empty());
}

}  // namespace
