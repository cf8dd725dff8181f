// Error recovery and the drive error ladder, driven from outside: host reads of volumes on
// file-backed SATA drives while the drive model (or the physical layer's fault injection) makes
// drive commands fail, on the virtual clock. What the host sees, what the drive was asked and
// which drives the firmware failed (and why) are checked against the ladder's rules written out
// here.
#include <atomic>

#include "firmware/io/raid/mirror.h"
#include "firmware/io/recovery/error_task.h"
#include "firmware/pal/drive_params.h"
#include "firmware/pal/host_services.h"
#include "firmware/pal/pal_io_state.h"
#include "firmware/ris/ris_states.h"
#include "firmware/runtime/run_flags.h"
#include "volume_io_fixture.h"

namespace {

constexpr u32 STRIP = 128;

class recovery : public volume_io {
 protected:
  // Unit 0: RAID 0 over ports 0 and 1, or RAID 1 over ports 0 (primary) and 1 (copy).
  void start_unit(u8 fault_tolerance) {
    start(2);
    if (HasFatalFailure()) return;
    record rec;
    const u8 primary = fault_tolerance == 0 ? 2 : 1;
    rec.add({0,
             2,
             fault_tolerance,
             {0, 1},
             primary,
             static_cast<u16>(STRIP),
             DATA_OFFSET,
             PER_DRIVE,
             primary * PER_DRIVE});
    install(rec);
    v_ = disk(0);
    ASSERT_NE(v_, nullptr);
    ft_ = fault_tolerance;
  }

  emu::sata_drive* drive(u32 port) { return emu::machine_sata_drive(*machine_, 0, port); }
  emu::sata_drive_counters counters(u32 port) { return emu::sata_drive_get_counters(drive(port)); }

  void add_fault(u32 port, const std::string& text) {
    emu::sata_fault_rule rule;
    std::string error;
    ASSERT_TRUE(emu::sata_parse_fault(text, &rule, &error)) << error;
    emu::sata_drive_add_fault(drive(port), rule);
  }

  // Where volume block `lba` lies: the port and the drive block (the test's own layout model).
  struct place {
    u32 port;
    u64 block;
  };
  place where(u64 lba) const {
    if (ft_ == 0) {
      const stripe_model m{2, STRIP, DATA_OFFSET};
      return {m.member(lba), m.drive_block(lba)};
    }
    return {0, DATA_OFFSET + lba};  // RAID 1: the primary holds block L at offset + L
  }

  int read(u64 lba, u32 blocks, std::vector<u8>& out, u8* sense) {
    out.assign(u64{blocks} * BLOCK, 0xEE);
    return rw(v_, false, lba, blocks, out, sense);
  }
  void write(u64 lba, const std::vector<u8>& data) {
    std::vector<u8> copy = data;
    u8 sense[96] = {};
    ASSERT_EQ(rw(v_, true, lba, static_cast<u32>(data.size() / BLOCK), copy, sense), 0);
  }

  u32 recovered_requests() {
    mrv_guard g;
    return recover_requests_total;
  }
  bool drive_failed_with(u32 drive_index, u32 reason) {
    char re[96];
    std::snprintf(re, sizeof re, "^Fail device: D%03u PR=.* - reason code 0x%X ", drive_index,
                  reason);
    return klog_contains(re, log_mark_);
  }
  bool any_drive_failed() { return klog_contains("^Fail device: ", log_mark_); }

  // The physical layer's injection: the next command of the drive that completes well fails
  // with this error instead (one command per arming).
  void arm_injection(u32 drive_index, const fault_injection_record& f) {
    mrv_guard g;
    fault_injection_buffer = f;
    fault_injection_drives[drive_index / 16] |= static_cast<u16>(1u << (drive_index % 16));
    PalIoVars.fault_injection_armed.store(1);
  }
  bool injection_pending(u32 drive_index) {
    return (std::atomic_ref<u16>(fault_injection_drives[drive_index / 16]).load() >>
            (drive_index % 16)) &
           1;
  }
  void disarm_injection() {
    mrv_guard g;
    fault_injection_drives[0] = fault_injection_drives[1] = 0;
    PalIoVars.fault_injection_armed.store(0);
  }

