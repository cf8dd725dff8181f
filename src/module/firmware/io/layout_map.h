// The layout map of a unit as host tools read it (BMIC 0xC8 "GET_RAID_LAYOUT_MAP"): a 64-byte
// header with the unit's geometry, then one 8-byte entry per drive strip of each rotation step of
// each map, naming the drive (the active spare of a member that has one) by the low 32 bits of
// its device handle. Little-endian; a unit that is not in use, or whose level has no layout,
// answers 64 zero bytes.
//
// Locking: none; reads the loaded configuration from the task that runs the command, as its other
// readers do.
#pragma once

#include "kernel/types.h"

// Header offsets.
namespace layout_map {
inline constexpr u32 STRUCT_SIZE = 0;          // u32: 64 + 8 x entries
inline constexpr u32 LOGICAL_BLOCK_SIZE = 4;   // u32: 512
inline constexpr u32 LOGICAL_BLOCK_COUNT = 8;  // u64
inline constexpr u32 PHYSICAL_BLOCK_SHIFT = 16;
inline constexpr u32 PHYSICAL_ROTATION_SHIFT = 17;
inline constexpr u32 STRIP_SIZE = 18;            // u16
inline constexpr u32 DISK_STARTING_BLOCK = 20;   // u64
inline constexpr u32 DISK_BLOCK_COUNT = 28;      // u64
inline constexpr u32 DATA_DISKS_PER_ROW = 36;    // u16
inline constexpr u32 PARITY_DISKS_PER_ROW = 38;  // u16
inline constexpr u32 ROW_COUNT = 40;             // u16
inline constexpr u32 MAP_COUNT = 42;             // u16
inline constexpr u32 FLAGS = 44;                 // u16
inline constexpr u32 RESERVED = 46;              // 18 bytes
inline constexpr u32 HEADER_SIZE = 64;
inline constexpr u32 ENTRY_SIZE = 8;  // u32 handle, 4 bytes 0
inline constexpr u16 FLAG_ENCRYPTED = 0x1;
static_assert(DISK_STARTING_BLOCK == STRIP_SIZE + 2 && DISK_BLOCK_COUNT == DISK_STARTING_BLOCK + 8);
static_assert(DATA_DISKS_PER_ROW == DISK_BLOCK_COUNT + 8 && RESERVED + 18 == HEADER_SIZE);
}  // namespace layout_map

// The reply for unit `unit`, from the byte pool (the caller frees it with __mem_free of
// MEM_POOL_LPRAM); *length its size. Null only when no memory is to be had.
u8* build_raid_layout_map(u32 unit, u32* length);
// Prints a reply on the console; nothing past `length` bytes is read.
void print_layout_info(const u8* map, u32 length);
