// The board layer's builders: the compact phy-to-connector map every board variant describes its
// drive-cage connectors with, the stored board configuration block of the bootstrap NVRAM, the
// two connector-name conversions, the connector management protocol set-up and the board power
// sums.
//
// Locking: none (start-up and console only; the naming operations touch only their arguments).
#pragma once

#include <array>

#include "firmware/board/board.h"
#include "kernel/types.h"

// ---- phy-to-connector map (100 bytes, little-endian masks)
// ---------------------------------------------
inline constexpr u32 PCM_INTERNAL_COUNT = 0;
inline constexpr u32 PCM_EXTERNAL_COUNT = 1;
inline constexpr u32 PCM_INTERNAL_GROUPS = 2;
inline constexpr u32 PCM_EXTRA_BOXES = 3;
inline constexpr u32 PCM_INTERNAL_NAMES = 4;
inline constexpr u32 PCM_INTERNAL_MASKS = 20;
inline constexpr u32 PCM_EXTERNAL_NAMES = 52;
inline constexpr u32 PCM_EXTERNAL_MASKS = 68;
inline constexpr u32 PCM_SIZE = 100;
using phy_to_connector_map = std::array<u8, PCM_SIZE>;

struct pcm_connector {
  const char* short_name;  // 2 characters
  u32 l_phy_map;
};

// Builds a map constant from its connectors (at most 8 a side).
template <size_t I, size_t X = 0>
constexpr phy_to_connector_map make_phy_to_connector_map(
    u8 internal_groups, const std::array<pcm_connector, I>& internal,
    const std::array<pcm_connector, X>& external = {}, u8 extra_boxes = 0) {
  static_assert(I <= BOARD_CONNECTORS_MAX && X <= BOARD_CONNECTORS_MAX);
  phy_to_connector_map m{};
  m[PCM_INTERNAL_COUNT] = static_cast<u8>(I);
  m[PCM_EXTERNAL_COUNT] = static_cast<u8>(X);
  m[PCM_INTERNAL_GROUPS] = internal_groups;
  m[PCM_EXTRA_BOXES] = extra_boxes;
  auto put = [&m](u32 names, u32 masks, u32 slot, const pcm_connector& c) {
    m[names + 2 * slot] = static_cast<u8>(c.short_name[0]);
    m[names + 2 * slot + 1] = static_cast<u8>(c.short_name[1]);
    for (u32 b = 0; b < 4; ++b) m[masks + 4 * slot + b] = static_cast<u8>(c.l_phy_map >> (8 * b));
  };
  for (u32 i = 0; i < I; ++i) put(PCM_INTERNAL_NAMES, PCM_INTERNAL_MASKS, i, internal[i]);
  for (u32 i = 0; i < X; ++i) put(PCM_EXTERNAL_NAMES, PCM_EXTERNAL_MASKS, i, external[i]);
  return m;
}

// ---- stored board configuration block
// -----------------------------------------------------------------
inline constexpr u8 BOARD_CONFIG_SIGNATURE_0 = 0x42;  // 'B'
inline constexpr u8 BOARD_CONFIG_SIGNATURE_1 = 0x43;  // 'C'
inline constexpr u8 BOARD_CONFIG_VERSION = 0;
inline constexpr u32 BOARD_CONFIG_HEADER_SIZE = 46;
inline constexpr u32 BOARD_CONFIG_STATIC_OFFSET = 4;
inline constexpr u32 BOARD_CONFIG_READ_SIZE = 1536;
inline constexpr u32 BOARD_CONFIG_NV_GAP = 8;  // after the bootloader and the platform image
inline constexpr u32 BOARD_CONFIG_SIDEBAND_SIZE = 3;
inline constexpr u32 BOARD_CONFIG_GPIO_SIZE = 6;
inline constexpr u8 BOARD_CONTROLLER_MODE_MAX = 2;
inline constexpr u8 BOARD_DATA_PRESERVATION_MAX = 4;
inline constexpr u8 BOARD_DATA_PRESERVATION_BACKED = 1;  // backed DRAM, no removable flash
inline constexpr u8 BOARD_CPLD_TYPE_MAX = 2;
inline constexpr u8 BOARD_LINK_RATE_MIN = 8;
inline constexpr u8 BOARD_LINK_RATE_MAX = 11;
inline constexpr u8 BOARD_SENSOR_TYPE_MAX = 17;
inline constexpr u8 BOARD_SENSOR_LOCATION_MAX = 5;

// Connector management protocols.
inline constexpr u32 CONNECTOR_MGMT_I2C = 1;
inline constexpr u32 CONNECTOR_MGMT_SGPIO = 2;

void parse_phy_to_connector_map(board_info* record, const u8* map);
s32 parse_board_configuration(board_info* record, const u8* bytes, u32 length, u8 header_only);
u8 valid_board_static_configuration(const board_info* record);
void setup_board_configuration(board_info* record, u8 header_only);
// A test board's sensors: the record takes the sensor list of the board configuration block
// stored in the bootstrap NVRAM (the boards of this system declare none and never call it).
// 0, or -1 when the block cannot be read or parsed (the record's list is then unchanged).
s32 take_stored_sensor_list(board_info* record);
s32 take_stored_external_connectors(board_info* record);
void board_connector_name_to_qx_format(char* destination, const char* name);
void board_convert_qx_connector_format(char* destination, const char* short_name);
void initialize_connector_mgmt_protocol();
s32 board_total_power(s32* total);
s32 board_total_power_maximum(s32* total);
s32 board_total_power_threshold(s32* threshold);

// Zeroes the static configuration and names the board "Unknown".
void board_set_unknown_static_config(board_info* record);
