#include "firmware/ris/ris_bkgnd_neighbours.h"

// The erase, expansion, erase restart and parity-initialisation rows are always filled by
// bring-up.
ZORVA_OPS_TABLE bkgnd_ris_ops bkgnd_ris = {
    // The erase's rows are always filled by bring-up.
    .erase_abort = nullptr,
    .erase_pending = nullptr,
    .expand_abort = nullptr,  // the expansion's, filled by bring-up
    .erase_restart = nullptr,
    .RPI_init = nullptr,
    .RPI_remove_drive = nullptr,
    .RPI_delete_unit = nullptr,
    .RPI_find_least_drive_progress = nullptr,
};
