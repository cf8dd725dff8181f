// The management processor's command window on a booted machine: the option ROM announces the
// window, the agent writes a command into it and hands it to the controller (slot 31), and the
// controller runs it and hands the window back through the reply, whose word at byte 8 is the
// ownership word. Replies are decoded here from the CISS error-information layout; the data a
// window command returns is held against the same command sent by the driver.
#include <memory>
#include <string>
#include <vector>

#include "emu/machine/mgmt_window.h"
#include "firmware/host/ciss_host.h"
#include "firmware/runtime/rtos.h"
#include "kernel/log.h"
#include "kernel/time.h"
#include "passthru_machine.h"

namespace {

using emu::mgmt_window_agent;
using pt::bmic_cdb;

constexpr u64 WINDOW_PHYS = 0x48000000;
constexpr u16 SLOT = 31;
constexpr u16 AGENT = mgmt_window_agent::AGENT_ID;
constexpr u8 FILL = 0x5A;
constexpr u8 ID_CTLR = 0x11;
constexpr u16 ID_CTLR_BYTES = 341;
constexpr u32 ID_CTLR_TICKS = 49;
constexpr u8 OVK_INIT = 0x1A;
constexpr u32 CONTROLLER_SECTION = 1u << 16;
constexpr u32 HOLD_REPORT_TICKS = 12000;

// The CISS error information as the window's reply carries it.
struct reply {
  u8 scsi_status = 0;
  u8 sense_length = 0;
  u16 command_status = 0;
  u32 residual = 0;
  u32 word8 = 0;
};
reply decode_reply(const std::vector<u8>& b) {
  reply r;
  if (b.size() < 16) return r;
  r.scsi_status = b[0];
  r.sense_length = b[1];
  r.command_status = pt::le16(b, 2);
  r.residual = pt::le32(b, 4);
  r.word8 = pt::le32(b, 8);
  return r;
}

// The ownership word a reply hands back: the word the agent wrote (AGENT << 16 | SLOT) with its
// halves exchanged.
constexpr u32 HANDED_BACK = static_cast<u32>(SLOT) << 16 | AGENT;

u32 cfg_word(u32 offset) {
  mrv_guard lock;
  return HAL_cfg_table ? zbytes::le32(HAL_cfg_table + offset) : 0xDEADBEEF;
}

class window_machine : public pt::passthru_machine {
 protected:
  void start_with(u32 control) {
    std::vector<std::string> lines = pt::kMachine;
    lines.push_back("mgmt_window = " + std::to_string(WINDOW_PHYS) + " 4096 " +
                    std::to_string(control));
    start(lines);
    if (HasFatalFailure()) return;
    agent_ = std::make_unique<mgmt_window_agent>(*machine_);
    ASSERT_TRUE(agent_->present());
    ASSERT_TRUE(ztest::wait_for([] { return cfg_word(CFG_VENDOR_WORD) == 0x017F0001u; }, 60 * HZ))
        << "the channel was never announced in the configuration table";
  }

  // The window's accesses are ordered with the controller's by the controller's own lock.
  void post(const std::vector<u8>& cdb, u8 dir, u32 data_length, u32 reply_length = 16,
            u16 owner = SLOT) {
    mrv_guard lock;
    agent_->post(cdb, dir, data_length, reply_length, owner, FILL);
  }
  bool returned() {
    mrv_guard lock;
    return agent_->returned();
  }
  u32 ownership() {
    mrv_guard lock;
    return agent_->ownership();
  }
  std::vector<u8> window(u32 offset, u32 n) {
    mrv_guard lock;
    return agent_->bytes(offset, n);
  }
  bool wait_returned(u64 ticks = 10 * HZ) {
    return ztest::wait_for([this] { return returned(); }, ticks);
  }