  // A host read in flight while the test watches (and re-arms) the injection.
  struct pending_read {
    scsi_cmnd* c = nullptr;
    scatterlist sg{};
    std::vector<u8> data;
    std::atomic<bool> done{false};
  };
  void submit_read(pending_read& p, u64 lba, u32 blocks) {
    p.data.assign(u64{blocks} * BLOCK, 0xEE);
    sg_set_buf(&p.sg, p.data.data(), static_cast<u32>(p.data.size()));
    p.c = scsi_cmd_alloc(v_);
    ASSERT_NE(p.c, nullptr);
    p.c->cmnd[0] = 0x88;
    zbytes::put_be64(p.c->cmnd + 2, lba);
    zbytes::put_be32(p.c->cmnd + 10, blocks);
    p.c->cmd_len = 16;
    p.c->sc_data_direction = DMA_FROM_DEVICE;
    p.c->sglist = &p.sg;
    p.c->sg_count = 1;
    p.c->request_bufflen = static_cast<u32>(p.data.size());
    p.c->timeout_ticks = SCSI_DEFAULT_TIMEOUT_TICKS;
    ASSERT_EQ(
        scsi_submit(
            p.c, [](scsi_cmnd*, void* ctx) { static_cast<std::atomic<bool>*>(ctx)->store(true); },
            &p.done),
        0);
  }

  // A host read of `blocks` from `lba` during which the drive's next `times` answers fail with
  // the injected error (the drive must take a while per command, so that the test re-arms the
  // injection between one answer and the next command). Answers how many were injected.
  u32 read_injecting(u32 drive_index, const fault_injection_record& f, u32 times, u64 lba,
                     u32 blocks, pending_read& p) {
    arm_injection(drive_index, f);
    u32 armed = 1;
    submit_read(p, lba, blocks);
    if (HasFatalFailure()) return 0;
    // Each time the fault has been met, it is armed again until it has been armed `times` times.
    (void)ztest::wait_for(
        [&] {
          if (p.done.load()) return true;
          if (!injection_pending(drive_index) && armed < times) {
            arm_injection(drive_index, f);
            ++armed;
          }
          return false;
        },
        300 * HZ);
    EXPECT_TRUE(p.done.load()) << "the host read was answered";
    const u32 injected = armed - (injection_pending(drive_index) ? 1 : 0);
    disarm_injection();
    return injected;
  }

  void TearDown() override {
    disarm_injection();
    RunFlags.diags_options.store(0);
    volume_io::TearDown();
  }

