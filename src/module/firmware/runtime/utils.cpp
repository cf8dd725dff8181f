// Checksums, LUN addresses, version data, POST messages and the ROM layout.
#include "firmware/runtime/utils.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/mem_alloc.h"
#include "firmware/runtime/print.h"
#include "interface/byteorder.h"

u8 fw_rev_major = 0;
u8 fw_rev_minor = 0;
u16 fw_build_num = 0;
char fw_build_date[16] = {};
char fw_build_time[16] = {};
char fw_version_string[5] = {};
char rs_fw_version[32] = {};
u8 Active_Rom_Image = 0;
post_message_node* post_mess_info = nullptr;
void* RLOT_ADDR_FLASH_PIC_FW = nullptr;
u32 RLOT_SIZE_FLASH_PIC_FW = 0;
void* RLOT_ADDR_DOVETAIL_CARRIER_PIC_FW = nullptr;

namespace {

constexpr u8 LUN_HIGH_MASK = 0x3F;
constexpr s32 LUN_DRIVE_BIAS = 256;

// Codes in groups of ten following the decimal digits: 0x1700..0x1709, 0x1710..0x1719 and so on.
constexpr std::array<post_message_row, POST_MESSAGE_COUNT> make_post_messages() {
  std::array<post_message_row, POST_MESSAGE_COUNT> rows{};
  constexpr u16 critical[] = {0x1703, 0x1710, 0x1713, 0x1714, 0x1715, 0x1716, 0x1717, 0x1722,
                              0x1725, 0x1727, 0x1728, 0x1747, 0x1748, 0x1753, 0x1754, 0x1755,
                              0x1756, 0x1757, 0x1758, 0x1759, 0x1762, 0x1763, 0x1765, 0x1766,
                              0x1767, 0x1769, 0x1776, 0x1779, 0x1783, 0x1784, 0x1785, 0x1793,
                              0x1794, 0x1795, 0x1796, 0x1797, 0x1798, 0x1799, 0x179A, 0x1804,
                              0x1807, 0x1808, 0x1830, 0x1831, 0x1833};
  static_assert(sizeof critical / sizeof critical[0] == 45);
  u32 n = 0;
  auto add = [&](u16 code) {
    u8 crit = 0;
    for (u16 c : critical) {
      if (c == code) crit = 1;
    }
    rows[n++] = {code, crit, 0};
  };
  for (u16 group = 0; group < 10; ++group) {
    for (u16 digit = 0; digit < 10; ++digit) add(static_cast<u16>(0x1700 + group * 0x10 + digit));
  }
  add(0x179A);
  for (u16 group = 0; group < 3; ++group) {
    for (u16 digit = 0; digit < 10; ++digit) add(static_cast<u16>(0x1800 + group * 0x10 + digit));
  }
  for (u16 digit = 0; digit < 4; ++digit) add(static_cast<u16>(0x1830 + digit));
  return rows;
}

}  // namespace

const std::array<post_message_row, POST_MESSAGE_COUNT> post_message_list = make_post_messages();

// ---- checksums -------------------------------------------------------------------------------

u32 byte_checksum(const void* bytes, u32 length) {
  if (!bytes || length == 0) return 0;
  const auto* p = static_cast<const u8*>(bytes);
  u32 sum = 0;
  for (u32 i = 0; i < length; ++i) sum += p[i];
  return sum;
}

u8 calculate_byte_checksum(const void* bytes, u32 length) {
  return static_cast<u8>(byte_checksum(bytes, length));
}

u32 calculate_dword_checksum(const void* bytes, u32 length) {
  if (!bytes || length == 0) return 0;
  if (length % 4 != 0)
    sob_alert("length is not divisible by DWORD, so extra bytes are not in checksum\n");
  const auto* p = static_cast<const u8*>(bytes);
  u32 sum = 0;
  for (u32 i = 0; i + 4 <= length; i += 4) {
    sum += zbytes::le32(p + i);
  }
  return sum;
}

u8 is_buffer_zero(const void* bytes, u64 length) {
  if (!bytes || length == 0) return 0;
  const auto* p = static_cast<const u8*>(bytes);
  for (u64 i = 0; i < length; ++i) {
    if (p[i] != 0) return 0;
  }
  return 1;
}

// ---- LUN addresses ---------------------------------------------------------------------------

void set_lun_address(u8* lun_bytes, u32 drive) {
  lun_bytes[0] = static_cast<u8>(drive & 0xFF);
  lun_bytes[1] = static_cast<u8>(((drive >> 8) + 1) & LUN_HIGH_MASK);
}

