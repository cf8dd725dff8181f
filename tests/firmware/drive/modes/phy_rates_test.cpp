// Phy rates, bandwidth, phy enabling and the "phy" console on the PAL test bench (a board of
// eight phys on one internal connector, one root on the scripted physical layer).
#include "firmware/drive/phy_rates.h"

#include <string>
#include <vector>

#include "firmware/runtime/console.h"
#include "pal_test.h"

namespace {

// Tests the phy rate and enable functions against a scripted physical layer that records each
// change request here and completes it before returning. The tests write negotiated and allowed
// rates straight into `PALMGR`, call a function or a "phy" command, and compare the answer, the
// log and the recorded requests. This vector outlives a single test, so `SetUp` empties it before
// putting the recording function in place.
std::vector<pal_phy_setting> requests;

// A physical layer that finishes every phy change at once.
u32 finishing_set_adapter_phy(u8 root_index, const pal_phy_setting* q) {
  // Stored as a copy, so tests can inspect the request after the firmware call that made it has
  // returned.
  requests.push_back(*q);
  // Each phy in the mask is reported separately: mask 0x08 yields one state change, for phy 3.
  for (u8 p = 0; p < 32; ++p)
    if (q->phy_mask & (1u << p)) PAL_API_SetAdapterPhyState(root_index, p, 1);
  return 1;
}

class phy_rates_test : public paltest::pal_test {
 protected:
  void SetUp() override {
    pal_test::SetUp();
    boot();
    requests.clear();
    // Installed after `boot()`, so the recorded requests are those made from here on.
    PALRoot[0].CallIn.set_adapter_phy = finishing_set_adapter_phy;
    phy_test_init();
  }

  // Fills from phy 0 and leaves the phys past the list as they were. After five codes and then
  // four, phy 4 still has its earlier rate.
  void rates(std::initializer_list<u8> codes) {
    u32 p = 0;
    for (u8 c : codes) PALMGR.PhyNegLinkRate[p++] = c;
  }