  scsi_device* v_ = nullptr;
  u8 ft_ = 0;
};

// The fixed sense the host's error information carries: key, ASC, ASCQ.
void expect_medium_error(const u8* sense) { expect_sense(sense, 0x03, 0x11, 0x00); }

TEST_F(recovery,
       an_unrecoverable_read_on_raid0_reaches_the_host_as_a_medium_error_and_fails_no_drive) {
  start_unit(0);
  if (HasFatalFailure()) return;
  const std::vector<u8> data = pattern(0, 1024, 5);
  write(0, data);
  const u64 bad_lba = 300;  // strip 2: port 0, drive block offset + 128 + 44
  const place at = where(bad_lba);
  ASSERT_EQ(at.port, 0u);
  ASSERT_EQ(at.block, DATA_OFFSET + STRIP + 44);
  add_fault(at.port, "unc lba=" + std::to_string(at.block));
  const u64 unc_before = counters(at.port).media_errors;
  const u32 recovered_before = recovered_requests();

  std::vector<u8> back;
  u8 sense[96] = {};
  EXPECT_EQ(read(256, 128, back, sense) & 0xFF, CHECK_CONDITION);
  expect_medium_error(sense);
  // The drive said which block it could not read; the error task took the request (and the one
  // retry of the host request that an unreadable block allows).
  EXPECT_GT(counters(at.port).media_errors, unc_before);
  EXPECT_GE(recovered_requests() - recovered_before, 1u);
  EXPECT_FALSE(any_drive_failed()) << "a medium error on a remappable block fails no drive";
  // The rest of the volume still reads; the blocks the other member holds are untouched.
  ASSERT_EQ(read(0, 256, back, sense), 0);
  EXPECT_EQ(std::memcmp(back.data(), data.data(), back.size()), 0);
  EXPECT_EQ(ris_unit_volume_state(0), VOLUME_STATE_OK);
}

TEST_F(recovery, a_drive_not_ready_once_is_spun_up_and_the_read_retried_without_failing_it) {
  start_unit(0);
  if (HasFatalFailure()) return;
  const std::vector<u8> data = pattern(0, 512, 6);
  write(0, data);
  const place at = where(10);
  add_fault(at.port, "notready once lba=" + std::to_string(at.block));
  std::vector<u8> back;
  u8 sense[96] = {};
  ASSERT_EQ(read(0, 64, back, sense), 0)
      << std::hex << int(sense[2] & 0xF) << "/" << int(sense[12]);
  EXPECT_EQ(std::memcmp(back.data(), data.data(), back.size()), 0);
  EXPECT_EQ(counters(at.port).not_ready, 1u);
  EXPECT_FALSE(any_drive_failed());
}

TEST_F(recovery, a_drive_that_stays_not_ready_is_failed_with_reason_12) {
  start_unit(0);
  if (HasFatalFailure()) return;
  const std::vector<u8> data = pattern(0, 512, 7);
  write(0, data);
  const place at = where(10);
  add_fault(at.port, "notready lba=" + std::to_string(at.block));
  std::vector<u8> back;
  u8 sense[96] = {};
  EXPECT_NE(read(0, 64, back, sense), 0);
  // The first answer and two retries after spin-ups: the third NOT READY fails the drive.
  EXPECT_TRUE(drive_failed_with(at.port, FAIL_NOT_READY));
  EXPECT_GE(counters(at.port).not_ready, 3u);
  EXPECT_FALSE(klog_contains("reason code 0x10 ", log_mark_))
      << "the spin-ups themselves succeeded";
}

TEST_F(recovery, a_recovered_error_completes_as_good_and_the_overheat_line_is_printed_once) {
  start_unit(0);
  if (HasFatalFailure()) return;
  const std::vector<u8> data = pattern(0, 512, 8);
  write(0, data);
  const place at = where(20);
  add_fault(at.port, "slow delay=100");
  // 1/0B/01: warning, specified temperature exceeded. The drive-level retries (two) take the
  // first answers; the third reaches the ladder.
  const fault_injection_record hot{
      IOP_ERR_CHECK, SCSI_STATUS_CHECK_CONDITION, 0x01, 0x0B, 0x01, 0x70, {0, 0, 0, 0}};
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    pending_read p;
    EXPECT_EQ(read_injecting(at.port, hot, 3, 0, 64, p), 3u);
    ASSERT_TRUE(p.done.load());
    EXPECT_EQ(p.c->result, 0) << "a recovered error is good";
    EXPECT_EQ(std::memcmp(p.data.data(), data.data(), p.data.size()), 0);
    scsi_cmd_free(p.c);
  }
  const std::vector<klog_line> lines = klog_lines_since(log_mark_);
  u32 overheated = 0;
  for (const klog_line& l : lines)
    if (l.text.find("is overheated!") != std::string::npos) {
      ++overheated;
      EXPECT_EQ(l.text.rfind("D000 (S/N ", 0), 0u) << l.text;
    }
  EXPECT_EQ(overheated, 1u) << "printed once per drive";
  {
    mrv_guard g;
    EXPECT_EQ(drive_params[at.port].overheated, 1);
  }
  EXPECT_FALSE(any_drive_failed());
}

TEST_F(recovery,
       a_command_that_times_out_three_times_gets_two_resets_and_fails_the_drive_with_reason_7) {
  start_unit(0);
  if (HasFatalFailure()) return;
  const std::vector<u8> data = pattern(0, 512, 9);
  write(0, data);
  const place at = where(30);
  add_fault(at.port, "slow delay=200");
  const fault_injection_record timeout{IOP_ERR_NOT_ANSWERING, 0, 0, 0, 0, 0, {0, 0, 0, 0}};
  pending_read p;
  // The first answer, then a retry after each of two resets: the third time-out fails the drive.
  // The fault is met by the next command the drive completes, and the drive's own commands around
  // the resets may meet an arming before the retry does, depending on when the test thread
  // re-arms: so at least three time-outs are met, and the outcome is the drive failed for them.
  EXPECT_GE(read_injecting(at.port, timeout, 5, 0, 64, p), 3u);
  ASSERT_TRUE(p.done.load());
  EXPECT_NE(p.c->result, 0);
  scsi_cmd_free(p.c);
  EXPECT_TRUE(drive_failed_with(at.port, FAIL_TIMEOUTS));
}

