// Whole-device NV access by device id, the local NVRAM working image and its shadow, and the
// complete NVRAM start.
//
// I2C_ReadDevice / I2C_WriteDevice route the local NVRAM (7) and the cache NVRAM (3) to their own
// routines and the other devices with an image (2 manufacturing data, 4 the first 80 bytes of the
// SPD) to the board layer; any other id moves nothing. The local NVRAM write skips an image equal
// to the shadow (unless the HAL holds a deferred write of it), forces byte 4095 to 0, stores both
// checksums into the caller's buffer and keeps the redundant copy when the board has one. The
// shadow follows only a complete device write, so a failed write is retried by the next one.
//
// Locking: the working image has no lock (see local_nvram_layout.h). Writes made under the global
// interrupt lock are deferred by the HAL I2C layer and replayed by process_deferred_i2c_writes.
#pragma once

#include <atomic>

#include "firmware/hal/nvram_entry.h"
#include "firmware/nvram/cache_nvram.h"
#include "firmware/nvram/local_nvram_layout.h"
#include "kernel/types.h"

inline constexpr u32 NV_MFG_IMAGE_SIZE = 256;
inline constexpr u32 NV_SPD_IMAGE_SIZE = 80;

extern u8 local_nvram[LOCAL_NVRAM_IMAGE_SIZE];  // what the device was last read or written as
extern u8 old_host_serial_number[lnv::HOST_SERIAL_SIZE];
extern u8 old_pci;
// Local NVRAM images written to the device in full (a deferred write counts once flushed).
extern std::atomic<u32> local_nvram_device_writes;

void local_nvram_read(void* destination, u32 offset, u32 length);
// 0, or -1 when the device write failed or the range lies outside the image.
s32 local_nvram_write(const void* source, u32 offset, u32 length);
u32 local_nvram_pci_init();
u32 local_nvram_moved_pci_slot();
void local_nvram_init();
void nvram_init();

void local_nvram_cli_init();
void local_nvram_cli_show_boot_unit_id();
void local_nvram_cli_show_all();
void local_nvram_cli_show_most();
