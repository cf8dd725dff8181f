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
};
extern encl_backup_ops encl_backup;
