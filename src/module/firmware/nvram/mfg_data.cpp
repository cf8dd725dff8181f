// Manufacturing data of the board and the cache module, in both stored formats.
#include "firmware/nvram/mfg_data.h"

#include <algorithm>
#include <cstring>

#include "firmware/board/board.h"
#include "firmware/hal/cache_module.h"
#include "firmware/nvram/local_nvram_layout.h"
#include "firmware/nvram/nv_buffer.h"
#include "firmware/runtime/print.h"

namespace {

constexpr mfg_data preset() {
  mfg_data r{};
  const u8 wwid[MFG_WWID_SIZE] = {0x50, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0x00};
  for (u32 i = 0; i < MFG_WWID_SIZE; ++i) r.bytes[mfg::wwid + i] = wwid[i];
  for (u32 i = 0; i < MFG_SERIAL_SIZE; ++i) r.bytes[mfg::serial_number + i] = ' ';
  for (u32 i = 0; i < MFG_PART_SIZE; ++i) r.bytes[mfg::part_number + i] = ' ';
  return r;
}

// Small and large resource items of the maker's format.
constexpr u8 ITEM_LARGE = 0x80;
constexpr u8 LARGE_KEYWORDS = 13;
constexpr u8 LARGE_PART_NUMBER = 17;
constexpr u8 LARGE_WELLNESS = 4;
constexpr u8 SMALL_REVISION = 14;
constexpr u8 SMALL_COMPLETE = 13;
constexpr u8 SMALL_END = 15;
constexpr u8 KEYWORD_MASK = 0x3F;
constexpr u8 KEYWORD_SERIAL = '=';
constexpr u8 KEYWORD_HEADER = ';';
constexpr u8 COMPLETE_MARK = '>';
constexpr u32 BLOCK_HEADER_SIZE = 6;

// Copies at most max bytes of [from, from + length), clipped at limit.
void copy_bounded(u8* to, u32 max, const u8* block, u32 from, u32 length, u32 limit) {
  if (from >= limit) return;
  const u32 n = std::min({length, max, limit - from});
  std::memcpy(to, block + from, n);
}

// One block; answers true when it ended with a valid end tag and the complete mark.
bool parse_qx_block(const u8* block, u32 limit, u32* checksum_start, mfg_data* record) {
  bool complete = false;
  u8* r = record->bytes;
  u32 pos = 0;
  while (pos < limit) {
    const u8 tag = block[pos];
    if (tag & ITEM_LARGE) {
      if (pos + 3 > limit) return false;
      const u8 type = tag & 0x7F;
      const u32 data = pos + 3;
      const u32 length = nv_le16(block + pos + 1);
      u32 next = data + length;
      if (type == LARGE_KEYWORDS) {
        const u32 end = std::min(next, limit);
        for (u32 k = data; k + 3 <= end;) {
          const u8 keyword = block[k] & KEYWORD_MASK;
          const u32 klen = nv_le16(block + k + 1);
          if (keyword == KEYWORD_SERIAL) {
            copy_bounded(r + mfg::serial_number, MFG_SERIAL_SIZE, block, k + 3, klen, end);
          } else if (keyword == KEYWORD_HEADER) {
            *checksum_start = BLOCK_HEADER_SIZE;
            next = pos + BLOCK_HEADER_SIZE;
            break;
          }
          k += 3 + klen;
        }
      } else if (type == LARGE_PART_NUMBER) {
        copy_bounded(r + mfg::part_number, MFG_PART_SIZE, block, data, length, limit);
      } else if (type == LARGE_WELLNESS) {
        copy_bounded(r + mfg::wellness_log, MFG_WELLNESS_SIZE, block, data, length, limit);
      }
      pos = next;
      continue;
    }
    const u8 type = (tag >> 3) & 0x0F;
    const u32 length = tag & 0x07;
    const u32 data = pos + 1;
    if (type == SMALL_END) {
      if (data + length > limit || *checksum_start > pos) return false;
      return nv_sum8({block + *checksum_start, pos + 1 - *checksum_start}) == 0 && complete;
    }
    if (type == SMALL_REVISION && length >= 1 && data < limit) {
      u8 rev = block[data];
      if (rev == 0 && length >= 2 && data + 1 < limit) rev = block[data + 1];
      r[mfg::revision] = rev;
    } else if (type == SMALL_COMPLETE && length >= 1 && data < limit) {
      if ((block[data] & KEYWORD_MASK) == COMPLETE_MARK) complete = true;
    }
    pos = data + length;
  }
  return false;
}

u32 mfg_device_size() { return board_get_i2c_device_size(NV_HANDLE_MANUFACTURING); }

// The whole manufacturing device into buf; false (with the message) when it cannot be read.
bool read_mfg_device(nv_buffer& buf) {
  if (buf.size() == 0 || board_get_manufacture_nv_data(buf.data(), 0, buf.size()) != buf.size()) {
    sob_error("Cannot read manufacturing data\n");
    return false;
  }
  return true;
}

}  // namespace

