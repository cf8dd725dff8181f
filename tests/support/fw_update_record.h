// The test side's model of a drive firmware update request: the record (a 48-byte header, the
// 44-byte descriptor, the 112-byte image header and 40-byte command entries, little-endian, with
// their CRC-32s) built from the record's rules, never from the firmware's code.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "interface/byteorder.h"
#include "kernel/types.h"

namespace fwrec {

inline constexpr u32 SEGMENT = 4096;

inline u32 crc32_model(const u8* p, size_t n) {
  u32 c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
  }
  return ~c;
}

struct entry {
  char kind = 'S';
  std::vector<u8> cdb;
  u32 data_offset = 0, data_length = 0;
  u16 attempts = 1;
  u8 step = 0;  // 'C': 1 delay, 2 reset
  u16 step_ms = 0;
};

struct request {
  std::string vendor = "ATA     ";
  std::string product;
  std::string made_for;  // 4 characters
  std::string serial;    // 20 characters
  std::string installs;  // 4 characters
  u8 flags = 0;
  u32 status = 0x01;
  std::vector<entry> script;
  std::vector<u8> data;   // firmware data, stored after the record
  u32 data_at = SEGMENT;  // its offset in the area
  bool corrupt_data_crc = false;
  u32 count_override = 0;  // a command count the list does not have
};

inline void put_text(std::vector<u8>& b, u32 at, const std::string& s, size_t n) {
  for (size_t i = 0; i < n; ++i) b[at + i] = i < s.size() ? static_cast<u8>(s[i]) : ' ';
}

// The record (4,096 bytes) followed by the firmware data at its offset.
inline std::vector<u8> encode(const request& r) {
  std::vector<u8> b(std::max<size_t>(SEGMENT, r.data_at + r.data.size()), 0);
  const u32 n = r.count_override ? r.count_override : static_cast<u32>(r.script.size());
  const u32 image_length = 112 + n * 40;
  zbytes::put_le32(&b[0], 0x436C4272);
  zbytes::put_le32(&b[4], 48);
  zbytes::put_le32(&b[12], 48);
  zbytes::put_le32(&b[16], 44);
  zbytes::put_le32(&b[24], 92);
  zbytes::put_le32(&b[28], image_length);
  zbytes::put_le32(&b[36], r.data_at);
  zbytes::put_le32(&b[40], static_cast<u32>(r.data.size()));
  u32 data_crc = crc32_model(r.data.data(), r.data.size());
  if (r.corrupt_data_crc) data_crc ^= 0x1;
  zbytes::put_le32(&b[44], data_crc);
  zbytes::put_le32(&b[48], 44);
  zbytes::put_le32(&b[56], r.status);
  zbytes::put_le32(&b[92], 112);
  b[96] = r.flags;
  put_text(b, 136, r.installs, 4);
  put_text(b, 140, "0202", 4);
  put_text(b, 144, r.vendor, 8);
  put_text(b, 152, r.product, 16);
  put_text(b, 168, r.made_for, 4);
  put_text(b, 172, r.serial, 20);
  zbytes::put_le32(&b[192], 112);
  zbytes::put_le32(&b[196], n);
  zbytes::put_le32(&b[200], 40);
  for (size_t i = 0; i < r.script.size() && 204 + 40 * (i + 1) <= SEGMENT; ++i) {
    u8* e = &b[204 + 40 * i];
    const entry& x = r.script[i];
    e[0] = static_cast<u8>(x.kind);
    zbytes::put_le16(e + 16, x.attempts);
    if (x.kind == 'S') {
      e[1] = 80;
      zbytes::put_le16(e + 2, 1);
      e[4] = x.data_length ? 0x02 : 0;
      zbytes::put_le32(e + 8, x.data_offset);
      zbytes::put_le32(e + 12, x.data_length);
      e[23] = static_cast<u8>(x.cdb.size());
      std::copy(x.cdb.begin(), x.cdb.end(), e + 24);
    } else {
      e[24] = x.step;
      zbytes::put_le16(e + 25, x.step_ms);
    }
  }
  zbytes::put_le32(&b[20], crc32_model(&b[48], 44));
  if (92 + image_length <= SEGMENT) zbytes::put_le32(&b[32], crc32_model(&b[92], image_length));
  zbytes::put_le32(&b[8], crc32_model(&b[12], 36));
  std::copy(r.data.begin(), r.data.end(), b.begin() + r.data_at);
  return b;
}

}  // namespace fwrec
