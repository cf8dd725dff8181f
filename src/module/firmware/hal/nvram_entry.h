// The NVRAM images and device writes that the HAL reaches: its I2C layer defers writes of the
// two images made under the global lock and replays them, and the platform chip reads two values
// of the platform table; the cache module edits the cache NVRAM image. The two images live here,
// on the floor that reads and writes them (hal/nvram_entry.cpp); the NVRAM layer (nvram/) fills
// and keeps them. The HAL calls the NVRAM layer through `nvram_hal`, which bring-up always fills;
// the plain declarations are the NVRAM layer's definitions.
//
// Locking of the table: see runtime/ops_table.h.
#pragma once

#include "firmware/runtime/ops_table.h"
#include "kernel/types.h"

// The firmware's image of the local NVRAM: the first 4,096 bytes of the device
// (hw::LOCAL_NVRAM_SIZE is the whole EEPROM).
inline constexpr u32 LOCAL_NVRAM_IMAGE_SIZE = 4096;
extern u8 local_nvram_contents[LOCAL_NVRAM_IMAGE_SIZE];

inline constexpr u32 CACHE_NVRAM_IMAGE_SIZE = 256;
inline constexpr u32 CACHE_NVRAM_WRITTEN_SIZE = 128;
// The name the HAL I2C layer knows it by.
inline constexpr u32 NVRAM_SIZE_CACHE_USABLE = CACHE_NVRAM_WRITTEN_SIZE;
extern u8 cache_nvram_contents[CACHE_NVRAM_IMAGE_SIZE];

// Fields of the cache NVRAM image.
namespace cnv {
inline constexpr u32 read_errors = 0;   // u16
inline constexpr u32 write_errors = 2;  // u16
inline constexpr u32 error_log = 4;     // 12 x {address u32, transfer_count u32}
inline constexpr u32 ERROR_LOG_ENTRIES = 12;
inline constexpr u32 ERROR_LOG_ENTRY_SIZE = 8;
inline constexpr u32 perm_disabled = 100;                 // u8
inline constexpr u32 charging_hours = 101;                // u8
inline constexpr u32 test_flags = 102;                    // u8
inline constexpr u32 cache_nvram_flags = 103;             // u8
inline constexpr u32 global_config_sig = 104;             // u32
inline constexpr u32 incarnation_number = 108;            // u16
inline constexpr u32 ram_drive_mb = 110;                  // u16
inline constexpr u32 ram_drive_number = 112;              // u16
inline constexpr u32 diags_data_retention_reboots = 114;  // u8
inline constexpr u32 mated_controller = 115;              // u8
inline constexpr u32 checksum = 127;
inline constexpr u32 write_protected = 128;

inline constexpr u32 LOAD_READ_FAILED = 1u << 0;
inline constexpr u32 LOAD_CHECKSUM_FAILED = 1u << 6;
}  // namespace cnv
// Reads the cache NVRAM into its image: -1 on a read error, else 0 (a bad checksum zeroes the
// image and answers 0).
s32 cache_nvram_load();

inline constexpr u32 NV_DEVICE_MANUFACTURING = 2;
inline constexpr u32 NV_DEVICE_CACHE_NVRAM = 3;
inline constexpr u32 NV_DEVICE_SPD = 4;
inline constexpr u32 NV_DEVICE_LOCAL_NVRAM = 7;
inline constexpr u32 LOCAL_NVRAM_USABLE_SIZE = LOCAL_NVRAM_IMAGE_SIZE;  // the HAL's deferral check

// Bytes read (4,096 for 7, 256 for 2 and 3, 80 for 4), 0 on failure or for another id.
u32 I2C_ReadDevice(u32 device_id, u8* buffer);
// Bytes written (4,096, or 8,192 with the redundant copy, for 7; 4,096 when 7 is unchanged);
// 0 on failure or for an id without an image.
u32 I2C_WriteDevice(u32 device_id, u8* buffer);

u8 get_MPI_misc_ctrl();
u32 getPlatformId();

struct nvram_hal_ops {
  s32 (*cache_nvram_load)();
  u32 (*I2C_WriteDevice)(u32 device_id, u8* buffer);
  u8 (*get_MPI_misc_ctrl)();
  u32 (*getPlatformId)();
};
extern nvram_hal_ops nvram_hal;
