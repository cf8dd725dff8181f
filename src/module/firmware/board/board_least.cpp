// Least behaviour of the board accessors the drive-access layer reads.
#include "firmware/board/board_api.h"

board_least_description board_least = {};

namespace {

u32 physical_map(u32 logical) {
  u32 out = 0;
  for (u32 n = 0; n < 32; ++n) {
    if (logical & (1u << n)) out |= 1u << (board_logical_to_physical_phy(static_cast<u8>(n)) & 31);
  }
  return out;
}

}  // namespace

u8 board_get_number_of_phys() { return board_least.phy_count; }
u32 board_get_max_da_devices() { return board_least.max_da_devices; }
u8 board_get_min_sas_link_rate() { return board_least.min_link_rate; }
u8 board_get_max_sas_link_rate() { return board_least.max_link_rate; }
u8 board_get_reserved_int_box_count() {
  if (board_least.internal_signal_groups == 0) return 0;
  return static_cast<u8>(board_least.internal_signal_groups + board_least.extra_reserved_boxes);
}
u8 board_get_internal_connector_count() { return board_least.internal_connector_count; }
u8 board_get_external_connector_count() { return board_least.external_connector_count; }
u8 board_get_internal_signal_group_count() { return board_least.internal_signal_groups; }
u8 board_get_onboard_expander_count() { return board_least.onboard_expander_count; }

u32 board_get_internal_connector_logical_phy_map(u32 c) {
  return c < board_least.internal_connector_count ? board_least.internal[c].logical_phy_map : 0;
}
u32 board_get_internal_connector_physical_phy_map(u32 c) {
  return physical_map(board_get_internal_connector_logical_phy_map(c));
}
u32 board_get_external_connector_logical_phy_map(u32 c) {
  return c < board_least.external_connector_count ? board_least.external[c].logical_phy_map : 0;
}
u32 board_get_external_connector_physical_phy_map(u32 c) {
  return physical_map(board_get_external_connector_logical_phy_map(c));
}
u32 board_get_onboard_expander_phy_map(u32 e) {
  return e < board_least.onboard_expander_count ? board_least.onboard[e].phy_mask : 0;
}
u8 board_get_onboard_expander_config(u32 e) {
  return e < board_least.onboard_expander_count ? board_least.onboard[e].config : 0;
}
u8 board_get_onboard_expander_id(u32 e) {
  return e < board_least.onboard_expander_count ? board_least.onboard[e].id : 0;
}
const board_connector* board_get_connector_name(u32 i, u8 external) {
  if (external) return i < board_least.external_connector_count ? &board_least.external[i] : nullptr;
  return i < board_least.internal_connector_count ? &board_least.internal[i] : nullptr;
}
u8 board_logical_to_physical_phy(u8 p) {
  return p < board_least.phy_count ? board_least.phy_table[p] : p;
}
u8 board_physical_to_logical_phy(u8 p) {
  for (u32 i = 0; i < board_least.phy_count && i < 32; ++i) {
    if (board_least.phy_table[i] == p) return static_cast<u8>(i);
  }
  return p;
}
u32 board_is_talvo_mezz() { return board_least.talvo_mezz; }