TEST_F(recovery, a_command_that_times_out_twice_is_retried_after_each_reset_and_succeeds) {
  start_unit(0);
  if (HasFatalFailure()) return;
  const std::vector<u8> data = pattern(0, 512, 11);
  write(0, data);
  const place at = where(30);
  add_fault(at.port, "slow delay=200");
  const fault_injection_record timeout{IOP_ERR_NOT_ANSWERING, 0, 0, 0, 0, 0, {0, 0, 0, 0}};
  pending_read p;
  EXPECT_EQ(read_injecting(at.port, timeout, 2, 0, 64, p), 2u);
  ASSERT_TRUE(p.done.load());
  EXPECT_EQ(p.c->result, 0);
  EXPECT_EQ(std::memcmp(p.data.data(), data.data(), p.data.size()), 0);
  scsi_cmd_free(p.c);
  EXPECT_FALSE(any_drive_failed());
}

TEST_F(recovery, an_unrecoverable_read_on_raid1_is_served_from_the_other_copy) {
  // The ladder gives up at once on 3/11/00 (no retry of its own) and the other copy serves the
  // block.
  start_unit(2);
  if (HasFatalFailure()) return;
  const std::vector<u8> data = pattern(0, 1024, 10);
  write(0, data);
  const place at = where(333);
  add_fault(at.port, "unc lba=" + std::to_string(at.block));
  std::vector<u8> back;
  u8 sense[96] = {};
  ASSERT_EQ(read(256, 256, back, sense), 0)
      << std::hex << int(sense[2] & 0xF) << "/" << int(sense[12]);
  EXPECT_EQ(std::memcmp(back.data(), data.data() + 256 * BLOCK, back.size()), 0);
  EXPECT_GT(counters(at.port).media_errors, 0u) << "the read met the bad block on the primary";
  EXPECT_GE(recovered_requests(), 1u);
  EXPECT_FALSE(any_drive_failed());
}

TEST_F(recovery,
       a_raid1_read_that_fails_beside_another_read_of_the_same_drive_leaves_neither_unanswered) {
  // Two host reads in flight on the primary at once (the drive takes a while for each, so both
  // are queued there together); one meets an unreadable block, the other finishes at the same
  // moment. Both must be answered with the written data: the unreadable block from the other
  // copy, the other read without waiting for a later command of that drive.
  start_unit(2);
  if (HasFatalFailure()) return;
  const std::vector<u8> data = pattern(0, 2048, 12);
  write(0, data);
  RunFlags.diags_options.store(DIAGS_MIRROR_PIN_PRIMARY);
  const place at = where(333);
  add_fault(at.port, "unc lba=" + std::to_string(at.block));
  add_fault(at.port, "slow delay=50");
  pending_read bad, other;
  // The good read goes first: both finish at the same moment, the good one just before.
  submit_read(other, 1024, 256);
  if (HasFatalFailure()) return;
  submit_read(bad, 256, 256);
  if (HasFatalFailure()) return;
  (void)ztest::wait_for([&] { return bad.done.load() && other.done.load(); }, 600 * HZ);
  ASSERT_TRUE(bad.done.load()) << "the read of the unreadable block was answered";
  ASSERT_TRUE(other.done.load()) << "the read beside it was answered";
  EXPECT_EQ(bad.c->result, 0);
  EXPECT_EQ(other.c->result, 0);
  EXPECT_EQ(std::memcmp(bad.data.data(), data.data() + 256 * BLOCK, bad.data.size()), 0);
  EXPECT_EQ(std::memcmp(other.data.data(), data.data() + 1024 * BLOCK, other.data.size()), 0);
  scsi_cmd_free(bad.c);
  scsi_cmd_free(other.c);
  EXPECT_GT(counters(at.port).media_errors, 0u);
  EXPECT_FALSE(any_drive_failed());
}

// One-off faults met by a host write to a RAID 1 volume (a write reaches both copies, so the
// fault on the primary is always met) or by a read of a RAID 0 volume (no other copy to hide
// a lost answer). Each command is answered with success and the written data; a drive is failed
// only where the ladder's rules fail it: never for an interface CRC error or an aborted command
// (retried at once), nor for a link lost for a few seconds (the drive still shows as present, so
// the command it never answered waits for its time-out, and the device reset of the time-out
// ladder ends it for a retry); but at once for a write fault (a hardware error with ASC 0x44
// takes no retry and fails the drive with reason 13).
struct one_off {
  const char* name;
  u8 fault_tolerance;
  bool write;
  const char* rule;  // the drive model's rule, without its range
  int fails_with;    // the failure reason of the faulted drive, or -1: it stays in the unit
  bool timed_out;    // the fault loses the command's answer: it waits for the time-out ladder
};

