// The cache module's NVRAM (NV device 3, 256 bytes): the working copy, its shadow, load, write
// and the error log ring. Only bytes 0..127 are ever written, with the checksum in byte 127; the
// upper half is read and kept.
//
// Locking: the working copy has no lock; error logging changes it in any context and only marks
// it for writing. Writes under the global interrupt lock are deferred by the HAL I2C layer.
#pragma once

#include <atomic>
#include <span>

#include "firmware/runtime/lockup_save.h"
#include "kernel/types.h"

inline constexpr u32 CACHE_NVRAM_IMAGE_SIZE = 256;
inline constexpr u32 CACHE_NVRAM_WRITTEN_SIZE = 128;
// The name the HAL I2C layer knows it by.
inline constexpr u32 NVRAM_SIZE_CACHE_USABLE = CACHE_NVRAM_WRITTEN_SIZE;

namespace cnv {
inline constexpr u32 read_errors = 0;       // u16
inline constexpr u32 write_errors = 2;      // u16
inline constexpr u32 error_log = 4;         // 12 x {address u32, transfer_count u32}
inline constexpr u32 ERROR_LOG_ENTRIES = 12;
inline constexpr u32 ERROR_LOG_ENTRY_SIZE = 8;
inline constexpr u32 perm_disabled = 100;   // u8
inline constexpr u32 charging_hours = 101;  // u8
inline constexpr u32 test_flags = 102;      // u8
inline constexpr u32 cache_nvram_flags = 103;  // u8
inline constexpr u32 global_config_sig = 104;  // u32
inline constexpr u32 incarnation_number = 108;  // u16
inline constexpr u32 ram_drive_mb = 110;        // u16
inline constexpr u32 ram_drive_number = 112;    // u16
inline constexpr u32 diags_data_retention_reboots = 114;  // u8
inline constexpr u32 mated_controller = 115;              // u8
inline constexpr u32 checksum = 127;
inline constexpr u32 write_protected = 128;

inline constexpr u32 LOAD_READ_FAILED = 1u << 0;
inline constexpr u32 LOAD_CHECKSUM_FAILED = 1u << 6;
}  // namespace cnv
static_assert(cnv::error_log + cnv::ERROR_LOG_ENTRIES * cnv::ERROR_LOG_ENTRY_SIZE ==
              cnv::perm_disabled);

struct cache_nvram_log_entry {
  u32 address;
  u32 transfer_count;  // 0 = empty slot
};

extern u8 cache_nvram_contents[CACHE_NVRAM_IMAGE_SIZE];
extern u8 cache_nvram[CACHE_NVRAM_IMAGE_SIZE];  // the last image read from or written to the device
extern u8 cache_nvram_contents_updated;
extern u32 cache_nvram_load_status;
// Cache NVRAM images written to the device in full (a deferred write counts once flushed).
extern std::atomic<u32> cache_nvram_device_writes;

s32 cache_nvram_load();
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