  std::unique_ptr<mgmt_window_agent> agent_;
};

TEST_F(window_machine, the_agent_sends_an_identify_and_gets_ownership_back) {
  start_with(1);
  if (HasFatalFailure()) return;
  EXPECT_EQ(cfg_word(CFG_PERIODIC_SAMPLING), 1u) << "the accepted control value";
  pt::answer host = bmic(ID_CTLR, 0, ID_CTLR_BYTES, CISS_XFER_READ, std::vector<u8>(ID_CTLR_BYTES));
  ASSERT_EQ(host.command_status, CISS_CMD_SUCCESS);

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("command " + std::to_string(round));
    post(bmic_cdb(ID_CTLR, 0, ID_CTLR_BYTES), CISS_XFER_READ, ID_CTLR_BYTES);
    ASSERT_TRUE(wait_returned()) << "ownership never came back: 0x" << std::hex << ownership();
    EXPECT_EQ(ownership(), HANDED_BACK);
    const reply r = decode_reply(window(emu::MGMT_WINDOW_REPLY, 16));
    EXPECT_EQ(r.command_status, CISS_CMD_SUCCESS);
    EXPECT_EQ(r.scsi_status, 0);
    EXPECT_EQ(r.sense_length, 0);
    EXPECT_EQ(r.word8, HANDED_BACK);
    // Only the 16 bytes of error information were written, nothing after them.
    const std::vector<u8> after = window(emu::MGMT_WINDOW_REPLY + 16, 256);
    EXPECT_EQ(after, std::vector<u8>(256, FILL));
    // The same identity as the driver's copy; only the controller's tick count (bytes 49-52)
    // has moved on since.
    std::vector<u8> got = window(emu::MGMT_WINDOW_DATA, ID_CTLR_BYTES);
    ASSERT_EQ(got.size(), host.data.size());
    EXPECT_GE(pt::le32(got, ID_CTLR_TICKS), pt::le32(host.data, ID_CTLR_TICKS));
    std::vector<u8> expected = host.data;
    for (u32 i = 0; i < 4; ++i) got[ID_CTLR_TICKS + i] = expected[ID_CTLR_TICKS + i] = 0;
    EXPECT_EQ(got, expected) << "the window's identify reports what the driver's does";
    EXPECT_EQ(window(emu::MGMT_WINDOW_DATA + ID_CTLR_BYTES, 64), std::vector<u8>(64, FILL))
        << "nothing past the data element";
  }
}

TEST_F(window_machine, a_window_owned_by_another_party_is_left_alone) {
  start_with(1);
  if (HasFatalFailure()) return;
  post(bmic_cdb(ID_CTLR, 0, ID_CTLR_BYTES), CISS_XFER_READ, ID_CTLR_BYTES, 16, 0x0055);
  // Polled every tick, but never the controller's: the command does not run.
  EXPECT_FALSE(ztest::wait_for(
      [this] { return window(emu::MGMT_WINDOW_DATA, 1)[0] != FILL; }, 3 * HZ));
  EXPECT_EQ(ownership(), static_cast<u32>(AGENT) << 16 | 0x0055);
  {
    mrv_guard lock;
    agent_->hand_over(SLOT);
  }
  ASSERT_TRUE(wait_returned());
  EXPECT_EQ(decode_reply(window(emu::MGMT_WINDOW_REPLY, 16)).command_status, CISS_CMD_SUCCESS);
}

