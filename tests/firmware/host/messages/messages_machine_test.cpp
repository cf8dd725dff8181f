// CISS message requests on the booted machine: target and logical-unit resets of drives, the
// logical-unit reset of a volume, the refusals of bad drives, buses, types and volumes, the
// no-op and the scans; and the controller reset, after which the driver fails every command at
// once while the process goes on.
#include "firmware/io/io_path.h"
#include "kernel/errno.h"
#include "messages_fixture.h"

namespace {

using msgtest::answer;
using msgtest::physical_lun;
using msgtest::volume_lun;

constexpr u8 MSG_TMF = 0, MSG_RESET = 1, MSG_SCAN = 2, MSG_NO_OP = 3;
constexpr u8 RESET_CONTROLLER = 0, RESET_BUS = 1, RESET_TARGET = 3, RESET_LUN = 4;

class messages : public msgtest::machine {
 protected:
  // The physical layer reset the drive (its line names the device index and path).
  static bool reset_seen(u32 index, u64 mark) {
    char line[64];
    std::snprintf(line, sizeof line, "PALResetDevice: D%03u, p0", index);
    return klog_contains(ztest::log_literal(line), mark);
  }
  bool drive_answers(u32 index) {
    return ztest::wait_for(
        [&] {
          return read_from(index, {0, 0, 0, 0, 0, 0}, 0).command_status == CISS_CMD_SUCCESS;
        },
        10 * HZ, 100);
  }
};

TEST_F(messages, target_and_logical_unit_resets_reset_the_drive_and_it_answers_again) {
  start();
  if (HasFatalFailure()) return;
  struct reset_case {
    const char* what;
    std::array<u8, 8> lun;
    u8 type;
    u16 bus;
  };
  // The drive is named by the LUN, or by the bus field when the LUN names none.
  const reset_case cases[] = {
      {"target reset by LUN", physical_lun(3), RESET_TARGET, 0},
      {"target reset by bus field", msgtest::kControllerLun, RESET_TARGET, 3},
      {"logical-unit reset of LUN 0", physical_lun(3), RESET_LUN, 0},
      {"target reset on the drive's path 0", physical_lun(3, 0, 0x80), RESET_TARGET, 0},
  };
  for (const reset_case& c : cases) {
    SCOPED_TRACE(c.what);
    const u64 mark = klog_last_seq();
    const answer a = message(c.lun, MSG_RESET, c.type, c.bus);
    ASSERT_EQ(a.rc, 0);
    EXPECT_EQ(a.command_status, CISS_CMD_SUCCESS);
    EXPECT_TRUE(reset_seen(3, mark)) << "the physical layer reset drive 3";
    EXPECT_TRUE(drive_answers(3));
  }
}

TEST_F(messages, resets_of_devices_that_cannot_take_them_are_refused_with_their_lines) {
  start();
  if (HasFatalFailure()) return;
  struct refusal {
    const char* what;
    std::array<u8, 8> lun;
    u8 msg, type;
    u16 bus;
    const char* line;  // null: no line asked for
  };
  const refusal cases[] = {
      {"target reset of an empty index", physical_lun(10), MSG_RESET, RESET_TARGET, 0,
       "FAILED: vScsiReset: RESET_TARGET drive and LUN check"},
      {"target reset of drive 40 by the bus field", msgtest::kControllerLun, MSG_RESET,
       RESET_TARGET, 40, "FAILED: vScsiReset: RESET_TARGET drive and LUN check"},
      {"logical-unit reset of LUN 1 of a disk", physical_lun(3, 1), MSG_RESET, RESET_LUN, 0,
       "FAILED: vScsiReset: RESET_LOGUNIT Drive and LUN check"},
      {"a path the drive does not have", physical_lun(3, 0, 0x82), MSG_RESET, RESET_TARGET, 0,
       nullptr},
      {"path 4 (only 0-3 exist)", physical_lun(3, 0, 0x84), MSG_RESET, RESET_TARGET, 0, nullptr},
      {"reset type 2", physical_lun(3), MSG_RESET, 2, 0, "FAILED: vScsiReset: Bad reset type=2"},
      {"reset type 6", physical_lun(3), MSG_RESET, 6, 0, "FAILED: vScsiReset: Bad reset type=6"},
      {"bus 2 of a controller with one root", msgtest::kControllerLun, MSG_RESET, RESET_BUS, 2,
       nullptr},
      {"task management for drive 40", physical_lun(40), MSG_TMF, 1, 0, nullptr},
      {"an unknown task-management function", physical_lun(3), MSG_TMF, 9, 0,
       "FAILED: Illegal TMF Type=0x9"},
      {"scan of one bus", msgtest::kControllerLun, MSG_SCAN, 1, 0,
       "MsgReq_ScanSpecifiedBus NOT IMPLEMENTED YET"},
      {"scan of one LUN", msgtest::kControllerLun, MSG_SCAN, 4, 0,
       "MsgReq_ScanLun NOT IMPLEMENTED YET"},
      {"message 4", msgtest::kControllerLun, 4, 0, 0, nullptr},
  };
  for (const refusal& c : cases) {
    SCOPED_TRACE(c.what);
    const u64 mark = klog_last_seq();
    const answer a = message(c.lun, c.msg, c.type, c.bus);
    ASSERT_EQ(a.rc, 0);
    EXPECT_EQ(a.command_status, CISS_CMD_INVALID);
    if (c.line) {
      EXPECT_TRUE(klog_contains(ztest::log_literal(c.line), mark)) << c.line;
    }
    char failed[96];
    std::snprintf(failed, sizeof failed,
                  "Failed Message Request: Opcode=0x%02X Message_type=0x%02X status=0x04", c.msg,
                  c.type);
    EXPECT_TRUE(klog_contains(ztest::log_literal(failed), mark));
    EXPECT_FALSE(klog_contains("PALResetDevice: ", mark)) << "nothing was reset";
  }
  // The drive was never disturbed.
  EXPECT_TRUE(drive_answers(3));
}

TEST_F(messages, task_management_looks_for_the_tag_among_the_drive_s_outstanding_commands) {
  start();
  if (HasFatalFailure()) return;
  constexpr u8 TMF_QUERY_TASK = 4, TMF_ABORT_TASK = 13, TMF_ABORT_TASK_SET = 1, TMF_CLEAR_ACA = 2;
  auto tmf = [&](u8 function, u32 tag_low) {
    std::vector<u8> cdb = msgtest::message_cdb(MSG_TMF, function);
    for (int i = 0; i < 4; ++i) cdb[4 + i] = static_cast<u8>(tag_low >> (8 * i));
    return send(physical_lun(3), cdb, CISS_XFER_NONE, {}, CISS_TYPE_MSG);
  };
  // Nothing is outstanding on the idle drive: the tag is not found, which is no failure.
  u64 mark = klog_last_seq();
  EXPECT_EQ(tmf(TMF_ABORT_TASK, 0x1234).command_status, CISS_CMD_SUCCESS);
  EXPECT_EQ(tmf(TMF_QUERY_TASK, 0x1234).command_status, CISS_CMD_SUCCESS);
  // The abort's line has no end of its own: the query's line ends it.
  EXPECT_TRUE(klog_contains(ztest::log_literal("TAG not match D003! :"), mark));
  EXPECT_TRUE(klog_contains(ztest::log_literal("Tag not found D003"), mark));
  // With the tag masks in force a tag of 0 names no task: invalid.
  EXPECT_EQ(tmf(TMF_ABORT_TASK, 0).command_status, CISS_CMD_INVALID);
  // A SATA disk takes no task-set functions, and the table does not offer CLEAR ACA.
  EXPECT_EQ(tmf(TMF_ABORT_TASK_SET, 0).command_status, CISS_CMD_INVALID);
  EXPECT_EQ(tmf(TMF_CLEAR_ACA, 0).command_status, CISS_CMD_INVALID);
  EXPECT_TRUE(drive_answers(3));
}

TEST_F(messages, the_no_op_succeeds_and_a_scan_without_suppressed_events_scans_nothing) {
  start();
  if (HasFatalFailure()) return;
  EXPECT_EQ(message(msgtest::kControllerLun, MSG_NO_OP, 0).command_status, CISS_CMD_SUCCESS);
  const u64 mark = klog_last_seq();
  EXPECT_EQ(message(msgtest::kControllerLun, MSG_SCAN, 0).command_status, CISS_CMD_SUCCESS);
  EXPECT_FALSE(klog_contains(ztest::log_literal("MsgReq_ScanAll: Scanning devices"), mark));
}

TEST_F(messages, a_volume_takes_only_the_logical_unit_reset_which_posts_a_unit_attention) {
  start();
  if (HasFatalFailure()) return;
  configure_first_two();
  IoPathVars.pending_ua_units.store(0);

  const u64 mark = klog_last_seq();
  const answer a = message(volume_lun(0), MSG_RESET, RESET_LUN);
  ASSERT_EQ(a.rc, 0);
  EXPECT_EQ(a.command_status, CISS_CMD_SUCCESS);
  EXPECT_TRUE(klog_contains(ztest::log_literal("LUN Reset from host for unit U00 (cmds="), mark));
  EXPECT_TRUE(IoPathVars.pending_ua_units.load() & 1u) << "a unit attention waits on volume 0";

  // The target reset is not a volume's: refused without touching the volume.
  IoPathVars.pending_ua_units.store(0);
  EXPECT_EQ(message(volume_lun(0), MSG_RESET, RESET_TARGET).command_status, CISS_CMD_INVALID);
  EXPECT_EQ(message(volume_lun(0), MSG_TMF, 1).command_status, CISS_CMD_INVALID);
  EXPECT_EQ(IoPathVars.pending_ua_units.load(), 0u);

  // Volumes that do not exist: logical unit not supported.
  for (u32 v : {5u, 63u, 64u, 70u}) {
    SCOPED_TRACE(v);
    const answer r = message(volume_lun(v), MSG_RESET, RESET_LUN);
    EXPECT_NE(r.command_status, CISS_CMD_SUCCESS);
    EXPECT_EQ(r.scsi_status, 0x02);
    EXPECT_EQ(r.key(), 0x05);
    EXPECT_EQ(r.asc(), 0x25);
    EXPECT_EQ(r.ascq(), 0x00);
  }
  EXPECT_EQ(IoPathVars.pending_ua_units.load(), 0u);
}

TEST_F(messages, a_volume_reset_without_a_configuration_is_a_logical_unit_not_supported) {
  start();
  if (HasFatalFailure()) return;
  const answer r = message(volume_lun(0), MSG_RESET, RESET_LUN);
  EXPECT_NE(r.command_status, CISS_CMD_SUCCESS);
  EXPECT_EQ(r.key(), 0x05);
  EXPECT_EQ(r.asc(), 0x25);
}

TEST_F(messages, the_bus_reset_of_bus_0_and_of_the_first_root_reset_the_adapter) {
  start();
  if (HasFatalFailure()) return;
  for (u16 bus : {u16{0}, u16{1}}) {
    SCOPED_TRACE(bus);
    const u64 mark = klog_last_seq();
    const answer a = message(msgtest::kControllerLun, MSG_RESET, RESET_BUS, bus);
    EXPECT_EQ(a.command_status, CISS_CMD_SUCCESS);
    EXPECT_TRUE(
        klog_contains(ztest::log_literal("vScsiReset: Adapter 0 bus reset on SCSI_RESET"), mark));
    EXPECT_TRUE(drive_answers(3));
  }
}

TEST_F(messages, the_controller_reset_answers_then_the_driver_fails_later_commands_at_once) {
  start();
  if (HasFatalFailure()) return;
  const u64 mark = klog_last_seq();
  const answer a = message(msgtest::kControllerLun, MSG_RESET, RESET_CONTROLLER);
  ASSERT_EQ(a.rc, 0);
  EXPECT_EQ(a.command_status, CISS_CMD_SUCCESS) << "the reset's own command was answered first";
  EXPECT_TRUE(klog_wait_for(ztest::log_literal("HAL_API_ResetController! Type=0x1"), 500, mark));

  // Later commands: a pass-through to a drive and a BMIC command come back failed, without
  // waiting for a firmware that no longer parses.
  const u64 t0 = jiffies_get();
  const answer inq = read_from(3, {0x12, 0, 0, 0, 36, 0}, 36);
  EXPECT_EQ(inq.rc, 0);
  EXPECT_EQ(inq.command_status, CISS_CMD_UNSOLICITED_ABORT);
  const answer id = bmic(0, 0x11, 0, 341, CISS_XFER_READ, std::vector<u8>(341, 0xEE));
  EXPECT_EQ(id.command_status, CISS_CMD_UNSOLICITED_ABORT);
  EXPECT_LT(jiffies_get() - t0, 100u) << "answered at once on the virtual clock";
  // A second reset is refused the same way: the process and the machine stay up.
  EXPECT_EQ(message(msgtest::kControllerLun, MSG_RESET, RESET_CONTROLLER).command_status,
            CISS_CMD_UNSOLICITED_ABORT);
}

TEST_F(messages, the_reset_controller_bmic_command_stops_the_firmware_the_same_way) {
  start();
  if (HasFatalFailure()) return;
  constexpr u8 RESET_CONTROLLER_BMIC = 0x40;
  const answer a = bmic(0, RESET_CONTROLLER_BMIC, 0, 0, CISS_XFER_NONE, {});
  EXPECT_EQ(a.command_status, CISS_CMD_SUCCESS);
  EXPECT_EQ(read_from(3, {0, 0, 0, 0, 0, 0}, 0).command_status, CISS_CMD_UNSOLICITED_ABORT);
}

TEST_F(messages, messages_need_the_administrative_credential) {
  start();
  if (HasFatalFailure()) return;
  constexpr u64 REC = 0x10000;
  std::vector<u8> rec = ztest::passthru_record(
      msgtest::kControllerLun, msgtest::message_cdb(MSG_RESET, 0), CISS_XFER_NONE, 0, 0);
  rec[PT_REQUEST + 1] = static_cast<u8>(rec[PT_REQUEST + 1] | CISS_TYPE_MSG);
  cred_scope user(cred{1000, 1000, false});
  user_memory_scope mem({{REC, rec.data(), rec.size(), true}});
  EXPECT_EQ(chrdev_ioctl(dev_, ZORVA_IOCTL_PASSTHRU, REC, false), -EPERM);
  // The controller still answers: nothing was reset.
  EXPECT_EQ(read_from(3, {0, 0, 0, 0, 0, 0}, 0).command_status, CISS_CMD_SUCCESS);
}

}  // namespace