class one_off_fault : public recovery, public ::testing::WithParamInterface<one_off> {};

TEST_P(one_off_fault,
       the_command_is_answered_with_the_written_data_and_only_the_ladder_s_failures_fail_a_drive) {
  const one_off& c = GetParam();
  start_unit(c.fault_tolerance);
  if (HasFatalFailure()) return;
  constexpr u64 LBA = 40;
  constexpr u32 BLOCKS = 16;
  const std::vector<u8> before = pattern(0, 256, 21);
  write(0, before);
  const place at = where(LBA);
  ASSERT_EQ(at.port, 0u);
  add_fault(at.port, std::string(c.rule) + " lba=" + std::to_string(at.block) + "+" +
                         std::to_string(BLOCKS));
  std::vector<u8> want = before;
  u8 sense[96] = {};
  if (c.write) {
    std::vector<u8> data = pattern(LBA, BLOCKS, 22);
    std::copy(data.begin(), data.end(), want.begin() + LBA * BLOCK);
    ASSERT_EQ(rw(v_, true, LBA, BLOCKS, data, sense), 0)
        << std::hex << int(sense[2] & 0xF) << "/" << int(sense[12]);
  } else {
    std::vector<u8> back;
    ASSERT_EQ(read(LBA, BLOCKS, back, sense), 0)
        << std::hex << int(sense[2] & 0xF) << "/" << int(sense[12]);
    EXPECT_TRUE(std::equal(back.begin(), back.end(), before.begin() + LBA * BLOCK))
        << "the read's data";
  }
  EXPECT_EQ(emu::sata_drive_rule_hits(drive(at.port), 0), 1u) << "the command met the fault";

  std::vector<u8> back;
  ASSERT_EQ(read(0, 256, back, sense), 0)
      << std::hex << int(sense[2] & 0xF) << "/" << int(sense[12]);
  EXPECT_TRUE(back == want) << "the volume reads back as written";
  if (c.fault_tolerance == 2) {
    EXPECT_TRUE(image_blocks(1, DATA_OFFSET, 256) == want) << "the copy's image";
    if (c.fails_with < 0) {
      EXPECT_TRUE(image_blocks(0, DATA_OFFSET, 256) == want)
          << "the faulted drive's image (its retry landed)";
    }
  }
  if (c.fails_with >= 0) {
    EXPECT_TRUE(drive_failed_with(at.port, static_cast<u32>(c.fails_with)));
  } else {
    EXPECT_FALSE(any_drive_failed());
    EXPECT_EQ(ris_unit_volume_state(0), VOLUME_STATE_OK);
  }
  EXPECT_FALSE(klog_contains("Device hot removed in port", log_mark_));
  EXPECT_EQ(klog_contains("^ALERT: Timeout PR=.* D000 .*: RESET DEVICE$", log_mark_), c.timed_out)
      << "the command waited for the time-out ladder";
}

INSTANTIATE_TEST_SUITE_P(
    faults, one_off_fault,
    ::testing::Values(one_off{"crc_error_on_a_mirrored_write", 2, true, "icrc once", -1, false},
                      one_off{"crc_error_on_a_striped_read", 0, false, "icrc once", -1, false},
                      one_off{"aborted_mirrored_write", 2, true, "abort once", -1, false},
                      one_off{"write_fault_on_a_mirrored_write", 2, true, "wfault once",
                              FAIL_TRANSPORT, false},
                      one_off{"link_lost_for_2_s_during_a_mirrored_write", 2, true,
                              "linkdrop delay=2000 once", -1, true},
                      one_off{"link_lost_for_5_s_during_a_mirrored_write", 2, true,
                              "linkdrop delay=5000 once", -1, true},
                      one_off{"link_lost_for_3_s_during_a_striped_read", 0, false,
                              "linkdrop delay=3000 once", -1, true}),
    [](const auto& i) { return std::string(i.param.name); });

}  // namespace
