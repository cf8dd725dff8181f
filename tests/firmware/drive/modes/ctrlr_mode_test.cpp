// Controller and connector modes on the virtual board with its NV devices as byte images: the
// start in RAID, the stored next-start modes (platform table 14 and the local NVRAM's connector
// bytes), the bounds of the connector table, the console commands and the start from stored modes.
#include "firmware/drive/ctrlr_mode.h"

#include <cstring>

#include "firmware/drive/health_log.h"
#include "firmware/io/io_path.h"
#include "firmware/nvram/local_nvram_layout.h"
#include "firmware/nvram/platform_table.h"
#include "firmware/pal/pal.h"
#include "nvram_fixture.h"

namespace {

constexpr u32 CONNECTOR_BYTES_AT = 1565;

class ctrlr_mode_test : public nvtest::nvram_test {
 protected:
  void SetUp() override {
    nvram_test::SetUp();
    with_mode_table(0);
    global_controller_mode = 0;
    std::memset(global_connector_mode, 0, sizeof global_connector_mode);
    cached_persistent_controller_mode = 0;
    ASSERT_GE(connectors(), 2u);
    (void)ctrlr_mode_set_to_raid();
    fresh();
  }

  void with_mode_table(u8 mode) {
    emu::bootstrap_spec s = emu::bootstrap_spec_for_board(hw::BOARD_ID_WEXIL_VIRTUAL);
    s.ctrlr_mode = mode;
    nvtest::device(NV_HANDLE_BOOTSTRAP) = emu::build_bootstrap_image(s);
  }
  u32 connectors() {
    return board_get_internal_connector_count() + board_get_external_connector_count();
  }
  u8 stored_connector(u32 id) { return local_device()[CONNECTOR_BYTES_AT + id]; }

