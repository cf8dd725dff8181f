// Controller modes and the "phy" console on a booted machine with the driver module: a mode
// request is checked and stored, and the machine restarted on the same NVRAM comes up in it.

#include <string>
#include <vector>

#include "emu/adapter/adapter.h"
#include "emu/i2c/i2c.h"
#include "emu/i2c/images.h"
#include "firmware/runtime/console.h"
#include "firmware/drive/ctrlr_mode.h"
#include "hw/i2c_addresses.h"
#include "hw/pci_ids.h"
#include "ztest.h"

namespace {

// Boots an emulated machine with the driver module and checks which controller mode the firmware
// runs in, which one it stores, and what its console prints. Firmware functions and globals are
// reached through their symbol names, so a machine has to be booted before a helper or test looks
// one up. The boots of one test share `dir_`, which carries the NVRAM from one run to the next. A
// restart is therefore a shutdown followed by a second boot, with start-up waited for again before
// anything is read.
class modes_machine : public ztest::machine_test {
 protected:
  // Pass true only for the first boot of a test. The extra device rewrites the bootstrap NVRAM
  // while the machine is built, so using it on a restart would replace the mode the first run
  // stored.
  emu::machine_desc desc(bool with_mode_table) {
    emu::machine_desc d;
    d.module_path = ztest::module_path("zorva.so");
    d.var_dir = dir_.path();
    d.i2c.persist = true;
    std::string err;
    EXPECT_TRUE(emu::parse_machine_line("drive = 0:0 size=64M memory", &d, &err)) << err;
    EXPECT_TRUE(emu::parse_machine_line("drive = 0:2 size=64M memory", &d, &err)) << err;
    if (with_mode_table) {
      // A bootstrap NVRAM that carries the controller-mode table (RAID), before the module loads.
      emu::device_desc pre;
      pre.model = "test: bootstrap with the controller-mode table";
      pre.build = [](emu::machine& m, std::string*) {
        if (!m.adapter()) return false;
        emu::bootstrap_spec s = emu::bootstrap_spec_for_board(hw::BOARD_ID_WEXIL_VIRTUAL);
        s.ctrlr_mode = 0;
        // The image is written from offset 0, over whatever the persisted NVRAM held there.
        emu::i2c_device_fill(m.adapter()->fabric, hw::I2C_BUS_ENGINE, hw::I2C_ADDR_BOOTSTRAP_NVRAM,
                             0, emu::build_bootstrap_image(s));
        return true;
      };
      d.devices.push_back(pre);
    }
    return d;
  }

  // The symbol is looked up on each call, so after a restart no pointer into the previous run is
  // used.
  u32 controller_mode() { return *ztest::module_symbol<u32>("global_controller_mode"); }
  const ctrlr_mode_vars& modes() { return *ztest::module_symbol<ctrlr_mode_vars>("CtrlrModeVars"); }

  // A console command of the loaded firmware, as an operator types it.
  int console(const char* group, std::vector<std::string> words) {
    // -1000 means the lookup function was not found and -1001 that the command was not. Both
    // differ from the 0 and -1 the tests expect of a handler.
    auto find = ztest::module_symbol<const cli_cmd*(const char*, const char*, const char*)>(
        "_Z16cli_find_commandPKcS0_S0_");
    if (!find) return -1000;
    const cli_cmd* c = find(group, nullptr, words.at(0).c_str());
    if (!c) return -1001;
    std::vector<char*> argv;
    // The handler takes writable `char*` words, which is why `words` is taken by value: the
    // pointers lead into this call's own strings and stay valid until it returns.
    for (std::string& w : words) argv.push_back(w.data());
    // The terminator is not counted in argc: {"enable_index", "99", "1"} gives argc 3 and four
    // argv entries.
    argv.push_back(nullptr);
    return c->handler(static_cast<int>(words.size()), argv.data());
  }

