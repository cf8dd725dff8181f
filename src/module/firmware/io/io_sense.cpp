// Sense decoding of finished drive requests, and the bus-reset recovery request.
#include "firmware/pal/io_sense.h"

#include "firmware/pal/pal_types.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/physical_request.h"
#include "firmware/runtime/scsi_sense.h"

void get_sense_info(const physical_request* r, u8* key, u8* asc, u8* ascq, u8* valid, u64* info) {
  sense_decoded d{};
  d.code = {0, 0xFF, 0xFF};
  if (r && r->iop_error == IOP_ERR_CHECK && scsi_status_is_check_condition(r->iop_scsi_status)) {
    sense_decoded stored{};
    // The stored sense, PREQ_SENSE_SIZE bytes from iop_sense_byte_0.
    if (sense_decode(&r->iop_sense_byte_0, PREQ_SENSE_SIZE, &stored)) d = stored;
  }
  if (key) *key = d.code.key;
  if (asc) *asc = d.code.asc;
  if (ascq) *ascq = d.code.ascq;
  if (valid) *valid = d.valid ? 1 : 0;
  if (info) *info = d.information;
}

bool erase_kcq_sanitize_in_progress(u8 key, u8 asc, u8 ascq) {
  return key == hw::SK_NOT_READY && asc == hw::ASC_NOT_READY &&
         ascq == hw::ASCQ_SANITIZE_IN_PROGRESS;
}
