// The parity engine: over one drive block range of a parity group it reads the group's members
// into one accumulation buffer by XOR and either writes the result to a target drive (generate:
// every member but the target is read, so the target receives what the others imply) or proves
// the XOR of all members zero (check: every member, the target included, is read and the buffer
// zero-checked, nothing written).
//
// The chain: the first read zero-fills the buffer and takes the stripe lock of the range; every
// read names the final request (the write or zero check of the target) as its sequence. Status
// bits are the copy engine's (copy_compare.h): 1 a source read error, 2 a target read error (a
// check), 4 a difference (a check), 8 the write failed, 16 not possible (alone).
//
// Locking: the blocking form sleeps in its calling task until the chain completes; the
// non-blocking form finishes in the completion path.
#pragma once

#include "firmware/io/copy_compare.h"

// Engine modes.
inline constexpr u32 PARITY_MODE_GENERATE = 0;
inline constexpr u32 PARITY_MODE_CHECK = 1;
inline constexpr u32 PARITY_MODE_CHECK_FIND_MISMATCH = 3;

u32 generate_or_check_parity_build_ios(u8 unit, u8 target, u8 second_half, u64 drive_block,
                                       u32 count, const u8* cfg, u32 mode, u32 flags,
                                       logical_request* request, coc_chain* out);
u32 generate_or_check_parity(u8 unit, u8 target, u8 second_half, u64 drive_block, u32 count,
                             const u8* cfg, u32 mode, u32 flags);
// 0 started; 16 refused (its completion has then already been reported).
u32 generate_or_check_parity_non_blocking(u8 unit, u8 target, u8 second_half, u64 drive_block,
                                          u32 count, const u8* cfg, u32 mode, u32 flags);
u32 generate_or_check_parity_callback(logical_request* request, void* context, u32 status);
