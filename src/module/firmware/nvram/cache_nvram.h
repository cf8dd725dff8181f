// The cache module's NVRAM (NV device 3, 256 bytes): the working copy, its shadow, load, write
// and the error log ring. Only bytes 0..127 are ever written, with the checksum in byte 127; the
// upper half is read and kept.
//
// Locking: the working copy has no lock; error logging changes it in any context and only marks
// it for writing. Writes under the global interrupt lock are deferred by the HAL I2C layer.
#pragma once

#include <atomic>
#include <span>

#include "firmware/hal/nvram_entry.h"
#include "firmware/runtime/lockup_save.h"
#include "kernel/types.h"

static_assert(cnv::error_log + cnv::ERROR_LOG_ENTRIES * cnv::ERROR_LOG_ENTRY_SIZE ==
              cnv::perm_disabled);

struct cache_nvram_log_entry {
  u32 address;
  u32 transfer_count;  // 0 = empty slot
};

extern u8 cache_nvram[CACHE_NVRAM_IMAGE_SIZE];  // the last image read from or written to the device
extern u8 cache_nvram_contents_updated;
extern u32 cache_nvram_load_status;
// Cache NVRAM images written to the device in full (a deferred write counts once flushed).
extern std::atomic<u32> cache_nvram_device_writes;

u32 cache_nvram_load_status_get();
u32 cache_nvram_write();
u32 cache_nvram_log_in(cache_nvram_log_entry entry);
void cache_nvram_clear_error_log();
void cache_nvram_copy_to_ris();
u32 cache_nvram_I2C_ReadDevice(u32 device_id, u8* buffer);
u32 cache_nvram_I2C_WriteDevice(u32 device_id, u8* buffer);
void cache_nvram_cli_init();

// Field access on the working copy.
u16 cnv_get16(u32 offset);
void cnv_set16(u32 offset, u32 value);
u32 cnv_get32(u32 offset);
void cnv_set32(u32 offset, u32 value);
cache_nvram_log_entry cnv_log_entry(u32 slot);
