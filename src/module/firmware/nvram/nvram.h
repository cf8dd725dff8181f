// The local NVRAM working image and whole-device NV access by device id.
//
// Least behaviour until the NVRAM layer lands: the image lives only in memory; a local NVRAM
// write made under the global lock is deferred (HAL I2C mark) and carried out by
// process_deferred_i2c_writes; local_nvram_device_writes counts the writes that reached the
// device.
#pragma once

#include <atomic>

#include "kernel/types.h"

inline constexpr u32 LOCAL_NVRAM_SIZE = 4096;
inline constexpr u32 NV_DEVICE_CACHE_NVRAM = 3;
inline constexpr u32 NV_DEVICE_LOCAL_NVRAM = 7;
inline constexpr u32 NVRAM_PRIMARY_BOOT_UNIT_ID_OFFSET = 522;
inline constexpr u32 NVRAM_SECONDARY_BOOT_UNIT_ID_OFFSET = 538;

extern u8 local_nvram_contents[LOCAL_NVRAM_SIZE];
extern std::atomic<u32> local_nvram_device_writes;

// Bytes written, or the length when the write was deferred; 0 on failure.
u32 I2C_WriteDevice(u32 device_id, const u8* buffer);
void cache_nvram_update();
