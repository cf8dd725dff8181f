// Fault injection, marking blocks bad, firmware debug and the diagnostic option word on the
// booted machine, driven through BMIC commands as a host tool sends them.
#include "firmware/pal/host_services.h"
#include "firmware/runtime/rtos.h"
#include "interface/byteorder.h"
#include "messages_fixture.h"

namespace {

using msgtest::answer;
using msgtest::physical_lun;

constexpr u8 INJECT_FAULTS = 0xFA;
constexpr u8 MARK_BAD_SECTOR = 0xF9;
constexpr u8 FIRMWARE_DEBUG = 0xF2;
constexpr u8 SET_DIAGS = 0xF4;
constexpr u8 SENSE_DIAGS = 0xF5;

// The injection settings as the host lays them out (56 bytes, little-endian).
struct injection {
  u32 first = 0, interval = 0, action = 0, types = 0;
  u16 drive_words[8] = {};
  u8 iop_error = 0, scsi_status = 0, key = 0, asc = 0, ascq = 0, byte0 = 0;
  std::vector<u8> bytes() const {
    std::vector<u8> b(56, 0);
    zbytes::put_le32(&b[0], first);
    zbytes::put_le32(&b[4], interval);
    zbytes::put_le32(&b[8], action);
    zbytes::put_le32(&b[12], types);
    for (int w = 0; w < 8; ++w) zbytes::put_le16(&b[20 + 2 * w], drive_words[w]);
    b[38] = iop_error;
    b[39] = scsi_status;
    b[40] = key;
    b[41] = asc;
    b[42] = ascq;
    b[43] = byte0;
    return b;
  }
};

// An unrecovered read error as a drive reports it: check condition, 3/11/00.
injection read_error_on(u32 drive, u32 first) {
  injection i;
  i.first = first;
  i.types = 0x0004;
  i.drive_words[drive / 16] = static_cast<u16>(1u << (drive % 16));
  i.iop_error = 4;
  i.scsi_status = 0x02;
  i.key = 0x03;
  i.asc = 0x11;
  i.ascq = 0x00;
  i.byte0 = 0x70;
  return i;
}

// MARK_BAD_SECTOR's 12 bytes: drive, bytes, u16 offset, u64 block.
std::vector<u8> mark_params(u8 drive, u8 bytes, u16 offset, u64 block) {
  std::vector<u8> p(12, 0);
  p[0] = drive;
  p[1] = bytes;
  zbytes::put_le16(&p[2], offset);
  zbytes::put_le64(&p[4], block);
  return p;
}

class diag : public msgtest::machine {
 protected:
  answer inject(const injection& i) {
    return bmic(0, INJECT_FAULTS, 0, 56, CISS_XFER_WRITE, i.bytes());
  }
  answer mark(const std::vector<u8>& p, bool full_block = false) {
    return bmic(0, MARK_BAD_SECTOR, 0, 12, CISS_XFER_WRITE, p, 0, full_block ? 1 : 0);
  }
  // FIRMWARE_DEBUG: parameter byte, subcommand, transfer length, buffer, CDB byte 9.
  answer debug(u8 param, u32 sub, u16 length, std::vector<u8> data, u8 byte9 = 0) {
    return bmic(param, FIRMWARE_DEBUG, sub, length, CISS_XFER_READ, std::move(data), byte9);
  }
  // A subcommand that moves no data (the command block's length is 0).
  answer debug_none(u8 param, u32 sub, u8 byte9 = 0) {
    return bmic(param, FIRMWARE_DEBUG, sub, 0, CISS_XFER_READ, std::vector<u8>(4, 0xEE), byte9);
  }
  answer debug_out(u8 param, u32 sub, u16 length, std::vector<u8> data) {
    return bmic(param, FIRMWARE_DEBUG, sub, length, CISS_XFER_WRITE, std::move(data));
  }
  u32 sense_diags() {
    const answer a = bmic(0, SENSE_DIAGS, 0, 4, CISS_XFER_READ, std::vector<u8>(4, 0xEE));
    EXPECT_EQ(a.command_status, CISS_CMD_SUCCESS);
    return zbytes::le32(a.data.data());
  }
  answer set_diags(u32 v) {
    std::vector<u8> w(4);
    zbytes::put_le32(w.data(), v);
    return bmic(0, SET_DIAGS, 0, 4, CISS_XFER_WRITE, w);
  }
  // Lets `seconds` heartbeats pass on the virtual clock.
  static void heartbeats(u32 seconds) { msleep(seconds * 1000 + 500); }
  static bool failed_as_read_error(const answer& a) {
    return a.command_status == CISS_CMD_TARGET_STATUS && a.scsi_status == 0x02 && a.key() == 0x03 &&
           a.asc() == 0x11 && a.ascq() == 0x00;
  }
};

// ---- fault injection --------------------------------------------------------------------------

TEST_F(diag, an_injected_read_error_fails_the_next_read_of_the_drive_once) {
  start();
  if (HasFatalFailure()) return;
  ASSERT_EQ(inject(read_error_on(3, 1)).command_status, CISS_CMD_SUCCESS);
  heartbeats(2);
  const answer first = read_from(3, msgtest::read10(100, 1), 512);
  EXPECT_TRUE(failed_as_read_error(first)) << "status " << first.command_status << " sense "
                                           << int(first.key()) << "/" << int(first.asc());
  // Once only: the next reads succeed, and so do reads of other drives.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(read_from(3, msgtest::read10(100, 1), 512).command_status, CISS_CMD_SUCCESS) << i;
  EXPECT_EQ(read_from(2, msgtest::read10(100, 1), 512).command_status, CISS_CMD_SUCCESS);
}

TEST_F(diag, injection_waits_for_its_first_delay_and_a_zero_delay_disarms_it) {
  start();
  if (HasFatalFailure()) return;
  // A first delay of 0: nothing is ever injected.
  ASSERT_EQ(inject(read_error_on(3, 0)).command_status, CISS_CMD_SUCCESS);
  heartbeats(3);
  EXPECT_EQ(read_from(3, msgtest::read10(0, 1), 512).command_status, CISS_CMD_SUCCESS);
  {
    mrv_guard g;
    EXPECT_EQ(fault_injection_drives[0], 0) << "no drive armed";
  }

  // A first delay of 20 heartbeats: reads before it pass, the first read after it fails.
  ASSERT_EQ(inject(read_error_on(3, 20)).command_status, CISS_CMD_SUCCESS);
  heartbeats(5);
  EXPECT_EQ(read_from(3, msgtest::read10(0, 1), 512).command_status, CISS_CMD_SUCCESS);
  heartbeats(20);
  EXPECT_TRUE(failed_as_read_error(read_from(3, msgtest::read10(0, 1), 512)));
}

TEST_F(diag, an_interval_below_five_heartbeats_is_stored_as_five) {
  start();
  if (HasFatalFailure()) return;
  // The injection repeats every five heartbeats, not every two. The first heartbeat after the
  // command (within its first second) injects; the next injection comes at heartbeat 6.
  injection i = read_error_on(3, 1);
  i.interval = 2;
  ASSERT_EQ(inject(i).command_status, CISS_CMD_SUCCESS);
  msleep(1500);
  EXPECT_TRUE(failed_as_read_error(read_from(3, msgtest::read10(0, 1), 512)));
  msleep(2500);  // past heartbeat 3, which an interval of 2 would re-arm at
  EXPECT_EQ(read_from(3, msgtest::read10(0, 1), 512).command_status, CISS_CMD_SUCCESS);
  msleep(2500);  // past heartbeat 6
  EXPECT_TRUE(failed_as_read_error(read_from(3, msgtest::read10(0, 1), 512))) << "re-armed at five";
  i.first = 0;  // disarm
  ASSERT_EQ(inject(i).command_status, CISS_CMD_SUCCESS);
}

TEST_F(diag, an_injected_device_reset_resets_the_selected_drive) {
  start();
  if (HasFatalFailure()) return;
  injection i;
  i.first = 1;
  i.types = 0x0002;
  i.drive_words[0] = 1u << 2;
  const u64 mark = klog_last_seq();
  ASSERT_EQ(inject(i).command_status, CISS_CMD_SUCCESS);
  heartbeats(3);
  EXPECT_TRUE(klog_contains(ztest::log_literal("PALResetDevice: D002, p0"), mark));
  EXPECT_FALSE(klog_contains("PALResetDevice: D00[013]", mark))
      << "unselected drives stay as they are";
  i.first = 0;
  ASSERT_EQ(inject(i).command_status, CISS_CMD_SUCCESS);
}

// The injector's stops park the firmware; the process and the machine stay, and the driver
// answers every later command at once. (One machine a case: a second start in one process is
// not supported.)
class diag_stop : public diag {
 protected:
  void stops(u32 action, const char* line) {
    start();
    if (HasFatalFailure()) return;
    injection i;
    i.first = 2;
    i.action = action;
    const u64 mark = klog_last_seq();
    ASSERT_EQ(inject(i).command_status, CISS_CMD_SUCCESS);
    EXPECT_EQ(read_from(3, msgtest::read10(0, 1), 512).command_status, CISS_CMD_SUCCESS)
        << "not yet";
    EXPECT_TRUE(klog_wait_for(ztest::log_literal(line), 500, mark));
    const u64 t0 = jiffies_get();
    EXPECT_EQ(read_from(3, msgtest::read10(0, 1), 512).command_status, CISS_CMD_UNSOLICITED_ABORT);
    EXPECT_EQ(bmic(0, 0x11, 0, 341, CISS_XFER_READ, std::vector<u8>(341, 0)).command_status,
              CISS_CMD_UNSOLICITED_ABORT);
    EXPECT_LT(jiffies_get() - t0, 100u) << "answered at once on the virtual clock";
  }
};

TEST_F(diag_stop, the_injected_lockup_stops_the_firmware_with_226) {
  stops(0x2, "LOCKUP: code=0xE2");
}
TEST_F(diag_stop, the_injected_hang_stops_the_firmware) {
  stops(0x1, "Controller hang requested (inject_fault)");
}

// ---- marking bad blocks -------------------------------------------------------------------------

TEST_F(diag, a_marked_block_fails_verify_with_an_unrecovered_read_error) {
  start();
  if (HasFatalFailure()) return;
  ASSERT_EQ(mark(mark_params(3, 0, 0, 5000)).command_status, CISS_CMD_SUCCESS);
  const answer v = read_from(3, msgtest::verify10(5000, 1), 0);
  EXPECT_TRUE(failed_as_read_error(v)) << "status " << v.command_status << " sense " << int(v.key())
                                       << "/" << std::hex << int(v.asc()) << "/" << int(v.ascq());
  // The blocks beside it read well.
  EXPECT_EQ(read_from(3, msgtest::verify10(4999, 1), 0).command_status, CISS_CMD_SUCCESS);
  EXPECT_EQ(read_from(3, msgtest::verify10(5001, 1), 0).command_status, CISS_CMD_SUCCESS);
}

TEST_F(diag, a_member_block_is_marked_under_its_stripe_lock) {
  start();
  if (HasFatalFailure()) return;
  configure_first_two();
  ASSERT_EQ(mark(mark_params(1, 0, 0, 777)).command_status, CISS_CMD_SUCCESS);
  EXPECT_TRUE(failed_as_read_error(read_from(1, msgtest::verify10(777, 1), 0)));
}

TEST_F(diag, mark_bad_sector_bounds_its_parameters) {
  start();
  if (HasFatalFailure()) return;
  struct mark_case {
    const char* what;
    std::vector<u8> params;
    bool accepted;
  };
  const u64 last = emu::sata_drive_get_config(drive(3)).capacity_sectors - 1;
  const mark_case cases[] = {
      {"offset 1000 + 24 bytes reaches 1024", mark_params(3, 24, 1000, 6000), true},
      {"offset 1000 + 30 bytes passes 1024", mark_params(3, 30, 1000, 6001), false},
      {"offset 1023 + 1 byte", mark_params(3, 1, 1023, 6002), true},
      {"offset 1024 + 1 byte", mark_params(3, 1, 1024, 6003), false},
      {"drive 31, not present", mark_params(31, 0, 0, 6004), false},
      {"drive 32, past the table", mark_params(32, 0, 0, 6005), false},
      {"drive 255", mark_params(255, 0, 0, 6006), false},
      {"the drive's last block", mark_params(3, 0, 0, last), true},
      {"one past the drive's last block", mark_params(3, 0, 0, last + 1), false},
  };
  for (const mark_case& c : cases) {
    SCOPED_TRACE(c.what);
    const answer a = mark(c.params);
    if (c.accepted) {
      EXPECT_EQ(a.command_status, CISS_CMD_SUCCESS);
    } else {
      EXPECT_EQ(a.command_status, CISS_CMD_INVALID);
    }
  }
  // The refusals name what is wrong.
  EXPECT_TRUE(klog_contains(ztest::log_literal("bmic_mark_bad_sector: bad drive index (32 >= "),
                            log_mark_));
  EXPECT_TRUE(klog_contains(
      ztest::log_literal("bmic_mark_bad_sector: bytes to invert invalid (1000+30 >= 1024)"),
      log_mark_));
  EXPECT_TRUE(klog_contains(
      ztest::log_literal("bmic_mark_bad_sector: target drive (D031) is not present"), log_mark_));
}

TEST_F(diag, a_block_above_four_giga_counts_only_its_low_half_unless_byte_2_says_so) {
  start();
  if (HasFatalFailure()) return;
  // 2^32 + 9000 with CDB byte 2 bit 0 clear: block 9000 is marked.
  ASSERT_EQ(mark(mark_params(3, 0, 0, (1ull << 32) + 9000)).command_status, CISS_CMD_SUCCESS);
  EXPECT_TRUE(failed_as_read_error(read_from(3, msgtest::verify10(9000, 1), 0)));
  // With the bit set the whole number counts, and it lies past this 1 GiB drive.
  EXPECT_EQ(mark(mark_params(3, 0, 0, (1ull << 32) + 9001), true).command_status, CISS_CMD_INVALID);
  EXPECT_EQ(read_from(3, msgtest::verify10(9001, 1), 0).command_status, CISS_CMD_SUCCESS);
}

// ---- firmware debug
// ------------------------------------------------------------------------------

TEST_F(diag, firmware_debug_refuses_unknown_subcommands_and_short_buffers) {
  start();
  if (HasFatalFailure()) return;
  for (u32 sub : {0u, 9u, 15u, 24u, 0x1000000u}) {
    SCOPED_TRACE(sub);
    const u64 mark = klog_last_seq();
    const answer a = debug(0, sub, 64, std::vector<u8>(64, 0xEE));
    EXPECT_NE(a.command_status, CISS_CMD_SUCCESS);
    EXPECT_TRUE(klog_contains(
        ztest::log_literal("firmware debug subcommand " + std::to_string(sub) + " not found"),
        mark));
  }
  // Each replying subcommand at its length and one below.
  struct need {
    u32 sub;
    u16 length;
    u8 param;
  };
  for (const need& n : {need{2, 60, 0}, need{5, 24, 4}, need{3, 4, 0}, need{20, 24, 0},
                        need{21, 24, 0}, need{23, 1, 0}}) {
    SCOPED_TRACE(n.sub);
    const u64 mark = klog_last_seq();
    // The command block asks for one byte less than the subcommand needs.
    const answer shortish =
        debug(n.param, n.sub, static_cast<u16>(n.length - 1), std::vector<u8>(n.length, 0xEE));
    EXPECT_NE(shortish.command_status, CISS_CMD_SUCCESS);
    char line[160];
    std::snprintf(
        line, sizeof line,
        "Cmd 0xf2 subcommand 0x%x: transfer length was not large enough: cmd transfer length = %u "
        "bytes and %u bytes was needed",
        n.sub, n.length - 1u, unsigned{n.length});
    EXPECT_TRUE(klog_contains(ztest::log_literal(line), mark)) << line;
    if (n.sub == 2) continue;  // no sensor answers at full length either
    EXPECT_EQ(debug(n.param, n.sub, n.length, std::vector<u8>(n.length, 0xEE)).command_status,
              CISS_CMD_SUCCESS);
  }
}

TEST_F(diag, firmware_debug_memory_segments_report_the_pools) {
  start();
  if (HasFatalFailure()) return;
  auto segment = [&](u8 s) { return debug(s, 5, 32, std::vector<u8>(32, 0xEE)); };
  // Segment 4: the logical requests, 1053 in all.
  const answer lreqs = segment(4);
  ASSERT_EQ(lreqs.command_status, CISS_CMD_SUCCESS);
  const u8* r = lreqs.data.data();
  const u32 total = zbytes::le32(r), avail = zbytes::le32(r + 4);
  EXPECT_EQ(total, 1053u);
  EXPECT_LE(avail, total);
  EXPECT_EQ(zbytes::le32(r + 8), total - avail);
  EXPECT_EQ(zbytes::le32(r + 12), (total - avail) * 100 / total);
  EXPECT_EQ(zbytes::le32(r + 16), 0u);
  EXPECT_EQ(zbytes::le32(r + 20), 0u);
  // Segment 5: the physical requests, 2150 in all. Segment 3: sectors of 512 bytes.
  EXPECT_EQ(zbytes::le32(segment(5).data.data()), 2150u);
  const answer xr = segment(3);
  EXPECT_EQ(zbytes::le32(xr.data.data() + 20), 512u);
  EXPECT_LE(zbytes::le32(xr.data.data() + 16), zbytes::le32(xr.data.data() + 4));
  // Segments 0 and 2 are all zeros; 6 is refused.
  for (u8 s : {u8{0}, u8{2}}) {
    const answer z = segment(s);
    EXPECT_EQ(z.command_status, CISS_CMD_SUCCESS);
    EXPECT_EQ(std::vector<u8>(z.data.begin(), z.data.begin() + 24), std::vector<u8>(24, 0))
        << int(s);
  }
  const u64 mark = klog_last_seq();
  EXPECT_NE(segment(6).command_status, CISS_CMD_SUCCESS);
  EXPECT_TRUE(klog_contains(ztest::log_literal("segment 6 is not valid"), mark));
}

TEST_F(diag, firmware_debug_phys_bandwidth_and_the_placeholder_hooks) {
  start();
  if (HasFatalFailure()) return;
  // The phy count, and one rate byte per phy with zeros after the last phy.
  const answer count = debug(0, 23, 1, std::vector<u8>(1, 0xEE));
  ASSERT_EQ(count.command_status, CISS_CMD_SUCCESS);
  const u32 phys = count.data[0];
  EXPECT_LE(phys, 24u);
  const answer rates = debug(0, 20, 24, std::vector<u8>(24, 0xEE));
  ASSERT_EQ(rates.command_status, CISS_CMD_SUCCESS);
  for (u32 i = phys; i < 24; ++i) EXPECT_EQ(rates.data[i], 0) << i;
  // The max sequential bandwidth hook has nothing measured: all ones.
  const answer seq = debug(0, 16, 4, std::vector<u8>(4, 0));
  EXPECT_EQ(zbytes::le32(seq.data.data()), 0xFFFFFFFFu);
  // The bandwidth of drive 31 is readable; 32 is not a drive.
  EXPECT_EQ(debug(31, 21, 24, std::vector<u8>(24, 0xEE)).command_status, CISS_CMD_SUCCESS);
  EXPECT_NE(debug(32, 21, 24, std::vector<u8>(24, 0xEE)).command_status, CISS_CMD_SUCCESS);
  std::vector<u8> over(16, 0);
  zbytes::put_le32(over.data(), 32);
  EXPECT_NE(debug_out(0, 22, 16, over).command_status, CISS_CMD_SUCCESS) << "override of drive 32";
  // The power-test readers are placeholders: they fail; the others answer.
  for (u32 sub : {7u, 8u, 18u})
    EXPECT_NE(debug(0, sub, 8, std::vector<u8>(8, 0)).command_status, CISS_CMD_SUCCESS) << sub;
  EXPECT_EQ(debug_none(0, 17).command_status, CISS_CMD_SUCCESS);
  EXPECT_EQ(debug_none(0, 19).command_status, CISS_CMD_SUCCESS);
  // No sensor table on this board: every sensor index is refused, with its line.
  const u64 mark = klog_last_seq();
  EXPECT_NE(debug(7, 2, 60, std::vector<u8>(60, 0)).command_status, CISS_CMD_SUCCESS);
  EXPECT_NE(debug_none(7, 4, 3).command_status, CISS_CMD_SUCCESS);
  EXPECT_TRUE(klog_contains(ztest::log_literal("sensor index 7 is not valid"), mark));
  std::vector<u8> override_rec(12, 0);
  zbytes::put_le32(override_rec.data() + 4, 4);
  EXPECT_NE(debug_out(0, 1, 12, override_rec).command_status, CISS_CMD_SUCCESS);
  EXPECT_TRUE(klog_contains(ztest::log_literal("override_command not found"), mark));
}

// ---- diagnostic options
// --------------------------------------------------------------------------

TEST_F(diag, diagnostic_options_start_off_and_read_back_what_was_set) {
  start();
  if (HasFatalFailure()) return;
  EXPECT_EQ(sense_diags(), 0u) << "every option is off after a start";
  ASSERT_EQ(set_diags(0x80000000u).command_status, CISS_CMD_SUCCESS);
  EXPECT_EQ(sense_diags(), 0x80000000u);
  ASSERT_EQ(set_diags(0).command_status, CISS_CMD_SUCCESS);
  EXPECT_EQ(sense_diags(), 0u);
  // A buffer shorter than the word changes nothing.
  ASSERT_EQ(set_diags(0x20000u).command_status, CISS_CMD_SUCCESS);
  EXPECT_EQ(bmic(0, SET_DIAGS, 0, 3, CISS_XFER_WRITE, {1, 2, 3}).command_status, CISS_CMD_INVALID);
  EXPECT_EQ(sense_diags(), 0x20000u);
}

TEST_F(diag, each_option_acts_only_while_its_bit_is_set) {
  start();
  if (HasFatalFailure()) return;
  configure_first_two();
  const std::vector<u8> write10 = {0x2A, 0, 0, 0, 0, 100, 0, 0, 1, 0};
  const std::vector<u8> junk(512, 0x5A);
  // Bit 17 opens media writes to configured drives; off, they are refused.
  EXPECT_EQ(send(physical_lun(0), write10, CISS_XFER_WRITE, junk).command_status, CISS_CMD_INVALID);
  ASSERT_EQ(set_diags(1u << 17).command_status, CISS_CMD_SUCCESS);
  EXPECT_EQ(send(physical_lun(0), write10, CISS_XFER_WRITE, junk).command_status, CISS_CMD_SUCCESS);
  std::vector<u8> back(512);
  ASSERT_TRUE(emu::sata_drive_read_medium(drive(0), 100, 1, back.data()));
  EXPECT_EQ(back, junk);
  ASSERT_EQ(set_diags(0).command_status, CISS_CMD_SUCCESS);
  EXPECT_EQ(send(physical_lun(0), write10, CISS_XFER_WRITE, junk).command_status, CISS_CMD_INVALID);

  // Bit 31 hands READ(10)s back at once without data; off, the data arrives.
  std::vector<u8> block(512);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<u8>(i * 3 + 1);
  ASSERT_TRUE(emu::sata_drive_write_medium(drive(3), 40, 1, block.data()));
  const u64 reads = emu::sata_drive_get_counters(drive(3)).sectors_read;
  ASSERT_EQ(set_diags(1u << 31).command_status, CISS_CMD_SUCCESS);
  const answer quick = read_from(3, msgtest::read10(40, 1), 512);
  EXPECT_EQ(quick.command_status, CISS_CMD_SUCCESS);
  EXPECT_NE(quick.data, block) << "no data moved";
  EXPECT_EQ(emu::sata_drive_get_counters(drive(3)).sectors_read, reads)
      << "the drive was not asked";
  ASSERT_EQ(set_diags(0).command_status, CISS_CMD_SUCCESS);
  EXPECT_EQ(read_from(3, msgtest::read10(40, 1), 512).data, block);
}

TEST_F(diag, diagnostic_commands_need_the_administrative_credential) {
  start();
  if (HasFatalFailure()) return;
  constexpr u64 REC = 0x10000, BUF = 0x200000;
  std::vector<u8> w = {0, 0, 0, 0x80};
  const std::vector<u8> cdb = {CISS_OP_BMIC_WRITE, 0, 0, 0, 0, 0, SET_DIAGS, 0, 4, 0};
  std::vector<u8> rec =
      ztest::passthru_record(msgtest::kControllerLun, cdb, CISS_XFER_WRITE, 4, BUF);
  {
    cred_scope user(cred{1000, 1000, false});
    user_memory_scope mem({{REC, rec.data(), rec.size(), true}, {BUF, w.data(), w.size(), true}});
    EXPECT_NE(chrdev_ioctl(dev_, ZORVA_IOCTL_PASSTHRU, REC, false), 0);
  }
  EXPECT_EQ(sense_diags(), 0u);
}

}  // namespace
