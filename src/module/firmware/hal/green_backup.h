// What the HAL and the configuration load ask of the backup-power layer, through `encl_backup`.
//
// Default rows: there is no back end, so the layer starts in its minimal form, the cache-module
// PIC is never the back end, the back end reports no error (hardware, backup or restore) and no
// bootloader.
//
// Locking: see runtime/ops_table.h.
#pragma once

#include "firmware/runtime/ops_table.h"
#include "kernel/types.h"

struct encl_backup_ops {
  void (*init_green_backup_layer)();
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
};
extern encl_backup_ops encl_backup;
