// What the board layer asks of the floors above it: of the NVRAM layer, through `nvram_board`,
// the platform id and the local NVRAM flags it reads over its working image (the FVB flag, the
// initiator / pass-through mode bit) and, for the carriers' tray records of the enclosure layer
// above the board, the server's serial number the host set; of drive management, through
// `drive_board`, whether every connector is in HBA mode (reduced event mode together with the
// pass-through bit). Bring-up fills every row.
//
// Locking: see runtime/ops_table.h.
#pragma once

#include "firmware/runtime/ops_table.h"
#include "kernel/types.h"

struct nvram_board_ops {
  u32 (*getPlatformId)();
  bool (*lnv_fvb)();
  bool (*lnv_initiator_pass_through)();
  // Copies the host serial number of the local NVRAM's working image (16 bytes) into `out`.
  void (*lnv_host_serial)(u8 out[16]);
  // The local NVRAM flag that exposes the drives (drive certification) with every connector in
  // HBA mode.
  bool (*lnv_expose_drives)();
};
extern nvram_board_ops nvram_board;

struct drive_board_ops {
  // 1 when every connector of the board is in HBA mode (drive/ctrlr_mode.h).
  u8 (*ctrlr_all_connectors_hba)();
};
extern drive_board_ops drive_board;
