// CRC-32 (the value zlib's crc32 gives). Sliced by eight: the configuration area and other
// stored records are checksummed on every save and load.
#include <array>
#include <cstring>

#include "firmware/runtime/utils.h"

namespace {

constexpr u32 CRC32_POLY_REFLECTED = 0xEDB88320u;
constexpr u32 CRC32_INIT = 0xFFFFFFFFu;
constexpr u32 CRC32_SLICES = 8;

using crc_tables = std::array<std::array<u32, 256>, CRC32_SLICES>;

constexpr crc_tables make_tables() {
  crc_tables t{};
  for (u32 i = 0; i < 256; ++i) {
    u32 c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ CRC32_POLY_REFLECTED : c >> 1;
    t[0][i] = c;
  }
  for (u32 i = 0; i < 256; ++i) {
    for (u32 s = 1; s < CRC32_SLICES; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
  }
  return t;
}

constexpr crc_tables tables = make_tables();
static_assert(tables[0][1] == 0x77073096u);

}  // namespace

u32 crc32(const void* bytes, u32 length) {
  if (!bytes || length == 0) return 0;
  const auto* p = static_cast<const u8*>(bytes);
  u32 c = CRC32_INIT;
  while (length >= 8) {
    u32 lo;
    u32 hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + 4, 4);
    if constexpr (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__) {
      lo = __builtin_bswap32(lo);
      hi = __builtin_bswap32(hi);
    }
    lo ^= c;
    c = tables[7][lo & 0xFF] ^ tables[6][(lo >> 8) & 0xFF] ^ tables[5][(lo >> 16) & 0xFF] ^
        tables[4][lo >> 24] ^ tables[3][hi & 0xFF] ^ tables[2][(hi >> 8) & 0xFF] ^
        tables[1][(hi >> 16) & 0xFF] ^ tables[0][hi >> 24];
    p += 8;
    length -= 8;
  }
  while (length--) c = (c >> 8) ^ tables[0][(c ^ *p++) & 0xFF];
  return c ^ CRC32_INIT;
}

void crc32_init() {}
u32 QNR_crc32(const void*, u32) { return 0; }
