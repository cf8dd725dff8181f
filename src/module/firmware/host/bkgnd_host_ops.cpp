// The default rows of `bkgnd_host`: no services run, so there are none to stop. Bring-up always
// fills the rebuild's rows, the surface scan's rows, parity initialisation, the deferred
// drive-firmware update and the pause commands.
#include "firmware/host/host_neighbours.h"
#include "firmware/runtime/standin.h"

namespace bkgnd_host_ops_default {
ZORVA_DEFAULT_ROW u32 services_stop_all(u32) { return 0; }
ZORVA_DEFAULT_ROW void services_restart(u32, u32) {}
}  // namespace bkgnd_host_ops_default

namespace row = bkgnd_host_ops_default;
ZORVA_OPS_TABLE bkgnd_host_ops bkgnd_host = {
    .services_stop_all = row::services_stop_all,
    .services_restart = row::services_restart,
    .surface_force_scan_complete = nullptr,
    .surface_restart = nullptr,
    .bmic_set_surface_delay = nullptr,
    .bmic_sense_surface_status = nullptr,
    .bmic_erase_invoke = nullptr,
    .bmic_erase_sense = nullptr,
    .RPI_init = nullptr,
    // The rebuild's rows are always filled by bring-up.
    .check_rebuild_qdepth = nullptr,
    .bmic_start_rebuild = nullptr,
    // The deferred drive-firmware update's rows are always filled by bring-up.
    .ddff_update_time = nullptr,
    .ddff_get_info = nullptr,
    .ddff_read = nullptr,
    .ddff_write = nullptr,
    .ddff_set_status = nullptr,
    .bmic_sense_deferred_update_status = nullptr,
    .bmic_background_disable = nullptr,
    .bmic_background_enable = nullptr,
    .background_activity = nullptr,
};