  int phy(std::vector<std::string> words) {
    const cli_cmd* c = cli_find_command("phy", nullptr, words.at(0).c_str());
    if (!c) return -1000;
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    return c->handler(static_cast<int>(words.size()), argv.data());
  }
};

TEST(phy_rate_table, codes_give_their_text_and_bandwidth) {
  struct row {
    u32 code;
    const char* text;
    u32 max;
    u32 useful;
  };
  // Useful bandwidth is 83 percent of the maximum, rounded down: 150 * 0.83 = 124.5 gives 124.
  // Codes outside 8 to 11 carry no bandwidth, whether they read as disabled or unknown.
  const row rows[] = {{1, "Disabled", 0, 0},   {8, "1.5GB/s", 150, 124},  {9, "3GB/s", 300, 249},
                      {10, "6GB/s", 600, 498}, {11, "12GB/s", 1200, 996}, {12, "Unknown", 0, 0},
                      {0, "Unknown", 0, 0},    {7, "Unknown", 0, 0},      {255, "Unknown", 0, 0}};
  for (const row& r : rows) {
    EXPECT_STREQ(phy_rate_ascii(r.code), r.text) << r.code;
    EXPECT_EQ(calc_sas_phy_speed_mbps(r.code), r.max) << r.code;
    EXPECT_EQ(calc_sas_phy_useful_mbps(r.code), r.useful) << r.code;
  }
}

TEST_F(phy_rates_test, bandwidth_sums_the_board_phys_by_their_negotiated_rate) {
  board(4, 4);
  rates({10, 10, 10, 10, 11});  // the fifth is not a board phy
  // Four phys at 498 make 1992, and at 600 make 2400. Counting the fifth, at code 11, would add
  // 996 to the first sum.
  EXPECT_EQ(phy_bandwidth_get_MBs(), 1992u);
  EXPECT_EQ(phy_bandwidth_get_max_MBs(), 2400u);
  EXPECT_EQ(phy_bandwidth_upperbound_mbps(), 2400u);
  rates({1, 10, 0, 12});
  // Only the second phy has a usable rate; codes 1, 0 and 12 add nothing, so one phy's 498 and 600
  // remain.
  EXPECT_EQ(phy_bandwidth_get_MBs(), 498u);
  EXPECT_EQ(cli_show_bandwidth(0, nullptr), 0);
  EXPECT_TRUE(log_has("^Useful SAS Phy bandwidth = 498MB/s$"));
  EXPECT_TRUE(log_has("^Max SAS Phy bandwidth = 600MB/s$"));
  phy_bandwidth_show();
  EXPECT_TRUE(log_has("^SAS phy bandwidth \\(MB/s\\) = 498$"));
}

TEST_F(phy_rates_test, rate_predicates_count_only_phys_with_a_link) {
  board(4, 4);
  rates({10, 10, 9, 0});
  for (u32 p = 0; p < 4; ++p) PALMGR.PhyMaxAllowedLinkRate[p] = 10;
  // The limit is inclusive: rates of 10 pass a limit of 10 and fail a limit of 9.
  EXPECT_TRUE(phy_rates_are_under_limit(10));
  EXPECT_FALSE(phy_rates_are_under_limit(9));
  // The third phy, linked at 9 with 10 allowed, makes this and the next predicate true.
  EXPECT_TRUE(phy_rates_are_not_max());
  EXPECT_TRUE(phy_rates_throttled());
  EXPECT_TRUE(phy_rates_throttled_possible());

  rates({10, 10, 1, 0});  // a throttled phy without a link does not count
  EXPECT_FALSE(phy_rates_throttled());
  EXPECT_FALSE(phy_rates_are_not_max());

  // Mask 0x3 lowers phys 0 and 1 only, so phy 2 keeps its limit of 10.
  EXPECT_EQ(set_SAS_max_allowed_link_rate(0x3, 8), 4u);
  EXPECT_EQ(PALMGR.PhyMaxAllowedLinkRate[0], 8);
  EXPECT_EQ(PALMGR.PhyMaxAllowedLinkRate[2], 10);
  // The negotiated rates are the same as when this answered false above; lowering the allowed rate
  // of two linked phys is enough to change the answer.
  EXPECT_TRUE(phy_rates_throttled());
  for (u32 p = 0; p < 4; ++p) PALMGR.PhyMaxAllowedLinkRate[p] = 8;
  EXPECT_FALSE(phy_rates_throttled_possible());  // 8 is the board's minimum
  EXPECT_EQ(phy({"throttled"}), 0);
  EXPECT_TRUE(log_has("^Phy rates are throttled$"));
  // One hex digit for each phy, from phy 0 up: codes 10, 10, 1, 0 print as AA10.
  EXPECT_TRUE(log_has("^ASIC Phy rates : AA10"));
}

TEST_F(phy_rates_test, enabling_a_phy_sends_one_request_and_marks_it_on) {
  EXPECT_EQ(enable_sas_phy(3), 0u);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].phy_mask, 1u << 3);
  EXPECT_EQ(requests[0].control, PHY_ENABLE_CONTROL);
  EXPECT_EQ(requests[0].settings[0], 10);  // the board's maximum rate
  EXPECT_EQ(requests[0].settings[1], 10);
  EXPECT_EQ(requests[0].settings[2], PHY_CONNECTOR_INTERNAL);
  EXPECT_TRUE(PALRoot[0].PhyEnable & (1u << 3));
  EXPECT_TRUE(log_has("^Turning ON SAS phy map 0x00000008$"));

  EXPECT_EQ(enable_sas_phy(20), PAL_NOT_SUPPORTED);  // no connector holds it
  // Both indexes are refused before a request is sent, 20 although it would fit the 32-bit mask
  // and 40 because it would not; the count of one below shows it.
  EXPECT_EQ(enable_sas_phy(40), PAL_NOT_SUPPORTED);
  EXPECT_TRUE(log_has("cannot enable SAS phy 20, not a valid index$"));
  EXPECT_EQ(requests.size(), 1u);
}

