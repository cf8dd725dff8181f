// The backup-power layer: one dispatch table (`gb_api`) that a back end fills, and one wrapper
// per question that calls its slot and gives a fixed answer when the slot is empty. The write
// cache asks it whether backed memory survives a power loss.
//
// The cache-memory start calls init_green_backup_layer, which empties the table and installs
// only a set-preservation stub; a board whose memory is backed installs its back end after it.
// With the table empty every question answers "no source present, no error, no event, kind 0".
//
// Locking: the wrappers take no lock; callers hold the interrupt-disable lock where they need it.
#pragma once

#include "kernel/types.h"

inline constexpr u32 GB_KIND_NONE = 0;
inline constexpr u32 GB_KIND_CACHE_PIC = 1;
inline constexpr u32 GB_KIND_EMBEDDED = 2;
inline constexpr u32 GB_STATUS_RECORD_SIZE = 24;
inline constexpr u32 GB_FLASH_STATUS_SIZE = 40;

// Flag ids (asked through is_flag_set unless noted).
inline constexpr u8 GB_FLAG_HW_ERROR = 1;
inline constexpr u8 GB_FLAG_BACKUP_ERROR = 2;
inline constexpr u8 GB_FLAG_RESTORE_ERROR = 3;
inline constexpr u8 GB_FLAG_PREVIOUS_BACKUP_ERROR = 4;
inline constexpr u8 GB_FLAG_PREVIOUS_RESTORE_ERROR = 5;
inline constexpr u8 GB_FLAG_CHARGE_ERROR = 6;  // value 2: charger circuit failure
inline constexpr u8 GB_FLAG_BROWNOUT_EVENT = 7;
inline constexpr u8 GB_FLAG_RESTORE_EVENT = 8;
inline constexpr u8 GB_FLAG_PRESERVATION_DISABLED = 9;  // get_flag
inline constexpr u8 GB_FLAG_ERASE_NEEDED = 10;          // get_flag: the erase state
inline constexpr u8 GB_FLAG_ERASE_STARTED = 11;
inline constexpr u8 GB_FLAG_DATA_PRESERVATION_EVENT = 12;  // get_flag / set_flag
inline constexpr u8 GB_FLAG_PIC_IN_BOOTLOADER = 13;
inline constexpr u8 GB_FLAG_PIC_NOT_RESPONDING = 14;
inline constexpr u8 GB_FLAG_PIC_INTERRUPTS_SUPPORTED = 15;
inline constexpr u8 GB_FLAG_PIC_INTERRUPT_ASSERTED = 16;
inline constexpr u8 GB_FLAG_TRANSPORTABLE_FLASH = 17;
inline constexpr u8 GB_FLAG_FBWC_STATUS = 18;  // get_flag

struct gb_api_table {
  u32 kind;
  u32 (*init)(u32* kind, u32* backup_was_on, u32* min_good_units);
  u32 (*get_status)(u32 kind, u8* record);  // record: GB_STATUS_RECORD_SIZE bytes
  void (*set_preservation)(u32 on);
  void (*cleanup)();
  u16 (*major_revision)();
  u16 (*minor_revision)();
  u8 (*is_flag_set)(u8 id);
  u8 (*get_flag)(u8 id);
  void (*set_flag)(u8 id, u8 value);
  u8 (*source_present)();
  u8 (*source_charged)();
  u32 (*backup_state)();
  u32 (*flash_status)(u8* record);  // record: GB_FLASH_STATUS_SIZE bytes
  u32 (*flash_erase)();
  u8 (*validate_pic_image)(u8 skip_version_check);
  u32 (*program_pic)(u8 forced);
  s32 (*clear_pic_reg_bits)(u8 reg, u8 value);
  u8 (*clear_pic_preserve_bits)();
  u8 (*erase_and_enable_preservation)(u8 a, u8 b);
  u8 (*verify_loaded_image)();
  void (*set_pic_brn_bit)();
  u8 (*clear_flash_present_error)();
  u8 (*restore_without_source)();
  const char* (*decode_backup_status)(u8 code);
  void (*set_restore_source_present)(u8 present);
  u32 (*format_flash)();
  u32 (*read_pic_register)(u8 reg, u8* out);
};
extern gb_api_table gb_api;

void init_green_backup_layer();
// The layer's table and its back end as a fresh load has them.
void backup_layer_reset();
// The start of a board whose cache memory is backed: the layer with the cache-PIC back end, and
// the back end's init (kind, whether backup power was left on, the minimum of good units).
u32 backup_power_start(u32* kind, u32* backup_was_on, u32* min_good_units);

bool gb_is_cache_pic();
bool gb_is_embedded();
u32 gb_init(u32* kind, u32* backup_was_on, u32* min_good_units);
u32 gb_get_status(u32 kind, u8* record);
void gb_set_preservation(u32 on);
u32 gb_start_cleanup();
u32 gb_get_flash_status(u8* record);
u32 gb_start_flash_erase();

u8 gb_hw_error();
u8 gb_backup_error();
u8 gb_restore_error();
u8 gb_previous_backup_error();
u8 gb_previous_restore_error();
u8 gb_charge_error();
u8 gb_brownout_event_detected();
u8 gb_restore_event_detected();
u8 gb_erase_needed();
u8 gb_erase_started();
u8 gb_pic_in_bootloader();
u8 gb_pic_not_responding();
u8 gb_pic_interrupts_supported();
u8 gb_pic_interrupt_asserted();
u8 gb_transportable_nand_supported();
u8 gb_get_disabled_flag();
u8 gb_data_preservation_event_detected();

void gb_set_hw_error_flag(u8 v);
void gb_set_backup_error_flag(u8 v);
void gb_clear_backup_error_flag();
void gb_set_restore_error_flag(u8 v);
void gb_set_previous_error_flag(u8 v);
void gb_set_charge_error_flag(u8 v);
void gb_clear_brnout_restore_flag();

u8 gb_backup_power_source_present();
u8 gb_backup_power_source_charged();
// The console's battery lines: how many backup sources are present, and a map of the charged ones
// (bit u for unit u); answers 0.
u32 gb_battery_status(u32* count, u32* charged_map);
u16 gb_get_major_fw_revision();
u16 gb_get_minor_fw_revision();
u32 gb_get_bkps_state();

// Asked of the cache-PIC back end only (kind 1); another kind gets the default.
u8 gb_get_fbwc_status();
u8 gb_get_erase_status();
u32 gb_read_pic_register(u8 reg, u8* out);
u32 gb_format_flash();
void gb_set_restore_energy_source_present(u8 present);
const char* gb_decode_backup_status(u8 code);
u8 gb_restore_performed_without_ps_present();
u8 gb_clear_error_flash_mem_present();
void gb_set_pic_brn_bit();
u8 gb_verify_pic_loaded_image();
u8 gb_erase_flash_and_enable_preservation(u8 a, u8 b);
u8 gb_clear_pic_preserve_bits();
s32 gb_clear_pic_reg_bit(u8 reg, u8 value);
u32 gb_program_pic(u8 forced);
u8 gb_validate_pic_flash_fw(u8 skip_version_check);

// The backup kind the cache asks for (always the cache PIC's), and the MiB of memory to back up:
// the first HAL memory region from index 1 on flagged as cache memory, whole MiB, down to a
// multiple of 8 MiB; 0 without one.
u32 get_battery_type();
u32 get_backup_ram_size();
