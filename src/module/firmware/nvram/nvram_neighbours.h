// What the NVRAM layer asks of the configuration, through `ris_nvram`: whether one is loaded, its
// save counter and signature, and the controller area that keeps the cache NVRAM's error
// counters.
//
// Bring-up fills every row with the configuration's functions (ris/record/ris.h,
// ris/ris_queries.h).
//
// Locking: see runtime/ops_table.h.
#pragma once

#include "firmware/hal/green_backup.h"
#include "firmware/nvram/ctrlr_mode_entry.h"
#include "firmware/runtime/ops_table.h"
#include "kernel/types.h"

struct ris_nvram_ops {
  bool (*ris_loaded)();
  u32 (*ris_config_save_counter)();  // 0 when none is loaded
  u32 (*ris_global_config_sig)();
  // Copies the cache NVRAM's counters and 96-byte error log into the configuration's controller
  // area.
  void (*ris_set_cache_errors)(u16 read_errors, u16 write_errors, const u8* error_log);
};
extern ris_nvram_ops ris_nvram;