TEST_F(phy_rates_test, console_enable_index_and_enable_map) {
  // Phys 0 to 3 start on and 4 to 7 off, which makes enabling 2 and disabling 6 requests without
  // effect.
  PALRoot[0].PhyEnable = 0x0F;
  EXPECT_EQ(phy({"enable_index", "2", "1"}), -1);
  EXPECT_TRUE(log_has("Ignoring request to enable SAS phy  2.  It is already on!$"));
  EXPECT_EQ(phy({"enable_index", "6", "0"}), -1);
  EXPECT_TRUE(log_has("Ignoring request to disable SAS phy  6.  It is already off!$"));
  EXPECT_EQ(phy({"enable_index", "8", "1"}), -1);
  EXPECT_TRUE(log_has("^Phy number is invalid! \\(must be 0-7\\)$"));
  EXPECT_EQ(phy({"enable_index", "1", "2"}), -1);
  EXPECT_TRUE(log_has("^Invalid parameter \\(2\\) for enable option$"));
  EXPECT_EQ(phy({"enable_index", "1"}), -1);
  EXPECT_TRUE(log_has("^   Usage: phy enable_index <phy> <0/1>$"));
  EXPECT_TRUE(requests.empty());

  EXPECT_EQ(phy({"enable_index", "5", "1"}), 0);
  ASSERT_EQ(requests.size(), 1u);
  // 0x0F with bit 5 added is 0x2F.
  EXPECT_EQ(PALRoot[0].PhyEnable, 0x2Fu);

  // Turns 0 and 1 off (they stay on) and 6 and 7 on: only 6 and 7 are acted on.
  requests.clear();
  EXPECT_EQ(phy({"enable_map", "0xec"}), 0);  // as the tokeniser hands it: lower case
  // One request goes out for each phy that changes, in ascending order, rather than one with a
  // combined mask.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].phy_mask, 1u << 6);
  EXPECT_EQ(requests[1].phy_mask, 1u << 7);
  // 0xEC asks for phys 2, 3, 5, 6 and 7. Bits 6 and 7 join the 0x2F from before, and bits 0 and 1
  // are kept, giving 0xEF.
  EXPECT_EQ(PALRoot[0].PhyEnable, 0xEFu);
  EXPECT_EQ(phy({"enable_map"}), -1);
}

TEST_F(phy_rates_test, console_rate_setters_answer_success) {
  EXPECT_EQ(phy({"set_rates"}), -1);
  EXPECT_TRUE(log_has(
      "^   Usage: phy set_rates <rate> \\[external\\(1\\|0\\)\\] \\[internal\\(1\\|0\\)\\]$"));
  EXPECT_EQ(phy({"set_rates", "9", "0"}), 0);
  EXPECT_EQ(phy({"set_rates_min", "8"}), 0);
  EXPECT_EQ(phy({"set_rates_max", "11"}), 0);
  // One line for each accepted command; the refused `set_rates` without a rate adds none.
  EXPECT_EQ(log_count("^Done, success$"), 3u);
}

TEST_F(phy_rates_test, upstream_rate_of_an_expander_and_the_phy_display) {
  pal_dev_base_info e = scripted::expander(0, 0x5000000000000100ull, 12, 0x300, 0x1);
  e.PhyRouteAttr[0] = 1;  // subtractive, towards the controller
  e.NegLinkRate[0] = 10;
  e.PhyRouteAttr[1] = 0;
  scripted::on_scan(0, e);
  ASSERT_EQ(scan(), 0u);
  u32 x = PAL_INVALID_INDEX;
  // Runs downwards without stopping at a match, so the lowest expander index above 8 is kept.
  for (u32 i = PAL_MGMT_TOP_INDEX; i > 8; --i)
    if (pal_present(pal_entry(i)) && dev(i).DeviceType == PAL_DEV_EXPANDER) x = i;
  ASSERT_NE(x, PAL_INVALID_INDEX);
  // The upstream search needs a phy that leads to the parent on the active path, so phy 0 is tied
  // to that parent here.
  dev(x).PhytoIndex[0] = dev(x).Path[dev(x).ActivePath].ParentDevIndex;
  pal_exp(x)->routing[0] = 1;
  dev(x).NegLinkRate[0] = 10;
  EXPECT_EQ(phy_rate_get_max_upstream_for_expander(x), 10);

  pal_exp(x)->routing[0] = 0;  // no subtractive or table phy towards the parent
  EXPECT_EQ(phy_rate_get_max_upstream_for_expander(x), 0);
  EXPECT_TRUE(
      log_has("phy_rate_get_max_upstream_for_expander: upward phy rate not found, "
              "expander_idx:" +
              std::to_string(x)));
  // An index that is no expander also answers 0, so only the log line tells it from an expander
  // without an upward phy.
  EXPECT_EQ(phy_rate_get_max_upstream_for_expander(29), 0);
  EXPECT_TRUE(log_has("invalid input - expander_idx:29"));

  pal_exp(x)->routing[0] = 1;
  pal_exp(x)->routing[1] = 2;
  // The three routing values give one letter each in the display: 1 is S, 2 is T and 0xFF is X.
  pal_exp(x)->routing[2] = 0xFF;
  EXPECT_EQ(phy({"show_info"}), 0);
  char head[32];
  std::snprintf(head, sizeof head, "^D%03u Routing   : STX", x);
  EXPECT_TRUE(log_has(head));
  // Twelve phys: phy 0 at code 10 prints A, and the other eleven print 9.
  EXPECT_TRUE(log_has("^        Rate   : A9{11}$"));
  EXPECT_TRUE(log_has("^SAS device phy errors: $"));
}

}  // namespace
