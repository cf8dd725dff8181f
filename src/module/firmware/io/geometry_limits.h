// Limits of a unit's geometry that both the configuration commands and the validation of a
// stored configuration record apply.
//
// Locking: none (pure).
#pragma once

#include "kernel/types.h"

inline constexpr u16 PARITY_STRIP_BLOCKS_MAX = 1024;  // for RAID 4, 5 and 5+1

// 1 when df (the strip size in blocks) is a non-zero power of two and, for fault-tolerance codes
// 1, 3 and 4, at most 1,024 blocks; else 0.
[[nodiscard]] u8 valid_distribution_factor(u16 df, u16 code);
