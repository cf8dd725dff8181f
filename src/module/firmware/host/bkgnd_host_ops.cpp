// The table of `bkgnd_host`: bring-up always fills every row (the services, the surface scan,
// the locate and erase commands, parity initialisation, the rebuild, the deferred drive-firmware
// update and the pause commands).
#include "firmware/host/host_neighbours.h"
#include "firmware/runtime/standin.h"

ZORVA_OPS_TABLE bkgnd_host_ops bkgnd_host = {
    .services_stop_all = nullptr,
    .services_restart = nullptr,
    .surface_force_scan_complete = nullptr,
    .surface_restart = nullptr,
    .bmic_set_surface_delay = nullptr,
    .bmic_sense_surface_status = nullptr,
    .bmic_blink_drive_leds = nullptr,
    .bmic_sense_blinking_drive_leds = nullptr,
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
    .expand_possible = nullptr,
    .bmic_expand_sense_capability = nullptr,
    .expand_update_status = nullptr,
    .expand_queue_unit = nullptr,
    .expand_disable_code = nullptr,
};
