// The PAL's console commands and the reader of physical-layer logs.
#include <sstream>
#include <string>

#include "firmware/runtime/console.h"
#include "firmware/pal/pal_diag.h"
#include "pal_test.h"

namespace {

using paltest::pal_test;
using namespace scripted;

class pal_console_test : public pal_test {
 protected:
  void SetUp() override {
    pal_test::SetUp();
    cli_init();
  }
  // Runs "group words..." as the console would.
  int run(const char* group, const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    const cli_cmd* c = cli_find_command(group, nullptr, words.at(0).c_str());
    EXPECT_NE(c, nullptr) << line;
    if (!c) return -2;
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    return c->handler(static_cast<int>(argv.size()), argv.data());
  }
  // An expander (26) on controller phys 0-3 with a SAS drive behind its phy 5.
  void expander_with_drive() {
    boot();
    on_scan(0, expander(0, 0x5000000000000100, 12, 0x200, 0x0F));
    on_scan(0, sas_drive(0, 0x5000C50000000010, 0x200, 5, 0x300, 1));
    ASSERT_EQ(scan(), 0u);
  }
};

TEST_F(pal_console_test, pal_device_info_takes_29_and_refuses_30) {
  boot();
  sata_drives_on_scan(2);
  ASSERT_EQ(scan(), 0u);
  EXPECT_EQ(run("show", "pal_device_info 30"), -1);
  EXPECT_TRUE(log_has("^D030 is not valid\\.$"));
  EXPECT_EQ(run("show", "pal_device_info 29"), 0);
  EXPECT_TRUE(log_has("^  D029$"));
  EXPECT_EQ(run("show", "pal_device_info"), -1);
  EXPECT_TRUE(log_has("^  Usage: show pal_device_info <device>$"));
  EXPECT_EQ(run("show", "pal_device_info all"), 0);
  EXPECT_TRUE(log_has("^  D000$"));
  EXPECT_TRUE(log_has("^  D001$"));
  EXPECT_FALSE(log_has("^  D002$"));
  EXPECT_TRUE(log_has("DevPresStatus +="));
}

TEST_F(pal_console_test, palmgr_dumps_the_manager_root_and_present_entries) {
  expander_with_drive();
  EXPECT_EQ(run("show", "palmgr"), 0);
  EXPECT_TRUE(log_has("MgmtDevEndIndex +="));
  EXPECT_TRUE(log_has("^  R000 \\(address:[0-9]+\\)$"));
  EXPECT_TRUE(log_has("^  D026$"));
  EXPECT_TRUE(log_has("Path index 0x0 \\(0\\):"));
}

TEST_F(pal_console_test, attached_device_info_follows_an_expander_phy) {
  expander_with_drive();
  const pal_dev_index d = PAL_API_DevHandleToIndex(0x300, 0);
  ASSERT_NE(d, PAL_INVALID_INDEX);
  pal_exp(26)->phy_to_index[5] = d;
  dev(26).PhytoIndex[5] = d;

  PALMGR.MgmtDevEndIndex = 25;
  EXPECT_EQ(run("show", "attached_device_info device=5 phy=0"), -1);
  EXPECT_TRUE(
      log_has("^Usage: show attached_device_info device=<dev index, ctlr=0xFFFE> phy=<phy num>$"));

  EXPECT_EQ(run("show", "attached_device_info device=26 phy=5"), 0);
  EXPECT_TRUE(log_has("^   attached device is D0" + std::to_string(d / 10) +
                      std::to_string(d % 10) + " .*handle=0x300, path=0$"));
  dev(26).PhytoIndex[6] = PAL_PARENT_CTLR;
  EXPECT_EQ(run("show", "attached_device_info device=26 phy=6"), 0);
  EXPECT_TRUE(log_has("^  device is attached to the controller$"));
  dev(26).PhytoIndex[7] = 0xFFFF;
  dev(26).NegLinkRate[7] = 0;
  EXPECT_EQ(run("show", "attached_device_info device=26 phy=7"), -1);
  EXPECT_TRUE(log_has("^  attached device not found$"));
}

TEST_F(pal_console_test, broadcast_expander_needs_the_global_lock_and_an_expander) {
  expander_with_drive();
  EXPECT_EQ(run("test", "broadcast_expander exp=26 start=1"), -1);
  EXPECT_TRUE(log_has("^This command not allowed in thread context$"));
  {
    mrv_guard lock;
    EXPECT_EQ(run("test", "broadcast_expander"), -1);
    EXPECT_EQ(run("test", "broadcast_expander exp=29 start=1"), -1);
    EXPECT_EQ(run("test", "broadcast_expander exp=3 start=1"), -1);
    EXPECT_EQ(run("test", "broadcast_expander exp=26 start=1"), 0);
  }
  EXPECT_EQ(log_count("^Usage: test broadcast_expander exp=<expander idx> start=<0/1>$"), 2u);
  EXPECT_TRUE(
      log_has("invalid expander index - check 'show devices' output for valid indices\\.$"));
  // The manager takes the expander out of service as for a real RF-mode entry.
  EXPECT_TRUE(log_has("^D026 entering RF mode - halting IO$"));
  {
    mrv_guard lock;
    EXPECT_EQ(run("test", "broadcast_expander exp=26 start=0"), 0);
  }
  EXPECT_TRUE(log_has("^D026 exiting RF mode - resuming IO$"));
}

class pal_log_test : public pal_console_test {
 protected:
  void SetUp() override {
    pal_console_test::SetUp();
    pl(0).fill_logs = true;
    // Log 0: eight words, then a 32-byte boundary after which everything is zero.
    std::vector<u8> log(96, 0);
    for (u32 w = 0; w < 8; ++w) {
      log[4 * w] = static_cast<u8>(0x10 + w);
      log[4 * w + 3] = 0xA0;
    }
    pl(0).logs = {log, std::vector<u8>(64, 0x11)};
    pl(0).log_names = {"events", "trace"};
    boot();
  }
};

TEST_F(pal_log_test, a_log_stops_at_a_boundary_after_which_all_words_are_zero) {
  EXPECT_EQ(print_pal_log(0), 0u);
  EXPECT_TRUE(log_has("^100000A0110000A0120000A0130000A0140000A0$"));
  EXPECT_TRUE(log_has("^150000A0160000A0170000A0$"));
  u8 out[96] = {};
  EXPECT_EQ(dump_pal_log(out, sizeof out, 0), 32u);
  EXPECT_EQ(dump_pal_log(out, 10, 1), 8u);  // never more than the destination holds
  EXPECT_EQ(dump_pal_log(nullptr, 10, 1), 0u);
  EXPECT_EQ(print_pal_log(7), 0xFFFFFFFFu);
}

TEST_F(pal_log_test, palshim_log_lists_and_prints_logs) {
  EXPECT_EQ(
      cli_show_palshim_log(
          2,
          std::vector<char*>{const_cast<char*>("palshim_log"), const_cast<char*>("list")}.data()),
      0);
  EXPECT_TRUE(log_has("^Available logs:$"));
  EXPECT_TRUE(log_has("^    0\\) events$"));
  EXPECT_TRUE(log_has("^    1\\) trace$"));
  EXPECT_TRUE(log_has("^:END_OF_LOG$"));
  EXPECT_EQ(
      cli_show_palshim_log(
          2, std::vector<char*>{const_cast<char*>("palshim_log"), const_cast<char*>("5")}.data()),
      0);
  EXPECT_TRUE(log_has("^Log #5 is not available$"));
  EXPECT_EQ(
      cli_show_palshim_log(
          2, std::vector<char*>{const_cast<char*>("palshim_log"), const_cast<char*>("x")}.data()),
      -1);
  EXPECT_TRUE(log_has("^Invalid parameter: x$"));
}

TEST_F(pal_console_test, palshim_log_without_log_slots_says_so) {
  boot();
  char* argv[] = {const_cast<char*>("palshim_log"), const_cast<char*>("list")};
  EXPECT_EQ(cli_show_palshim_log(2, argv), -1);
  EXPECT_TRUE(log_has("^The vendor does not support log viewing$"));
}

}  // namespace
