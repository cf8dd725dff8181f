// The platform image table chain in the bootstrap NVRAM: search bounds, reads and their codes,
// the write rules, the MPI base table and the default entries of an erased chain.
#include <algorithm>
#include <string>
#include <vector>

#include "firmware/nvram/platform_table.h"
#include "nvram_fixture.h"

namespace nvtest {
namespace {

constexpr u32 CHAIN = hw::BOOTSTRAP_PLATFORM_IMAGE_OFFSET;  // 264
constexpr u32 AREA_END = CHAIN + hw::BOOTSTRAP_PLATFORM_IMAGE_SIZE;

class platform_table_test : public nvram_test {
 protected:
  std::vector<u8>& boot() { return device(NV_HANDLE_BOOTSTRAP); }
  // Everything after the bootloader zero, as a part erased by the manufacturing process.
  void erase_chain() { std::fill(boot().begin() + CHAIN, boot().begin() + AREA_END, 0); }
  void put_table(u32 at, const std::vector<u8>& table) {
    std::copy(table.begin(), table.end(), boot().begin() + at);
  }
};

TEST_F(platform_table_test, default_chain_is_found_and_read) {
  u32 length = 0;
  EXPECT_EQ(offset_to_table(PLATFORM_TABLE_CARRIER, &length), static_cast<s32>(CHAIN));
  EXPECT_EQ(length, 36u);
  EXPECT_EQ(offset_to_table(PLATFORM_TABLE_READ_ONLY, &length), static_cast<s32>(CHAIN + 36));
  EXPECT_EQ(offset_to_table(PLATFORM_TABLE_MPI_BASE, &length), static_cast<s32>(CHAIN + 44));
  EXPECT_EQ(offset_to_table(PLATFORM_TABLE_CTRLR_MODE, &length), -1);
  u8 table[36];
  EXPECT_EQ(read_embedded_platform_table(table, 4, PLATFORM_TABLE_CARRIER), PIT_TOO_LONG);
  EXPECT_EQ(read_embedded_platform_table(table, sizeof table, PLATFORM_TABLE_CARRIER), PIT_OK);
  EXPECT_EQ(read_embedded_platform_table(nullptr, sizeof table, PLATFORM_TABLE_CARRIER), -1);
  EXPECT_EQ(read_embedded_platform_table(table, sizeof table, 99), PIT_NOT_FOUND);
  EXPECT_EQ(is_embedded_table_valid(PLATFORM_TABLE_MPI_BASE), 1u);
  EXPECT_EQ(get_MPI_misc_ctrl(), 0);
  EXPECT_EQ(check_valid_embedded_platform_image(0), 0u);
  EXPECT_EQ(check_valid_embedded_platform_image(2), 1u);

  boot()[CHAIN + 10] ^= 1;
  EXPECT_EQ(read_embedded_platform_table(table, sizeof table, PLATFORM_TABLE_CARRIER),
            PIT_BAD_CHECKSUM);
  EXPECT_EQ(is_embedded_table_valid(PLATFORM_TABLE_CARRIER), 0u);
  EXPECT_NE(fresh().find("Platform image table has an incorrect checksum (table=10)\n"),
            std::string::npos);
}

TEST_F(platform_table_test, a_table_ending_at_the_area_end_is_not_found) {
  std::vector<u8> image(16, 0);
  image[0] = 2;  // 8 bytes, id 3
  image[1] = 3;
  image[8] = 2;  // 8 bytes, id 4: ends exactly at the end
  image[9] = 4;
  u32 length = 0;
  EXPECT_EQ(offset_to_table(3, &length, image.data(), static_cast<u32>(image.size())), 0);
  EXPECT_EQ(offset_to_table(4, &length, image.data(), static_cast<u32>(image.size())), -1);
  // On the device: the last table of an area-filling chain is not found either.
  erase_chain();
  for (u32 at = CHAIN; at < AREA_END; at += 8)
    put_table(at, emu::build_platform_table(7, std::vector<u8>(5, 0)));
  put_table(AREA_END - 8, emu::build_platform_table(9, std::vector<u8>(5, 0)));
  EXPECT_EQ(offset_to_table(9, &length), -1);
  EXPECT_EQ(offset_to_table(7, &length), static_cast<s32>(CHAIN));
}

TEST_F(platform_table_test, writes_refuse_the_read_only_table_and_a_wrong_length) {
  u8 table[36];
  ASSERT_EQ(read_embedded_platform_table(table, sizeof table, PLATFORM_TABLE_CARRIER), PIT_OK);
  const std::vector<u8> before = boot();
  u8 ro[8] = {2, 1, 0};
  EXPECT_EQ(write_embedded_platform_table(ro, sizeof ro, PLATFORM_TABLE_READ_ONLY), -1);
  // 40 bytes where 36 are stored would overwrite the head of table 1.
  u8 longer[40] = {10, 10};
  EXPECT_EQ(write_embedded_platform_table(longer, sizeof longer, PLATFORM_TABLE_CARRIER), -1);
  EXPECT_EQ(write_embedded_platform_table(table, 32, PLATFORM_TABLE_CARRIER), -1);
  EXPECT_EQ(boot(), before);

  table[5] = 0x99;
  EXPECT_EQ(write_embedded_platform_table(table, sizeof table, PLATFORM_TABLE_CARRIER), 0);
  EXPECT_EQ(boot()[CHAIN + 5], 0x99);
  EXPECT_EQ(is_embedded_table_valid(PLATFORM_TABLE_CARRIER), 1u);
}

TEST_F(platform_table_test, mpi_base_table_sets_and_reads_the_multiplexer_kind) {
  EXPECT_EQ(set_mpi_base_table(1), MPI_MISC_CTRL_FET);
  EXPECT_NE(fresh().find("Completed setting mpi to fet.  Bytes written = 20. misc_ctrl=0x8\n"),
            std::string::npos);
  EXPECT_EQ(is_embedded_table_valid(PLATFORM_TABLE_MPI_BASE), 1u);
  EXPECT_EQ(get_MPI_misc_ctrl(), MPI_MISC_CTRL_FET);
  EXPECT_EQ(set_mpi_base_table(0), 0);
  EXPECT_EQ(get_MPI_misc_ctrl(), 0);

  // A table 2 of 24 bytes is longer than the reader's 20.
  erase_chain();
  put_table(CHAIN, emu::build_platform_table(PLATFORM_TABLE_MPI_BASE, std::vector<u8>(21, 0x08)));
  fresh();
  EXPECT_EQ(get_MPI_misc_ctrl(), 0);
  EXPECT_NE(fresh().find("Error reading bootstrap misc ctrl! status=-3 = Error\n"),
            std::string::npos);
  EXPECT_EQ(set_mpi_base_table(1), 0);
}

// The chain as stored: every table from the area's start to the zero length byte.
struct stored_table {
  u32 at;
  u8 id;
  std::vector<u8> bytes;  // header included
};
std::vector<stored_table> decode_chain(const std::vector<u8>& nv) {
  std::vector<stored_table> out;
  for (u32 at = CHAIN; at < AREA_END && nv[at] != 0;) {
    const u32 len = nv[at] * 4u;
    if (at + len > AREA_END) break;
    out.push_back({at, nv[at + 1], std::vector<u8>(nv.begin() + at, nv.begin() + at + len)});
    at += len;
  }
  return out;
}
bool sums_to_zero(const std::vector<u8>& t) { return sum8(t, 0, static_cast<u32>(t.size())) == 0; }

TEST_F(platform_table_test, mpi_base_table_writes_stay_inside_the_stored_table) {
  // Carrier, read-only, a table 2 of `mpi_len` bytes, then the saved controller mode (mode 3).
  const auto lay_out = [&](u32 mpi_len) {
    erase_chain();
    u32 at = CHAIN;
    using emu::build_platform_table;
    const std::vector<u8> tables[] = {
        build_platform_table(PLATFORM_TABLE_CARRIER, std::vector<u8>(33, 0)),
        build_platform_table(PLATFORM_TABLE_READ_ONLY, std::vector<u8>(5, 0)),
        build_platform_table(PLATFORM_TABLE_MPI_BASE, std::vector<u8>(mpi_len - 3, 0)),
        build_platform_table(PLATFORM_TABLE_CTRLR_MODE, std::vector<u8>{3}),
    };
    for (const auto& t : tables) {
      put_table(at, t);
      at += static_cast<u32>(t.size());
    }
  };
  struct row {
    u32 mpi_len;
    u8 fet;
    u8 answer;
    u8 stored_misc;  // byte 17 of table 2 afterwards (0 when the table has none)
  };
  const row rows[] = {
      {20, 1, MPI_MISC_CTRL_FET, MPI_MISC_CTRL_FET},
      {20, 0, 0, 0},
      {16, 1, 0, 0},  // no misc-control byte: refused, nothing written
      {16, 0, 0, 0},
      {8, 1, 0, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE("table 2 of " + std::to_string(r.mpi_len) + " bytes, fet " +
                 std::to_string(r.fet));
    lay_out(r.mpi_len);
    const std::vector<u8> before = boot();
    fresh();
    EXPECT_EQ(set_mpi_base_table(r.fet), r.answer);
    const std::vector<stored_table> chain = decode_chain(boot());
    ASSERT_EQ(chain.size(), 4u);
    const u8 ids[] = {PLATFORM_TABLE_CARRIER, PLATFORM_TABLE_READ_ONLY, PLATFORM_TABLE_MPI_BASE,
                      PLATFORM_TABLE_CTRLR_MODE};
    for (size_t i = 0; i < chain.size(); ++i) {
      EXPECT_EQ(chain[i].id, ids[i]);
      EXPECT_TRUE(sums_to_zero(chain[i].bytes)) << "table " << +chain[i].id;
    }
    EXPECT_EQ(chain[2].bytes.size(), r.mpi_len);
    if (r.mpi_len > 17) {
      EXPECT_EQ(chain[2].bytes[17], r.stored_misc);
    }
    EXPECT_EQ(chain[3].bytes, (std::vector<u8>{1, PLATFORM_TABLE_CTRLR_MODE, 0xEE, 3}))
        << "the saved controller mode is untouched";
    // Nothing outside table 2 changes.
    for (u32 i = 0; i < boot().size(); ++i) {
      if (i < chain[2].at || i >= chain[2].at + r.mpi_len) {
        ASSERT_EQ(boot()[i], before[i]) << i;
      }
    }
    if (r.mpi_len <= 17) {
      EXPECT_EQ(boot(), before);
      EXPECT_NE(fresh().find("Error reading bootstrap misc ctrl! status=-2 = Error\n"),
                std::string::npos);
    }
  }
}

TEST_F(platform_table_test, old_format_revision_needs_programming) {
  u8 table[20];
  ASSERT_EQ(read_embedded_platform_table(table, sizeof table, PLATFORM_TABLE_MPI_BASE), PIT_OK);
  table[MPI_FORMAT_REV_AT] = 3;
  ASSERT_EQ(write_embedded_platform_table(table, sizeof table, PLATFORM_TABLE_MPI_BASE), 0);
  EXPECT_EQ(check_valid_embedded_platform_image(0), 1u);
  EXPECT_NE(fresh().find("Platform image revision format 0x03 is older than minimum supported "
                         "revision 0x04\n"),
            std::string::npos);
}

TEST_F(platform_table_test, erased_chain_gets_the_three_default_headers_once) {
  erase_chain();
  fresh();
  save_default_bootstrap();
  const std::string out = fresh();
  EXPECT_NE(out.find("Creating fake bootstrap entries as needed...\n"
                     "Faking Dovetail Carrier table entry.\n"
                     "Faking Read only table entry.\n"
                     "Faking MPI base table entry.\n"
                     "misc_ctrl = 0x0.  Will use in-band MUX solution\n"),
            std::string::npos)
      << out;
  const auto hdr = [&](u32 at) {
    return std::vector<u8>(boot().begin() + at, boot().begin() + at + 3);
  };
  EXPECT_EQ(hdr(CHAIN), (std::vector<u8>{9, 10, 237}));
  EXPECT_EQ(hdr(CHAIN + 36), (std::vector<u8>{2, 1, 253}));
  EXPECT_EQ(hdr(CHAIN + 44), (std::vector<u8>{5, 2, 249}));
  EXPECT_EQ(out.find("Done."), std::string::npos);

  const u32 writes = device_writes(NV_HANDLE_BOOTSTRAP);
  save_default_bootstrap();
  EXPECT_EQ(device_writes(NV_HANDLE_BOOTSTRAP), writes);
  EXPECT_EQ(fresh().find("Faking"), std::string::npos);
}

TEST_F(platform_table_test, failed_header_write_stops_with_status_100) {
  erase_chain();
  fail_next_writes(NV_HANDLE_BOOTSTRAP, 1);
  fresh();
  save_default_bootstrap();
  const std::string out = fresh();
  EXPECT_NE(out.find("Error with fake_dovetail_carrier_entry! status=100. bytes_written=0\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Done.  Status=64\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("Faking Read only"), std::string::npos);
}

TEST_F(platform_table_test, image_checksum_and_flash_after_the_read_only_table) {
  // Chain of the default layout: 36 + 8 + 20 bytes, then the terminator.
  std::vector<u8> image(boot().begin() + CHAIN, boot().begin() + AREA_END);
  const u8 sum = platform_image_checksum(image.data(), static_cast<u32>(image.size()));
  EXPECT_EQ(sum, platform_image_checksum(nullptr, 0));
  std::vector<u8> empty(64, 0);
  EXPECT_EQ(platform_image_checksum(empty.data(), static_cast<u32>(empty.size())), 0xFF);
  std::vector<u8> unterminated(16, 0);
  unterminated[0] = 4;
  EXPECT_EQ(platform_image_checksum(unterminated.data(), 16), 0xFF);

  // A new image whose table 2 lands right after the stored table 1.
  std::vector<u8> fresh_image =
      emu::build_platform_table(PLATFORM_TABLE_MPI_BASE, std::vector<u8>(17, 0));
  fresh_image[MPI_FORMAT_REV_AT] = 5;
  fresh_image[2] = 0;
  fresh_image[2] = static_cast<u8>(0u - sum8(fresh_image, 0, 20));
  EXPECT_EQ(flash_platform_image(fresh_image.data(), static_cast<u32>(fresh_image.size())), 0u)
      << "table 2 must be followed by something inside the new image";
  fresh_image.push_back(0);
  EXPECT_EQ(flash_platform_image(fresh_image.data(), static_cast<u32>(fresh_image.size())), 1u);
  EXPECT_EQ(boot()[CHAIN + 44 + MPI_FORMAT_REV_AT], 5);
  EXPECT_EQ(is_embedded_table_valid(PLATFORM_TABLE_READ_ONLY), 1u);
  EXPECT_EQ(getPlatformId(), 255u);
}

}  // namespace
}  // namespace nvtest