// Commands whose data would not move through the checked host transfers are answered as invalid
// and not run; the window comes back all the same.
TEST_F(window_machine, commands_the_window_may_not_carry_are_refused_and_the_window_returned) {
  start_with(1);
  if (HasFatalFailure()) return;
  struct refused {
    const char* what;
    std::vector<u8> cdb;
    u8 lun7;       // a drive's address in the LUN
    u8 sg_in;      // elements the command says it holds
    u16 sg_total;  // and in all
  };
  std::vector<u8> direct = bmic_cdb(ID_CTLR, 0, 512);
  direct[1] = 0x80;
  const refused cases[] = {
      {"a command to a drive", {0x12, 0, 0, 0, 36, 0}, 1, 1, 1},
      {"direct drive access", direct, 0, 1, 1},
      {"two elements, one fetched", bmic_cdb(ID_CTLR, 0, ID_CTLR_BYTES), 0, 2, 2},
      {"a chained list", bmic_cdb(ID_CTLR, 0, ID_CTLR_BYTES), 0, 1, 3},
  };
  for (const refused& c : cases) {
    SCOPED_TRACE(c.what);
    post(c.cdb, CISS_XFER_READ, 512);
    {
      mrv_guard lock;
      std::vector<u8> cmd = agent_->bytes(emu::MGMT_WINDOW_COMMAND, emu::MGMT_WINDOW_COMMAND_BYTES);
      cmd[1] = c.sg_in;
      cmd[2] = static_cast<u8>(c.sg_total);
      cmd[3] = static_cast<u8>(c.sg_total >> 8);
      cmd[12 + 7] = c.lun7;
      agent_->write_command(cmd);
    }
    ASSERT_TRUE(wait_returned());
    const reply r = decode_reply(window(emu::MGMT_WINDOW_REPLY, 16));
    EXPECT_EQ(r.command_status, CISS_CMD_INVALID);
    EXPECT_EQ(r.word8, HANDED_BACK);
    EXPECT_EQ(window(emu::MGMT_WINDOW_DATA, 512), std::vector<u8>(512, FILL)) << "it did not run";
  }
}

