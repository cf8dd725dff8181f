#include "firmware/runtime/scsi_sense.h"

#include <algorithm>
#include <cstring>

using namespace hw;

namespace {

void put_be(u8* p, u64 v, u32 n) {
  for (u32 i = 0; i < n; ++i) p[i] = static_cast<u8>(v >> (8 * (n - 1 - i)));
}

u64 get_be(const u8* p, u32 n) {
  u64 v = 0;
  for (u32 i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

sense_format sense_format_of(u8 byte0) {
  const u8 code = byte0 & SENSE_RESPONSE_MASK;
  return code == SENSE_DESC_CURRENT || code == SENSE_DESC_DEFERRED ? sense_format::descriptor
                                                                   : sense_format::fixed;
}

u32 sense_build(u8* out, u32 room, sense_format format, sense_code code, const u64* information) {
  u8 s[SENSE_DESC_INFO_LENGTH] = {};
  u32 length = 0;
  if (format == sense_format::descriptor) {
    s[0] = SENSE_DESC_CURRENT;
    s[SENSE_DESC_KEY] = code.key & SK_MASK;
    s[SENSE_DESC_ASC] = code.asc;
    s[SENSE_DESC_ASCQ] = code.ascq;
    length = SENSE_DESC_FIRST;
    if (information) {
      u8* d = s + SENSE_DESC_FIRST;
      d[0] = SENSE_DESC_TYPE_INFORMATION;
      d[1] = SENSE_DESC_INFORMATION_ADDL;
      d[2] = SENSE_VALID;
      put_be(d + 4, *information, 8);
      length += SENSE_DESC_INFORMATION_SIZE;
    }
    s[SENSE_DESC_ADDL_LENGTH] = static_cast<u8>(length - SENSE_DESC_FIRST);
  } else {
    s[0] = SENSE_FIXED_CURRENT;
    s[SENSE_FIXED_KEY] = code.key & SK_MASK;
    if (information && *information <= 0xFFFFFFFFull) {
      s[0] |= SENSE_VALID;
      put_be(s + SENSE_FIXED_INFO, *information, 4);
    }
    s[SENSE_FIXED_ADDL_LENGTH] = SENSE_FIXED_LENGTH - (SENSE_FIXED_ADDL_LENGTH + 1);
    s[SENSE_FIXED_ASC] = code.asc;
    s[SENSE_FIXED_ASCQ] = code.ascq;
    length = SENSE_FIXED_LENGTH;
  }
  const u32 n = out ? std::min(room, length) : 0;
  if (n) std::memcpy(out, s, n);
  return n;
}

bool sense_decode(const u8* s, u32 length, sense_decoded* out) {
  sense_decoded d{};
  if (!s || length == 0) return false;
  d.response = s[0] & SENSE_RESPONSE_MASK;
  if (d.response == SENSE_FIXED_CURRENT || d.response == SENSE_FIXED_DEFERRED) {
    if (length < SENSE_FIXED_ASCQ + 1) return false;
    d.code = {static_cast<u8>(s[SENSE_FIXED_KEY] & SK_MASK), s[SENSE_FIXED_ASC],
              s[SENSE_FIXED_ASCQ]};
    d.valid = (s[0] & SENSE_VALID) != 0;
    d.information = get_be(s + SENSE_FIXED_INFO, 4);
  } else if (d.response == SENSE_DESC_CURRENT || d.response == SENSE_DESC_DEFERRED) {
    if (length < SENSE_DESC_FIRST) return false;
    d.code = {static_cast<u8>(s[SENSE_DESC_KEY] & SK_MASK), s[SENSE_DESC_ASC], s[SENSE_DESC_ASCQ]};
    const u32 end = std::min<u32>(SENSE_DESC_FIRST + s[SENSE_DESC_ADDL_LENGTH], length);
    for (u32 at = SENSE_DESC_FIRST; at + 2 <= end;) {
      const u32 size = 2u + s[at + 1];
      if (at + size > end) break;
      if (s[at] == SENSE_DESC_TYPE_INFORMATION && size >= SENSE_DESC_INFORMATION_SIZE) {
        d.valid = (s[at + 2] & SENSE_VALID) != 0;
        d.information = get_be(s + at + 4, 8);
        break;
      }
      at += size;
    }
  } else {
    return false;
  }
  if (out) *out = d;
  return true;
}
