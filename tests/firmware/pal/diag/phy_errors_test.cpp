// Link error monitoring of controller, expander and SAS drive phys.
#include "drive_bench.h"
#include "firmware/drive/expander_smp.h"
#include "firmware/drive/phy_errors.h"
#include "firmware/pal/encl_services.h"
#include "firmware/pal/host_services.h"

namespace {

using drivetest::drive_test;
using namespace scripted;

constexpr u64 EXP_HANDLE = 0x200;
constexpr u32 EXP_INDEX = 26;

class phy_errors_test : public drive_test {
 protected:
  void check() {
    in_task([] { check_all_phy_DWORD_errors(nullptr, nullptr); });
  }
  u32 events() const { return host_events_logged.load(); }
};

TEST_F(phy_errors_test, the_limit_of_a_controller_phy_doubles_after_each_report) {
  pl(0).fill_csmi = true;
  boot();
  PALMGR.CtlrPhyActiveMap = 1u << 2;
  pal_root& root = PALRoot[0];
  root.PhyStsChgdMap = 1u << 2;
  pl(0).ctlr_phy_errors[2] = {100, 0};
  check();  // the changed phy takes its baseline
  EXPECT_EQ(root.InvalidDwordCount[2], 100u);
  EXPECT_EQ(root.ErrorLimit[2], 500u);

  const u32 before = events();
  pl(0).ctlr_phy_errors[2] = {700, 0};
  check();
  EXPECT_EQ(log_count("^Error\\(s\\) detected on controller phy 2$"), 1u);
  EXPECT_TRUE(log_has("Invalid DWORD Count - Initial: 100\tCurrent: 700"));
  EXPECT_EQ(root.InvalidDwordCount[2], 700u);
  EXPECT_EQ(root.ErrorLimit[2], 1000u);
  EXPECT_EQ(events(), before + 1);
  EXPECT_TRUE(root.ErrorEventGeneratedMap & (1u << 2));

  pl(0).ctlr_phy_errors[2] = {1300, 0};  // +600, within the new limit
  check();
  EXPECT_EQ(log_count("^Error\\(s\\) detected on controller phy 2$"), 1u);
  pl(0).ctlr_phy_errors[2] = {1701, 0};  // +1,001 against the baseline 700
  check();
  EXPECT_EQ(log_count("^Error\\(s\\) detected on controller phy 2$"), 2u);
  EXPECT_EQ(root.ErrorLimit[2], 2000u);

  // Counters that went down were restarted by the link layer: a silent new baseline.
  pl(0).ctlr_phy_errors[2] = {3, 0};
  check();
  EXPECT_EQ(log_count("^Error\\(s\\) detected on controller phy 2$"), 2u);
  EXPECT_EQ(root.InvalidDwordCount[2], 3u);
  // A phy outside the active map is not asked.
  pl(0).ctlr_phy_errors[4] = {9999, 0};
  check();
  EXPECT_EQ(root.InvalidDwordCount[4], 0u);
}

TEST_F(phy_errors_test, a_limit_that_reaches_2_to_the_24_falls_back) {
  EXPECT_EQ(phy_next_error_limit(500, 500), 1000u);
  EXPECT_EQ(phy_next_error_limit(1u << 23, 500), 500u);
  EXPECT_EQ(phy_next_error_limit((1u << 23) - 1, 50), (1u << 24) - 2);
}

class expander_phy_errors_test : public phy_errors_test {
 protected:
  void SetUp() override {
    phy_errors_test::SetUp();
    boot();
    on_scan(0, expander(0, 0x5000000000000100, 12, EXP_HANDLE, 0x0F));
    ASSERT_EQ(scan(), 0u);
    PALMGR.CtlrPhyActiveMap = 0x0F;
    dev(EXP_INDEX).Path[0].CtlrPhyMap = 0x0F;
    drive_params[EXP_INDEX].non_disk_device_present = 1;
    drive_params[EXP_INDEX].box_index = 3;
    sas_enclosure[3].io_module[1].module_exp_dev_index[2] = EXP_INDEX;
    x_ = &pl(0).expanders[EXP_HANDLE];
    in_task([] { PAL_CO_GetExpanderParams(EXP_INDEX); });  // the baselines
  }
  smp_expander* x_ = nullptr;
};

TEST_F(expander_phy_errors_test, growth_above_the_threshold_of_the_routing_raises_an_event) {
  pal_exp_info* xi = pal_exp(EXP_INDEX);
  xi->routing[1] = 1;                 // subtractive: threshold 10
  xi->routing[2] = EXP_ROUTE_DIRECT;  // threshold 500
  x_->phys[1].invalid_dword = 11;
  x_->phys[2].invalid_dword = 11;
  const u32 before = events();
  check();
  EXPECT_EQ(events(), before + 1);
  EXPECT_TRUE(pal_map_test(xi->phy_error_event_map, 1));
  EXPECT_FALSE(pal_map_test(xi->phy_error_event_map, 2));
  EXPECT_EQ(xi->invalid_dword_count[1], 11u);
  EXPECT_EQ(xi->invalid_dword_count[2], 0u);
  // The first growth of each phy is printed once and marks the expander in its box.
  EXPECT_EQ(log_count("^First error\\(s\\) detected on expander D026, phy [12]$"), 2u);
  EXPECT_TRUE(sas_enclosure[3].flags & SAS_ENCL_PHY_ERRORS);
  EXPECT_EQ(sas_enclosure[3].io_module_err_map, 2u);
  EXPECT_EQ(sas_enclosure[3].io_module[1].exp_err_info[2].index, EXP_INDEX);
  EXPECT_EQ(sas_enclosure[3].io_module[1].exp_err_info[2].flags, SAS_EXP_ERR_REPORTED);
  x_->phys[2].invalid_dword = 20;
  check();
  EXPECT_EQ(log_count("^First error\\(s\\) detected on expander D026"), 2u);
}

TEST_F(expander_phy_errors_test, a_phy_marked_for_re_baselining_moves_its_baseline_silently) {
  pal_exp_info* xi = pal_exp(EXP_INDEX);
  xi->routing[4] = 1;
  x_->phys[4].invalid_dword = 900;
  pal_map_set(xi->phy_rebaseline_map, 4);
  const u32 before = events();
  check();
  EXPECT_EQ(events(), before);
  EXPECT_EQ(xi->invalid_dword_count[4], 900u);
  EXPECT_FALSE(pal_map_test(xi->phy_rebaseline_map, 4));
  EXPECT_FALSE(log_has("First error"));
}

TEST_F(phy_errors_test, a_sas_drive_reports_growth_from_its_protocol_specific_log_page) {
  boot();
  on_scan(0, expander(0, 0x5000000000000100, 12, EXP_HANDLE, 0x0F));
  on_scan(0, sas_drive(0, 0x5000C50000000010, EXP_HANDLE, 5, 0x300, 1));
  ASSERT_EQ(scan(), 0u);
  const pal_dev_index d = PAL_API_DevHandleToIndex(0x300, 0);
  ASSERT_LT(d, DRIVE_PARAMS_COUNT);
  drive_params[d].drive_present = 1;
  drive_params[d].supported_log_page_flags = LOG_PAGE_18;
  pl(0).log_page_18[0x300] = protocol_log_page(0x5000C50000000010, 10, 0, 0, 0);
  total_time = 100;  // the firmware's tick counter (no tick timer runs on the bench); 0 means never
  check();           // first reading: the baseline
  EXPECT_EQ(dev(d).Path[0].InvalidDwordCount[0], 10u);
  EXPECT_EQ(dev(d).Path[0].ErrorLimit[0], 500u);
  EXPECT_EQ(dev(d).Path[0].PRP_ErrorLimit[0], 5u);
  EXPECT_EQ(dev(d).Path[0].LastErrorCheckTime[0], 100u);
  total_time = 200;

  pl(0).log_page_18[0x300] = protocol_log_page(0x5000C50000000010, 611, 0, 0, 6);
  const u32 before = events();
  check();
  EXPECT_TRUE(log_has("^check_SAS_drive_phy_DWORD_errors: drive = " + std::to_string(d) +
                      " path index = 0 phy index = 0 invalid dword count delta = 601 disparity "
                      "error count delta = 0$"));
  EXPECT_TRUE(log_has("prp_delta = 6$"));
  EXPECT_EQ(dev(d).Path[0].ErrorLimit[0], 1000u);
  EXPECT_EQ(events(), before + 1);
  EXPECT_TRUE(dev(d).Path[0].ErrorPrintedMap[0] & 1u);
}

TEST_F(expander_phy_errors_test, test_error_checks_its_arguments_and_marks_the_box) {
  auto run = [](std::vector<std::string> words) {
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    return cli_test_phy_error(static_cast<int>(argv.size()), argv.data());
  };
  EXPECT_EQ(run({"test_error"}), -1);
  EXPECT_TRUE(log_has("^   Usage: phy test_error <expander idx> <phy #>$"));
  EXPECT_EQ(run({"test_error", "29", "0"}), -1);
  EXPECT_EQ(run({"test_error", "26", "129"}), -1);
  EXPECT_EQ(log_count("^Invalid expander and/or phy$"), 2u);
  EXPECT_EQ(run({"test_error", "3", "0"}), -1);
  EXPECT_EQ(run({"test_error", "26", "4"}), 0);
  EXPECT_TRUE(sas_enclosure[3].flags & SAS_ENCL_PHY_ERRORS);
}

}  // namespace
