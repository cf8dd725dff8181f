// What the HAL and the configuration load ask of the backup-power layer, through `encl_backup`.
//
// Bring-up installs the backup-power layer's wrappers (encl/backup_layer.h) in every row.
//
// Locking: see runtime/ops_table.h.
#pragma once

#include "firmware/runtime/ops_table.h"
#include "kernel/types.h"

struct encl_backup_ops {
  void (*init_green_backup_layer)();
  // A board whose cache memory is backed: the layer with its back end, and the back end's init
  // (kind, whether backup power was left on, the minimum of good units); 0 when it went well.
  u32 (*backup_power_start)(u32* kind, u32* backup_was_on, u32* min_good_units);
  bool (*gb_is_cache_pic)();
  void (*gb_set_pic_brn_bit)();
  bool (*gb_hw_error)();
  bool (*gb_pic_in_bootloader)();
  void (*gb_clear_backup_error_flag)();
  // The back end reported that its last backup, or its last restore, failed.
  bool (*gb_backup_error)();
  bool (*gb_restore_error)();
  // Reprogramming the cache-module PIC from the image RLOT_ADDR_FLASH_PIC_FW points at: whether
  // the image loaded in the PIC verifies; whether the image is fit to program (f 1: the loaded one
  // did not verify); the programming, 0 when it succeeded.
  bool (*gb_verify_pic_loaded_image)();
  bool (*gb_validate_pic_flash_fw)(u32 f);
  u32 (*gb_program_pic)(u32 f);
  // ---- asked by the write cache's posted-write control
  u32 (*get_battery_type)();
  u32 (*gb_get_status)(u32 kind, u8* record);  // record: 24 bytes, passed through unread
  void (*gb_set_preservation)(u32 on);
  u32 (*gb_start_cleanup)();
  u8 (*gb_backup_power_source_present)();
  u8 (*gb_backup_power_source_charged)();
  u8 (*gb_charge_error)();  // 2: charger circuit failure
  u8 (*gb_get_disabled_flag)();
  u8 (*gb_erase_needed)();
  u8 (*gb_erase_started)();
  u8 (*gb_previous_backup_error)();
  u8 (*gb_previous_restore_error)();
  u8 (*gb_data_preservation_event_detected)();
  void (*gb_clear_brnout_restore_flag)();
  u8 (*gb_clear_error_flash_mem_present)();
  u8 (*gb_clear_pic_preserve_bits)();
  u8 (*gb_erase_flash_and_enable_preservation)(u8 a, u8 b);
  // ---- asked by the data-retention diagnostic: the hardware-error mark a failed retention
  // check sets
  void (*gb_set_hw_error_flag)(u8 on);
  // ---- asked by the black box's controller record: the backup-power controller's major
  // firmware revision (0 before it was read)
  u16 (*gb_get_major_fw_revision)();
  // ---- asked by the cache's restart: the backup, restore and charge errors a configuration
  // persisted, set again in the layer (charge: 2 for a charger circuit failure)
  void (*gb_set_backup_error_flag)(u8 on);
  void (*gb_set_restore_error_flag)(u8 on);
  void (*gb_set_charge_error_flag)(u8 value);
};
extern encl_backup_ops encl_backup;
