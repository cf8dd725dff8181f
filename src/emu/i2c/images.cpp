// Builders of I2C device contents, written field by field in the stored byte order.
#include "emu/i2c/images.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>

#include "hw/pci_ids.h"

namespace emu {

namespace {

void put_le32(std::vector<u8>& v, u32 x) {
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<u8>(x >> (8 * i)));
}

void put_padded(std::vector<u8>& v, std::string_view s, size_t width, u8 pad) {
  for (size_t i = 0; i < width; ++i) v.push_back(i < s.size() ? static_cast<u8>(s[i]) : pad);
}

void store_padded(std::vector<u8>& v, size_t at, std::string_view s, size_t width, u8 pad) {
  for (size_t i = 0; i < width; ++i) v[at + i] = i < s.size() ? static_cast<u8>(s[i]) : pad;
}

}  // namespace

u8 checksum8(std::span<const u8> bytes) {
  u8 sum = 0;
  for (u8 b : bytes) sum = static_cast<u8>(sum + b);
  return static_cast<u8>(-sum);
}

std::vector<u8> erased_image(u32 size) { return std::vector<u8>(size, 0xFF); }

// ---- phy maps -------------------------------------------------------------------------------

const phy_map_desc& phy_map(phy_map_kind kind) {
  static const phy_map_desc maps[] = {
      {phy_map_kind::pch,
       "pch",
       2,
       {{{'1', 'I'}, 0x01, 0},
        {{'2', 'I'}, 0x02, 0},
        {{'3', 'I'}, 0x04, 0},
        {{'4', 'I'}, 0x08, 1},
        {{'5', 'I'}, 0x10, 1},
        {{'6', 'I'}, 0x20, 1}}},
      {phy_map_kind::lsi_embedded,
       "lsi_embedded",
       2,
       {{{'1', 'I'}, 0x0F, 0}, {{'2', 'I'}, 0xF0, 1}}},
      {phy_map_kind::lsi_blade, "lsi_blade", 1, {{{'1', 'I'}, 0x0F, 0}}},
      {phy_map_kind::wexil_6_4,
       "wexil_6_4",
       3,
       {{{'1', 'I'}, 0x0F, 0},
        {{'2', 'I'}, 0xF0, 1},
        {{'3', 'I'}, 0x100, 2},
        {{'4', 'I'}, 0x200, 2}}},
      {phy_map_kind::wexil_8_0, "wexil_8_0", 2, {{{'1', 'I'}, 0x0F, 0}, {{'2', 'I'}, 0xF0, 1}}},
      {phy_map_kind::empty, "empty", 0, {}},
  };
  for (const phy_map_desc& m : maps)
    if (m.kind == kind) return m;
  throw std::invalid_argument("unknown phy map");
}

// ---- bootstrap NVRAM ------------------------------------------------------------------------

std::vector<u8> build_platform_table(u8 id, std::span<const u8> payload) {
  size_t len = 3 + payload.size();
  if (len % 4 != 0 || len / 4 > 255 || len == 3)
    throw std::invalid_argument("platform table length must be a non-zero multiple of 4");
  std::vector<u8> t;
  t.push_back(static_cast<u8>(len / 4));
  t.push_back(id);
  t.push_back(0);
  t.insert(t.end(), payload.begin(), payload.end());
  t[2] = checksum8(t);
  return t;
}

