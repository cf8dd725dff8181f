// Stored contents built for the I2C devices, checked the way their readers walk them.
#include <gtest/gtest.h>

#include <bit>
#include <numeric>

#include "emu/i2c/images.h"
#include "hw/pci_ids.h"

namespace {

using namespace hw;

// The sum runs in unsigned int and is cut to its low 8 bits only at the end, so the result is the
// total modulo 256. A block that carries a balancing checksum byte therefore gives 0.
u8 sum8(std::span<const u8> b) { return static_cast<u8>(std::accumulate(b.begin(), b.end(), 0u)); }

struct found_table {
  u32 offset;  // absolute in the part
  u32 length;
};

// The platform chain walk: from B + 8, length byte x 4, 0 ends, a table must end strictly
// before the end of the area.
std::optional<found_table> find_table(const std::vector<u8>& img, u8 id) {
  const u32 begin = BOOTSTRAP_PLATFORM_IMAGE_OFFSET;
  const u32 end = begin + BOOTSTRAP_PLATFORM_IMAGE_SIZE;
  // The bound leaves at least four bytes at off, so the length and id bytes are read inside the
  // area. It also ends the walk when no terminator is met.
  for (u32 off = begin; off + 3 < end;) {
    u32 len = img[off] * 4u;
    // The zero test has to come before the advance, since a zero length would leave off unchanged
    // and loop forever. The length is also checked before the id, so a matching table that
    // overruns the area is not returned.
    if (len == 0 || off + len >= end) return std::nullopt;
    if (img[off + 1] == id) return found_table{off, len};
    off += len;
  }
  return std::nullopt;
}

TEST(bootstrap_image, ChainHasTheDefaultLayoutWithValidChecksums) {
  auto img = emu::build_bootstrap_image(emu::bootstrap_spec_for_board(BOARD_ID_WEXIL_VIRTUAL));
  ASSERT_EQ(img.size(), BOOTSTRAP_NVRAM_SIZE);
  EXPECT_EQ(img[BOOTSTRAP_WWID_OFFSET], 0x50);
  struct row {
    u8 id;
    u32 chain_offset, length;
  };
  // Each chain offset is the sum of the lengths before it: 0, then 36, then 36 + 8 = 44. Changing
  // the size of one table moves all later ones, and the FET test in population_test.cpp has the 44
  // written into its read offset.
  for (row r : {row{emu::PLATFORM_TABLE_CARRIER, 0, 36}, row{emu::PLATFORM_TABLE_READ_ONLY, 36, 8},
                row{emu::PLATFORM_TABLE_MPI_BASE, 44, 20}}) {
    auto t = find_table(img, r.id);
    ASSERT_TRUE(t) << int(r.id);
    EXPECT_EQ(t->offset, BOOTSTRAP_PLATFORM_IMAGE_OFFSET + r.chain_offset) << int(r.id);
    EXPECT_EQ(t->length, r.length);
    EXPECT_EQ(sum8(std::span<const u8>(img.data() + t->offset, t->length)), 0) << int(r.id);
  }
  // The loop above has already asserted that this table exists, so the optional can be
  // dereferenced here.
  auto mpi = find_table(img, emu::PLATFORM_TABLE_MPI_BASE);
  EXPECT_EQ(img[mpi->offset + emu::MPI_BASE_FORMAT_REV_OFFSET], 4);
  EXPECT_EQ(img[mpi->offset + emu::MPI_BASE_MISC_CTRL_OFFSET], 0);  // in-band multiplexer
  // The controller-mode table is optional: the default spec leaves it out, and the next test sets
  // ctrlr_mode to get it.
  EXPECT_FALSE(find_table(img, emu::PLATFORM_TABLE_CTRLR_MODE));
}

TEST(bootstrap_image, FetTopologyAndControllerModeTable) {
  auto want = emu::bootstrap_spec_for_board(BOARD_ID_WEXIL_VIRTUAL);
  want.fet_topology = true;
  want.ctrlr_mode = 1;
  auto img = emu::build_bootstrap_image(want);
  auto mpi = find_table(img, emu::PLATFORM_TABLE_MPI_BASE);
  EXPECT_EQ(img[mpi->offset + emu::MPI_BASE_MISC_CTRL_OFFSET] & emu::MPI_MISC_CTRL_FET,
            emu::MPI_MISC_CTRL_FET);
  auto mode = find_table(img, emu::PLATFORM_TABLE_CTRLR_MODE);
  ASSERT_TRUE(mode);
  // Four bytes is the smallest length the chain can express, a length byte of 1. Byte 1 is the id
  // and byte 3 the mode, so byte 2 has to balance the sum: 1 + id + byte 2 + 1 must be 0 modulo
  // 256.
  EXPECT_EQ(mode->length, 4u);
  EXPECT_EQ(img[mode->offset + 3], 1);
  EXPECT_EQ(sum8(std::span<const u8>(img.data() + mode->offset, 4)), 0);
}

// The board block as the board layer parses it: 46-byte header, phy table, sidebands,
// 15-byte internal connectors.
TEST(bootstrap_image, BoardBlockOfEveryIdentityMatchesItsVariant) {
  struct expect {
    u32 board;
    // Compared after the trailing spaces of the 16-byte field are stripped.
    const char* product;
    u8 phys, connectors, groups;
  };
  const expect rows[] = {
      {BOARD_ID_TOLVAN_LSI_EMBEDDED, "Tarnb", 8, 2, 2},
      {BOARD_ID_TOLVAN_LSI_BLADE, "Tarnb", 4, 1, 1},
      {BOARD_ID_TOLVAN_AHCI_1, "Tarna", 6, 6, 2},
      {BOARD_ID_TOLVAN_AHCI_2, "Tarna", 6, 6, 2},
      {BOARD_ID_TOLVAN_AHCI_3, "Tarna", 6, 6, 2},
      {BOARD_ID_WEXIL_AHCI_6, "Tarnc-6*", 10, 4, 3},
      {BOARD_ID_WEXIL_AHCI_4, "Unknown", 0, 0, 0},
      {BOARD_ID_WEXIL_AHCI_8, "Tarnc", 10, 4, 3},
      {BOARD_ID_WEXIL_VIRTUAL, "Tarnc", 10, 4, 3},
  };
  // Adding a board identity stops the build until a row is added here. Only the counts are
  // compared, so the ids in the rows must be kept in step by hand.
  static_assert(std::size(rows) == board_identities.size());
  for (const expect& e : rows) {
    SCOPED_TRACE(e.product);
    auto img = emu::build_bootstrap_image(emu::bootstrap_spec_for_board(e.board));
    const u8* b = img.data() + BOOTSTRAP_BOARD_CONFIG_OFFSET;
    EXPECT_EQ(b[0], 0x42);
    EXPECT_EQ(b[1], 0x43);
    EXPECT_EQ(b[2], 0);
    // The text fields are padded with spaces and read by fixed width, without relying on a
    // terminating NUL.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b + 4), 8), "QX      ");
    std::string product(reinterpret_cast<const char*>(b + 12), 16);
    EXPECT_EQ(product.substr(0, product.find_last_not_of(' ') + 1), e.product);
    EXPECT_GE(b[35], 8);
    EXPECT_LE(b[36], 11);
    EXPECT_EQ(b[38], e.phys);
    EXPECT_EQ(b[40], e.connectors);
    EXPECT_EQ(b[41], e.groups);
    EXPECT_EQ(b[42], 0);  // no external connectors
    // From here p walks the variable part, so each section must be skipped by its exact size or
    // all later checks read the wrong bytes.
    const u8* p = b + 46;
    for (u8 i = 0; i < e.phys; ++i) EXPECT_EQ(p[i], i);
    p += e.phys;
    // The three sideband bytes are checked and skipped only for boards with connectors. The
    // "Unknown" row has no phys and no connectors, so none of the loops run and its mask total
    // stays 0.
    if (e.connectors) {
      EXPECT_EQ(p[0], 0);
      EXPECT_EQ(p[1], 1);
      EXPECT_EQ(p[2], 2);
      p += 3;
    }
    unsigned phys_in_masks = 0;
    for (u8 c = 0; c < e.connectors; ++c, p += 15) {
      EXPECT_EQ(p[0], 'P');
      EXPECT_EQ(p[1], '1' + c);
      EXPECT_EQ(p[2], 'I');
      // The mask is little-endian. The top byte is widened to u32 first because shifting a
      // promoted int by 24 could reach the sign bit.
      u32 mask = p[8] | p[9] << 8 | p[10] << 16 | static_cast<u32>(p[11]) << 24;
      phys_in_masks += std::popcount(mask);
      EXPECT_LE(p[12], 2);  // mode
      EXPECT_LT(p[14], e.groups);
    }
    // The connector masks together must account for as many phys as the header declares. On the
    // 4-phy blade board, the single connector's mask needs four bits set.
    EXPECT_EQ(phys_in_masks, e.phys);
  }
}

// The phy map argument overrides the layout for the same board id: 8 phys on 2 connectors instead
// of the default 10 on 4.
TEST(bootstrap_image, VirtualBoardWithTheEightZeroMap) {
  auto img = emu::build_bootstrap_image(
      emu::bootstrap_spec_for_board(BOARD_ID_WEXIL_VIRTUAL, emu::phy_map_kind::wexil_8_0));
  const u8* b = img.data() + BOOTSTRAP_BOARD_CONFIG_OFFSET;
  EXPECT_EQ(b[38], 8);
  EXPECT_EQ(b[40], 2);
}

TEST(images, ErasedPartsAndNvramChecksums) {
  auto erased = emu::erased_image(256);
  EXPECT_TRUE(std::all_of(erased.begin(), erased.end(), [](u8 b) { return b == 0xFF; }));

  auto local = emu::build_local_nvram_image(true);
  ASSERT_EQ(local.size(), LOCAL_NVRAM_SIZE);
  // With true, the 8 KiB part holds two complete 4 KiB images and each must pass by itself. With
  // false, the second half stays erased, as checked further down.
  for (u32 base : {0u, 4096u}) {
    std::span<const u8> img(local.data() + base, 4096);
    EXPECT_EQ(sum8(img.subspan(6, 250)), 0);   // HAL block 6..255
    // Both ranges start at byte 6 and both sum to 0, so bytes 256..4095 must also sum to 0 by
    // themselves. A change in the first block has to be balanced inside that block.
    EXPECT_EQ(sum8(img.subspan(6, 4090)), 0);  // image 6..4095
    EXPECT_EQ(img[4095], 0);
    EXPECT_EQ(img[6], 2);  // format 2.0
    EXPECT_EQ(img[644], 31);
  }
  auto single = emu::build_local_nvram_image(false);
  EXPECT_EQ(single[4096], 0xFF);

  auto cache = emu::build_cache_nvram_image();
  // The checksum covers only the lower 128 bytes, which is the half that chip_test.cpp shows to be
  // writable over the bus.
  EXPECT_EQ(sum8(std::span<const u8>(cache.data(), 128)), 0);

  auto bp = emu::build_backplane_nvram();
  EXPECT_EQ(sum8(std::span<const u8>(bp.data(), 128)), 0);
  EXPECT_EQ(bp[2] << 8 | bp[3], 0x0101);
}

// The size rule of the cache-module description: ranks x ((capacity / 8) x bus / device width).
u32 dimm_size_MiB(const std::vector<u8>& spd, bool ddr4) {
  u8 density = spd[4] & 0x0F;
  u8 org = spd[ddr4 ? 12 : 7];
  u8 bus = spd[ddr4 ? 13 : 8] & 7;
  // Capacity is in megabits per device, hence the division by 8 below. For the DDR3 case, density
  // code 4 gives 4096, org 0x09 gives width 8 and 2 ranks, and bus code 3 gives 64, so 2 x (512 x
  // 64 / 8) = 8192 MiB.
  u32 capacity = 256u << density;
  u32 dev_width = 4u << (org & 7);
  u32 ranks = ((org >> 3) & 7) + 1;
  u32 bus_width = 8u << bus;
  return ranks * ((capacity / 8) * bus_width / dev_width);
}

TEST(images, SpdOfBothGenerationsDecodes) {
  emu::spd_spec s;
  s.density_code = 0x04;
  s.device_width_code = 1;
  s.ranks_code = 1;
  s.bus_width_code = 3;
  auto ddr3 = emu::build_spd_ddr3(s);
  EXPECT_EQ(ddr3[2], 0x0B);
  EXPECT_EQ(ddr3[4] & 0x0F, 0x04);
  EXPECT_EQ(ddr3[7], 0x09);
  EXPECT_EQ(ddr3[8] & 7, 0x03);
  EXPECT_EQ(dimm_size_MiB(ddr3, false), 8192u);
  EXPECT_EQ(ddr3[96], 0x6A);
  EXPECT_EQ(ddr3[180], 'M');
  EXPECT_EQ(ddr3[186], 'I');
  // The two generations checksum different spans: bytes 0..116 here and 0..125 for DDR4 below.
  // Both store the result low byte first at 126 and 127.
  u16 crc = emu::spd_crc16(std::span<const u8>(ddr3.data(), 117));
  EXPECT_EQ(ddr3[126] | ddr3[127] << 8, crc);

  s.density_code = 0x05;
  auto ddr4 = emu::build_spd_ddr4(s);
  EXPECT_EQ(ddr4[2], 0x0C);
  EXPECT_EQ(ddr4[12], 0x09);
  EXPECT_EQ(ddr4[13] & 7, 0x03);
  EXPECT_EQ(dimm_size_MiB(ddr4, true), 16384u);
  EXPECT_EQ(ddr4[126] | ddr4[127] << 8, emu::spd_crc16(std::span<const u8>(ddr4.data(), 126)));
  // A known CRC value: the check string "123456789" gives 0x31C3 with this polynomial.
  const u8 check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(emu::spd_crc16(check), 0x31C3);
}

TEST(images, BuildersRefuseBadShapes) {
  EXPECT_THROW(emu::build_platform_table(3, std::vector<u8>(4)), std::invalid_argument);
  // An id outside the identity table throws. That differs from BOARD_ID_WEXIL_AHCI_4, which is a
  // known id and builds a block with product "Unknown" and no phys.
  EXPECT_THROW(emu::bootstrap_spec_for_board(0x12345678), std::invalid_argument);
}

}  // namespace
