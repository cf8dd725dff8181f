// The record regeneration runs on, and the copy of a failed request that its reads start from.
#include "firmware/io/raid/regen_resources.h"

#include <cstddef>
#include <cstring>

#include "firmware/runtime/logical_pool.h"
#include "firmware/runtime/physical_request.h"

regen_resources RegenResources{};

void regen_copy_request(physical_request* r, const physical_request* f, u32 drive) {
  constexpr size_t from = offsetof(physical_request, originator_code);
  constexpr size_t to = offsetof(physical_request, iop_sense_byte_0);
  std::memcpy(reinterpret_cast<u8*>(r) + from, reinterpret_cast<const u8*>(f) + from, to - from);
  r->timeout_seconds = f->timeout_seconds;
  r->originator_code = ORIG_INTERNAL_COMMAND;
  r->operation_type = DISK_OPERATION;
  preq_set_stripe_operation(r, 0);
  r->unlock_count = 0;
  r->stripe_lock_id = PREQ_STRIPE_LOCK_NONE;
  r->next_request = nullptr;
  r->sequence = nullptr;
  r->sequence_count = 0;
  r->logical = recover_logical;
  r->actual_drive = static_cast<u16>(drive);
  r->wcxc_transfer_status = {};
  // The buffers stay the failed request's: the copy's completion must not free them.
  r->physical_transfer.buffer_index = nullptr;
  r->xor_read = 0;
  r->xor_multiply_count = 0;
  r->retry_count = 0;
  r->driver_status = DRIVER_STATUS_GOOD;
  r->iop_error = IOP_ERR_DONE;
  r->iop_scsi_status = 0;
}