  ztest::temp_dir dir_;
};

TEST_F(modes_machine, a_request_for_hba_is_stored_and_in_force_after_a_restart) {
  emu::machine& m = boot(desc(true));
  ASSERT_TRUE(klog_wait_for("^Start Up Complete$", 0, log_mark_));
  EXPECT_EQ(controller_mode(), CTRLR_MODE_RAID);
  EXPECT_EQ(modes().all_connectors_hba, 0);
  EXPECT_EQ(modes().all_connectors_raid, 1);

  // The host's set-controller-parameters request: HBA for the next start.
  auto update = ztest::module_symbol<void(ctrlr_mode_request*)>(
      "_Z22ctrlr_mode_flag_updateP18ctrlr_mode_request");
  ASSERT_NE(update, nullptr);
  ctrlr_mode_request r{};
  r.controller_mode = CTRLR_MODE_HBA;
  // Taken just before the call, so that a line logged during start-up cannot satisfy the check
  // below.
  const u64 mark = klog_last_seq();
  update(&r);
  EXPECT_TRUE(klog_contains("^  Controller Mode on Reboot: HBA$", mark));
  EXPECT_STREQ(ztest::module_symbol<char>("health_log_last_text"),
               "controller will be in HBA mode next boot");
  // Nothing changes in this run.
  EXPECT_EQ(controller_mode(), CTRLR_MODE_RAID);
  EXPECT_EQ(modes().all_connectors_hba, 0);
  // The stored mode already says HBA while the mode in force is still RAID; the two agree again
  // only after the restart.
  EXPECT_EQ(*ztest::module_symbol<u32>("cached_persistent_controller_mode"), CTRLR_MODE_HBA);
  m.shutdown();

  boot(desc(false));  // the NVRAM kept from the first run
  ASSERT_TRUE(klog_wait_for("^Start Up Complete$", 0, log_mark_));
  EXPECT_EQ(controller_mode(), CTRLR_MODE_HBA);
  EXPECT_EQ(modes().all_connectors_hba, 1);
  EXPECT_EQ(modes().all_connectors_raid, 0);
  auto show = ztest::module_symbol<int(int, char**)>("_Z19cli_ctrlr_mode_showiPPc");
  ASSERT_NE(show, nullptr);
  const u64 shown = klog_last_seq();
  EXPECT_EQ(show(0, nullptr), 0);
  EXPECT_TRUE(klog_contains("^  Controller Mode: HBA$", shown));
  EXPECT_TRUE(klog_contains("^   C00 \\(.*\\): HBA$", shown));
}

TEST_F(modes_machine, without_the_mode_table_the_connectors_are_stored_and_the_start_stays_raid) {
  emu::machine& m = boot(desc(false));
  ASSERT_TRUE(klog_wait_for("^Start Up Complete$", 0, log_mark_));
  auto check = ztest::module_symbol<bool(ctrlr_mode_request*, u32)>(
      "_Z39check_and_set_ctrlr_and_connector_modesP18ctrlr_mode_requestj");
  ASSERT_NE(check, nullptr);
  // Everything but the controller mode stays zero, so no connector is given a mode of its own
  // here.
  ctrlr_mode_request r{};
  r.controller_mode = CTRLR_MODE_HBA;
  EXPECT_TRUE(check(&r, 1));  // the connector bytes changed and were written
  // True from the call does not mean the controller mode was stored: without the table the cached
  // persistent mode stays RAID, and the restart below confirms it.
  EXPECT_EQ(*ztest::module_symbol<u32>("cached_persistent_controller_mode"), CTRLR_MODE_RAID);
  m.shutdown();

  boot(desc(false));
  ASSERT_TRUE(klog_wait_for("^Start Up Complete$", 0, log_mark_));
  EXPECT_EQ(controller_mode(), CTRLR_MODE_RAID);
  EXPECT_EQ(modes().all_connectors_hba, 0);
}

TEST_F(modes_machine, the_phy_console_shows_rates_and_bandwidth) {
  boot(desc(false));
  ASSERT_TRUE(klog_wait_for("^Start Up Complete$", 0, log_mark_));
  const u64 mark = klog_last_seq();
  EXPECT_EQ(console("phy", {"show_info"}), 0);
  EXPECT_TRUE(klog_contains("^                 0         1         2         3", mark));
  klog_line rates;
  ASSERT_TRUE(klog_wait_for("^ASIC Phy rates : [0-9A-F]{24}$", 0, mark, &rates));
  EXPECT_TRUE(klog_contains("^SAS device phy errors: $", mark));
  EXPECT_EQ(console("phy", {"show_bandwidth"}), 0);
  EXPECT_TRUE(klog_contains("^Useful SAS Phy bandwidth = [0-9]+MB/s$", mark));
  EXPECT_TRUE(klog_contains("^Max SAS Phy bandwidth = [0-9]+MB/s$", mark));
  EXPECT_EQ(console("phy", {"throttled"}), 0);
  // Either wording passes, because this test sets no link rates itself.
  EXPECT_TRUE(klog_contains("^Phy rates are (not )?throttled$", mark));
  // 99 lies above the highest phy number, so the command is refused with -1 and prints the valid
  // range.
  EXPECT_EQ(console("phy", {"enable_index", "99", "1"}), -1);
  EXPECT_TRUE(klog_contains("^Phy number is invalid! \\(must be 0-[0-9]+\\)$", mark));
}

}  // namespace
