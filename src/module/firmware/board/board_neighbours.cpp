#include "firmware/board/board_neighbours.h"

// The NVRAM layer's and drive management's entry points are always filled by bring-up.
ZORVA_OPS_TABLE nvram_board_ops nvram_board = {
    .getPlatformId = nullptr,
    .lnv_fvb = nullptr,
    .lnv_initiator_pass_through = nullptr,
    .lnv_host_serial = nullptr,
    .lnv_expose_drives = nullptr,
};

ZORVA_OPS_TABLE drive_board_ops drive_board = {
    .ctrlr_all_connectors_hba = nullptr,
};
