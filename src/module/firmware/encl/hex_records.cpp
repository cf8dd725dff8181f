// Intel HEX records of a firmware image, bounded by the image's length.
#include "firmware/encl/hex_records.h"

bool hex_walk::next(hex_record* out) {
  while (pos < end && text.u8_at(pos) != ':') ++pos;
  if (pos >= end) return false;
  out->at = ++pos;
  while (pos < end && text.u8_at(pos) != '\r' && text.u8_at(pos) != '\n' && text.u8_at(pos) != ':')
    ++pos;
  out->length = pos - out->at;
  out->line = ++line;
  return true;
}

char hex_walk::type_of(const hex_record& r) {
  return r.length > HEX_TYPE_AT ? static_cast<char>(text.u8_at(r.at + HEX_TYPE_AT)) : '\0';
}

hex_fault hex_convert(hex_walk& w, const hex_record& r, u8* out, u32 capacity, u32* n,
                      u32* bad_at) {
  for (u32 i = 0; i < r.length; ++i) {
    const u8 c = w.text.u8_at(r.at + i);
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) {
      *bad_at = i;
      return hex_fault::bad_digit;
    }
  }
  if (r.length % 2 != 0 || r.length < HEX_RECORD_CHARS_MIN) {
    *bad_at = r.length;
    return hex_fault::short_record;
  }
  if (r.length / 2 > capacity) return hex_fault::too_long;
  *n = r.length / 2;
  for (u32 i = 0; i < *n; ++i) (void)w.text.hex_byte(r.at + 2 * i, &out[i]);
  return hex_fault::none;
}

bool hex_record_sound(const u8* bytes, u32 n) {
  if (n < HEX_RECORD_OVERHEAD || bytes[0] != n - HEX_RECORD_OVERHEAD) return false;
  u8 sum = 0;
  for (u32 i = 0; i < n; ++i) sum = static_cast<u8>(sum + bytes[i]);
  return sum == 0;
}
