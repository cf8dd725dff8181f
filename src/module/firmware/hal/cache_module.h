// The cache module: its DRAM described from the SPD (DDR3 and DDR4 rules), the module type from
// the SPD signature, the description `cm` with its operation slots, the copy of the HAL's cache
// memory region, and the `tusk` back end (manufacturing codes and PIC registers).
//
// Locking: built in the start-up thread; the accessors are read without a lock afterwards.
#pragma once

#include "firmware/hal/hal_init.h"
#include "kernel/types.h"

// This is also the value of a zeroed description, so readers should go through cache_module_type,
// which checks `described` first.
inline constexpr u32 CACHE_MODULE_TUSK = 0;
inline constexpr u32 CACHE_MODULE_MARROWLIGHT = 1;
inline constexpr u32 CACHE_MODULE_VINDEL = 2;
inline constexpr u32 CACHE_MODULE_UNKNOWN = 255;

// Values of the byte at SPD_MEMORY_TYPE_AT, which picks the set of offsets used for sizing.
inline constexpr u8 SPD_TYPE_DDR3 = 0x0B;
inline constexpr u8 SPD_TYPE_DDR4 = 0x0C;
inline constexpr u32 SPD_MEMORY_TYPE_AT = 2;
inline constexpr u32 SPD_DENSITY_AT = 4;
inline constexpr u32 SPD_DDR3_ORGANISATION_AT = 7;
inline constexpr u32 SPD_DDR3_BUS_WIDTH_AT = 8;
inline constexpr u32 SPD_DDR4_ORGANISATION_AT = 12;
inline constexpr u32 SPD_DDR4_BUS_WIDTH_AT = 13;
// Offsets used for DDR3 only. They are stored in the u8 fields of ddr_description, so they must
// not exceed 255.
inline constexpr u32 SPD_DDR3_SIGNATURE_AT = 96;
inline constexpr u32 SPD_DDR3_MFG_INFO_AT = 180;
// Must cover index 8, the PCB vendor, the highest that the `tusk` accessors read.
inline constexpr u32 MFG_INFO_SIZE = 9;

struct board_info;

// Rebuilt by each cache_module_init. Any operation slot may be null, so call them through the
// cache_module_ functions, which supply the default.
struct cache_module_description {
  // Set to 1 once the HAL has answered the memory query; until then the type reads as unknown and
  // the solution and power-source flags as 0.
  u8 described;
  u32 type;
  int (*start)(board_info* info);
  int (*grade)();
  u8 (*dram_mfg)();
  u8 (*dram_die_rev)();
  u8 (*reg_buf_mfg)();
  u8 (*reg_buf_rev)();
  u8 (*nand_flash_mfg)();
  u8 (*nand_flash_rev)();
  void (*spare)();
  u8 (*pcb_vendor)();
  int (*backup_power_type)();
  // Null means that there is nothing to check and the source counts as valid.
  bool (*power_source_check)();
  u32 backup_power_needed_mw;
  u32 backup_time_ms;
  // Compared with the low byte of a version only.
  u8 min_flashable_fw_version;
  // A negative result is a failure; null makes the recovery call return -1.
  int (*recovery)();
  u32 cache_memory_size_mib;
  u8 power_source_valid;
  u8 fbwc_solution;
  u8 has_nvram;
};

// Filled by dram_init. An offset has meaning only while its `available` flag is 1.
struct ddr_description {
  u32 size_mib;
  u8 memory_type;
  u8 mfg_info_available;
  u8 signature_available;
  u8 signature_offset;
  u8 mfg_info_offset;
};

extern cache_module_description cm;
// Copy of the first HAL region flagged as cache memory, all zero when there is none.
extern hal_mem_region cm_mem_info;
extern ddr_description ddr_info;
extern u8 mfg_info[MFG_INFO_SIZE];

void cache_module_init();
u32 cache_module_start(void* board_record);
u32 cache_module_type();
const char* cache_module_type_ascii(int type);
u32 cache_module_fbwc_solution();
u8 cache_module_power_source_valid();
u8 cache_module_has_nvram();
u32 cache_module_size_MiB();
u32 cache_module_size();
u16 cache_module_data_width();
u16 cache_module_transfer_rate();
u8 cache_module_transfer_rate_reason();
int cache_module_grade();
int cache_module_backup_power_type();
u8 cache_module_dram_mfg();
u8 cache_module_dram_die_rev();
u8 cache_module_reg_buf_mfg();
u8 cache_module_reg_buf_rev();
u8 cache_module_nand_flash_mfg();
u8 cache_module_nand_flash_rev();
u8 cache_module_pcb_vendor();
u32 cache_module_backup_power_needed_mw();
u32 cache_module_backup_time_ms();
u32 cache_module_firmware_flashable(u32 version);
s32 cache_module_recover_from_backup_failure();

s32 dram_init();
u32 ddr3_dimm_size_MiB();
u32 ddr4_dimm_size_MiB();
u32 dram_dimm_size_MiB();
// Returns 0 when exactly `length` bytes were read, otherwise -1, also for a null buffer or a zero
// length.
s32 dram_spd_read(u32 offset, u8* buffer, u32 length);
s32 dram_signature(u8* buffer, u32 length);
s32 dram_mfg_info(u8* buffer, u32 length);

// Call after dram_init, which supplies the offset of the manufacturing bytes.
void tusk_init(cache_module_description* slots);
s32 tusk_read_reg(u32 offset, u8* buffer, u32 length);
s32 tusk_write_reg(u32 offset, const u8* buffer, u32 length);
int tusk_grade();
u8 tusk_dram_mfg();
u8 tusk_dram_die_rev();
u8 tusk_reg_buf_mfg();
u8 tusk_reg_buf_rev();
u8 tusk_nand_flash_mfg();
u8 tusk_nand_flash_rev();
u8 tusk_pcb_vendor();
int tusk_backup_power_type();
