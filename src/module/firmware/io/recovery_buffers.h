// The error task's sector buffers: the recovery buffer of single-sector reads and writes (sector
// regeneration leaves its result at its start), the buffer of a whole regenerated physical block
// and the small buffer of command parameter lists. They exist once: the first remap takes them
// from the transfer-buffer memory and they live until unload (start-up forgets those of an
// earlier start, whose memory is gone).
//
// Locking: only the ERROR task (or the configuration load before it runs) uses them, one request
// at a time.
#pragma once

#include "kernel/types.h"

inline constexpr u32 RECOVERY_BUFFER_SECTORS = 1024;
inline constexpr u32 URE_PHYS_BLOCK_BUFFER_SECTORS = 512;
inline constexpr u32 RECOVERY_NON_XOR_BUFFER_SECTORS = 6;

extern u8* recovery_buffer_address;
extern u8* ure_recovery_phys_block_buffer;
extern u8* recovery_non_xor_buffer;

// Start-up (error_handling_init): no buffer taken yet.
void recovery_buffers_init();
// Takes the buffers not taken yet (waiting for memory); true when every one is there.
bool take_recovery_buffers();