TEST_F(window_machine, a_reply_with_sense_fills_the_descriptor_up_to_272_bytes) {
  start_with(1);
  if (HasFatalFailure()) return;
  // READ CAPACITY to the controller itself is refused with sense data.
  const std::vector<u8> cdb = {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  pt::answer host = send(cdb, CISS_XFER_READ, std::vector<u8>(8));
  ASSERT_GT(host.sense_length, 0) << "the driver's copy of the command has sense data";

  post(cdb, CISS_XFER_READ, 8, 512);
  ASSERT_TRUE(wait_returned());
  const std::vector<u8> b = window(emu::MGMT_WINDOW_REPLY, 512);
  const reply r = decode_reply(b);
  EXPECT_EQ(r.command_status, host.command_status);
  EXPECT_EQ(r.scsi_status, host.scsi_status);
  EXPECT_EQ(r.sense_length, host.sense_length);
  EXPECT_EQ(r.word8, HANDED_BACK);
  EXPECT_EQ(std::vector<u8>(b.begin() + 16, b.begin() + 16 + 18),
            std::vector<u8>(host.sense.begin(), host.sense.begin() + 18));
  // 272 bytes written: the sense area's unused bytes came as zeros, the rest was left alone.
  EXPECT_EQ(std::vector<u8>(b.begin() + 16 + host.sense_length, b.begin() + 272),
            std::vector<u8>(272 - 16 - host.sense_length, 0));
  EXPECT_EQ(std::vector<u8>(b.begin() + 272, b.end()), std::vector<u8>(512 - 272, FILL));
}

// A reply the controller cannot write (no length, or an address outside host memory the devices
// may reach) leaves the window with the controller; it is reported once, and the recovery once.
TEST_F(window_machine, an_unwritable_reply_is_reported_once_and_its_recovery_once) {
  start_with(1);
  if (HasFatalFailure()) return;
  struct bad {
    const char* what;
    u64 address;  // 0: the window's reply area
    u32 length;
  };
  const bad cases[] = {
      {"no length", 0, 0},
      {"all-ones length", 0, 0xFFFFFFFFu},
      {"an address outside host memory", 0x30000000, 16},
  };
  for (const bad& c : cases) {
    SCOPED_TRACE(c.what);
    const u64 mark = klog_last_seq();
    post(bmic_cdb(ID_CTLR, 0, ID_CTLR_BYTES), CISS_XFER_READ, ID_CTLR_BYTES, c.length);
    if (c.address) {
      mrv_guard lock;
      std::vector<u8> cmd = agent_->bytes(emu::MGMT_WINDOW_COMMAND, emu::MGMT_WINDOW_COMMAND_BYTES);
      for (int i = 0; i < 8; ++i) cmd[40 + i] = static_cast<u8>(c.address >> (8 * i));
      agent_->write_command(cmd);
    }
    ASSERT_TRUE(klog_wait_for("Problem returning shared memory ownership to oVK", 5 * HZ, mark));
    // The controller keeps the window and runs the command again at later polls.
    ztest::wait_for([] { return false; }, HZ);
    EXPECT_EQ(ownership(), static_cast<u32>(AGENT) << 16 | SLOT);
    EXPECT_EQ(klog_count("Problem returning shared memory ownership to oVK", mark), 1u);
    {
      mrv_guard lock;
      std::vector<u8> cmd = agent_->bytes(emu::MGMT_WINDOW_COMMAND, emu::MGMT_WINDOW_COMMAND_BYTES);
      const u64 good = WINDOW_PHYS + emu::MGMT_WINDOW_REPLY;
      for (int i = 0; i < 8; ++i) cmd[40 + i] = static_cast<u8>(good >> (8 * i));
      cmd[48] = 16, cmd[49] = cmd[50] = cmd[51] = 0;
      agent_->write_command(cmd);
    }
    ASSERT_TRUE(wait_returned());
    EXPECT_EQ(ownership(), HANDED_BACK);
    EXPECT_EQ(klog_count("Returning ownership of shared memory to oVK after [0-9]+ attempts", mark),
              1u);
  }
}

// The window's own sampling command sets the polling period: 1/256 s units, 256 a second.
TEST_F(window_machine, the_sampling_command_through_the_window_sets_the_polling_period) {
  start_with(1);
  if (HasFatalFailure()) return;
  struct period {
    u32 control;
    u64 earliest, latest;  // ticks from one reply to the next command's
  };
  // Every tick (BKGND's passes), then once a second.
  const period cases[] = {{1, 0, 20}, {256, 95, 250}};
  for (const period& p : cases) {
    SCOPED_TRACE("control " + std::to_string(p.control));
    post(bmic_cdb(OVK_INIT, CONTROLLER_SECTION | p.control, 4096 - emu::MGMT_WINDOW_DATA),
         CISS_XFER_READ, 4096 - emu::MGMT_WINDOW_DATA);
    ASSERT_TRUE(wait_returned());
    const std::vector<u8> snapshot = window(emu::MGMT_WINDOW_DATA, 16);
    EXPECT_EQ(pt::le16(snapshot, 0), 9) << "the snapshot's version";
    EXPECT_EQ(pt::le32(snapshot, 4), CONTROLLER_SECTION | p.control);
    EXPECT_EQ(cfg_word(CFG_PERIODIC_SAMPLING), CONTROLLER_SECTION | p.control);
    const u64 replied = jiffies_get();
    post(bmic_cdb(ID_CTLR, 0, ID_CTLR_BYTES), CISS_XFER_READ, ID_CTLR_BYTES);
    ASSERT_TRUE(wait_returned(10 * HZ));
    const u64 took = jiffies_get() - replied;
    EXPECT_GE(took, p.earliest);
    EXPECT_LE(took, p.latest);
  }

  // Period 0 stops polling: the next command stays in the window.
  post(bmic_cdb(OVK_INIT, CONTROLLER_SECTION, 512), CISS_XFER_READ, 512);
  ASSERT_TRUE(wait_returned());
  EXPECT_EQ(cfg_word(CFG_PERIODIC_SAMPLING), 0u);
  post(bmic_cdb(ID_CTLR, 0, ID_CTLR_BYTES), CISS_XFER_READ, ID_CTLR_BYTES);
  EXPECT_FALSE(wait_returned(5 * HZ));
  EXPECT_EQ(window(emu::MGMT_WINDOW_DATA, 1)[0], FILL);
}

TEST_F(window_machine, the_sampling_command_can_clear_the_address_and_turn_the_channel_off) {
  start_with(1);
  if (HasFatalFailure()) return;
  const u64 mark = klog_last_seq();
  std::vector<u8> cdb = bmic_cdb(OVK_INIT, CONTROLLER_SECTION | 1, 512, false, 12);
  cdb[10] = 0x01;
  post(cdb, CISS_XFER_READ, 512);
  ASSERT_TRUE(wait_returned()) << "the command that turns the channel off is still answered";
  EXPECT_TRUE(klog_contains("PSC: Invalid host address \\(0x000000000\\), disabling oVK cmd fetching",
                            mark));
  EXPECT_EQ(cfg_word(CFG_VENDOR_WORD), 0x017F0000u);
  EXPECT_EQ(cfg_word(CFG_PERIODIC_SAMPLING), 0u);
  post(bmic_cdb(ID_CTLR, 0, ID_CTLR_BYTES), CISS_XFER_READ, ID_CTLR_BYTES);
  EXPECT_FALSE(wait_returned(3 * HZ));
}

// A window held by another party for 12,000 ticks is reported once; its release once.
TEST_F(window_machine, a_long_hold_by_another_party_is_reported_once_and_its_release_once) {
  start_with(256);
  if (HasFatalFailure()) return;
  const u64 mark = klog_last_seq();
  {
    mrv_guard lock;
    agent_->hand_over(AGENT, SLOT);
  }
  const std::string held =
      "Ownership of shared memory with oVK has been held for [0-9]+ sec by owner 0xA0";
  ASSERT_TRUE(klog_wait_for(held, HOLD_REPORT_TICKS + 5 * HZ, mark));
  ztest::wait_for([] { return false; }, 10 * HZ);
  EXPECT_EQ(klog_count(held, mark), 1u);
  post(bmic_cdb(ID_CTLR, 0, ID_CTLR_BYTES), CISS_XFER_READ, ID_CTLR_BYTES);
  ASSERT_TRUE(wait_returned());
  ztest::wait_for([] { return false; }, 5 * HZ);
  EXPECT_EQ(klog_count("Ownership of shared memory with oVK has finally been released after "
                       "1[23][0-9] sec by owner 0xA0, new owner = 0x1F",
                       mark),
            1u);
  EXPECT_EQ(klog_count(held, mark), 1u);
}

}  // namespace

