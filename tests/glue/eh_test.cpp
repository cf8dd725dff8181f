// Driver-internal commands and the error handlers, with the firmware double answering, holding
// and never answering.
#include <cstring>

#include "glue/internal.h"
#include "glue_fixture.h"
#include "kernel/scsi.h"
#include "kernel/thread.h"

namespace gtest_glue {
namespace {

using eh_test = glue_test;

// The low three bits of the type byte tell messages from ordinary commands. The opcode alone is
// not enough, since 0x01 can also occur in a command that is not a message.
bool is_reset_message(const fwd::seen_command& s) {
  return (s.type_attr_dir & 7) == CISS_TYPE_MSG && s.cdb[0] == 0x01;
}

struct queued {
  scsi_cmnd* cmd = nullptr;
  static inline std::atomic<int> done{0};
  static void on_done(scsi_cmnd*) { ++done; }
};

// A READ of volume 1 that the double keeps for ever (unless released).
scsi_cmnd* queue_swallowed_read(fwd::firmware& fw, scsi_device* sdev) {
  // The rule has to be in place before the command is queued, because the double decides on
  // arrival whether to keep it. Each caller releases the READ before it frees the returned
  // command.
  fw.swallow = [](const fwd::seen_command& s) { return s.cdb[0] == 0x28; };
  scsi_cmnd* c = scsi_cmd_alloc(sdev);
  c->cmd_len = 10;
  c->cmnd[0] = 0x28;
  c->sc_data_direction = DMA_NONE;
  c->scsi_done = queued::on_done;
  EXPECT_EQ(zorva_scsi_queue_command(c, queued::on_done), 0);
  return c;
}

TEST_F(eh_test, InternalCommandBlocksCarryTheirCdbs) {
  boot_standard();
  bool vpd83 = false, report_log = false, tur_seen = false;
  for (const fwd::seen_command& s : fw.seen()) {
    if (s.cdb[0] == 0x12 && s.cdb[1] == 1 && s.cdb[2] == 0x83) {
      EXPECT_EQ(s.cdb[4], 0x40);  // 12 01 83 00 40 00 for a 64-byte page
      // A driver-internal command carries a tag without the slot bit.
      EXPECT_FALSE(s.slot);
      vpd83 = true;
    }
    if (s.cdb[0] == 0xC2) {
      // Bytes 6 to 9 are the big-endian allocation length: 00 00 10 00 asks for 4,096 bytes.
      EXPECT_EQ(s.cdb[6], 0x00);
      EXPECT_EQ(s.cdb[7], 0x00);
      EXPECT_EQ(s.cdb[8], 0x10);
      EXPECT_EQ(s.cdb[9], 0x00);
      report_log = true;
    }
  }
  EXPECT_TRUE(vpd83);
  EXPECT_TRUE(report_log);
  // Eight zero bytes address the controller itself. The command moves no data, hence the null
  // buffer and zero length.
  const u8 ctlr[8] = {};
  EXPECT_EQ(linux_zorva_scsi_do_inquiry_one(disk_h_ptr, hw::SCSI_TEST_UNIT_READY, ctlr, nullptr, 0,
                                            0, TYPE_CMD, false),
            0);
  for (const fwd::seen_command& s : fw.seen())
    tur_seen |= s.cdb[0] == 0 && s.lun == fwd::CONTROLLER;
  EXPECT_TRUE(tur_seen);
}

TEST_F(eh_test, TimedOutInternalCommandIsReleasedByItsLateCompletion) {
  boot_standard();
  fw.swallow = [](const fwd::seen_command& s) {
    return s.cdb[0] == 0x12 && s.lun == fwd::VOLUME_1;
  };
  std::vector<u8> buf(64, 0);
  const u64 t0 = jiffies_get();
  EXPECT_EQ(linux_zorva_scsi_do_inquiry_one(disk_h_ptr, hw::SCSI_INQUIRY, fwd::VOLUME_1.data(),
                                            buf.data(), 64, 0, TYPE_CMD, true),
            -1);
  // The call must have waited at least 3,000 ticks before it gave up.
  EXPECT_GE(jiffies_get() - t0, 3000u);
  EXPECT_TRUE(log_has("linux_zorva_scsi_do_inquiry_one: The command timed out"));
  // The firmware still holds a pointer to the block after the timeout, so the driver parks it on
  // this list instead of freeing it.
  EXPECT_NE(disk_h_ptr->abandoned, nullptr);
  // The firmware completes it at last: the completion frees the block (ASan checks the rest).
  fw.release_swallowed();
  EXPECT_EQ(disk_h_ptr->abandoned, nullptr);
  EXPECT_EQ(atomic_read(&disk_h_ptr->commands_outstanding), 0);
}

TEST_F(eh_test, AbandonedBlocksTheFirmwareNeverCompletesAreFreedAtRemoval) {
  boot_standard();
  fw.swallow = [](const fwd::seen_command& s) {
    return s.cdb[0] == 0x12 && s.lun == fwd::VOLUME_2;
  };
  std::vector<u8> buf(64, 0);
  EXPECT_EQ(linux_zorva_scsi_do_inquiry_one(disk_h_ptr, hw::SCSI_INQUIRY, fwd::VOLUME_2.data(),
                                            buf.data(), 64, 0, TYPE_CMD, true),
            -1);
  // The double drops its pointers before the unload frees the blocks. Otherwise the release in
  // TearDown would complete memory that is gone.
  fw.forget_swallowed();
  unload_driver();
  EXPECT_TRUE(log_has("zorva: Controller cache flushed"));
}

TEST_F(eh_test, DeviceResetAnswersSuccessAtOnce) {
  boot_standard();
  scsi_cmnd* c = scsi_cmd_alloc(device_at(0, 1, 0));
  const size_t before = fw.seen().size();
  EXPECT_EQ(zorva_eh_device_reset_handler(c), SUCCESS);
  // An unchanged count shows that the handler sent nothing to the firmware.
  EXPECT_EQ(fw.seen().size(), before);
  scsi_cmd_free(c);
}

TEST_F(eh_test, BusResetSendsLogicalUnitResetToVolumesAndTargetResetOtherwise) {
  boot_standard();
  scsi_cmnd* c = scsi_cmd_alloc(device_at(0, 1, 0));
  EXPECT_EQ(zorva_eh_bus_reset_handler(c), SUCCESS);
  EXPECT_TRUE(log_has("zorva: Device has been successfully reset"));
  scsi_cmnd* d = scsi_cmd_alloc(device_at(0, 0, 0));
  EXPECT_EQ(zorva_eh_bus_reset_handler(d), SUCCESS);
  // The log keeps commands in order of arrival, so entry 0 belongs to the volume and entry 1 to
  // the optical drive.
  std::vector<fwd::seen_command> resets;
  for (const fwd::seen_command& s : fw.seen())
    if (is_reset_message(s)) resets.push_back(s);
  ASSERT_EQ(resets.size(), 2u);
  EXPECT_EQ(resets[0].lun, fwd::VOLUME_1);
  EXPECT_EQ(resets[0].cdb[1], 0x04);
  EXPECT_EQ(resets[1].lun, fwd::OPTICAL);
  EXPECT_EQ(resets[1].cdb[1], 0x03);
  scsi_cmd_free(c);
  scsi_cmd_free(d);
}

TEST_F(eh_test, BusResetFailsWhenTheResetIsNotAnswered) {
  boot_standard();
  fw.swallow = is_reset_message;
  scsi_cmnd* c = scsi_cmd_alloc(device_at(0, 1, 0));
  EXPECT_EQ(zorva_eh_bus_reset_handler(c), -1);
  EXPECT_TRUE(log_has("The command timed out"));
  // Completing the reset that timed out lets the driver release its block while it is still
  // loaded.
  fw.release_swallowed();
  scsi_cmd_free(c);
}

TEST_F(eh_test, BusResetFailsWhenTheControllerNeverBecomesReady) {
  boot_standard();
  fw.error_rule = [](const fwd::seen_command& s, fwd::error_answer* e) {
    // Only opcode 0 to the controller fails. The reset message itself still succeeds, so the
    // handler's failure comes from the wait for readiness.
    if (s.cdb[0] != 0 || s.lun != fwd::CONTROLLER || is_reset_message(s)) return false;
    e->command_status = CISS_CMD_HARDWARE_ERROR;
    return true;
  };
  scsi_cmnd* c = scsi_cmd_alloc(device_at(0, 1, 0));
  EXPECT_EQ(zorva_eh_bus_reset_handler(c), -1);
  EXPECT_TRUE(log_has("zorva: Device failed to become ready"));
  // The count covers everything since the double was made, boot included, so the exact 20 are the
  // handler's tries.
  EXPECT_EQ(fw.count_cdb0(0x00), 20u);
  scsi_cmd_free(c);
}

TEST_F(eh_test, AbortOfACommandThatFinishesDuringTheWaitFails) {
  boot_standard();
  scsi_cmnd* c = queue_swallowed_read(fw, device_at(0, 1, 0));
  // The thread function must convert to a plain function pointer and so can't capture; a static
  // pointer gives it the double.
  static fwd::firmware* fwp;
  fwp = &fw;
  kthread* t = kthread_run(
      [](void*) {
        msleep(5000);
        fwp->release_swallowed();
        return 0;
      },
      nullptr, "late");
  // The READ completes while the handler is still waiting, before it sends a reset. The handler
  // then reports FAILED although the command is finished, and the loop below checks that no reset
  // went out.
  EXPECT_EQ(zorva_eh_abort_handler(c), FAILED);
  kthread_stop(t);
  for (const fwd::seen_command& s : fw.seen()) EXPECT_FALSE(is_reset_message(s));
  scsi_cmd_free(c);
}

TEST_F(eh_test, AbortResetsTheDeviceAndSucceedsWhenTheCommandLeaves) {
  boot_standard();
  scsi_cmnd* c = queue_swallowed_read(fw, device_at(0, 1, 0));
  static fwd::firmware* fwp;
  fwp = &fw;
  // The reset makes the firmware finish what it held.
  fw.error_rule = [](const fwd::seen_command& s, fwd::error_answer*) {
    if (is_reset_message(s)) fwp->release_swallowed();
    return false;
  };
  EXPECT_EQ(zorva_eh_abort_handler(c), SUCCESS);
  EXPECT_TRUE(log_has("zorva: Device has been successfully reset"));
  scsi_cmd_free(c);
}

TEST_F(eh_test, AbortFailsWhenTheCommandStaysAfterTheReset) {
  boot_standard();
  scsi_cmnd* c = queue_swallowed_read(fw, device_at(0, 1, 0));
  EXPECT_EQ(zorva_eh_abort_handler(c), FAILED);
  // FAILED is also the result when the command finishes during the wait, so the test checks that a
  // reset was sent to tell the two cases apart.
  bool reset = false;
  for (const fwd::seen_command& s : fw.seen()) reset |= is_reset_message(s);
  EXPECT_TRUE(reset);
  // The READ is still outstanding in the driver; it has to complete before its scsi_cmnd is freed.
  fw.release_swallowed();
  scsi_cmd_free(c);
}

}  // namespace
}  // namespace gtest_glue
