// The host command path: slots, tags, the CISS status to SCSI result table, sense and residual,
// the optical drive's INQUIRY fix-up, refusals.
#include <cstring>
#include <utility>

#include "glue/devtable.h"
#include "glue/midlayer.h"
#include "glue_fixture.h"
#include "kernel/scsi.h"

namespace gtest_glue {
namespace {

using cmd_path_test = glue_test;

std::vector<u8> rw16(u8 op, u64 lba, u32 blocks) {
  std::vector<u8> c(16, 0);
  c[0] = op;
  for (int i = 0; i < 8; ++i) c[2 + i] = static_cast<u8>(lba >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) c[10 + i] = static_cast<u8>(blocks >> (24 - 8 * i));
  return c;
}

TEST_F(cmd_path_test, ReadWriteRoundTripThroughSlots) {
  boot_standard();
  scsi_device* v1 = device_at(0, 1, 0);
  ASSERT_NE(v1, nullptr);
  std::vector<u8> out(8 * 512);
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<u8>(i * 7 + 3);
  EXPECT_EQ(run(v1, rw16(0x8A, 100, 8), DMA_TO_DEVICE, &out), 0);
  std::vector<u8> in(8 * 512, 0);
  EXPECT_EQ(run(v1, rw16(0x88, 100, 8), DMA_FROM_DEVICE, &in), 0);
  EXPECT_EQ(in, out);
  EXPECT_EQ(0, std::memcmp(fw.devices[0].data.data() + 100 * 512, out.data(), out.size()));
  // Mid-layer commands travel in slots: tag = slot x 32 + 16.
  size_t slot_cmds = 0;
  for (const fwd::seen_command& s : fw.seen()) {
    if (s.cdb[0] != 0x88 && s.cdb[0] != 0x8A) continue;
    ++slot_cmds;
    EXPECT_TRUE(s.slot);
    EXPECT_EQ(s.tag & 0x1F, 0x10u);
    EXPECT_LT(s.tag >> 5, 252u);
    EXPECT_EQ(s.lun, fwd::VOLUME_1);
  }
  EXPECT_EQ(slot_cmds, 2u);
  EXPECT_EQ(atomic_read(&disk_h_ptr->commands_outstanding), 0);
}

TEST_F(cmd_path_test, SlotTwoHundredFiftyThreeIsHostBusy) {
  boot_standard();
  scsi_device* v1 = device_at(0, 1, 0);
  ASSERT_NE(v1, nullptr);
  fw.hold = true;
  static std::atomic<int> done_count{0};
  done_count = 0;
  auto done = [](scsi_cmnd*) { ++done_count; };
  std::vector<scsi_cmnd*> cmds;
  for (int i = 0; i < 253; ++i) {
    scsi_cmnd* c = scsi_cmd_alloc(v1);
    ASSERT_NE(c, nullptr);
    c->cmd_len = 6;
    c->sc_data_direction = DMA_NONE;
    c->scsi_done = done;
    cmds.push_back(c);
  }
  for (int i = 0; i < 252; ++i) ASSERT_EQ(zorva_scsi_queue_command(cmds[i], done), 0) << i;
  EXPECT_EQ(disk_h_ptr->access.fifo_full(disk_h_ptr), 1u);
  EXPECT_EQ(atomic_read(&disk_h_ptr->max_outstanding), 252);
  EXPECT_EQ(zorva_scsi_queue_command(cmds[252], done), SCSI_MLQUEUE_HOST_BUSY);
  EXPECT_TRUE(log_has("zorva0: FIFO_FULL"));
  EXPECT_EQ(fw.held_count(), 252u);
  fw.release_held();
  EXPECT_EQ(done_count.load(), 252);
  // Every slot is free again: the refused command goes through now.
  EXPECT_EQ(zorva_scsi_queue_command(cmds[252], done), 0);
  EXPECT_EQ(done_count.load(), 253);
  for (scsi_cmnd* c : cmds) scsi_cmd_free(c);
}

TEST_F(cmd_path_test, CompletionReachesTheMidLayerWithTheHostLockReleased) {
  boot_standard();
  scsi_device* v1 = device_at(0, 1, 0);
  ASSERT_NE(v1, nullptr);
  // A done routine that looks at the host lock and, as a mid-layer running its queue may, sends
  // the next command from inside the completion.
  static scsi_cmnd* next = nullptr;
  static int done_count = 0;
  static bool lock_held_at_done = false;
  done_count = 0;
  lock_held_at_done = false;
  static void (*done)(scsi_cmnd*) = nullptr;
  done = [](scsi_cmnd*) {
    ++done_count;
    if (disk_h_ptr->lock.lock_word == 0) lock_held_at_done = true;
    if (scsi_cmnd* n = std::exchange(next, nullptr)) {
      EXPECT_EQ(zorva_scsi_queue_command(n, done), 0);
    }
  };
  scsi_cmnd* first = scsi_cmd_alloc(v1);
  scsi_cmnd* second = scsi_cmd_alloc(v1);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  for (scsi_cmnd* c : {first, second}) {
    c->cmd_len = 6;
    c->sc_data_direction = DMA_NONE;
    c->scsi_done = done;
  }
  next = second;
  EXPECT_EQ(zorva_scsi_queue_command(first, done), 0);
  EXPECT_EQ(done_count, 2) << "both commands completed";
  EXPECT_FALSE(lock_held_at_done);
  EXPECT_FALSE(log_has("spin_lock is already set"));
  EXPECT_FALSE(log_has("spin_lock is not set"));
  EXPECT_EQ(atomic_read(&disk_h_ptr->commands_outstanding), 0);
  scsi_cmd_free(first);
  scsi_cmd_free(second);
}

TEST_F(cmd_path_test, CommandWithoutControllerOrWhileStoppingIsNoConnect) {
  boot_standard();
  scsi_device* v1 = device_at(0, 1, 0);
  ASSERT_NE(v1, nullptr);
  static int result = -1;
  auto done = [](scsi_cmnd* c) { result = c->result; };
  scsi_cmnd* c = scsi_cmd_alloc(v1);
  c->cmd_len = 6;
  c->sc_data_direction = DMA_NONE;
  // No controller record behind the host: answered, never left hanging.
  ml_set_host_ctlr(host(), nullptr);
  EXPECT_EQ(zorva_scsi_queue_command(c, done), 0);
  EXPECT_EQ(result, 0x10000);
  EXPECT_TRUE(log_has("zorva_scsi_queue_command: no controller found"));
  ml_set_host_ctlr(host(), disk_h_ptr);
  result = -1;
  raid_shutting_down.store(1);
  EXPECT_EQ(zorva_scsi_queue_command(c, done), 0);
  EXPECT_EQ(result, 0x10000);
  raid_shutting_down.store(0);
  scsi_cmd_free(c);
}

struct status_case {
  u16 command_status;
  u8 scsi_status;
  u8 key, asc, ascq;
  u8 cdb0;
  int result;
  const char* message;  // regular expression, or null for none
};

TEST_F(cmd_path_test, CissStatusToScsiResultTable) {
  const status_case cases[] = {
      {0, 0, 0, 0, 0, 0x28, 0x00, nullptr},
      {2, 0, 0, 0, 0, 0x28, 0x00, nullptr},
      {3, 0, 0, 0, 0, 0x28, 0x00, "has completed with data overrun reported"},
      {4, 0, 0, 0, 0, 0x28, 0x10000, "zorva: invalid scsi command"},
      {5, 0, 0, 0, 0, 0x28, 0x70000, "has protocol error"},
      {6, 0, 0, 0, 0, 0x28, 0x70000, "had hardware error"},
      {7, 0, 0, 0, 0, 0x28, 0x70000, "had connection lost"},
      {8, 0, 0, 0, 0, 0x28, 0x50000, "was aborted"},
      {9, 0, 0, 0, 0, 0x28, 0x70000, "reports abort failed"},
      {10, 0, 0, 0, 0, 0x28, 0x80000, "aborted do to an unsolicited abort"},
      {11, 0, 0, 0, 0, 0x28, 0x30000, "timedout"},
      {12, 0, 0, 0, 0, 0x28, 0x70000, nullptr},
      {13, 0, 0, 0, 0, 0x28, 0x70000, "returned unknown status d"},
      {1, 0, 0, 0, 0, 0x28, 0x10000, "SCSI status was 0. Returning no connection"},
      {1, 2, 5, 0x25, 0, 0x28, 2, "has check condition$"},
      {1, 2, 5, 0x25, 0, 0xA0, 2, nullptr},
      {1, 2, 2, 0x04, 0x03, 0x28, 2, "unit not ready, manual intervention required"},
      {1, 2, 0x0B, 0x28, 0, 0x28, 2, nullptr},
      {1, 2, 0x0B, 0x47, 0, 0x28, 0xB0000, "aborted command: ASC: 0x47, ASCQ: 0x0"},
      {1, 2, 3, 0x11, 0, 0x28, 2, nullptr},
      {1, 0x08, 0, 0, 0, 0x28, 0x08, "has status 0x8 Sense"},
  };
  for (const status_case& k : cases) {
    const u64 mark = klog_last_seq();
    ciss_error_info ei{};
    ei.command_status = k.command_status;
    ei.scsi_status = k.scsi_status;
    ei.sense_len = 18;
    ei.sense_info[2] = k.key;
    ei.sense_info[12] = k.asc;
    ei.sense_info[13] = k.ascq;
    u8 cdb[16] = {k.cdb0};
    EXPECT_EQ(zorva_ciss_result(&ei, cdb, &ei), k.result)
        << "status " << k.command_status << " key " << int(k.key);
    if (k.message)
      EXPECT_TRUE(klog_contains(k.message, mark)) << k.message;
    else
      EXPECT_EQ(klog_lines_since(mark).size(), 0u) << "status " << k.command_status;
  }
}

TEST_F(cmd_path_test, SenseOfTwoHundredBytesIsClampedToNinetySix) {
  boot_standard();
  scsi_device* v1 = device_at(0, 1, 0);
  ASSERT_NE(v1, nullptr);
  fw.error_rule = [](const fwd::seen_command& s, fwd::error_answer* e) {
    if (s.cdb[0] != 0x88) return false;
    e->command_status = 1;
    e->scsi_status = 2;
    e->sense_len = 200;
    for (int i = 0; i < 200; ++i) e->sense[i] = static_cast<u8>(i + 1);
    e->sense[2] = 3;
    e->residual = 512;
    return true;
  };
  std::vector<u8> in(512);
  u8 sense[SCSI_SENSE_BUFFERSIZE] = {};
  unsigned resid = 0;
  const int r = run(v1, rw16(0x88, 0, 1), DMA_FROM_DEVICE, &in, sense, &resid);
  EXPECT_EQ(r & 0xFF, 2);
  EXPECT_EQ(sense[0], 1);
  EXPECT_EQ(sense[95], 96);
  EXPECT_EQ(resid, 512u);
}

TEST_F(cmd_path_test, OpticalInquiryIsEvenAndReportsVersionTwo) {
  boot_standard();
  scsi_device* dvd = device_at(0, 0, 0);
  ASSERT_NE(dvd, nullptr);
  std::vector<u8> data(37, 0);
  EXPECT_EQ(run(dvd, {0x12, 0, 0, 0, 37, 0}, DMA_FROM_DEVICE, &data), 0);
  const auto seen = fw.seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().cdb[4], 36);
  EXPECT_EQ(data[2] & 0x02, 0x02);
  EXPECT_EQ(data[0], TYPE_ROM);
}

}  // namespace
}  // namespace gtest_glue
