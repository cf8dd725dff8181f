#include <cstring>
#include <string>
#include <vector>

#include "firmware/bringup/banner.h"
#include "firmware/ris/boot_volumes.h"
#include "firmware/runtime/dumper.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/utils.h"
#include "fw_test.h"

namespace {

using fwtest::runtime_test;

struct dumper_test : runtime_test {
  // The text printed since the start of the test, lines joined by "\n".
  std::string printed() const {
    std::string out;
    for (const auto& l : log_lines()) out += l + "\n";
    return out;
  }
};

struct inner {
  u16 a;
  u16 b;
};
struct outer {
  u32 scalar;
  inner nested[2];
  u8 arr[3];
  u8 pad;
  u32 beyond;
};

const field_desc_record inner_fields[] = {
    {"a", 1, 2, 0, nullptr},
    {"b", 1, 2, 2, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};
const field_desc_record outer_fields[] = {
    {"scalar", 1, 4, offsetof(outer, scalar), nullptr},
    {"nested", 2, sizeof(inner), offsetof(outer, nested), inner_fields},
    {"arr", 3, 1, offsetof(outer, arr), nullptr},
    {"beyond", 2, 4, offsetof(outer, beyond), nullptr},
    {"after", 1, 1, offsetof(outer, pad), nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

TEST_F(dumper_test, dump_data_struct_skips_zero_elements_and_stops_at_the_buffer_end) {
  outer o{};
  o.nested[1].b = 7;
  o.arr[2] = 9;
  o.beyond = 0x11;
  dump_data_struct(&o, sizeof o, outer_fields, 0, 0);
  EXPECT_EQ(printed(),
            "  scalar                           = 0x00000000 = 0\n"
            "  nested index 0x1 (1):\n"
            "    a                                = 0x0000     = 0\n"
            "    b                                = 0x0007     = 7\n"
            "  arr                        [  2] = 0x09       = 9\n"
            "  beyond                     [  0] = 0x00000011 = 17\n"
            "**End of buffer**\n"
            "  after                            = 0x00       = 0\n");
}

TEST_F(dumper_test, dump_data_field_widths_and_swap) {
  const u8 le[8] = {0x78, 0x56, 0x34, 0x12, 0, 0, 0, 0x80};
  dump_data_field(le, 4, 1, 1);
  dump_data_field(le, 4, 1, 0);
  dump_data_field(le, 2, 0, 1);
  dump_data_field(le, 8, 1, 0);
  EXPECT_EQ(printed(),
            "0x78563412 = 2018915346\n"
            "0x12345678 = 305419896\n"
            "0x5678     = 22136\n"
            "0x8000000012345678 = 9223372037160195704\n");
}

TEST_F(dumper_test, dump_hex_offsets_padding_and_units) {
  std::vector<u8> b(20);
  for (u32 i = 0; i < b.size(); ++i) b[i] = static_cast<u8>('A' + i);
  dump_hex(b.data(), 20, DUMP_HEX_OFFSET);
  dump_hex(b.data(), 16, DUMP_HEX_U32);
  dump_hex(b.data(), 4, DUMP_HEX_OFFSET_PLUS | (0x100 << 8));
  const std::string pad(12 * 3, ' ');
  EXPECT_EQ(printed(),
            " 0x0000: 41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50  ABCDEFGHIJKLMNOP\n"
            " 0x0010: 51 52 53 54 " +
                pad +
                " QRST\n"
                "44434241 48474645 4C4B4A49 504F4E4D \n"
                " 0x0100: 41 42 43 44 " +
                pad + " ABCD\n");
}

TEST_F(dumper_test, memdump_and_dump_string) {
  u8 b[17] = {};
  b[16] = 0xEE;
  memdump(b, 17);
  memdump(b, 0);
  const std::string text(170, 's');
  dump_string(text.data(), 170);
  UART_Print(0, "\n");
  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find(": 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"), std::string::npos);
  EXPECT_NE(lines[1].find(": EE"), std::string::npos);
  EXPECT_EQ(lines[1].size(), 9u + 3u);
  EXPECT_EQ(lines[2], text);
}

TEST(utils_test, crc32_matches_the_standard_values) {
  EXPECT_EQ(crc32("123456789", 9), 0xCBF43926u);
  EXPECT_EQ(crc32("", 0), 0u);
  std::vector<u8> big(1000);
  for (u32 i = 0; i < big.size(); ++i) big[i] = static_cast<u8>(i * 7);
  // The sliced path and the byte path agree at every split.
  for (u32 n : {1u, 7u, 8u, 9u, 63u, 1000u}) {
    u32 c = 0xFFFFFFFF;
    for (u32 i = 0; i < n; ++i) {
      c ^= big[i];
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    }
    EXPECT_EQ(crc32(big.data(), n), ~c) << n;
  }
}

TEST_F(dumper_test, checksums) {
  const u8 six[6] = {1, 0, 0, 0, 9, 9};
  EXPECT_EQ(calculate_dword_checksum(six, 6), 1u);
  EXPECT_TRUE(
      log_has("^ALERT: length is not divisible by DWORD, so extra bytes are not in checksum$"));
  EXPECT_EQ(calculate_byte_checksum(six, 6), 19);
  const u8 many[300] = {[0] = 200, [1] = 100};
  EXPECT_EQ(calculate_byte_checksum(many, 300), 44);
  EXPECT_EQ(byte_checksum(many, 300), 300u);
  EXPECT_EQ(byte_checksum(nullptr, 4), 0u);
  EXPECT_EQ(is_buffer_zero(many + 2, 298), 1);
  EXPECT_EQ(is_buffer_zero(many, 300), 0);
  EXPECT_EQ(is_buffer_zero(many, 0), 0);
  EXPECT_EQ(is_buffer_zero(nullptr, 8), 0);
}

TEST(utils_test, lun_addresses_round_trip) {
  u8 lun[2];
  set_lun_address(lun, 5);
  EXPECT_EQ(lun[0], 0x05);
  EXPECT_EQ(lun[1], 0x01);
  set_lun_address(lun, 0x105);
  EXPECT_EQ(lun[0], 0x05);
  EXPECT_EQ(lun[1], 0x02);
  const u8 five[2] = {0x05, 0x01};
  EXPECT_EQ(extract_drive_from_lun_address(five), 5);
  for (u32 d : {0u, 31u, 255u, 256u, 4000u}) {
    set_lun_address(lun, d);
    EXPECT_EQ(extract_drive_from_lun_address(lun), static_cast<s32>(d));
  }
}

TEST(utils_test, drive_of_a_bmic_request_comes_from_cdb_bytes_9_and_2) {
  // The BMIC block as the host sends it: byte 2 the drive's low byte, bytes 3-5 the rest of the
  // big-endian block field, byte 9 the drive's high byte.
  struct row {
    u8 byte2, byte3, byte4, byte5, byte9;
    u64 block_high;  // bits the parser never sets above the 32-bit field
    u32 drive;
  };
  const row rows[] = {
      {0x00, 0x00, 0x00, 0x00, 0x00, 0, 0},
      {0x05, 0x00, 0x00, 0x00, 0x00, 0, 5},
      {0x1F, 0xAA, 0xBB, 0xCC, 0x00, 0, 31},  // the other block bytes do not count
      {0x05, 0x00, 0x00, 0x00, 0x01, 0, 0x105},
      {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0xFFFF},
      {0x02, 0x00, 0x00, 0x00, 0x00, 0x7Full << 32, 2},
  };
  for (const row& r : rows) {
    logical_request L{};
    L.cdb[2] = r.byte2;
    L.cdb[3] = r.byte3;
    L.cdb[4] = r.byte4;
    L.cdb[5] = r.byte5;
    L.cdb[9] = r.byte9;
    L.block =
        r.block_high | (u64{r.byte2} << 24) | (u64{r.byte3} << 16) | (u64{r.byte4} << 8) | r.byte5;
    EXPECT_EQ(extract_drive_from_block(&L), r.drive)
        << "byte 2 0x" << std::hex << +r.byte2 << ", byte 9 0x" << +r.byte9;
  }
}

TEST(utils_test, post_messages_and_strnfind) {
  EXPECT_EQ(post_message_list.size(), 135u);
  EXPECT_EQ(post_message_list[0].code, 0x1700);
  EXPECT_EQ(post_message_list[100].code, 0x179A);
  EXPECT_EQ(post_message_list[134].code, 0x1833);
  u32 critical = 0;
  for (const auto& r : post_message_list) critical += r.critical;
  EXPECT_EQ(critical, 45u);
  EXPECT_EQ(post_message_is_critical(0x1703), 1);
  EXPECT_EQ(post_message_is_critical(0x1704), 0);
  EXPECT_EQ(post_message_is_critical(0x17A0), 0);
  const u8 bytes[] = {'x', 'x', 'F', 'W', '=', '1', '2'};
  EXPECT_EQ(strnfind("FW=", bytes, 7), bytes + 5);
  const u8 at_end[] = {'x', 'F', 'W', '='};
  EXPECT_EQ(strnfind("FW=", at_end, 4), at_end + 4);
  EXPECT_EQ(strnfind("", bytes, 7), nullptr);
  EXPECT_EQ(strnfind("FW=", bytes, 2), nullptr);
  s16 p = 0;
  s16 s = 0;
  find_internal_boot_vols(&p, &s);
  EXPECT_EQ(p, -1);
  EXPECT_EQ(s, -1);
  EXPECT_EQ(ROM_layout_get_pointer(15), nullptr);
  int x;
  RLOT_ADDR_FLASH_PIC_FW = &x;
  EXPECT_EQ(ROM_layout_get_pointer(15), &x);
  EXPECT_EQ(ROM_layout_get_pointer(3), nullptr);
  EXPECT_EQ(fw_running_image(), 'A');
}

TEST_F(dumper_test, versions_and_post_message_print) {
  version_init();
  EXPECT_STREQ(fw_version_string, "3.02");
  print_versions(1);
  EXPECT_TRUE(log_has("^  Firmware version          = 3.02$"));
  EXPECT_TRUE(log_has("^  Build date & time         = Jul 28 2015 21:22:03$"));
  const std::string text(3000, 'm');
  post_message_print(text.c_str());
  EXPECT_TRUE(log_has("^m{2048}$"));
  EXPECT_TRUE(log_has("^\\(log buffer full\\)$"));
}

}  // namespace
