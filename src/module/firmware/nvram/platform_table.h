// The platform image in the bootstrap NVRAM: a chain of tables {length in 4-byte units, id,
// checksum, payload} starting at bootloader size + 8, each summing to 0 modulo 256.
#pragma once

#include "firmware/hal/nvram_entry.h"
#include "kernel/types.h"

inline constexpr u8 PLATFORM_TABLE_READ_ONLY = 1;    // 8 bytes
inline constexpr u8 PLATFORM_TABLE_MPI_BASE = 2;     // 20 bytes
inline constexpr u8 PLATFORM_TABLE_CARRIER = 10;     // 36 bytes
inline constexpr u8 PLATFORM_TABLE_CTRLR_MODE = 14;  // 4 bytes
inline constexpr u32 PLATFORM_TABLE_HEADER_SIZE = 3;
inline constexpr u32 MPI_BASE_TABLE_SIZE = 20;
inline constexpr u32 MPI_FORMAT_REV_AT = 3;
inline constexpr u32 MPI_MISC_CTRL_AT = 17;
inline constexpr u8 MPI_MISC_CTRL_FET = 1u << 3;  // FET/GPO multiplexer; clear = in-band MUX
inline constexpr u8 PLATFORM_IMAGE_MIN_FORMAT_REV = 4;

// Return codes of the table reads and checks.
inline constexpr s32 PIT_OK = 0;
inline constexpr s32 PIT_NOT_FOUND = -1;
inline constexpr s32 PIT_SHORT_READ = -2;
inline constexpr s32 PIT_TOO_LONG = -3;
inline constexpr s32 PIT_BAD_CHECKSUM = -4;

extern u8 ignore_platform_image_revision;

// Offset of table id (in image, or absolute in the bootstrap NVRAM without one), or -1.
s32 offset_to_table(u8 id, u32* length, const u8* image = nullptr, u32 image_length = 0);
s32 read_embedded_platform_table(u8* buffer, u32 size, u8 id);
s32 write_embedded_platform_table(u8* buffer, u32 length, u8 id);
u32 is_embedded_table_valid(u8 id);
u8 set_mpi_base_table(u8 fet);
void save_default_bootstrap();
void dump_platform_image();
u32 flash_platform_image(const u8* image, u32 length);
u8 platform_image_checksum(const u8* image, u32 length);
u32 check_valid_embedded_platform_image(u32 flags);
u32 update_platform_image(u32 flag);
void set_bootstrap_nvram_test(u8 value);
void print_bootstrap_nvram_test();
u32 is_platform_image_good();
u32 get_platform_image_fail_codes();
u32 getBootloaderRev();
u32 getPlatformImageRev();
u32 getPlatformImageBaseRev();
u32 getPlatformImageFormatRev();
void platform_image_init();
