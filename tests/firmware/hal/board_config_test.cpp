// The phy-to-connector map parser, the stored board configuration block and the board power sums.
#include <cstring>
#include <vector>

#include "firmware/board/board.h"
#include "firmware/board/board_config.h"
#include "firmware/runtime/mem_alloc.h"
#include "hal_test.h"

namespace {

using haltest::hal_test;

// Feeds hand-built byte blocks to the two board parsers, parse_phy_to_connector_map() and
// parse_board_configuration(), and checks the tables and counts they leave in a board_info. Most
// tests parse into the fixture's own record, which starts zeroed, so a refused block shows up as
// fields that are still 0. Tests that go through the board accessors parse into the global info
// instead, after start_board(), because the accessors take no record. TearDown() parses an empty
// map to drop the connector tables and then frees the remaining ones by hand.
struct board_config_test : hal_test {
  board_info r{};
  void TearDown() override {
    // The parsers' tables come from pool 0; give them back.
    parse_phy_to_connector_map(
        &r, make_phy_to_connector_map<0>(0, std::array<pcm_connector, 0>{}).data());
    // Even an empty map leaves a sideband table behind, so it must be freed here along with
    // whatever a stored block added. The null check passes over tables the test never created.
    for (void* p : {static_cast<void*>(r.phy_table), static_cast<void*>(r.sideband),
                    static_cast<void*>(r.onboard_expanders), static_cast<void*>(r.gpio_map),
                    static_cast<void*>(r.sensors)})
      if (p) __mem_free(MEM_POOL_LPRAM, p);
    hal_test::TearDown();
  }
};

TEST_F(board_config_test, the_6_4_map_gives_ten_phys_four_connectors_and_the_sidebands) {
  // The masks do not overlap, so the phy count is the sum of their set bits: 4 + 4 + 1 + 1 = 10.
  const auto m =
      make_phy_to_connector_map<4>(3, {{{"1I", 0x0F}, {"2I", 0xF0}, {"3I", 0x100}, {"4I", 0x200}}});
  parse_phy_to_connector_map(&r, m.data());
  EXPECT_EQ(r.cfg.phy_count, 10);
  EXPECT_EQ(r.max_da_devices, 10u);
  ASSERT_NE(r.phy_table, nullptr);
  for (u8 i = 0; i < 10; ++i) EXPECT_EQ(r.phy_table[i], i);
  ASSERT_NE(r.internal_connectors, nullptr);
  const char* names[] = {"P1I", "P2I", "P3I", "P4I"};
  for (int i = 0; i < 4; ++i) {
    // The comparison takes all 8 bytes of the name field, 3 characters and 5 NULs, so stray bytes
    // behind the text fail too.
    EXPECT_EQ(std::string(r.internal_connectors[i].name, 8),
              std::string(names[i]) + std::string(5, '\0'));
    EXPECT_EQ(r.internal_connectors[i].mode, 0);
  }
  EXPECT_EQ(r.internal_connectors[3].l_phy_map, 0x200u);
  ASSERT_NE(r.sideband, nullptr);
  EXPECT_EQ(r.sideband[0], 0);
  EXPECT_EQ(r.sideband[1], 1);
  EXPECT_EQ(r.sideband[2], 2);
  // Parsing again replaces every table.
  parse_phy_to_connector_map(&r, m.data());
  // The count is set afresh by each parse; adding to the old one would give 20.
  EXPECT_EQ(r.cfg.phy_count, 10);
}

TEST_F(board_config_test, external_phys_count_as_phys_but_not_as_direct_attached) {
  // Both masks have four bits, so 8 phys in all, but only the internal 0x0F counts towards the
  // direct-attached maximum.
  const auto m = make_phy_to_connector_map<1, 1>(1, {{{"1I", 0x0F}}}, {{{"1E", 0xF0}}});
  parse_phy_to_connector_map(&r, m.data());
  EXPECT_EQ(r.cfg.phy_count, 8);
  EXPECT_EQ(r.max_da_devices, 4u);
  ASSERT_NE(r.external_connectors, nullptr);
  EXPECT_STREQ(r.external_connectors[0].name, "P1E");
}

TEST_F(board_config_test, empty_map_keeps_sidebands_and_oversized_maps_change_nothing) {
  parse_phy_to_connector_map(
      &r, make_phy_to_connector_map<0>(0, std::array<pcm_connector, 0>{}).data());
  EXPECT_EQ(r.cfg.phy_count, 0);
  EXPECT_EQ(r.phy_table, nullptr);
  EXPECT_EQ(r.internal_connectors, nullptr);
  ASSERT_NE(r.sideband, nullptr);
  auto big = make_phy_to_connector_map<1>(1, {{{"1I", 0x1}}});
  // The block has room for one connector, so the count of 9 must be refused before entries are
  // read. The record still holds the empty map's 0, which shows that nothing was changed.
  big[PCM_INTERNAL_COUNT] = 9;
  parse_phy_to_connector_map(&r, big.data());
  EXPECT_EQ(r.cfg.internal_connector_count, 0);
  parse_phy_to_connector_map(nullptr, big.data());
  parse_phy_to_connector_map(&r, nullptr);
}

// ---- stored configuration
// ----------------------------------------------------------------------------

struct block_builder {
  // The fixed part of a block is 46 bytes. The variable sections follow it: phy table, three
  // sideband bytes, 15-byte connectors, then 6-byte gpio entries.
  std::vector<u8> b = std::vector<u8>(46, 0);
  block_builder() {
    b[0] = 0x42;
    b[1] = 0x43;
    // Seven bytes go into the vendor field and 15 into the product field, so bytes 11 and 27 stay
    // 0 and end the strings.
    std::memcpy(&b[4], "VEND   ", 7);
    std::memcpy(&b[12], "PRODUCT        ", 15);
    b[35] = 8;   // min link rate
    b[36] = 10;  // max link rate
  }
  u8& at(size_t i) { return b[i]; }
  // Sections land in the order of the calls, so a test has to append them in the block's own
  // order.
  void append(std::initializer_list<u8> bytes) { b.insert(b.end(), bytes); }
};

TEST_F(board_config_test, signature_version_and_length_are_checked_in_order) {
  block_builder cb;
  // These are the right two signature bytes in swapped order, which must not be accepted.
  cb.at(0) = 'C';
  cb.at(1) = 'B';
  EXPECT_EQ(parse_board_configuration(&r, cb.b.data(), 46, 0), -1);
  EXPECT_EQ(r.cfg.min_link_rate, 0) << "nothing copied";
  block_builder v1;
  v1.at(2) = 1;
  EXPECT_EQ(parse_board_configuration(&r, v1.b.data(), 46, 0), -1);
  block_builder ok;
  EXPECT_EQ(parse_board_configuration(&r, ok.b.data(), 45, 0), -1);
  EXPECT_EQ(parse_board_configuration(&r, ok.b.data(), 3, 0), -1);
  EXPECT_EQ(r.cfg.min_link_rate, 0);
  EXPECT_EQ(parse_board_configuration(&r, ok.b.data(), 46, 1), 0);
  EXPECT_EQ(std::string(r.cfg.vendor, 4), "VEND");
}

TEST_F(board_config_test, link_rate_rules) {
  // Both rates must lie from 8 to 11, so 12 fails, and so does 7 in either place. They are not
  // compared with each other: a minimum of 11 with a maximum of 8 passes.
  struct row {
    u8 min, max;
    s32 expect;
  } rows[] = {{12, 10, -1}, {8, 7, -1}, {11, 8, 0}, {8, 11, 0}, {7, 9, -1}};
  for (const row& x : rows) {
    block_builder cb;
    cb.at(35) = x.min;
    cb.at(36) = x.max;
    EXPECT_EQ(parse_board_configuration(&r, cb.b.data(), 46, 1), x.expect)
        << int(x.min) << "/" << int(x.max);
  }
}

TEST_F(board_config_test, full_block_with_connectors_gpio_and_phy_table) {
  block_builder cb;
  cb.at(38) = 4;                                                      // phys
  cb.at(40) = 1;                                                      // internal connectors
  cb.at(44) = 3;                                                      // gpio entries
  // The reversed order tells a table copied from the block apart from the identity mapping.
  cb.append({3, 2, 1, 0});                                            // phy table
  cb.append({2, 1, 3});                                               // sidebands
  cb.append({'P', '1', 'I', 0, 0, 0, 0, 0, 0x0F, 0, 0, 0, 1, 0, 5});  // internal connector
  // An entry is a 16-bit handle and a 32-bit value, low byte first. The middle one has handle
  // 0xFFFF and is dropped, so handle 7 moves up to slot 1 and the end mark takes slot 2.
  cb.append({5, 0, 0x11, 0, 0, 0, 0xFF, 0xFF, 0x22, 0, 0, 0, 7, 0, 0x33, 0, 0, 0});  // gpio
  // The length passed is 46 + 4 + 3 + 15 + 18 = 86 bytes, exactly what the counts call for.
  ASSERT_EQ(parse_board_configuration(&r, cb.b.data(), static_cast<u32>(cb.b.size()), 0), 0);
  EXPECT_EQ(r.max_da_devices, 4u);
  ASSERT_NE(r.internal_connectors, nullptr);
  EXPECT_EQ(r.internal_connectors[0].mode, 1);
  EXPECT_EQ(r.internal_connectors[0].signal_group_id, 5);
  ASSERT_NE(r.gpio_map, nullptr);
  EXPECT_EQ(r.gpio_map[0].handle, 5u);
  EXPECT_EQ(r.gpio_map[0].value, 0x11u);
  EXPECT_EQ(r.gpio_map[1].handle, 7u);
  EXPECT_EQ(r.gpio_map[1].value, 0x33u);
  EXPECT_EQ(r.gpio_map[2].handle, BOARD_GPIO_MAP_END);
  ASSERT_NE(r.sideband, nullptr);
  EXPECT_EQ(r.sideband[2], 3);
  ASSERT_NE(r.phy_table, nullptr);
  EXPECT_EQ(r.phy_table[0], 3);
}

TEST_F(board_config_test, counts_above_8_sections_past_the_length_and_bad_values_are_refused) {
  block_builder many;
  many.at(40) = 9;
  EXPECT_EQ(parse_board_configuration(&r, many.b.data(), static_cast<u32>(many.b.size()), 0), -1);
  block_builder shortc;
  shortc.at(38) = 40;  // a phy table longer than what was read
  EXPECT_EQ(parse_board_configuration(&r, shortc.b.data(), static_cast<u32>(shortc.b.size()), 0),
            -1);
  block_builder badmode;
  badmode.at(40) = 1;
  badmode.append({0, 1, 2});
  // The thirteenth byte of the connector entry is its mode, and 3 is out of range. The sidebands
  // before it are valid, so the mode is what gets the block refused.
  badmode.append({'P', '1', 'I', 0, 0, 0, 0, 0, 1, 0, 0, 0, 3, 0, 0});
  EXPECT_EQ(parse_board_configuration(&r, badmode.b.data(), static_cast<u32>(badmode.b.size()), 0),
            -1);
  block_builder badside;
  badside.at(40) = 1;
  // Each sideband slot has its own limit: 3 is refused in the first slot, while the full block
  // above stores 3 in the third.
  badside.append({3, 1, 2});
  badside.append({'P', '1', 'I', 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(parse_board_configuration(&r, badside.b.data(), static_cast<u32>(badside.b.size()), 0),
            -1);
}

// A stored phy table may name physical phys beyond a mask's width; they set no bit.
TEST_F(board_config_test, phy_entries_of_32_or_more_are_ignored_in_physical_masks) {
  haltest::set_resources(0x12345678);
  haltest::start_board();
  block_builder cb;
  cb.at(38) = 2;
  cb.at(40) = 1;
  // Logical phy 0 maps to physical 40 and logical 1 to physical 1. Connector mask 0x03 covers
  // both, but 40 does not fit a 32-bit mask and shifting by it would be undefined, so only bit 1
  // remains: 0x2.
  cb.append({40, 1});
  cb.append({0, 1, 2});
  cb.append({'P', '1', 'I', 0, 0, 0, 0, 0, 0x03, 0, 0, 0, 0, 0, 0});
  ASSERT_EQ(parse_board_configuration(&info, cb.b.data(), static_cast<u32>(cb.b.size()), 0), 0);
  EXPECT_EQ(board_logical_to_physical_phy(0), 40);
  EXPECT_EQ(board_get_internal_connector_physical_phy_map(0), 0x2u);
  EXPECT_EQ(board_physical_to_logical_phy(1), 1);
}

TEST_F(board_config_test, a_failed_load_names_the_board_unknown) {
  haltest::set_resources(0x12345678);
  haltest::start_board();
  setup_board_configuration(&info, 1);  // the bootstrap NVRAM answers nothing here
  EXPECT_NE(output().find("ALERT: Unable to process board configuration or invalid configuration"),
            std::string::npos);
  EXPECT_EQ(std::string(board_vendor_id()), "Unknown");
  EXPECT_EQ(board_get_number_of_phys(), 0);
}

TEST_F(board_config_test, power_sums_without_power_sensors) {
  // The 5 makes an output that was never written visible. All three sums return -1 without
  // sensors, but the maximum leaves 0 where the others store -1, so callers must go by the return
  // value.
  s32 total = 5;
  EXPECT_EQ(board_total_power(&total), -1);
  EXPECT_EQ(total, -1);
  total = 5;
  EXPECT_EQ(board_total_power_maximum(&total), -1);
  EXPECT_EQ(total, 0);
  EXPECT_EQ(board_total_power_threshold(&total), -1);
  EXPECT_EQ(total, -1);
}

}  // namespace
