// What the board layer asks of the floors above it: of the NVRAM layer, through `nvram_board`,
// the platform id and the local NVRAM flags it reads over its working image (the FVB flag, the
// initiator / pass-through mode bit); of drive management, through `drive_board`, whether every
// connector is in HBA mode (reduced event mode together with the pass-through bit). Bring-up
// fills every row.
//
// Locking: see runtime/ops_table.h.
#pragma once

#include "firmware/runtime/ops_table.h"
#include "kernel/types.h"

struct nvram_board_ops {
  u32 (*getPlatformId)();
  bool (*lnv_fvb)();
  bool (*lnv_initiator_pass_through)();
};
extern nvram_board_ops nvram_board;

struct drive_board_ops {
  // 1 when every connector of the board is in HBA mode (drive/ctrlr_mode.h).
  u8 (*ctrlr_all_connectors_hba)();
};
extern drive_board_ops drive_board;