std::vector<u8> build_board_block(const board_block_spec& want) {
  const phy_map_desc& m = phy_map(want.map);
  u8 phys = 0;
  for (const phy_map_connector& c : m.internal)
    phys = static_cast<u8>(phys + std::popcount(c.phy_mask));
  const u8 connectors = static_cast<u8>(m.internal.size());

  std::vector<u8> b;
  b.push_back(0x42);  // "BC"
  b.push_back(0x43);
  b.push_back(want.version);
  b.push_back(0);                            // not examined
  put_padded(b, want.vendor, 8, ' ');        // 4
  put_padded(b, want.product, 16, ' ');      // 12
  put_le32(b, want.max_non_direct_devices);  // 28
  b.push_back(want.default_ctrlr_mode);      // 32
  b.push_back(0);                            // 33 data-preservation kind
  b.push_back(0);                            // 34 encryption
  b.push_back(want.min_link_rate);           // 35
  b.push_back(want.max_link_rate);           // 36
  b.push_back(0);                            // 37 CPLD type
  b.push_back(phys);                         // 38 P
  b.push_back(0);                            // 39 E
  b.push_back(connectors);                   // 40 I
  b.push_back(m.signal_groups);              // 41
  const u8 external = static_cast<u8>(want.external.size());
  b.push_back(external);                     // 42 X
  b.push_back(0);                            // 43 extra boxes
  b.push_back(0);                            // 44 G
  b.push_back(static_cast<u8>(want.sensors.size()));  // 45 S
  if (b.size() != 46) throw std::logic_error("board block header size");
  for (u8 i = 0; i < phys; ++i) b.push_back(i);  // logical phy i = physical phy i
  if (connectors || external) {
    b.push_back(0);  // SGPIO sideband type
    b.push_back(1);  // I2C sideband type
    b.push_back(2);  // cable-management interface
  }
  for (const phy_map_connector& c : m.internal) {
    b.push_back('P');
    b.push_back(static_cast<u8>(c.name[0]));
    b.push_back(static_cast<u8>(c.name[1]));
    for (int i = 3; i < 8; ++i) b.push_back(0);
    put_le32(b, c.phy_mask);
    b.push_back(want.default_ctrlr_mode);
    b.push_back(0);  // on-board expander id
    b.push_back(c.signal_group);
  }
  for (const auto& name : want.external) {
    b.push_back('P');
    b.push_back(static_cast<u8>(name[0]));
    b.push_back(static_cast<u8>(name[1]));
    for (int i = 3; i < 8; ++i) b.push_back(0);
    put_le32(b, 0);  // no phys
    b.push_back(want.default_ctrlr_mode);
    b.push_back(0);  // on-board expander id
  }
  for (const auto& d : want.sensors) b.insert(b.end(), d.begin(), d.end());
  return b;
}

bootstrap_spec bootstrap_spec_for_board(u32 board_id, std::optional<phy_map_kind> map) {
  bootstrap_spec s;
  s.board_id = board_id;
  board_block_spec blk;
  const hw::board_identity* id = hw::find_board_identity(board_id);
  if (!id) throw std::invalid_argument("not one of the board identities");
  switch (id->cls) {
    case hw::board_class::lsi:
      blk.product = std::string(hw::BOARD_MODEL_TARNB);
      blk.map = board_id == hw::BOARD_ID_TOLVAN_LSI_BLADE ? phy_map_kind::lsi_blade
                                                          : phy_map_kind::lsi_embedded;
      break;
    case hw::board_class::ahci_6:
      if (id->platform == hw::board_platform::tolvan) {
        blk.product = std::string(hw::BOARD_MODEL_TARNA);
        blk.map = phy_map_kind::pch;
      } else {
        blk.product = std::string(hw::BOARD_MODEL_TARNC_6);
        blk.map = phy_map_kind::wexil_6_4;
      }
      break;
    case hw::board_class::ahci_4:
      blk.product = "Unknown";
      blk.map = phy_map_kind::empty;
      break;
    case hw::board_class::ahci_8:
    case hw::board_class::virtual_board:
      blk.product = std::string(hw::BOARD_MODEL_TARNC);
      blk.map = phy_map_kind::wexil_6_4;
      break;
  }
  if (map) blk.map = *map;
  s.board_block = blk;
  return s;
}

