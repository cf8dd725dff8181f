// The enclosure code's DISCOVER pass over the expanders of the scripted physical layer.
#include <cstring>

#include "drive_bench.h"
#include "firmware/drive/expander_smp.h"
#include "firmware/encl/ses_discover.h"

namespace {

using drivetest::drive_test;
using namespace scripted;

constexpr u64 TOP_HANDLE = 0x200, LOWER_HANDLE = 0x300;
constexpr u32 TOP = 26, LOWER = 25;

class ses_discover_test : public drive_test {
 protected:
  void two_expanders() {
    boot();
    on_scan(0, expander(0, 0x5000000000000100, 12, TOP_HANDLE, 0x0F));
    on_scan(0, expander(0, 0x5000000000000200, 12, LOWER_HANDLE, 0, 2, TOP_HANDLE, 8));
    ASSERT_EQ(scan(), 0u);
    // Both answer SMP by themselves.
    (void)pl(0).expanders[TOP_HANDLE];
    (void)pl(0).expanders[LOWER_HANDLE];
    ASSERT_TRUE(pal_present(&dev(TOP)));
    ASSERT_TRUE(pal_present(&dev(LOWER)));
  }
  std::vector<std::vector<u8>> requests_of(u64 handle, u8 function) {
    std::vector<std::vector<u8>> out;
    for (auto& r : pl(0).expanders[handle].requests)
      if (r[1] == function) out.push_back(r);
    return out;
  }
};

TEST_F(ses_discover_test, every_phy_gives_its_connector_and_bay) {
  two_expanders();
  smp_expander& x = pl(0).expanders[TOP_HANDLE];
  // {vacant, vacant unless zone ignored, connector type, index, bay}
  x.phys[2] = {false, false, 0x20, 2, 7};
  x.phys[4] = {false, false, 0x01, 3, 9};  // a type outside 32..46 keeps byte 108's bay
  x.phys[6].vacant = true;
  pal_exp_phy_desc& kept = pal_exp(TOP)->phy_desc[6];
  kept.connector_code = 0x33;
  kept.connector_index = 0x44;
  kept.bay = 0x55;
  pl(0).expanders[LOWER_HANDLE].phys[1] = {false, false, 0x22, 1, 3};
  in_task([] { GetExpanderDiscoverParams(TOP); });
  const pal_exp_info* t = pal_exp(TOP);
  EXPECT_EQ(t->phy_desc[2].connector_code, 0x20);
  EXPECT_EQ(t->phy_desc[2].connector_index, 2);
  EXPECT_EQ(t->phy_desc[2].bay, 7);
  EXPECT_EQ(t->phy_desc[4].connector_code, 0x01);
  EXPECT_EQ(t->phy_desc[4].bay, 9);
  // The vacant phy: routing 254, its connector data untouched.
  EXPECT_EQ(t->routing[6], EXP_ROUTE_VACANT);
  EXPECT_EQ(t->phy_desc[6].connector_code, 0x33);
  EXPECT_EQ(t->phy_desc[6].connector_index, 0x44);
  EXPECT_EQ(t->phy_desc[6].bay, 0x55);
  EXPECT_EQ(t->default_bay, 0xFF);  // not a switch: no group number
  // One expander asked: one REPORT GENERAL and one DISCOVER per phy, the phy in byte 9, the
  // long-response lengths in bytes 2 and 3; the other expander was not asked.
  EXPECT_EQ(requests_of(TOP_HANDLE, SMP_REPORT_GENERAL).size(), 1u);
  const auto d = requests_of(TOP_HANDLE, SMP_DISCOVER);
  ASSERT_EQ(d.size(), 12u);
  for (u32 p = 0; p < 12; ++p) {
    EXPECT_EQ(d[p][9], p);
    EXPECT_EQ(d[p][2], 28);
    EXPECT_EQ(d[p][3], 2);
  }
  EXPECT_TRUE(requests_of(LOWER_HANDLE, SMP_DISCOVER).empty());
  EXPECT_EQ(pal_exp(LOWER)->phy_desc[1].connector_code, 0);
}

TEST_F(ses_discover_test, an_index_above_28_reads_every_expander) {
  two_expanders();
  pl(0).expanders[LOWER_HANDLE].phys[1] = {false, false, 0x22, 1, 3};
  pl(0).expanders[LOWER_HANDLE].long_response = false;
  in_task([] { GetExpanderDiscoverParams(29); });
  EXPECT_EQ(requests_of(TOP_HANDLE, SMP_DISCOVER).size(), 12u);
  const auto d = requests_of(LOWER_HANDLE, SMP_DISCOVER);
  ASSERT_EQ(d.size(), 12u);
  // Short responses: no allocation bytes.
  EXPECT_EQ(d[1][2], 0);
  EXPECT_EQ(d[1][3], 0);
  EXPECT_EQ(pal_exp(LOWER)->phy_desc[1].connector_code, 0x22);
  EXPECT_EQ(pal_exp(LOWER)->phy_desc[1].bay, 3);
}

TEST_F(ses_discover_test, a_switch_expander_takes_a_group_number) {
  two_expanders();
  dev(TOP).Flags |= DEVFLAG_SWITCH_EXP;
  pal_exp(TOP)->default_bay = 0x42;
  in_task([] { GetExpanderDiscoverParams(TOP); });
  EXPECT_EQ(pal_exp(TOP)->default_bay, 0);  // byte 109 of the first answer
}

}  // namespace
