// Board accessors the drive-access layer reads: phys and their numbering, connectors, on-board
// expanders, link rates, box reservations and variant flags.
//
// Least behaviour until the board record lands: the answers come from `board_least`, a plain
// description that start-up (or a test bench) fills; zero means "no such thing".
#pragma once

#include "kernel/types.h"

inline constexpr u32 BOARD_MAX_CONNECTORS = 8;
inline constexpr u32 BOARD_MAX_ONBOARD_EXPANDERS = 2;

struct board_connector {
  char name[8];
  u32 logical_phy_map;
  u8 mode;
  u8 onboard_expander_id;  // 0: none
  u8 signal_group_id;
};

struct board_onboard_expander {
  u8 id;
  u8 config;
  u32 phy_mask;
};

struct board_least_description {
  u8 phy_count;
  u8 phy_table[32];  // logical -> physical
  u32 max_da_devices;
  u8 min_link_rate;
  u8 max_link_rate;
  u8 internal_signal_groups;
  u8 extra_reserved_boxes;
  u8 internal_connector_count;
  board_connector internal[BOARD_MAX_CONNECTORS];
  u8 external_connector_count;
  board_connector external[BOARD_MAX_CONNECTORS];
  u8 onboard_expander_count;
  board_onboard_expander onboard[BOARD_MAX_ONBOARD_EXPANDERS];
  u32 talvo_mezz;
};
extern board_least_description board_least;

u8 board_get_number_of_phys();
u32 board_get_max_da_devices();
u8 board_get_min_sas_link_rate();
u8 board_get_max_sas_link_rate();
u8 board_get_reserved_int_box_count();
u8 board_get_internal_connector_count();
u8 board_get_external_connector_count();
u8 board_get_internal_signal_group_count();
u8 board_get_onboard_expander_count();
u32 board_get_internal_connector_logical_phy_map(u32 connector);
u32 board_get_internal_connector_physical_phy_map(u32 connector);
u32 board_get_external_connector_logical_phy_map(u32 connector);
u32 board_get_external_connector_physical_phy_map(u32 connector);
u32 board_get_onboard_expander_phy_map(u32 expander);
u8 board_get_onboard_expander_config(u32 expander);
u8 board_get_onboard_expander_id(u32 expander);  // 0 when out of range
const board_connector* board_get_connector_name(u32 index, u8 external);
u8 board_logical_to_physical_phy(u8 phy);
u8 board_physical_to_logical_phy(u8 phy);
u32 board_is_talvo_mezz();
