// What the configuration layer asks of background operations, through `bkgnd_ris`: the erase,
// expansion and parity-initialisation bookkeeping of units and drives that leave, and the restart
// of erases and of parity initialisation once a configuration is loaded. The pause of
// background work around a change of a unit's drive map is drive access's row
// (pal/bkgnd_services.h).
//
// Default rows: no erase or expansion runs or is queued, so there is nothing to abort.
//
// Locking: see runtime/ops_table.h.
#pragma once

#include "firmware/pal/bkgnd_services.h"  // background_suspend, background_resume
#include "firmware/runtime/ops_table.h"
#include "kernel/types.h"

struct bkgnd_ris_ops {
  // Unit 64 and drive 32 stand for any.
  void (*erase_abort)(u32 unit, u32 drive, u32 reason);
  // 1 while an erase of the unit is queued or running.
  u8 (*erase_pending)(u32 unit);
  void (*expand_abort)(u32 unit, u32 reason);
  // Resumes the erases the loaded record has queued or running.
  void (*erase_restart)();
  // Parity initialisation starts over with the loaded record.
  void (*RPI_init)();
  // Rapid parity initialisation: a drive or a unit no longer takes part.
  void (*RPI_remove_drive)(u32 drive, u32 unit);
  void (*RPI_delete_unit)(u32 unit);
  // The least progress of the unit's parity initialisation over its drives, in blocks.
  u64 (*RPI_find_least_drive_progress)(u32 unit);
};
extern bkgnd_ris_ops bkgnd_ris;
