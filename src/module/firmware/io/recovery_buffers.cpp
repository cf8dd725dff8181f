// The error task's sector buffers, taken once, when first needed.
#include "firmware/io/recovery_buffers.h"

#include "firmware/runtime/xrram.h"

// Holds three buffers that are each allocated on first need and then kept for reuse by later
// recoveries.
u8* recovery_buffer_address = nullptr;
u8* ure_recovery_phys_block_buffer = nullptr;
u8* recovery_non_xor_buffer = nullptr;

namespace {

// The descriptor is dropped, so callers keep only the address.
u8* take(u32 sectors) {
  mem_block_desc* desc = nullptr;
  return static_cast<u8*>(XRRAM_Alloc(sectors, &desc, 1));
}

}  // namespace

void recovery_buffers_init() {
  recovery_buffer_address = nullptr;
  ure_recovery_phys_block_buffer = nullptr;
  recovery_non_xor_buffer = nullptr;
}

// A failed call keeps the buffers it did get, and the next call asks only for those still null.
bool take_recovery_buffers() {
  if (!recovery_buffer_address) recovery_buffer_address = take(RECOVERY_BUFFER_SECTORS);
  if (!ure_recovery_phys_block_buffer)
    ure_recovery_phys_block_buffer = take(URE_PHYS_BLOCK_BUFFER_SECTORS);
  if (!recovery_non_xor_buffer) recovery_non_xor_buffer = take(RECOVERY_NON_XOR_BUFFER_SECTORS);
  return recovery_buffer_address && ure_recovery_phys_block_buffer && recovery_non_xor_buffer;
}