mfg_data board_mfg_data = preset();
mfg_data cache_mfg_data = preset();

mfg_parse_fn _parse_board_manufacturing_data = parse_tqb_board_mfg_data;
mfg_parse_fn _parse_cache_manufacturing_data = parse_tqb_cache_mfg_data;
mfg_rw_fn _write_manufacturing_data = write_tqb_board_mfg_data;
mfg_rw_fn _read_manufacturing_data = read_tqb_board_mfg_data;

void set_manufacturing_nvram_format(u32 format) {
  const bool qx = format == 1;
  _parse_board_manufacturing_data = qx ? parse_qx_board_mfg_data : parse_tqb_board_mfg_data;
  _parse_cache_manufacturing_data = qx ? parse_qx_cache_mfg_data : parse_tqb_cache_mfg_data;
  _write_manufacturing_data = qx ? write_qx_board_mfg_data : write_tqb_board_mfg_data;
  _read_manufacturing_data = qx ? read_qx_board_mfg_data : read_tqb_board_mfg_data;
}

void parse_board_manufacturing_data(const u8* data, u32 length, mfg_data* record) {
  _parse_board_manufacturing_data(data, length, record);
}
void parse_cache_manufacturing_data(const u8* data, u32 length, mfg_data* record) {
  _parse_cache_manufacturing_data(data, length, record);
}
s32 read_manufacturing_data(mfg_data* record) { return _read_manufacturing_data(record); }
s32 write_manufacturing_data(mfg_data* record) { return _write_manufacturing_data(record); }

s32 find_tqb_mfg_record(const u8* data, u32 length) {
  if (!data) return -1;
  for (u32 at = 0; at + mfg::FORMAT_AT <= length;) {
    if (data[at + mfg::TAG_AT] == mfg::TAG0 && data[at + mfg::TAG_AT + 1] == mfg::TAG1)
      return at + mfg::RECORD_SIZE <= length ? static_cast<s32>(at) : -1;
    const u32 len = nv_le16(data + at + mfg::LENGTH_AT);
    if (len == 0 || len == 0xFFFF) return -1;
    at += len;
  }
  return -1;
}

void parse_tqb_board_mfg_data(const u8* data, u32 length, mfg_data* record) {
  if (!record) return;
  const s32 at = find_tqb_mfg_record(data, length);
  if (at < 0 || data[at + mfg::FORMAT_AT] != 0) return;
  const u8* src = data + at + mfg::DATA_AT;
  if (src[0] == MFG_WWID_VALID_FIRST)
    std::memcpy(record->bytes, src, MFG_DATA_SIZE);
  else
    std::memcpy(record->bytes + mfg::serial_number, src + mfg::serial_number,
                MFG_DATA_SIZE - mfg::serial_number);
}

void parse_tqb_cache_mfg_data(const u8*, u32, mfg_data*) {}

s32 read_tqb_board_mfg_data(mfg_data* record) {
  nv_buffer buf(mfg_device_size());
  if (!read_mfg_device(buf)) return -1;
  parse_tqb_board_mfg_data(buf.data(), buf.size(), record);
  return 0;
}

s32 write_tqb_board_mfg_data(mfg_data* record) {
  if (!record) return -1;
  if (record->bytes[mfg::wwid] != MFG_WWID_VALID_FIRST) {
    sob_error("Cannot write manufacturing data. WWID is invalid\n");
    return -1;
  }
  nv_buffer buf(mfg_device_size());
  if (!read_mfg_device(buf)) return -1;
  s32 at = find_tqb_mfg_record(buf.data(), buf.size());
  u8 header[mfg::DATA_AT] = {mfg::TAG0, mfg::TAG1, 0, 0, 0, 0};
  nv_put_le16(header + mfg::LENGTH_AT, mfg::RECORD_SIZE);
  if (at >= 0) {
    if (buf.data()[at + mfg::FORMAT_AT] != 0) {
      UART_Print(0, "Cannot write manufacturing data, The data is in a newer format\n");
      return -1;
    }
    std::memcpy(header, buf.data() + at, sizeof header);
  } else {
    at = 0;
  }
  if (static_cast<u32>(at) + mfg::RECORD_SIZE > buf.size()) {
    sob_error("Cannot write manufacturing data. Offset (0x%X) is to large for NVRAM\n",
              static_cast<u32>(at));
    return -1;
  }
  u8 out[mfg::RECORD_SIZE];
  std::memcpy(out, header, sizeof header);
  std::memcpy(out + mfg::DATA_AT, record->bytes, MFG_DATA_SIZE);
  return board_write_manufacture_nv_data(out, static_cast<u32>(at), sizeof out) == sizeof out ? 0
                                                                                              : -1;
}

