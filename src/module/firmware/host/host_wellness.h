// WRITE_WELLNESS (0xA5): the facts only the host knows (date and time, server serial number, PCI
// place, the BIOS drive numbering, the option ROM's POST text), handed over in one 16 KiB block.
//
// Locking: runs on PARSE; the clock update and the first-time carrier records run under
// mrv_lock. The BIOS drive map is written only here and read by the identify replies.
#pragma once

#include "kernel/types.h"

inline constexpr u32 WELLNESS_BLOCK_SIZE = 16384;
inline constexpr u32 WELLNESS_RECORD_AREA = 512;
inline constexpr u32 WELLNESS_POST_LOG_AT = 12800;
inline constexpr u32 WELLNESS_POST_LOG_SIZE = 2048;
inline constexpr u32 WELLNESS_TAG = 0x3E57483C;  // bytes 3C 48 57 3E

inline constexpr u32 BIOS_DRIVE_MAP_ENTRIES = 9;
inline constexpr u32 BIOS_DRIVE_MAP_ENTRY_SIZE = 10;  // flags, BIOS unit, 8-byte CISS LUN
inline constexpr u8 BIOS_DRIVE_TAPE_OR_CD = 1u << 1;
extern u8 bios_drive_map[BIOS_DRIVE_MAP_ENTRIES][BIOS_DRIVE_MAP_ENTRY_SIZE];
extern u8 bios_drive_map_valid;
// The handler, bmic_write_host_wellness, is a row of the command table (host/bmic.h).