std::vector<u8> build_bootstrap_image(const bootstrap_spec& want) {
  using namespace hw;
  std::vector<u8> img = erased_image(BOOTSTRAP_NVRAM_SIZE);
  std::copy(want.wwid.begin(), want.wwid.end(), img.begin() + BOOTSTRAP_WWID_OFFSET);

  std::vector<u8> chain;
  auto append = [&](const std::vector<u8>& t) { chain.insert(chain.end(), t.begin(), t.end()); };
  append(build_platform_table(PLATFORM_TABLE_CARRIER, want.carrier_auth));
  append(build_platform_table(PLATFORM_TABLE_READ_ONLY, std::array<u8, 5>{}));
  std::array<u8, 17> mpi{};
  mpi[MPI_BASE_FORMAT_REV_OFFSET - 3] = want.platform_format_rev;
  mpi[MPI_BASE_MISC_CTRL_OFFSET - 3] = want.fet_topology ? MPI_MISC_CTRL_FET : 0;
  append(build_platform_table(PLATFORM_TABLE_MPI_BASE, mpi));
  if (want.ctrlr_mode)
    append(build_platform_table(PLATFORM_TABLE_CTRLR_MODE, std::array<u8, 1>{*want.ctrlr_mode}));
  chain.push_back(0);  // a zero length ends the chain
  if (chain.size() > BOOTSTRAP_PLATFORM_IMAGE_SIZE) throw std::logic_error("chain too long");
  std::fill(img.begin() + BOOTSTRAP_PLATFORM_IMAGE_OFFSET,
            img.begin() + BOOTSTRAP_PLATFORM_IMAGE_OFFSET + BOOTSTRAP_PLATFORM_IMAGE_SIZE, 0);
  std::copy(chain.begin(), chain.end(), img.begin() + BOOTSTRAP_PLATFORM_IMAGE_OFFSET);

  if (want.board_block) {
    std::vector<u8> blk = build_board_block(*want.board_block);
    std::copy(blk.begin(), blk.end(), img.begin() + BOOTSTRAP_BOARD_CONFIG_OFFSET);
  }
  return img;
}

// ---- local and cache NVRAM ------------------------------------------------------------------

namespace {
constexpr u32 kLocalImage = 4096;
constexpr u32 kLocalHalVersion = 6;
constexpr u32 kLocalHalChecksum = 255;
constexpr u32 kLocalPci = 644;
constexpr u32 kLocalDefaultMarker = 1613;
constexpr u32 kLocalImageChecksum = 4094;
constexpr u8 kLocalDefaultMarkerValue = 0xDE;
}  // namespace

u8 local_nvram_hal_checksum(std::span<const u8> image) {
  // bytes 6..255 sum to 0, the checksum byte itself excluded from the sum taken here
  return checksum8(image.subspan(kLocalHalVersion, kLocalHalChecksum - kLocalHalVersion));
}

u8 local_nvram_image_checksum(std::span<const u8> image) {
  std::vector<u8> part(image.begin() + kLocalHalVersion, image.begin() + kLocalImage);
  part[kLocalImageChecksum - kLocalHalVersion] = 0;
  return checksum8(part);
}

std::vector<u8> build_local_nvram_image(bool redundant) {
  std::vector<u8> img(kLocalImage, 0);
  img[kLocalHalVersion + 0] = 2;  // major u16 = 2
  img[kLocalHalVersion + 1] = 0;
  img[kLocalHalVersion + 2] = 0;  // minor u16 = 0
  img[kLocalHalVersion + 3] = 0;
  const u8 pci[4] = {31, 1, 0, 7};  // slot, bus, device, function as the firmware keeps them
  std::copy(pci, pci + 4, img.begin() + kLocalPci);
  img[kLocalDefaultMarker] = kLocalDefaultMarkerValue;
  img[kLocalHalChecksum] = local_nvram_hal_checksum(img);
  img[4095] = 0;
  img[kLocalImageChecksum] = local_nvram_image_checksum(img);
  std::vector<u8> dev = erased_image(hw::LOCAL_NVRAM_SIZE);
  std::copy(img.begin(), img.end(), dev.begin());
  if (redundant) std::copy(img.begin(), img.end(), dev.begin() + kLocalImage);
  return dev;
}

std::vector<u8> build_cache_nvram_image(std::span<const u8> upper) {
  std::vector<u8> img = erased_image(hw::CACHE_NVRAM_SIZE);
  std::fill(img.begin(), img.begin() + hw::CACHE_NVRAM_WRITABLE, 0);
  img[127] = checksum8(std::span<const u8>(img.data(), 127));
  if (upper.size() > hw::CACHE_NVRAM_SIZE - hw::CACHE_NVRAM_WRITABLE)
    throw std::invalid_argument("upper half is 128 bytes");
  std::copy(upper.begin(), upper.end(), img.begin() + hw::CACHE_NVRAM_WRITABLE);
  return img;
}

