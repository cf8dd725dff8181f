/*
 * Turns the raw sense bytes of a failed physical request into key, ASC, ASCQ, VALID and
 * information, whichever of the two SCSI layouts the drive used. Defaults are set first and
 * replaced only when a known response code is found, so the outputs get a defined value on every
 * path, a null request included. The key, ASC and ASCQ can then be handed to the check for a
 * sanitize still in progress.
 */
#include "firmware/io/sense_info.h"

#include <cstring>

#include "firmware/pal/pal_types.h"
#include "firmware/runtime/physical_request.h"

namespace {

constexpr u8 IOP_ERROR_CHECK_CONDITION = 4;
constexpr u8 SENSE_RESPONSE_MASK = 0x7F;  // bit 7 is VALID in the fixed format
constexpr u8 SENSE_FIXED_CURRENT = 0x70;
constexpr u8 SENSE_FIXED_DEFERRED = 0x71;
constexpr u8 SENSE_DESC_CURRENT = 0x72;
constexpr u8 SENSE_DESC_DEFERRED = 0x73;
constexpr u8 SENSE_DESC_INFORMATION = 0x00;
constexpr u32 SENSE_DESC_HEADER = 8;

// Sense fields are big-endian: the bytes 00 00 01 02 give 0x102.
u64 be(const u8* p, u32 n) {
  u64 v = 0;
  for (u32 i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

void get_sense_info(const physical_request* r, u8* key, u8* asc, u8* ascq, u8* valid, u32* info) {
  u8 k = 0, c = 0xFF, q = 0xFF, v = 0;
  u64 information = 0;
  if (r && r->iop_error == IOP_ERROR_CHECK_CONDITION &&
      scsi_status_is_check_condition(r->iop_scsi_status)) {
    u8 s[PREQ_SENSE_SIZE];
    std::memcpy(s, &r->iop_sense_byte_0, sizeof s);
    const u8 code = s[0] & SENSE_RESPONSE_MASK;
    if (code == SENSE_FIXED_CURRENT || code == SENSE_FIXED_DEFERRED) {
      k = s[2] & 0x0F;
      c = s[12];
      q = s[13];
      v = (s[0] & 0x80) ? 1 : 0;
      information = be(s + 3, 4);
    } else if (code == SENSE_DESC_CURRENT || code == SENSE_DESC_DEFERRED) {
      k = s[1] & 0x0F;
      c = s[2];
      q = s[3];
      // Walk the descriptors within what the drive said it sent and what the request holds.
      u32 end = SENSE_DESC_HEADER + s[7];
      if (end > sizeof s) end = sizeof s;
      for (u32 off = SENSE_DESC_HEADER; off + 2 <= end;) {
        // The length byte does not count the two bytes before it: an information descriptor with
        // 0x0A there is 12 bytes long and, at offset 8, ends at 20.
        const u32 len = 2u + s[off + 1];
        if (off + len > end) break;
        if (s[off] == SENSE_DESC_INFORMATION && len >= 12) {
          v = (s[off + 2] & 0x80) ? 1 : 0;
          information = be(s + off + 4, 8);
          break;
        }
        off += len;
      }
    }
  }
  if (key) *key = k;
  if (asc) *asc = c;
  if (ascq) *ascq = q;
  if (valid) *valid = v;
  if (info) *info = static_cast<u32>(information);
}

bool erase_kcq_sanitize_in_progress(u8 key, u8 asc, u8 ascq) {
  return key == 2 && asc == 0x04 && ascq == 0x1B;
}