  int ctrlr(const char* command, std::initializer_list<const char*> args = {}) {
    return cli_in("ctrlr", command, args);
  }
};

TEST_F(ctrlr_mode_test,
       the_start_is_raid_and_a_board_without_connectors_is_both_all_hba_and_all_raid) {
  EXPECT_EQ(ctrlr_mode_set_to_raid(), 1);
  EXPECT_EQ(CtrlrModeVars.all_connectors_raid, 1);
  EXPECT_EQ(CtrlrModeVars.all_connectors_hba, 0);
  EXPECT_EQ(ctrlr_all_connectors_hba(), 0);

  const u8 internal = info.cfg.internal_connector_count;
  const u8 external = info.cfg.external_connector_count;
  info.cfg.internal_connector_count = 0;
  info.cfg.external_connector_count = 0;
  EXPECT_EQ(ctrlr_mode_set_to_raid(), 1);
  EXPECT_EQ(CtrlrModeVars.all_connectors_hba, 1);
  EXPECT_EQ(CtrlrModeVars.all_connectors_raid, 1);
  info.cfg.internal_connector_count = internal;
  info.cfg.external_connector_count = external;
}

TEST_F(ctrlr_mode_test, the_connector_table_is_read_only_within_the_board_and_its_16_entries) {
  global_connector_mode[1] = CTRLR_MODE_HBA;
  EXPECT_EQ(get_connector_mode(1), CTRLR_MODE_HBA);
  for (u32 id : {connectors(), 15u, 16u, 17u, 200u, 255u, 0xFFFFFFFFu})
    EXPECT_EQ(get_connector_mode(id), CTRLR_MODE_NONE) << id;

  const u32 internal = board_get_internal_connector_count();
  EXPECT_EQ(connector_number_to_id(0, 0), 0);
  EXPECT_EQ(connector_number_to_id(static_cast<u8>(internal), 0), CTRLR_NO_CONNECTOR_ID);
  EXPECT_NE(fresh().find("Connector ID is not available for internal connector"),
            std::string::npos);
  const u32 external = board_get_external_connector_count();
  if (external > 0) {
    EXPECT_EQ(connector_number_to_id(0, 1), internal);
  }
  EXPECT_EQ(connector_number_to_id(static_cast<u8>(external), 1), CTRLR_NO_CONNECTOR_ID);
  EXPECT_NE(fresh().find("Connector ID is not available for external connector"),
            std::string::npos);
}

TEST_F(ctrlr_mode_test, a_request_for_hba_stores_the_table_and_every_connector_byte) {
  ctrlr_mode_request r{};
  r.controller_mode = CTRLR_MODE_HBA;
  EXPECT_TRUE(check_and_set_ctrlr_and_connector_modes(&r, 1));
  for (u8 m : r.connector_mode) EXPECT_EQ(m, CTRLR_MODE_HBA);  // the caller's record is filled in
  for (u32 id = 0; id < CTRLR_CONNECTOR_IDS; ++id) EXPECT_EQ(stored_connector(id), 1) << id;
  EXPECT_EQ(read_controller_mode(), CTRLR_MODE_HBA);
  EXPECT_EQ(get_persistent_controller_mode(), CTRLR_MODE_HBA);
  EXPECT_EQ(get_ctrlr_mode(), CTRLR_MODE_RAID);  // in force only at the next start
  EXPECT_EQ(CtrlrModeVars.all_connectors_hba, 0);
}

TEST_F(ctrlr_mode_test, only_a_connector_change_makes_the_host_request_report_and_log) {
  for (u32 id = 0; id < CTRLR_CONNECTOR_IDS; ++id) lnv_set_connector_mode(id, 1);
  const u32 events = health_log_events_queued;
  ctrlr_mode_request r{};
  r.controller_mode = CTRLR_MODE_HBA;
  ctrlr_mode_flag_update(&r);
  EXPECT_EQ(read_controller_mode(), CTRLR_MODE_HBA);  // the table still follows the request
  EXPECT_EQ(health_log_events_queued, events);
  EXPECT_EQ(fresh().find("Controller Mode"), std::string::npos);

  r = {};
  r.controller_mode = CTRLR_MODE_RAID;
  ctrlr_mode_flag_update(&r);
  EXPECT_EQ(health_log_events_queued, events + 1);
  EXPECT_EQ(health_log_last_descriptor, 140u);
  EXPECT_STREQ(health_log_last_text, "controller will be in RAID mode next boot");
  EXPECT_NE(fresh().find("  Controller Mode on Reboot: RAID\n"), std::string::npos);
}

TEST_F(ctrlr_mode_test, an_invalid_mode_stores_nothing) {
  const std::vector<u8> before = local_device();
  ctrlr_mode_request r{};
  r.controller_mode = 3;
  std::memset(r.connector_mode, 1, sizeof r.connector_mode);
  EXPECT_FALSE(check_and_set_ctrlr_and_connector_modes(&r, 1));
  EXPECT_EQ(local_device(), before);
  EXPECT_EQ(read_controller_mode(), CTRLR_MODE_RAID);
  EXPECT_EQ(lnv_connector_mode(0), 0);
}

TEST_F(ctrlr_mode_test, without_the_mode_table_the_connectors_are_still_stored) {
  nvtest::device(NV_HANDLE_BOOTSTRAP) =
      emu::build_bootstrap_image(emu::bootstrap_spec_for_board(hw::BOARD_ID_WEXIL_VIRTUAL));
  ctrlr_mode_request r{};
  r.controller_mode = CTRLR_MODE_HBA;
  EXPECT_TRUE(check_and_set_ctrlr_and_connector_modes(&r, 1));
  EXPECT_EQ(get_persistent_controller_mode(), CTRLR_MODE_RAID);
  EXPECT_EQ(stored_connector(0), 1);
  EXPECT_EQ(read_controller_mode(), CTRLR_MODE_NONE);
}

TEST_F(ctrlr_mode_test, a_mixed_request_before_discovery_completes_is_stored_without_checks) {
  // A drive seen through connectors 0 and 1, which the request puts in different modes.
  static pal_device_info table[PAL_MAX_DEVICES];
  pal_device_info* saved = PALMGR.PALDeviceInfo;
  const u32 saved_da = PALMGR.MaxDirectAttachDevices;
  PALMGR.PALDeviceInfo = table;
  PALMGR.MaxDirectAttachDevices = 8;
  table[3] = {};
  table[3].DevPresStatus = 1;
  table[3].DeviceType = PAL_DEV_SAS;
  table[3].PathsPresent = 2;
  table[3].PathPresentMap = 0x3;
  table[3].Path[0].ConnID = 0;
  table[3].Path[1].ConnID = 1;
  ctrlr_mode_request r{};
  r.controller_mode = CTRLR_MODE_MIXED;
  r.connector_mode[1] = CTRLR_MODE_HBA;
  EXPECT_TRUE(check_and_set_ctrlr_and_connector_modes(&r, 0));
  EXPECT_EQ(lnv_connector_mode(0), CTRLR_MODE_RAID);
  EXPECT_EQ(lnv_connector_mode(1), CTRLR_MODE_HBA);
  EXPECT_EQ(read_controller_mode(), CTRLR_MODE_MIXED);
  PALMGR.PALDeviceInfo = saved;
  PALMGR.MaxDirectAttachDevices = saved_da;
}

TEST_F(ctrlr_mode_test, console_set_mode_stores_hba_with_the_option_bits) {
  ctrlr_mode_cli_init();
  EXPECT_EQ(ctrlr("set_mode", {"4"}), 0);
  EXPECT_TRUE(lnv_expose_drives_bit());
  EXPECT_FALSE(lnv_initiator_pass_through());
  EXPECT_EQ(get_persistent_controller_mode(), CTRLR_MODE_HBA);
  EXPECT_NE(fresh().find("  Controller Mode on Reboot: HBA, QX HD Cert Mode\n"), std::string::npos);

  EXPECT_EQ(ctrlr("set_mode", {"3"}), 0);
  EXPECT_TRUE(lnv_initiator_pass_through());
  EXPECT_TRUE(is_ssp_initiator_mode_configured());
  EXPECT_NE(fresh().find("  Controller Mode on Reboot: HBA, SSP Initiator & QX HD Cert Mode\n"),
            std::string::npos);

  EXPECT_EQ(ctrlr("set_mode", {"0"}), 0);
  EXPECT_FALSE(lnv_initiator_pass_through());
  EXPECT_FALSE(lnv_expose_drives_bit());
  EXPECT_EQ(read_controller_mode(), CTRLR_MODE_RAID);

  EXPECT_EQ(ctrlr("set_mode", {"5"}), -1);
  EXPECT_NE(fresh().find("Not a valid controller mode\n"), std::string::npos);
  EXPECT_EQ(ctrlr("set_mode"), -1);
  const std::string usage = fresh();
  EXPECT_NE(usage.find("  Usage: ctrlr set_mode <mode>\n"), std::string::npos);
  EXPECT_NE(usage.find("  4) QX HD Cert Mode\n"), std::string::npos);
}

TEST_F(ctrlr_mode_test, console_set_connector_needs_mixed_for_the_next_start) {
  ctrlr_mode_cli_init();
  EXPECT_EQ(ctrlr("set_connector", {"1", "1"}), -1);
  EXPECT_NE(fresh().find("  Must be in Mixed Mode for the next reboot to change the connector "
                         "modes.\n"),
            std::string::npos);

  EXPECT_EQ(ctrlr("set_mode", {"2"}), 0);
  fresh();
  EXPECT_EQ(ctrlr("set_connector", {"1", "1", "2"}), 0);  // the trailing 2 is ignored
  EXPECT_EQ(stored_connector(1), 1);
  EXPECT_EQ(stored_connector(2), 0);
  EXPECT_NE(fresh().find("  Controller Connector Modes on Reboot:\n"), std::string::npos);

  EXPECT_EQ(ctrlr("set_connector", {"16", "1"}), -1);
  EXPECT_NE(fresh().find("C16 is not present\n"), std::string::npos);
  EXPECT_EQ(ctrlr("set_connector", {"0", "3"}), -1);
  EXPECT_NE(fresh().find("3 is not a valid connector mode\n"), std::string::npos);
  EXPECT_EQ(stored_connector(0), 0);
}

TEST_F(ctrlr_mode_test, the_stored_modes_take_effect_at_start) {
  with_mode_table(CTRLR_MODE_MIXED);
  lnv_set_connector_mode(0, CTRLR_MODE_HBA);
  ctrlr_mode_load_from_nvram();
  EXPECT_EQ(get_ctrlr_mode(), CTRLR_MODE_MIXED);
  EXPECT_EQ(get_connector_mode(0), CTRLR_MODE_HBA);
  EXPECT_EQ(get_connector_mode(1), CTRLR_MODE_RAID);
  EXPECT_EQ(CtrlrModeVars.all_connectors_hba, 0);
  EXPECT_EQ(CtrlrModeVars.all_connectors_raid, 0);
  EXPECT_EQ(get_persistent_controller_mode(), CTRLR_MODE_MIXED);

  // Going back to RAID is written, since the cache knows what is stored.
  ctrlr_mode_request r{};
  r.controller_mode = CTRLR_MODE_RAID;
  EXPECT_TRUE(check_and_set_ctrlr_and_connector_modes(&r, 1));
  EXPECT_EQ(read_controller_mode(), CTRLR_MODE_RAID);

  with_mode_table(CTRLR_MODE_HBA);
  ctrlr_mode_load_from_nvram();
  EXPECT_EQ(CtrlrModeVars.all_connectors_hba, 1);
  EXPECT_EQ(ctrlr_all_connectors_hba(), 1);
  ctrlr_mode_show();
  EXPECT_NE(fresh().find("  Controller Mode: HBA\n"), std::string::npos);
}

}  // namespace
