// The backup-power back end of a cache module whose backup source is watched by a small
// controller, the cache PIC: its registers are read and written through the board's cache-PIC
// access (I2C device 8), start-up decides whether a backup or restore happened or failed, and
// the periodic status polls the source, its charge and the flash erase state.
//
// gb_pic_api_init installs it in the backup-power layer's table; the cache-memory start does so
// on a board whose cache memory is backed.
//
// Locking: start-up runs in the PARSE thread; the periodic status in the background thread
// (answering from its buffered record when called under the interrupt-disable lock); the state
// is reset with the part (encl_backup_reset_state).
#pragma once

#include "kernel/types.h"

struct gb_api_table;

// PIC registers.
inline constexpr u8 PIC_REG_CSR1 = 0;  // control and status 1
inline constexpr u8 PIC_REG_CSR2 = 1;
inline constexpr u8 PIC_REG_CSR3 = 2;
inline constexpr u8 PIC_REG_FW_VERSION = 14;
inline constexpr u8 PIC_REG_ID = 15;
inline constexpr u8 PIC_REG_COUNTERS = 16;  // backups, backup failures, brown-outs (u16 BE)
inline constexpr u8 PIC_REG_CHARGER = 19;
inline constexpr u8 PIC_REG_FLASH_MISSING_CLEAR = 30;
inline constexpr u8 PIC_REG_FW_SUBVERSION = 36;
inline constexpr u8 PIC_REG_PROGRAM_ENTRY = 31;
inline constexpr u8 PIC_REG_PROGRAM_DATA = 58;
inline constexpr u8 PIC_REG_PROGRAM_END = 60;
inline constexpr u32 PIC_HEALTH_REGS = 40;

inline constexpr u8 PIC_CSR1_STATE = 0x07;
inline constexpr u8 PIC_CSR1_IDLE = 0x01;
inline constexpr u8 PIC_CSR1_BRN = 0x08;
inline constexpr u8 PIC_CSR1_NOT_CHARGED = 0x10;
inline constexpr u8 PIC_CSR1_DUMP = 0x20;
inline constexpr u8 PIC_CSR1_BDTF = 0x40;
inline constexpr u8 PIC_CSR1_FCD = 0x80;
inline constexpr u8 PIC_CSR3_ERASE = 0x01;
inline constexpr u8 PIC_CSR3_PREVIOUS_CHARGE_ERROR = 0x04;
inline constexpr u8 PIC_CSR3_CHARGING = 0x08;
inline constexpr u8 PIC_CSR3_CHARGED = 0x10;
inline constexpr u8 PIC_CSR3_DETACHED = 0x20;
inline constexpr u8 PIC_CSR3_CHARGE_ERROR = 0x40;
inline constexpr u8 PIC_CHARGER_FAILURE = 0x01;
inline constexpr u8 PIC_ID_APPLICATION = 'A';

void gb_pic_api_init(gb_api_table* table);
void gb_pic_reset_state();

u32 HAL_API_Batt_Init(u32* kind, u32* backup_was_on, u32* min_good_units);
u32 HAL_API_Batt_GetStatus(u32 kind, u8* record);
void HAL_API_Batt_Set(u32 on);
void HAL_CO_FBWC_Flash_PIC_Interrupt();

u8 gb_pic_api_is_flag_set(u8 id);
u8 gb_pic_api_get_flag(u8 id);
void gb_pic_api_set_flag(u8 id, u8 value);
u8 gb_pic_ps_present();
u8 gb_pic_ps_charged();
u16 gb_pic_get_major_revision();
void gb_pic_set_preservation(u32 on);
u8 gb_pic_enable_preservation();
u8 gb_pic_flash_memory_erase_and_enable_preservation(u8 a, u8 b);
void gb_pic_set_brn_bit();
u8 gb_pic_clear_fcd_brn_bdtf_bits();
s32 gb_pic_clear_reg_bit(u8 reg, u8 value);
u8 gb_pic_verify_pic_loaded_image();
u8 gb_pic_clear_error_flash_mem_present();
u8 gb_pic_restore_performed_without_supercap_present();
void gb_pic_set_restore_energy_source_present(u8 present);
const char* gb_pic_decode_backup_status(u8 code);
const char* gb_pic_decode_restore_status(u8 code);
u32 gb_pic_read_pic_register(u8 reg, u8* out);

// Reprogramming the PIC from the ROM layout's image (backup_pic_flash.cpp): whether the image is
// fit (1) and, unless skipped, whether the running firmware may be flashed; the programming (0
// done or not needed, 1 failed); the console's "hw pic reflash" (forced).
u8 gb_pic_validate_flash_fw(u8 skip_version_check);
u32 gb_pic_program_pic(u8 forced);
int cli_gb_pic_reflash_pic(int argc, char** argv);
// The checks the programming makes of an image before it touches the PIC, on `size` bytes held
// at `bytes`: the header (its name and version) and every record of the text that would be
// written. 0 when the image would be programmed (its version and subversion answered), 1 after
// the failure's messages. Touches no register.
u32 gb_pic_check_image(const u8* bytes, u32 size, u8* version, u8* subversion);
// The back end's state after a programming: failed (PIC state bits 0 and 1, the hardware error);
// done with `version` running (the hardware error of an earlier failure cleared).
void gb_pic_note_flash_failure();
void gb_pic_note_flash_done(u8 version);

void gb_pic_display_status();
void gb_pic_display_critical_reg();
void gb_pic_display_all_regs();
void gb_pic_display_counters_reg(u32 which);