// A console line sent through the window (CLI_PASS_THRU, data toward the controller): the
// controller reads the text from the window and runs it; "show ovk" shows the channel itself.
TEST_F(window_machine, a_console_line_through_the_window_shows_the_channel) {
  start_with(1);
  if (HasFatalFailure()) return;
  constexpr u8 CLI_PASS_THRU = 0x6A;
  const std::string line = "show ovk\n";
  const u64 mark = klog_last_seq();
  post(bmic_cdb(CLI_PASS_THRU, 0, static_cast<u16>(line.size()), true), CISS_XFER_WRITE,
       static_cast<u32>(line.size()));
  {
    mrv_guard lock;
    agent_->write(emu::MGMT_WINDOW_DATA, std::vector<u8>(line.begin(), line.end()));
  }
  ASSERT_TRUE(wait_returned());
  EXPECT_EQ(decode_reply(window(emu::MGMT_WINDOW_REPLY, 16)).command_status, CISS_CMD_SUCCESS);
  ASSERT_TRUE(klog_wait_for("PCI slot = 31, current_time = [0-9]+", 10 * HZ, mark));
  // The command 32 bytes into the window, polled every tick (control 1).
  EXPECT_TRUE(klog_wait_for("host_address += 0x0000000048000020 ", 5 * HZ, mark));
  EXPECT_TRUE(klog_wait_for("ovk_command_fetch_interval += 0x00000001 = 1$", 5 * HZ, mark));
}
