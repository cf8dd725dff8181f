// Phy link rates, bandwidth figures, phy enabling and the "phy" console commands.
//
// Rates are the SAS negotiated-rate codes: 1 disabled, 8 = 1.5 Gb/s, 9 = 3 Gb/s, 10 = 6 Gb/s,
// 11 = 12 Gb/s; a code of 8 or more means the phy has a link. The controller phys are the board's
// logical phys mapped to physical phys; the PAL manager keeps their negotiated and allowed rates.
// The phy setters other layers call at discovery and cable events are empty on this controller.
//
// Locking: none. Everything runs in the console task or the caller's thread and reads PAL state
// as it is; enable_sas_phy waits for the physical layer's phy change to complete.
#pragma once

#include "kernel/types.h"

inline constexpr u8 PHY_RATE_DISABLED = 1;
inline constexpr u8 PHY_RATE_1_5G = 8;
inline constexpr u8 PHY_RATE_3G = 9;
inline constexpr u8 PHY_RATE_6G = 10;
inline constexpr u8 PHY_RATE_12G = 11;

// Phy-enable request words (pal_phy_setting).
inline constexpr u16 PHY_ENABLE_CONTROL = 0x6700;
inline constexpr u16 PHY_ENABLE_CONTROL_MANAGED_CABLE = 0x8000;
inline constexpr u8 PHY_ENABLE_SECOND_RATE = PHY_RATE_6G;
inline constexpr u8 PHY_CONNECTOR_INTERNAL = 0;
inline constexpr u8 PHY_CONNECTOR_EXTERNAL = 1;
inline constexpr u8 PHY_CONNECTOR_MANAGED_CABLE = 2;
inline constexpr u8 PHY_CONNECTOR_MIDPLANE_HOST_SET = 3;
inline constexpr u8 PHY_CONNECTOR_MIDPLANE = 4;

extern u8 phy_changes_allowed;

// ---- rates and bandwidth ---------------------------------------------------------------------
u32 calc_sas_phy_speed_mbps(u32 code);
u32 calc_sas_phy_useful_mbps(u32 code);
const char* phy_rate_ascii(u32 code);
u32 phy_bandwidth_get_max_MBs();
u32 phy_bandwidth_get_MBs();
u32 phy_bandwidth_upperbound_mbps();
void phy_bandwidth_show();
void phy_bandwidth_init();
int cli_show_bandwidth(int argc, char** argv);

bool phy_rates_are_under_limit(u32 limit);
bool phy_rates_are_not_max();
bool phy_rates_throttled();
bool phy_rates_throttled_possible();
u32 set_SAS_max_allowed_link_rate(u32 physical_phy_mask, u8 code);
u8 phy_rate_get_max_upstream_for_expander(u32 expander_index);

// ---- phy control -----------------------------------------------------------------------------
void set_phy_change_status(u8 flag);
u32 disable_all_SAS_phys();
u32 enable_internal_SAS_phys();
void disable_unused_internal_SAS_phys();
u32 enable_external_SAS_phys();
u32 disable_external_SAS_phys();
u32 disable_sas_phy_map();
u32 set_SAS_phy_rates(u32 rate, u32 external, u32 internal);
u32 set_SAS_phy_rates_min(u32 rate, u32 external, u32 internal);
u32 set_SAS_phy_rates_max(u32 rate, u32 external, u32 internal);
void phy_map_save(u32 enable_map, u32 disable_map);
void phy_map_restore();
// Turns a physical controller phy on through the PAL; 0, or the failing answer.
u32 enable_sas_phy(u32 physical_phy);

// ---- displays and console --------------------------------------------------------------------
void show_controller_phy_info();
void show_drive_phy_info();
int cli_show_phy_info(int argc, char** argv);
int phy_test_show_rates_throttled(int argc, char** argv);
int cli_set_phy_enable_map(int argc, char** argv);
int cli_set_phy_enable_index(int argc, char** argv);
int cli_set_SAS_phy_rates(int argc, char** argv);
int cli_set_SAS_phy_rates_min(int argc, char** argv);
int cli_set_SAS_phy_rates_max(int argc, char** argv);
// Handlers of the link error monitor (drive/phy_errors.cpp), registered here with the other "phy"
// commands.
int cli_test_phy_error(int argc, char** argv);
int cli_phy_check_all_phy_errors(int argc, char** argv);
// Registers the "phy" commands (start-up).
void phy_test_init();
