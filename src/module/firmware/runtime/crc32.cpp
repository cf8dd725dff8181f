// CRC-32: the stored records carry zlib's crc32 value, so zlib computes it.
#include <zlib.h>

#include "firmware/runtime/utils.h"

u32 crc32(const void* bytes, u32 length) {
  // zlib answers 0 for a null buffer, as for an empty one.
  return static_cast<u32>(::crc32(0UL, static_cast<const Bytef*>(bytes), length));
}

void crc32_init() {}
u32 QNR_crc32(const void*, u32) { return 0; }
