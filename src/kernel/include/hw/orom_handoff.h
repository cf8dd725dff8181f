// The option-ROM hand-off block at the start of host memory region 0 (the transfer buffer),
// little-endian: what the platform's option ROM tells the controller's firmware.
//
// Shared by the machine, which writes it for a board that has the settings, and the module,
// which reads it (interface/resource_info.h names the rest of its fields).
#pragma once

#include "kernel/types.h"

namespace hw {

inline constexpr u32 OROM_BLOCK_SIZE = 1024;
inline constexpr u32 OROM_SIGNATURE = 0xBAD1CAFE;
inline constexpr u32 OROM_SIGNATURE_OFFSET = 0;
inline constexpr u32 OROM_FEATURES_OFFSET = 6;
inline constexpr u8 OROM_FEATURE_BACKUP = 1u << 2;  // the board's cache has backup power
inline constexpr u32 OROM_CACHE_MEM_SIZE_OFFSET = 20;  // u32: bytes of backed cache memory
// The management processor's window: its bus address, its length and the channel's control value
// (bits 0-15 the polling period in 1/256 s, 0 off).
inline constexpr u32 OROM_MGMT_ADDR = 32;     // u64
inline constexpr u32 OROM_MGMT_LEN = 40;      // u32
inline constexpr u32 OROM_MGMT_CONTROL = 44;  // u32

}  // namespace hw