void parse_qx_general_mfg_data(const u8* data, u32 length, u32 blocks, mfg_data* record) {
  if (!data || !record) return;
  u32 checksum_start = 0;
  for (u32 b = 0; b < blocks; ++b) {
    const u32 base = b * mfg::QX_BLOCK_SIZE;
    if (base >= length) return;
    const u32 limit = std::min(mfg::QX_BLOCK_SIZE, length - base);
    if (parse_qx_block(data + base, limit, &checksum_start, record)) return;
  }
}

void parse_qx_cache_mfg_data(const u8* data, u32 length, mfg_data* record) {
  parse_qx_general_mfg_data(data, length, 1, record);
}

void parse_qx_board_mfg_data(const u8* data, u32 length, mfg_data* record) {
  parse_qx_general_mfg_data(data, length, 2, record);
  if (!record) return;
  nv_buffer wwid(MFG_WWID_SIZE);
  if (!wwid.data()) return;
  if (board_get_bootstrap_nv_data(wwid.data(), get_bootnvram_bootloader_size(), MFG_WWID_SIZE) ==
          MFG_WWID_SIZE &&
      wwid.data()[0] == MFG_WWID_VALID_FIRST)
    std::memcpy(record->bytes + mfg::wwid, wwid.data(), MFG_WWID_SIZE);
}

s32 read_qx_board_mfg_data(mfg_data*) { return -1; }
s32 write_qx_board_mfg_data(mfg_data*) { return -1; }

void board_manufacturing_data_init() {
  nv_buffer buf(mfg_device_size());
  if (buf.size() && board_get_manufacture_nv_data(buf.data(), 0, buf.size()) == buf.size())
    parse_board_manufacturing_data(buf.data(), buf.size(), &board_mfg_data);
  const u8* r = board_mfg_data.bytes;
  UART_Print(0, "Board Manufacturing Data:\n");
  UART_Print(0, "   WWID          = ");
  for (u32 i = 0; i < MFG_WWID_SIZE; ++i) UART_Print(0, "%02X", r[mfg::wwid + i]);
  UART_Print(0, "\n");
  UART_Print(0, "   Serial Number = %.*s\n", static_cast<int>(MFG_SERIAL_SIZE),
             r + mfg::serial_number);
  UART_Print(0, "   Part Number   = %*.*s\n", static_cast<int>(MFG_PART_SIZE),
             static_cast<int>(MFG_PART_SIZE), r + mfg::part_number);
  UART_Print(0, "   Revision      = %u\n", r[mfg::revision]);
  UART_Print(0, "   Wellness Log  = %.*s\n", static_cast<int>(MFG_WELLNESS_SIZE),
             r + mfg::wellness_log);
}

void cache_manufacturing_data_init() {
  if (!cache_module_has_nvram()) return;
  constexpr u32 size = 256;
  nv_buffer buf(size);
  if (buf.data() && board_get_cache_nv_data(buf.data(), 0, size) == size)
    parse_cache_manufacturing_data(buf.data(), size, &cache_mfg_data);
  const u8* r = cache_mfg_data.bytes;
  UART_Print(0, "Cache Manufacturing Data:\n");
  UART_Print(0, "   Serial Number = %*.*s\n", static_cast<int>(MFG_SERIAL_SIZE),
             static_cast<int>(MFG_SERIAL_SIZE), r + mfg::serial_number);
  UART_Print(0, "   Part Number   = %*.*s\n", static_cast<int>(MFG_PART_SIZE),
             static_cast<int>(MFG_PART_SIZE), r + mfg::part_number);
  UART_Print(0, "   Revision      = %u\n", r[mfg::revision]);
}

const mfg_data* get_board_wwid() { return &board_mfg_data; }
const u8* get_board_serial_number() { return board_mfg_data.bytes + mfg::serial_number; }
const u8* get_board_part_number() { return board_mfg_data.bytes + mfg::part_number; }
u8 get_board_revision() { return board_mfg_data.bytes[mfg::revision]; }
const u8* get_cache_serial_number() { return cache_mfg_data.bytes + mfg::serial_number; }
const u8* get_cache_part_number() { return cache_mfg_data.bytes + mfg::part_number; }
u8 get_cache_revision() { return cache_mfg_data.bytes[mfg::revision]; }
void assign_board_wwid(const u8* wwid) {
  if (wwid) std::memcpy(board_mfg_data.bytes + mfg::wwid, wwid, MFG_WWID_SIZE);
}