// ---- SPD ------------------------------------------------------------------------------------

u16 spd_crc16(std::span<const u8> bytes) {
  u16 crc = 0;
  for (u8 b : bytes) {
    crc = static_cast<u16>(crc ^ (static_cast<u16>(b) << 8));
    for (int i = 0; i < 8; ++i)
      crc = static_cast<u16>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
  }
  return crc;
}

std::vector<u8> build_spd_ddr3(const spd_spec& s) {
  std::vector<u8> spd(hw::CACHE_SPD_SIZE, 0);
  spd[0] = 0x92;  // 176 bytes used, 256 total, CRC over bytes 0..116
  spd[1] = 0x13;  // SPD revision 1.3
  spd[2] = 0x0B;  // DDR3
  spd[3] = 0x03;  // SO-DIMM
  spd[4] = static_cast<u8>(s.density_code & 0x0F);  // 8 banks
  spd[5] = 0x19;                                    // 15 row, 10 column address bits
  spd[7] = static_cast<u8>(((s.ranks_code & 7) << 3) | (s.device_width_code & 7));
  spd[8] = static_cast<u8>(s.bus_width_code & 7);
  spd[96] = s.signature;
  spd[117] = 0x80;  // module maker id (continuation code form)
  spd[118] = 0x7A;
  for (int i = 0; i < 18; ++i)
    spd[128 + i] =
        i < static_cast<int>(s.part_number.size()) ? static_cast<u8>(s.part_number[i]) : ' ';
  std::copy(s.mfg_info.begin(), s.mfg_info.end(), spd.begin() + 180);
  u16 crc = spd_crc16(std::span<const u8>(spd.data(), 117));
  spd[126] = static_cast<u8>(crc);
  spd[127] = static_cast<u8>(crc >> 8);
  return spd;
}

std::vector<u8> build_spd_ddr4(const spd_spec& s) {
  // The first 256-byte page of the part, which is what the cache module's SPD device serves.
  std::vector<u8> spd(hw::CACHE_SPD_SIZE, 0);
  spd[0] = 0x23;                                             // 384 bytes used, 512 total
  spd[1] = 0x11;                                             // SPD revision 1.1
  spd[2] = 0x0C;                                             // DDR4
  spd[3] = 0x03;                                             // SO-DIMM
  spd[4] = static_cast<u8>((s.density_code & 0x0F) | 0x40);  // 2 bank-group bits
  spd[5] = 0x19;
  spd[12] = static_cast<u8>(((s.ranks_code & 7) << 3) | (s.device_width_code & 7));
  spd[13] = static_cast<u8>(s.bus_width_code & 7);
  u16 crc = spd_crc16(std::span<const u8>(spd.data(), 126));
  spd[126] = static_cast<u8>(crc);
  spd[127] = static_cast<u8>(crc >> 8);
  return spd;
}

// ---- backplane NVRAM ------------------------------------------------------------------------

std::vector<u8> build_backplane_nvram(const backplane_nvram_spec& s) {
  std::vector<u8> img = erased_image(hw::BACKPLANE_NVRAM_SIZE);
  std::fill(img.begin(), img.begin() + 128, 0);
  img[0] = s.record_type;
  img[1] = s.format_version;
  img[2] = static_cast<u8>(s.backplane_id >> 8);  // big-endian
  img[3] = static_cast<u8>(s.backplane_id);
  img[4] = s.total_bays;
  img[5] = s.bays_primary;
  img[6] = s.bays_alternate;
  store_padded(img, 8, s.name, 20, 0);
  img[28] = s.server_generation;
  img[29] = s.sas_speed;
  img[33] = s.backplane_type;
  for (size_t k = 0; k < s.ports.size(); ++k)
    std::copy(s.ports[k].begin(), s.ports[k].end(), img.begin() + 34 + 6 * k);
  img[127] = checksum8(std::span<const u8>(img.data(), 127));
  return img;
}

}  // namespace emu
