#include "firmware/ris/ris_bkgnd_neighbours.h"

namespace bkgnd_ris_ops_default {
// No erase or expansion runs or is queued.
ZORVA_DEFAULT_ROW void expand_abort(u32, u32) {}
}  // namespace bkgnd_ris_ops_default

// The erase restart and the parity-initialisation rows are always filled by bring-up.
ZORVA_OPS_TABLE bkgnd_ris_ops bkgnd_ris = {
    // The erase's rows are always filled by bring-up.
    .erase_abort = nullptr,
    .erase_pending = nullptr,
    .expand_abort = bkgnd_ris_ops_default::expand_abort,
    .erase_restart = nullptr,
    .RPI_init = nullptr,
    .RPI_remove_drive = nullptr,
    .RPI_delete_unit = nullptr,
    .RPI_find_least_drive_progress = nullptr,
};
