// Error interrupts and recovery on the controller model: an NCQ error read through log 10h, a
// task-file error of a non-queued command, hot removal during NCQ, hot add, and the COM reset
// of a port whose drive stops answering.
#include <cstring>

#include "ahci_fw.h"
#include "firmware/board/sw_raid/board_sw_raid.h"
#include "hw/pci_ids.h"
#include "kernel/irq.h"

namespace ahcitest {
namespace {

using namespace hw;

class AhciRecovery : public ahci_fw_test {
 protected:
  void SetUp() override {
    ahci_fw_test::SetUp();
    controller& c = add_controller(6);
    drive_ = attach(c, 0, small(1ull << 24));
    bring_up(BOARD_ID_WEXIL_AHCI_6, SW_RAID_ARCH_6_SINGLE);
    scan();
    physical_request* inq = request(0, {0x12, 0, 0, 0, 36, 0}, 36);
    send(inq);
    ASSERT_TRUE(ztest::wait_for([&] { return done(inq); }, 2 * HZ, 1));
    base_ = completed();
  }
  physical_request* read(u32 lba, u16 blocks = 8) {
    const auto cdb = rw10(false, lba, blocks);
    physical_request* r = request(0, {}, blocks * 512u);
    preq_adopt_cdb(r, cdb);
    return r;
  }
  void fault(emu::sata_fault_kind kind, int opcode, u64 first = 0, u64 count = ~0ull,
             bool once = false, u32 delay = 0) {
    emu::sata_fault_rule f;
    f.kind = kind;
    f.opcode = opcode;
    f.lba_first = first;
    f.lba_count = count;
    f.once = once;
    f.delay_ms = delay;
    emu::sata_drive_add_fault(drive_, f);
  }
  emu::sata_drive* drive_ = nullptr;
  size_t base_ = 0;
};

TEST_F(AhciRecovery, QueuedMediaErrorIsFoundThroughTheNcqLog) {
  fault(emu::sata_fault_kind::media_error, ATA_CMD_READ_FPDMA_QUEUED, 0x3000, 8, true);
  fault(emu::sata_fault_kind::slow, ATA_CMD_READ_FPDMA_QUEUED, 0, ~0ull, false, 20);
  std::vector<physical_request*> rs;
  for (u32 lba : {0x1000u, 0x2000u, 0x3000u, 0x4000u}) {
    rs.push_back(read(lba));
    send(rs.back());
  }
  ASSERT_TRUE(wait_completed(base_ + 4));
  physical_request* bad = rs[2];
  EXPECT_EQ(bad->driver_status, DRIVER_STATUS_FAILED);
  EXPECT_EQ(bad->iop_error, IOP_ERR_CHECK);
  EXPECT_EQ(bad->iop_scsi_status, SCSI_STATUS_CHECK_CONDITION);
  const u8* s = ahci_sense(bad);
  EXPECT_EQ(s[0], 0xF0);
  EXPECT_EQ(s[2] & 0xF, 3);
  EXPECT_EQ(s[12], 0x11);
  const u32 info = u32(s[3]) << 24 | u32(s[4]) << 16 | u32(s[5]) << 8 | s[6];
  EXPECT_GE(info, 0x3000u);
  EXPECT_LT(info, 0x3008u);
  for (physical_request* r : {rs[0], rs[1], rs[3]}) {
    EXPECT_EQ(r->iop_error, IOP_ERR_DONE);
    EXPECT_EQ(r->driver_status, DRIVER_STATUS_GOOD);
  }
  const auto counters = emu::sata_drive_get_counters(drive_);
  EXPECT_EQ(counters.ncq_errors, 1u);
  EXPECT_EQ(counters.ncq_log_reads, 1u);
  EXPECT_EQ(port(0)->state.ulAhciPortFlags, 0u);
  EXPECT_EQ(port(0)->state.pending, 0u);
  EXPECT_EQ(port(0)->PendingCompletion, 0u);
  // The port runs on.
  physical_request* again = read(0x5000);
  send(again);
  ASSERT_TRUE(ztest::wait_for([&] { return done(again); }, 2 * HZ, 1));
  EXPECT_EQ(again->iop_error, IOP_ERR_DONE);
}

// A queued command that finishes just before another one fails: its completion and the error
// arrive in the same interrupt. It completes at once, with its data, rather than wait for an
// interrupt that nothing else would bring (an idle drive held it for ever before).
TEST_F(AhciRecovery, ACommandFinishedBesideAnNcqErrorCompletesWithoutAnotherInterrupt) {
  fault(emu::sata_fault_kind::media_error, ATA_CMD_READ_FPDMA_QUEUED, 0x3000, 8, true);
  fault(emu::sata_fault_kind::slow, ATA_CMD_READ_FPDMA_QUEUED, 0x3000, 8, true, 20);
  const unsigned irq = ctls_[0]->irq;
  disable_irq(irq);
  physical_request* bad = read(0x3000);
  physical_request* good = read(0x1000);
  send(bad);
  send(good);
  // The good read finishes first, the other fails 20 ms later; both wait in PxIS.
  ASSERT_TRUE(ztest::wait_for([&] { return (preg(0, PORT_IS) & PORT_IS_TFES) != 0; }, 2 * HZ, 1));
  EXPECT_FALSE(done(good));
  enable_irq(irq);
  ASSERT_TRUE(ztest::wait_for([&] { return done(good) && done(bad); }, 2 * HZ, 1))
      << "the good read " << (done(good) ? "completed" : "never completed");
  EXPECT_EQ(good->iop_error, IOP_ERR_DONE);
  EXPECT_EQ(good->driver_status, DRIVER_STATUS_GOOD);
  EXPECT_EQ(bad->iop_error, IOP_ERR_CHECK);
  EXPECT_EQ(ahci_sense(bad)[2] & 0xF, 3);
  EXPECT_EQ(ahci_sense(bad)[12], 0x11);
  EXPECT_EQ(port(0)->state.ulAhciPortFlags, 0u);
  EXPECT_EQ(port(0)->state.ncq_outstanding, 0u);
  EXPECT_EQ(port(0)->PendingCompletion, 0u);
}

TEST_F(AhciRecovery, NonQueuedErrorTakesSenseFromTheTaskFile) {
  fault(emu::sata_fault_kind::id_not_found, ATA_CMD_READ_VERIFY_EXT);
  physical_request* v = request(0, {0x2F, 0, 0, 0, 0x10, 0, 0, 0, 8, 0});
  send(v);
  ASSERT_TRUE(ztest::wait_for([&] { return done(v); }, 2 * HZ, 1));
  EXPECT_EQ(v->iop_error, IOP_ERR_CHECK);
  EXPECT_EQ(ahci_sense(v)[2] & 0xF, 3);
  EXPECT_EQ(ahci_sense(v)[12], 0x14);
  physical_request* after = read(0);
  send(after);
  ASSERT_TRUE(ztest::wait_for([&] { return done(after); }, 2 * HZ, 1));
  EXPECT_EQ(after->iop_error, IOP_ERR_DONE);
}

// A host buffer the bus cannot reach (a list entry longer than what the host mapped) stops the
// port with a host bus fatal error. The drive knows nothing of it, so its NCQ log names no
// command: the command in PxCMD.CCS ends with ABORTED COMMAND, the others complete, and the
// port runs on. Before, the same transfer went out again for ever and time stood still.
TEST_F(AhciRecovery, HostBusErrorFailsTheCommandItHitAndThePortRunsOn) {
  std::vector<physical_request*> rs;
  for (u32 lba : {0x1000u, 0x2000u, 0x3000u}) {
    rs.push_back(read(lba));
    if (lba == 0x2000u) {
      physical_transfer& t = rs.back()->physical_transfer;
      t.host_sg_flags = 1;
      t.sg_array[0] = {0x7F0000000000ull, t.sg_array[0].length, 0};  // no host memory there
    }
    send(rs.back());
  }
  ASSERT_TRUE(wait_completed(base_ + 3));
  EXPECT_EQ(rs[1]->driver_status, DRIVER_STATUS_FAILED);
  EXPECT_EQ(rs[1]->iop_error, IOP_ERR_CHECK);
  EXPECT_EQ(ahci_sense(rs[1])[2] & 0xF, SK_ABORTED_COMMAND);
  for (physical_request* r : {rs[0], rs[2]}) EXPECT_EQ(r->iop_error, IOP_ERR_DONE);
  physical_request* after = read(0x4000);
  send(after);
  ASSERT_TRUE(ztest::wait_for([&] { return done(after); }, 2 * HZ, 1));
  EXPECT_EQ(after->iop_error, IOP_ERR_DONE);
}

TEST_F(AhciRecovery, HotRemovalDuringNcqFailsEveryCommandWithCode2) {
  fault(emu::sata_fault_kind::slow, ATA_CMD_READ_FPDMA_QUEUED, 0, ~0ull, false, 500);
  std::vector<physical_request*> rs;
  for (u32 i = 0; i < 3; ++i) {
    rs.push_back(read(i * 100));
    send(rs.back());
  }
  emu::ahci_port_detach(ctls_[0]->hba(), 0);
  ASSERT_TRUE(wait_completed(base_ + 3));
  for (auto* r : rs) {
    EXPECT_EQ(r->driver_status, DRIVER_STATUS_FAILED);
    EXPECT_EQ(r->iop_error, IOP_ERR_HOT_REMOVED);
  }
  EXPECT_TRUE(log_has("Device hot removed in port A0"));
  EXPECT_TRUE(log_has("Failing 3 cmds on Port A0"));
  {
    std::lock_guard<std::mutex> l(rec().m);
    ASSERT_FALSE(rec().events.empty());
    EXPECT_EQ(rec().events.back().Type, PAL_EVT_DEVICE_REMOVED);
    EXPECT_EQ(rec().events.back().Handle, 0u);  // the scan's handle: phy 0
  }
  EXPECT_FALSE(port(0)->Flags & PORT_FLAG_DEVICE_PRESENT);
  EXPECT_FALSE(preg(0, PORT_CMD) & PORT_CMD_ST);
  EXPECT_EQ(PAL_AHCI_RemoveDevHandle(&PALRoot[0], 0), 0u);
  EXPECT_TRUE(log_has("Succesfully removed Handle 0x0 from Port A0"));
}

TEST_F(AhciRecovery, InsertedDriveIsHotAddedWithItsArrivalTime) {
  controller& c = *ctls_[0];
  auto d = emu::sata_drive_create(small(), nullptr);
  ASSERT_TRUE(emu::ahci_port_attach(c.hba(), 3, emu::sata_drive_device(d.get())));
  ASSERT_TRUE(ztest::wait_for(
      [&] {
        std::lock_guard<std::mutex> l(rec().m);
        return !rec().events.empty();
      },
      2 * HZ, 1));
  pal_evt e;
  u64 base_handle = 0;
  {
    std::lock_guard<std::mutex> l(rec().m);
    e = rec().events.back();
    base_handle = rec().event_base_handles.back();
  }
  EXPECT_EQ(e.Type, PAL_EVT_DEVICE_ADDED);
  EXPECT_EQ(e.Handle & 0xFFFF, 3u);
  EXPECT_EQ(base_handle, e.Handle);
  EXPECT_EQ(e.DevBaseInfo != nullptr, true);
  EXPECT_TRUE(port(3)->Flags & PORT_FLAG_DEVICE_PRESENT);
  EXPECT_EQ(port(3)->local_handle, e.Handle);
  EXPECT_TRUE(log_has("Hot-Added Port A3, LM PHY=3"));
  c.drives.push_back(std::move(d));
}

TEST_F(AhciRecovery, TargetResetFailsTheHungCommandAndThePortRunsOn) {
  fault(emu::sata_fault_kind::hang, ATA_CMD_READ_FPDMA_QUEUED, 0, ~0ull, true);
  physical_request* hung = read(0);
  send(hung);
  msleep(100);
  EXPECT_FALSE(done(hung));
  EXPECT_EQ(AhciResetTarget(adapter(), 77), 1u);  // no port carries that handle
  EXPECT_TRUE(log_has("AhciResetTarget FAILED to find Handle 0x4d"));
  ASSERT_EQ(AhciResetTarget(adapter(), 0), 0u);
  ASSERT_TRUE(done(hung));
  EXPECT_EQ(hung->iop_error, IOP_ERR_TARGET_RESET);  // reset with the device present
  physical_request* next = read(64);
  send(next);
  ASSERT_TRUE(ztest::wait_for([&] { return done(next); }, 3 * HZ, 1));
  EXPECT_EQ(next->iop_error, IOP_ERR_DONE);
}

// More data than the PRD table holds: the controller reports an overflow.
physical_request* overflowing(ahci_fw_test* t, physical_request* r) {
  r->physical_transfer.sg_array[0].length = 512;
  (void)t;
  return r;
}

TEST_F(AhciRecovery, OverflowStopsThePortAndTheTimerComResetsIt) {
  physical_request* r = overflowing(this, read(0, 8));
  send(r);
  ASSERT_TRUE(ztest::wait_for([&] { return port(0)->state.restart_wait; }, HZ, 1));
  EXPECT_TRUE(port(0)->state.forced_reset);
  EXPECT_FALSE(done(r));
  // 500 ms later the command-list timer COM-resets the port; the link comes back at once, so the
  // command in flight fails with 14 (retryable) and the port runs again.
  ASSERT_TRUE(ztest::wait_for([&] { return done(r); }, 3 * HZ, 1));
  EXPECT_EQ(r->iop_error, IOP_ERR_COMRESET);
  EXPECT_EQ(r->driver_status, DRIVER_STATUS_FAILED);
  EXPECT_GE(emu::ahci_port_get_counters(ctls_[0]->hba(), 0).comresets, 1u);
  EXPECT_TRUE(preg(0, PORT_CMD) & PORT_CMD_ST);
  physical_request* next = read(64);
  send(next);
  ASSERT_TRUE(ztest::wait_for([&] { return done(next); }, 3 * HZ, 1));
  EXPECT_EQ(next->iop_error, IOP_ERR_DONE);
}

TEST_F(AhciRecovery, ComResetThatLeavesTheDriveBusyFailsWithSelectionTimeout) {
  emu::sata_drive_set_bsy_after_reset(drive_, true);
  physical_request* r = overflowing(this, read(0, 8));
  send(r);
  ASSERT_TRUE(ztest::wait_for([&] { return port(0)->state.restart_wait; }, HZ, 1));
  physical_request* waiting = read(64);
  send(waiting);  // held while the port waits for its timers
  EXPECT_FALSE(done(waiting));
  ASSERT_TRUE(ztest::wait_for([&] { return port(0)->state.comreset_wait; }, 2 * HZ, 1));
  ASSERT_TRUE(ztest::wait_for([&] { return done(waiting) && done(r); }, 3 * HZ, 1));
  for (physical_request* x : {r, waiting}) {
    EXPECT_EQ(x->driver_status, DRIVER_STATUS_FAILED);
    EXPECT_EQ(x->iop_error, IOP_ERR_SELECTION_TIMEOUT);
  }
  EXPECT_FALSE(preg(0, PORT_CMD) & PORT_CMD_ST);
  EXPECT_EQ(port(0)->state.comreset_wait, 0);
}

}  // namespace
}  // namespace ahcitest
