// What the local NVRAM's start-up asks of the controller and connector modes (drive
// management's, drive/ctrlr_mode.h), through `drive_nvram`. Bring-up fills every row.
//
// Locking: see runtime/ops_table.h.
#pragma once

#include "firmware/runtime/ops_table.h"
#include "kernel/types.h"

struct drive_nvram_ops {
  // Start-up, once the local NVRAM image is read: the stored next-start modes take effect.
  void (*ctrlr_mode_load_from_nvram)();
  // Stores the board's default modes (new or upgraded NVRAM image).
  bool (*ctrlr_mode_set_default)(u32 write_now);
  void (*ctrlr_mode_show)();
  void (*ctrlr_mode_cli_init)();
};
extern drive_nvram_ops drive_nvram;