s32 extract_drive_from_lun_address(const u8* lun_bytes) {
  return ((lun_bytes[1] & LUN_HIGH_MASK) << 8) + lun_bytes[0] - LUN_DRIVE_BIAS;
}

u32 extract_drive_from_block(const logical_request* request) {
  constexpr u32 BMIC_DRIVE_HIGH_AT = 9;
  constexpr u32 BLOCK_DRIVE_SHIFT = 24;
  const u32 block = static_cast<u32>(request->block);
  return (static_cast<u32>(request->cdb[BMIC_DRIVE_HIGH_AT]) << 8) | (block >> BLOCK_DRIVE_SHIFT);
}

// ---- versions and banner ---------------------------------------------------------------------

void version_init() {
  fw_rev_major = 3;
  fw_rev_minor = 2;
  fw_build_num = 0;
  std::snprintf(fw_build_date, sizeof fw_build_date, "%s", "Jul 28 2015");
  std::snprintf(fw_build_time, sizeof fw_build_time, "%s", "21:22:03");
  std::snprintf(fw_version_string, sizeof fw_version_string, "%01u.%02u", fw_rev_major % 10u,
                fw_rev_minor % 100u);
}

void print_compilation_options() {
  UART_Print(0, "Compilation options: SW_RAID ");
  UART_Print(0, "VIRTUAL_PAL ");
  UART_Print(0, "TREAT_HAL_LIKE_STORAGE ");
  UART_Print(0, "\n");
}

char fw_running_image() { return Active_Rom_Image == 1 ? 'B' : 'A'; }
u8 fw_active_image_flag() { return 0; }
u32 fw_image_rom_version() { return 0; }
void version_dump_init() {}

const u8* strnfind(const char* needle, const u8* bytes, u32 length) {
  if (!needle || !bytes) return nullptr;
  const size_t n = std::strlen(needle);
  if (n == 0 || n > length) return nullptr;
  // A needle that ends exactly at the end of the buffer is found too.
  for (u32 at = 0; at + n <= length; ++at) {
    if (std::memcmp(bytes + at, needle, n) == 0) return bytes + at + n;
  }
  return nullptr;
}

// ---- POST messages ---------------------------------------------------------------------------

u8 post_message_is_critical(u16 code) {
  for (const auto& row : post_message_list) {
    if (row.code == code) return row.critical;
  }
  return 0;
}

post_message_node* post_message_get() { return post_mess_info; }

void post_message_del_head(post_message_node* node) {
  post_message_node* head = post_mess_info;
  if (!head || head == node) return;
  post_mess_info = head->next;
  if (head->text) __mem_free(MEM_POOL_LPRAM, head->text);
  __mem_free(MEM_POOL_LPRAM, head);
}

u32 post_message_build() { return 0; }

void post_message_print(const char* text) {
  if (!text) return;
  u32 printed = 0;
  for (const char* p = text; *p; ++p) {
    if (*p == '\r') continue;
    if (printed == POST_MESSAGE_PRINT_MAX) {
      UART_Print(0, "\n(log buffer full)\n");
      return;
    }
    UART_Print(0, "%c", *p);
    ++printed;
  }
}

// ---- ROM layout ------------------------------------------------------------------------------

u32 ROM_layout_initialize() { return 0; }
s32 ROM_layout_get_size(u32) { return -1; }
s32 ROM_layout_get_size_for_image(u32, u32) { return -1; }
void* ROM_layout_get_pointer_for_image(u32, u32) { return nullptr; }

void ROM_layout_get_info_from_buffer(const void*, u32, u64* out_address, s32* out_size) {
  if (out_address) *out_address = 0;
  if (out_size) *out_size = -1;
}

void* ROM_layout_get_pointer(u32 id) {
  if (id == RLOT_ID_FLASH_PIC_FW) return RLOT_ADDR_FLASH_PIC_FW;
  if (id == RLOT_ID_DOVETAIL_CARRIER_PIC_FW) return RLOT_ADDR_DOVETAIL_CARRIER_PIC_FW;
  return nullptr;
}

int ROM_layout_dump_table(int, char**) {
  UART_Print(0, "\nROM Layout Offset Table:\n");
  UART_Print(0, "   ID    Offset      Length\n");
  UART_Print(0, "  ---  ----------  ----------\n");
  UART_Print(0, "\n");
  return 0;
}
