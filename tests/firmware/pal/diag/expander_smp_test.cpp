// Expander parameters read over SMP from an expander of the scripted physical layer.
#include <cstring>

#include "drive_bench.h"
#include "firmware/drive/expander_smp.h"

namespace {

using drivetest::drive_test;
using namespace scripted;

constexpr u64 EXP_HANDLE = 0x200;
constexpr u32 EXP_INDEX = 26;

class expander_smp_test : public drive_test {
 protected:
  smp_expander& expander_on_scan() {
    boot();
    on_scan(0, expander(0, 0x5000000000000100, 12, EXP_HANDLE, 0x0F));
    smp_expander& x = pl(0).expanders[EXP_HANDLE];
    x.phys[3].vacant = true;
    x.phys[5] = {false, false, 0x20, 5, 9, 77, 4};
    return x;
  }
  void read() {
    ASSERT_EQ(scan(), 0u);
    ASSERT_TRUE(pal_present(&dev(EXP_INDEX)));
    in_task([] { PAL_CO_GetExpanderParams(EXP_INDEX); });
  }
  std::vector<std::vector<u8>> requests_of(u8 function) {
    std::vector<std::vector<u8>> out;
    for (auto& r : pl(0).expanders[EXP_HANDLE].requests) {
      if (r[1] == function) out.push_back(r);
    }
    return out;
  }
};

TEST_F(expander_smp_test, an_expander_gives_its_general_manufacturer_phy_and_error_data) {
  smp_expander& x = expander_on_scan();
  x.num_phys = 10;
  x.phys[7].invalid_dword = 1234;
  x.phys[7].disparity = 56;
  read();
  const pal_exp_info* xi = pal_exp(EXP_INDEX);
  ASSERT_NE(xi, nullptr);
  EXPECT_EQ(dev(EXP_INDEX).NumPhys, 10);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(drive_params[EXP_INDEX].inquiry_data + 8), 8),
            "QXVENDOR");
  EXPECT_EQ(
      std::string(reinterpret_cast<const char*>(drive_params[EXP_INDEX].inquiry_data + 16), 6),
      "EXP-36");
  EXPECT_EQ(
      std::string(reinterpret_cast<const char*>(drive_params[EXP_INDEX].inquiry_data + 32), 4),
      "0102");
  EXPECT_EQ(drive_params[EXP_INDEX].inquiry_data[36], 7);
  EXPECT_TRUE(dev(EXP_INDEX).Flags & DEVFLAG_ENCLOSURE_ID_VALID);
  EXPECT_EQ(xi->enclosure_id, 0x5000000000ABC000ull);
  EXPECT_EQ(xi->default_bay, 0xFF);
  // A vacant phy gets routing 0xFE and no link.
  EXPECT_EQ(xi->routing[3], EXP_ROUTE_VACANT);
  EXPECT_EQ(dev(EXP_INDEX).NegLinkRate[3], 0);
  // Connector type 0x20 lies in 32..46: the bay comes from the long response's byte 108.
  EXPECT_EQ(xi->phy_desc[5].connector_code, 0x20);
  EXPECT_EQ(xi->phy_desc[5].connector_index, 5);
  EXPECT_EQ(xi->phy_desc[5].bay, 9);
  EXPECT_EQ(xi->invalid_dword_count[7], 1234u);
  EXPECT_EQ(xi->disparity_error_count[7], 56u);
  EXPECT_EQ(requests_of(SMP_DISCOVER).size(), 10u);
  EXPECT_EQ(requests_of(SMP_REPORT_PHY_ERROR_LOG).size(), 10u);
  EXPECT_EQ(requests_of(SMP_DISCOVER)[4][9], 4);  // the phy identifier travels in byte 9
}

TEST_F(expander_smp_test, without_the_long_response_bit_the_allocation_bytes_are_zero) {
  smp_expander& x = expander_on_scan();
  x.long_response = false;
  read();
  for (u8 f : {SMP_REPORT_MANUFACTURER_INFO, SMP_DISCOVER, SMP_REPORT_PHY_ERROR_LOG}) {
    SCOPED_TRACE(static_cast<int>(f));
    const auto rs = requests_of(f);
    ASSERT_FALSE(rs.empty());
    EXPECT_EQ(rs[0][2], 0);
    EXPECT_EQ(rs[0][3], 0);
  }
  EXPECT_EQ(requests_of(SMP_REPORT_GENERAL).at(0)[2], 0x11);
  // Without the long response the bay is the connector element index plus the adjustment (0).
  EXPECT_EQ(pal_exp(EXP_INDEX)->phy_desc[5].bay, 5);
}

TEST_F(expander_smp_test, with_zoning_a_vacant_phy_is_asked_again_ignoring_its_zone_group) {
  smp_expander& x = expander_on_scan();
  x.zoning = true;
  x.phys[3] = {};
  x.phys[3].vacant_unless_zone_ignored = true;
  x.phys[3].connector_type = 0x21;
  read();
  EXPECT_TRUE(log_has("^Expander D026 reports zoning enabled$"));
  EXPECT_TRUE(PALMGR.Flags & MGRFLAG_ZONING);
  int again = 0;
  for (const auto& r : requests_of(SMP_DISCOVER)) again += (r[8] & 1) && r[9] == 3;
  EXPECT_EQ(again, 1);
  EXPECT_EQ(pal_exp(EXP_INDEX)->phy_desc[3].connector_code, 0x21);
}

TEST_F(expander_smp_test, without_the_sas_1_1_format_the_enclosure_id_is_not_taken) {
  smp_expander& x = expander_on_scan();
  x.sas11_format = false;
  read();
  EXPECT_FALSE(dev(EXP_INDEX).Flags & DEVFLAG_ENCLOSURE_ID_VALID);
}

TEST_F(expander_smp_test, a_switch_expander_is_named_and_marked) {
  smp_expander& x = expander_on_scan();
  x.product = "SWITCH-24";
  read();
  EXPECT_TRUE(dev(EXP_INDEX).Flags & DEVFLAG_SWITCH_EXP);
  EXPECT_TRUE(log_has("^D026 is a switch expander$"));
}

}  // namespace
