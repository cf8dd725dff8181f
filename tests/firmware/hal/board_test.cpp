// Board identification, the board record and its accessors, the NV-device wrappers and the
// "hw board" console commands, on each board identity of the system.
#include <string>
#include <vector>

#include "firmware/board/board.h"
#include "firmware/board/board_config.h"
#include "firmware/board/sw_raid/board_sw_raid.h"
#include "firmware/hal/hal_init.h"
#include "firmware/nvram/nvram.h"
#include "hal_test.h"
#include "hw/pci_ids.h"

namespace {

using haltest::hal_test;

// Starts the firmware's board layer under a series of board identities and checks what it prints,
// records and answers through its accessors. set_resources() has to come before start_board(),
// since the start works out the board from the ids given there. The console text from output()
// grows over a test, so the part printed by one command is cut out by the length of the text
// before it. Later tests stay on the virtual 6-4 board for lookups, NVRAM reads and flags, and the
// last ones call table and text helpers without any board. The helper here strips the blanks that
// pad vendor and product ids.
std::string trimmed(const char* text) {
  std::string s(text);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// One board identity, given as the main id and the adapters listed beside it, together with
// everything the start must derive from it.
struct board_row {
  const char* name;
  u32 board_id;
  std::vector<u32> secondaries;
  const char* mode;        // "Board mode is: ..."
  bool unknown_arch;       // the "Unknown Architecture" line
  const char* extra_line;  // a further identification line, or null
  const char* product;
  u8 phys;
  u8 internal_connectors;
  // The presence map and the bus list are separate expectations: standalone_ahci_4 has no presence
  // bits and still reports buses 5 and 6.
  u32 presence;
  std::vector<u8> buses;
  u32 restrictions;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the row's name in failure
// messages. Without it the row would be dumped as raw bytes.
void PrintTo(const board_row& r, std::ostream* os) { *os << r.name; }

// The mode line and the board record are chosen separately. A tolvan LSI id prints the defaulted
// 6-4 mode yet keeps its own product and phy count, while standalone_ahci_4 has a proper mode line
// and an unknown record. A virtual board listing only the 6-port adapter falls back to the same
// record as the full 6-4 board.
const board_row board_rows[] = {
    {"virtual_6_4",
     hw::BOARD_ID_WEXIL_VIRTUAL,
     {hw::BOARD_ID_WEXIL_AHCI_6, hw::BOARD_ID_WEXIL_AHCI_4},
     "6-4 Split",
     false,
     nullptr,
     "Tarnc",
     10,
     4,
     7,
     {5, 6, 7},
     0},
    {"virtual_8_0",
     hw::BOARD_ID_WEXIL_VIRTUAL,
     {hw::BOARD_ID_WEXIL_AHCI_8},
     "8-0 Split",
     false,
     nullptr,
     "Tarnc",
     8,
     2,
     3,
     {5, 6},
     0},
    {"virtual_6_only",
     hw::BOARD_ID_WEXIL_VIRTUAL,
     {hw::BOARD_ID_WEXIL_AHCI_6},
     "6-4 Split",
     true,
     nullptr,
     "Tarnc",
     10,
     4,
     7,
     {5, 6, 7},
     0},
    // A tolvan AHCI id counts as six; more than two listed adapters: only two are read.
    {"virtual_three_listed",
     hw::BOARD_ID_WEXIL_VIRTUAL,
     {hw::BOARD_ID_WEXIL_AHCI_8, hw::BOARD_ID_TOLVAN_AHCI_2, hw::BOARD_ID_WEXIL_AHCI_4},
     "8-0 Split",
     false,
     nullptr,
     "Tarnc",
     8,
     2,
     3,
     {5, 6},
     0},
    {"standalone_ahci_6",
     hw::BOARD_ID_WEXIL_AHCI_6,
     {},
     "6 Single",
     false,
     nullptr,
     "Tarnc-6*",
     10,
     4,
     0,
     {},
     0},
    {"standalone_ahci_4",
     hw::BOARD_ID_WEXIL_AHCI_4,
     {},
     "4 Single",
     false,
     "Unknown Wexil Board ID!!!\n",
     "Unknown",
     0,
     0,
     0,
     {5, 6},
     0},
    {"standalone_ahci_8",
     hw::BOARD_ID_WEXIL_AHCI_8,
     {},
     "6-4 Split",
     true,
     nullptr,
     "Tarnc",
     10,
     4,
     7,
     {5, 6, 7},
     0},
    {"tolvan_ahci",
     hw::BOARD_ID_TOLVAN_AHCI_1,
     {},
     "6 Single",
     false,
     nullptr,
     "Tarna",
     6,
     6,
     3,
     {5, 6},
     3},
    {"tolvan_lsi_embedded",
     hw::BOARD_ID_TOLVAN_LSI_EMBEDDED,
     {},
     "6-4 Split",
     true,
     nullptr,
     "Tarnb",
     8,
     2,
     3,
     {4, 5},
     3},
    {"tolvan_lsi_blade",
     hw::BOARD_ID_TOLVAN_LSI_BLADE,
     {},
     "6-4 Split",
     true,
     nullptr,
     "Tarnb",
     4,
     1,
     3,
     {4, 5},
     3},
    {"unknown_id",
     0x12345678,
     {},
     "6-4 Split",
     true,
     "Board ID unknown!!!\n",
     "Unknown",
     0,
     0,
     0,
     {5, 6},
     0},
};

// WithParamInterface adds GetParam() to the ordinary fixture, so every row runs with its own
// hal_test set-up and tear-down.
struct board_identification : hal_test, ::testing::WithParamInterface<board_row> {};

TEST_P(board_identification, mode_line_model_connectors_buses_and_presence) {
  const board_row& row = GetParam();
  haltest::set_resources(row.board_id, row.secondaries);
  // For the row that lists three adapters the count is forced to 3, above the limit, so the board
  // code itself has to stop at the entries it can hold. This must be done before start_board()
  // reads the count.
  if (row.secondaries.size() > RAID_RESOURCE_SECONDARY_MAX)
    raid_resource_inf.secondary_adapter_count = static_cast<u8>(row.secondaries.size());
  haltest::start_board();
  const std::string out = output();
  EXPECT_NE(out.find(std::string("Board mode is: ") + row.mode + "\n"), std::string::npos) << out;
  // Comparing the search result with the flag checks both ways: the line must appear where it is
  // expected and must be absent from the other rows.
  EXPECT_EQ(
      out.find("Unknown Architecture!  Defaulting to 6-4 split for now!") != std::string::npos,
      row.unknown_arch)
      << out;
  if (row.extra_line) {
    EXPECT_NE(out.find(row.extra_line), std::string::npos) << out;
  }
  EXPECT_EQ(trimmed(board_product_id()), row.product);
  // The vendor follows from the product: an unknown product comes with vendor "Unknown", every
  // other row with "QX".
  EXPECT_EQ(trimmed(board_vendor_id()), std::string(row.product) == "Unknown" ? "Unknown" : "QX");
  EXPECT_EQ(board_get_number_of_phys(), row.phys);
  // None of the rows has external connectors, so the direct-attached maximum equals the phy count.
  EXPECT_EQ(board_get_max_da_devices(), row.phys);
  EXPECT_EQ(board_get_internal_connector_count(), row.internal_connectors);
  EXPECT_EQ(board_get_external_connector_count(), 0);
  EXPECT_EQ(board_get_int_bp_presence_map(), row.presence);
  // The count goes in as the capacity of the array and comes back as the number of buses. The 255
  // filler would expose an entry that was counted but not written.
  u8 buses[4] = {255, 255, 255, 255};
  u8 count = 4;
  board_set_i2c_backplane_bus_nums(buses, &count);
  ASSERT_EQ(count, row.buses.size());
  for (size_t i = 0; i < row.buses.size(); ++i) EXPECT_EQ(buses[i], row.buses[i]);
  // The setter returns the restrictions now in force, not its argument: the tolvan rows answer 3
  // and the others 0 for the same 1024. The getter must then agree.
  EXPECT_EQ(board_set_marketing_restrictions(1024), row.restrictions);
  EXPECT_EQ(board_get_marketing_restrictions(), row.restrictions);
}

// The row names become test names, so they must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(boards, board_identification, ::testing::ValuesIn(board_rows),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(hal_test, hw_board_info_on_the_virtual_6_4_board) {
  haltest::set_resources(hw::BOARD_ID_WEXIL_VIRTUAL,
                         {hw::BOARD_ID_WEXIL_AHCI_6, hw::BOARD_ID_WEXIL_AHCI_4});
  haltest::start_board();
  output();
  const std::string before = output();
  EXPECT_EQ(haltest::run_cli("hw", "board", "info"), 0);
  const std::string info_text = output().substr(before.size());
  // The whole text is compared, including the padding: the vendor is filled to 8 columns and the
  // product to 16. The logical and physical masks agree because this board's phy table maps each
  // number to itself.
  EXPECT_EQ(info_text,
            "Subsystem ID:     0x3A51E7A0\n"
            "Platform ID:      0x000000FF\n"
            "Vendor ID:        QX      \n"
            "Product ID:       Tarnc           \n"
            "Phys: 10\n"
            "Max direct-attached: 10\n"
            "Connectors: 4 internal (I2C QX), 0 external (I2C)\n"
            " Internal Connector 0: name=P1I l_phy_map=0x0000000F p_phy_map=0x0000000F mode=0 "
            "onboard_expander_id=0 group_id=0\n"
            " Internal Connector 1: name=P2I l_phy_map=0x000000F0 p_phy_map=0x000000F0 mode=0 "
            "onboard_expander_id=0 group_id=0\n"
            " Internal Connector 2: name=P3I l_phy_map=0x00000100 p_phy_map=0x00000100 mode=0 "
            "onboard_expander_id=0 group_id=0\n"
            " Internal Connector 3: name=P4I l_phy_map=0x00000200 p_phy_map=0x00000200 mode=0 "
            "onboard_expander_id=0 group_id=0\n"
            " Logical-Physical Phy Map\n"
            "      0     0\n      1     1\n      2     2\n      3     3\n      4     4\n"
            "      5     5\n      6     6\n      7     7\n      8     8\n      9     9\n"
            "Sensor Count:0\n");
  // After the start command the architecture must still read as the virtual 6-4 split.
  EXPECT_EQ(haltest::run_cli("hw", "board", "start"), 0);
  EXPECT_TRUE(board_arch_is_wexil_6_4_split());
  EXPECT_TRUE(board_arch_is_virtual());
  EXPECT_FALSE(board_arch_is_physical_ahci());
}

TEST_F(hal_test, hw_board_info_on_the_8_port_and_stand_alone_boards) {
  haltest::set_resources(hw::BOARD_ID_WEXIL_AHCI_6);
  haltest::start_board();
  const std::string before = output();
  haltest::run_cli("hw", "board", "info");
  const std::string text = output().substr(before.size());
  // A lone 6-port adapter has its own product name, with the asterisk as part of it, but reports
  // the 10-phy layout.
  EXPECT_NE(text.find("Product ID:       Tarnc-6*        \n"), std::string::npos) << text;
  EXPECT_NE(text.find("Phys: 10\n"), std::string::npos);
  EXPECT_TRUE(board_arch_is_physical_ahci());
  EXPECT_TRUE(board_arch_is_any_wexil());
  EXPECT_FALSE(board_arch_is_any_tolvan());
}

TEST_F(hal_test, board_init_before_board_api_init_locks_up_with_227) {
  // run_may_lock_up() returns false when the body ended in a lockup. The code 0xE3 is the 227 in
  // the test's name.
  EXPECT_FALSE(run_may_lock_up([] { board_init(); }));
  EXPECT_EQ(current_lockup_code.load(), 0xE3u);
}

// ---- accessors on the 6-4 board
// ----------------------------------------------------------------------

struct board_6_4 : hal_test {
  void SetUp() override {
    hal_test::SetUp();
    // The ids are set after the base SetUp() and before start_board(), which settles the
    // architecture that all the tests of this fixture rely on.
    haltest::set_resources(hw::BOARD_ID_WEXIL_VIRTUAL,
                           {hw::BOARD_ID_WEXIL_AHCI_6, hw::BOARD_ID_WEXIL_AHCI_4});
    haltest::start_board();
    output();
  }
};

TEST_F(board_6_4, phy_numbering_and_connector_lookups) {
  EXPECT_EQ(board_logical_to_physical_phy(3), 3);
  EXPECT_EQ(board_logical_to_physical_phy(10), 10) << "beyond the phy count maps to itself";
  EXPECT_EQ(board_physical_to_logical_phy(200), 200);
  EXPECT_EQ(board_get_internal_connector_phy_count(0), 4);
  // The board has four connectors, so 8 is out of range. Such an index yields 0 phys, an empty
  // mask or the controller's default mode, never a read past the table.
  EXPECT_EQ(board_get_internal_connector_phy_count(8), 0);
  EXPECT_EQ(board_get_internal_connector_logical_phy_map(9), 0u);
  EXPECT_EQ(board_get_internal_connector_physical_phy_map(2), 0x100u);
  EXPECT_EQ(board_get_default_internal_connector_mode(7), board_get_default_controller_mode());
  // The first argument is the connector index and the second picks the kind, 0 for internal and 1
  // for external. Index 4 is one past the last internal connector, and this board has no external
  // ones; both give null.
  ASSERT_NE(board_get_connector_name(1, 0), nullptr);
  EXPECT_STREQ(board_get_connector_name(1, 0)->name, "P2I");
  EXPECT_EQ(board_get_connector_name(4, 0), nullptr);
  EXPECT_EQ(board_get_connector_name(0, 1), nullptr);
  EXPECT_EQ(board_get_sgpio_sideband_type(), 0);
  EXPECT_EQ(board_get_i2c_sideband_type(), 1);
  EXPECT_EQ(board_get_cable_management_interface(), 2);
  EXPECT_EQ(board_get_reserved_int_box_count(), 3);
  EXPECT_EQ(board_is_sig_group_internal(2), 1);
  EXPECT_EQ(board_get_ext_cable_presence_map(), 0u);
  EXPECT_EQ(board_is_dual_domain_capable(), 0);
  EXPECT_EQ(board_get_min_sas_link_rate(), 8);
  EXPECT_EQ(board_get_max_sas_link_rate(), 10);
  EXPECT_EQ(board_get_pcie_ssc_requirements(), 2);
  EXPECT_EQ(board_has_compatible_cache_module(), 1);
  EXPECT_EQ(board_supports_data_preservation(), 0);
  EXPECT_EQ(board_get_vrkd_location(3), 7);
  EXPECT_EQ(board_has_valid_pu_image(0, 0, 0, 0, 0, 0), 1);
  EXPECT_EQ(get_bootnvram_bootloader_size(), 256u);
  EXPECT_EQ(board_get_platform_image_size(), 760u);
  EXPECT_EQ(board_has_csp_nvram(), 0);
  EXPECT_EQ(board_has_crypto_rtcc_sram(), 0);
}

TEST_F(board_6_4, sgpio_groups_find_their_connector_or_report_none) {
  EXPECT_EQ(board_get_connector_from_sgpio_groupid(3), 0);  // 0x000F
  EXPECT_EQ(board_get_connector_from_sgpio_groupid(2), 1);  // 0x00F0
  // The mask for a group is 0xF000 shifted right by four bits per group, so group 1 gives 0x0F00.
  // That meets connector 2 (0x100) and connector 3 (0x200), and the lower index wins.
  EXPECT_EQ(board_get_connector_from_sgpio_groupid(1), 2);  // 0x0F00 meets 0x100
  // Group 0 covers phys 12 to 15, while the board's phys end at 9, so no connector matches.
  EXPECT_EQ(board_get_connector_from_sgpio_groupid(0), BOARD_NO_CONNECTOR);
  EXPECT_NE(output().find("board_get_connector_from_sgpio_groupid group_id=0 "
                          "phy_map_mask=0x0000F000 no connector found"),
            std::string::npos);
}

TEST_F(board_6_4, fvb_and_initiator_mode_come_from_local_nvram_byte_12) {
  EXPECT_EQ(board_is_fvb_board(), 0);
  // The flag is bit 0x04 of the byte and is read at the time of the call, so the change counts
  // without a new board start.
  local_nvram_contents[12] |= 0x04;
  EXPECT_EQ(board_is_fvb_board(), 1);
  EXPECT_EQ(board_has_compatible_cache_module(), 1);
  // The SSP-initiator option alone (connectors not all HBA) keeps the record's flags.
  local_nvram_contents[12] |= 0x40;
  EXPECT_EQ(board_reports_switch_connector_instead_of_board_connector(), 0u);
  EXPECT_EQ(board_reports_switch_group_instead_of_box_on_port(), 0u);
  EXPECT_EQ(board_requires_SAS_phys_to_remain_enabled(), 0u);
}

TEST_F(board_6_4, nv_reads_clip_at_the_device_size_and_unknown_handles_move_nothing) {
  u8 buf[16] = {};
  // Local NVRAM: 8,192 bytes. 8 bytes at 8,190 reach past it: alert, and only 2 bytes asked.
  board_get_local_nv_data(buf, 8190, 8);
  std::string out = output();
  EXPECT_NE(
      out.find("ALERT: check_nvram_params handle=7 offset=8190 len=8 > addressable_size=8192"),
      std::string::npos)
      << out;
  // A start at the size moves nothing and wraps nowhere.
  EXPECT_EQ(board_get_local_nv_data(buf, 8192, 8), 0u);
  // Handle 2 (manufacturing data) is not enabled: nothing is transferred.
  const std::string before = output();
  EXPECT_EQ(board_get_manufacture_nv_data(buf, 0, 4), 0u);
  out = output().substr(before.size());
  // The log shows null parameters for a handle that is not enabled, and the read ends there with 0
  // bytes. The size query below likewise answers 0 for such a handle.
  EXPECT_NE(out.find("board_read_i2c_device handle=2 nv_params=(nil) offset=0 len=4 bytes_read=0 "
                     "return_address=0x00000000"),
            std::string::npos)
      << out;
  EXPECT_EQ(board_read_i2c_device(7, nullptr, 0, 4), 0u);
  EXPECT_EQ(board_get_i2c_device_size(NV_HANDLE_LOCAL_NVRAM), 8192u);
  EXPECT_EQ(board_get_i2c_device_size(NV_HANDLE_MANUFACTURING), 0u);
  EXPECT_EQ(get_bootstrap_nvram_size(), 8192u);
}

TEST(board_nv_table, twelve_rows_as_the_variants_describe_them) {
  const nv_device_params* spd = wexil_get_nv_params(NV_HANDLE_SPD);
  ASSERT_NE(spd, nullptr);
  EXPECT_EQ(spd->access.address, 0xAA);
  EXPECT_EQ(spd->access.timeout_ms, 50u);
  const nv_device_params* pic = tolvan_get_nv_params(NV_HANDLE_CACHE_PIC);
  ASSERT_NE(pic, nullptr);
  EXPECT_EQ(pic->access.addressable_size, 64u);
  EXPECT_EQ(pic->page_size, 32u);
  EXPECT_EQ(pic->access.bus, 0);
  // Handles run from 1 to 12, so 0, 13 and 255 are outside the table. 2, 5 and 6 are inside it,
  // and callers must expect null for them as well.
  for (u32 h : {2u, 5u, 6u, 0u, 13u, 255u}) EXPECT_EQ(wexil_get_nv_params(h), nullptr) << h;
  const nv_device_params* one = wexil_get_nv_params(12);
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(one->access.addressable_size, 1u);
  // A row can be present in the table and still name no usable bus.
  EXPECT_EQ(wexil_i2c_localnvram_devices[1].access.bus, I2C_NOT_FITTED);
}

TEST(board_text, padding_names_and_architecture_names) {
  char v[8];
  copy_and_pad_string(v, "QX", 8);
  // The size of 8 includes the terminator: 2 letters, 5 blanks and a NUL.
  EXPECT_EQ(std::string(v, 8), std::string("QX     \0", 8));
  char s[2];
  // The result is exactly two characters without a terminator, which is all the buffer holds. A
  // null name gives two question marks.
  board_connector_name_to_qx_format(s, "P2I");
  EXPECT_EQ(std::string(s, 2), "2I");
  board_connector_name_to_qx_format(s, nullptr);
  EXPECT_EQ(std::string(s, 2), "??");
  char n[8];
  // The opposite direction puts a P in front and fills all 8 bytes with NULs. A null name leaves
  // the P alone.
  board_convert_qx_connector_format(n, "1I");
  EXPECT_EQ(std::string(n, 8), std::string("P1I\0\0\0\0\0", 8));
  board_convert_qx_connector_format(n, nullptr);
  EXPECT_EQ(std::string(n, 8), std::string("P\0\0\0\0\0\0\0", 8));
  EXPECT_STREQ(sw_raid_decode_board_architecture(3), "8-6 Split");
  EXPECT_STREQ(sw_raid_decode_board_architecture(6), "Unknown");
  u8 buses[1] = {0};
  u8 count = 1;
  // The array has room for one of the three buses starting at 5, so only 5 is written, yet the
  // count comes back as 3. A caller must limit its loop to its own capacity.
  sw_raid_fill_bus_nums(buses, &count, 5, 3);
  EXPECT_EQ(buses[0], 5);
  EXPECT_EQ(count, 3) << "the board's number, not the capacity";
}

}  // namespace
