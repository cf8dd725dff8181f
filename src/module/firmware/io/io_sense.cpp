// Sense decoding of finished drive requests, and the least behaviour of bus-reset recovery.
#include "firmware/pal/io_sense.h"

#include "firmware/pal/pal_types.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/physical_request.h"

logical_request* bus_reset_recovery_logical = nullptr;

namespace {
constexpr u8 IOP_ERROR_SENSE = 4;
constexpr u8 SENSE_VALID = 0x80;
constexpr u8 SENSE_CODE_MASK = 0x7F;  // the physical layer may set the VALID bit on the code
}  // namespace

void get_sense_info(const physical_request* r, u8* key, u8* asc, u8* ascq, u8* valid, u32* info) {
  u8 k = 0, c = 0xFF, q = 0xFF, v = 0;
  u32 i = 0;
  if (r && r->iop_error == IOP_ERROR_SENSE && scsi_status_is_check_condition(r->iop_scsi_status)) {
    const u8* s = &r->iop_sense_byte_0;  // the stored sense, PREQ_SENSE_SIZE bytes
    const u8 code = s[0] & SENSE_CODE_MASK;
    if (code == 0x70 || code == 0x71) {
      k = s[2] & 0x0F;
      c = s[12];
      q = s[13];
      v = (s[0] & SENSE_VALID) ? 1 : 0;
      i = static_cast<u32>(s[3]) << 24 | static_cast<u32>(s[4]) << 16 |
          static_cast<u32>(s[5]) << 8 | s[6];
    } else if (code == 0x72 || code == 0x73) {
      k = s[1] & 0x0F;
      c = s[2];
      q = s[3];
      // The information descriptor (type 0), bounded by the stored bytes.
      const u32 end = 8u + s[7] < PREQ_SENSE_SIZE ? 8u + s[7] : PREQ_SENSE_SIZE;
      for (u32 at = 8; at + 1 < end;) {
        const u32 len = s[at + 1];
        if (s[at] == 0 && len >= 10 && at + 12 <= end) {
          v = (s[at + 2] & SENSE_VALID) ? 1 : 0;
          i = static_cast<u32>(s[at + 8]) << 24 | static_cast<u32>(s[at + 9]) << 16 |
              static_cast<u32>(s[at + 10]) << 8 | s[at + 11];
          break;
        }
        at += 2 + len;
      }
    }
  }
  if (key) *key = k;
  if (asc) *asc = c;
  if (ascq) *ascq = q;
  if (valid) *valid = v;
  if (info) *info = i;
}

bool erase_kcq_sanitize_in_progress(u8 key, u8 asc, u8 ascq) {
  return key == 2 && asc == 4 && ascq == 0x1B;
}

void reset_recovery_request_complete(physical_request*) {}
