// Contents of the I2C devices for tests and for the default server: bootstrap NVRAM (bootloader
// area, maker WWID, platform table chain, board configuration block), local and cache NVRAM,
// DDR3 and DDR4 SPD, backplane NVRAM, and erased parts. Every stored number is written byte by
// byte in the order the stored format gives (little-endian unless a field says otherwise).
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "hw/i2c_addresses.h"
#include "kernel/types.h"

namespace emu {

// ---- phy-to-connector maps of the board variants ---------------------------------------------

enum class phy_map_kind : u8 { pch, lsi_embedded, lsi_blade, wexil_6_4, wexil_8_0, empty };

struct phy_map_connector {
  char name[2];     // short name, e.g. '1','I'
  u32 phy_mask;     // logical phys
  u8 signal_group;  // drive-cage group the connector is wired to
};

struct phy_map_desc {
  phy_map_kind kind;
  std::string_view name;
  u8 signal_groups;
  std::vector<phy_map_connector> internal;
};

const phy_map_desc& phy_map(phy_map_kind kind);

// ---- bootstrap NVRAM -------------------------------------------------------------------------

inline constexpr u8 PLATFORM_TABLE_CARRIER = 10;     // 36 bytes: carrier authentication values
inline constexpr u8 PLATFORM_TABLE_READ_ONLY = 1;    // 8 bytes
inline constexpr u8 PLATFORM_TABLE_MPI_BASE = 2;     // 20 bytes: format revision, misc control
inline constexpr u8 PLATFORM_TABLE_CTRLR_MODE = 14;  // 4 bytes: persistent controller mode
inline constexpr u8 MPI_MISC_CTRL_FET = 1u << 3;     // misc-control bit: FET/GPO switching
inline constexpr u32 MPI_BASE_FORMAT_REV_OFFSET = 3;
inline constexpr u32 MPI_BASE_MISC_CTRL_OFFSET = 17;

struct board_block_spec {
  std::string vendor = "QX";
  std::string product;  // model text; blank padded to 16
  phy_map_kind map = phy_map_kind::wexil_6_4;
  u8 default_ctrlr_mode = 0;  // 0 RAID, 1 HBA, 2 Mixed
  u8 min_link_rate = 8;
  u8 max_link_rate = 10;
  u32 max_non_direct_devices = 0;
  u8 version = 0;  // anything but 0 is refused by the parser
  // Sensor descriptors (21 bytes each: type, register offset, location, u16 flags, bus,
  // address, seven u16 thresholds or a u32 calibration), stored after the other sections.
  std::vector<std::array<u8, 21>> sensors;
  // External connectors (a test board's managed-cable connectors): their short names ("1E"),
  // stored after the internal connectors with no phys of their own.
  std::vector<std::array<char, 2>> external;
};

struct bootstrap_spec {
  u32 board_id = 0;  // informative; the block describes this board
  std::array<u8, 8> wwid{0x50, 0x0E, 0x7A, 0x10, 0x00, 0x00, 0x01, 0x00};
  bool fet_topology = false;          // misc-control bit 3 of the MPI base table
  u8 platform_format_rev = 4;         // 4 or higher is current
  std::array<u8, 33> carrier_auth{};  // payload of table 10 (key index, challenge, response)
  std::optional<u8> ctrlr_mode;       // table 14 present with this mode
  std::optional<board_block_spec> board_block;
};

// The bootstrap image of one of the nine board identities (model text, phy map), with a valid
// table chain and board block; the virtual board gets the 6-4 map unless `map` says otherwise.
bootstrap_spec bootstrap_spec_for_board(u32 board_id,
                                        std::optional<phy_map_kind> map = std::nullopt);
std::vector<u8> build_bootstrap_image(const bootstrap_spec& want);

// Pieces, for tests of the stored formats.
std::vector<u8> build_platform_table(u8 id, std::span<const u8> payload);  // header + checksum
std::vector<u8> build_board_block(const board_block_spec& want);

// ---- other parts -----------------------------------------------------------------------------

std::vector<u8> erased_image(u32 size);  // every byte 0xFF

// Local NVRAM factory image (4,096 bytes, both checksums right), placed at device offset 0 and,
// when `redundant`, again at 4,096; the rest of the 8 KiB part is erased.
std::vector<u8> build_local_nvram_image(bool redundant = false);
u8 local_nvram_hal_checksum(std::span<const u8> image);    // byte 255 for bytes 6..255
u8 local_nvram_image_checksum(std::span<const u8> image);  // byte 4094 for bytes 6..4095

// Cache NVRAM: bytes 0..127 zero with a valid checksum byte 127; the write-protected upper half
// carries `upper` (erased when empty).
std::vector<u8> build_cache_nvram_image(std::span<const u8> upper = {});

struct spd_spec {
  u8 density_code = 0x04;    // capacity per die 256 Mb << code (0x04: 4 Gb)
  u8 device_width_code = 1;  // 0..3 = x4, x8, x16, x32
  u8 ranks_code = 1;         // 0..3 = 1..4 ranks
  u8 bus_width_code = 3;     // 0..3 = 8, 16, 32, 64 bits
  u8 signature = 0x6A;       // DDR3 byte 96: the cache-module kind
  std::array<u8, 9> mfg_info{'M', 'B', '0', 'A', 'M', 'A', 'I', 0, 'T'};  // DDR3 180..188
  std::string part_number = "ZQX-CACHE-MOD";
};
std::vector<u8> build_spd_ddr3(const spd_spec& want = {});
std::vector<u8> build_spd_ddr4(const spd_spec& want = {});
u16 spd_crc16(std::span<const u8> bytes);  // the SPD CRC (polynomial 0x1021, start 0)

struct backplane_nvram_spec {
  u8 record_type = 1;
  u8 format_version = 1;
  u16 backplane_id = 0x0101;  // big-endian in the part; valid 0x0080..0xFFFE
  u8 total_bays = 4;
  u8 bays_primary = 4;
  u8 bays_alternate = 0;
  std::string name = "ZQX 4-bay SFF";
  u8 server_generation = 9;
  u8 sas_speed = 0;       // 0 6 Gb/s, 1 12 Gb/s, 255 none
  u8 backplane_type = 1;  // 0 legacy, 1 carriers with a bay table, 2 backplane controller
  // Port descriptors k = 0..7 (for the NVRAM at 0xA0 + 2k): bay count, features, 4 bay numbers.
  std::array<std::array<u8, 6>, 8> ports{{{4, 0, 1, 2, 3, 4}}};
};
std::vector<u8> build_backplane_nvram(const backplane_nvram_spec& want = {});

// Two's-complement checksum byte: the value that makes the bytes sum to 0 modulo 256.
u8 checksum8(std::span<const u8> bytes);

}  // namespace emu
