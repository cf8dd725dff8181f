#include "firmware/drive/bkgnd_drive_ops.h"

#include "firmware/drive/neighbour_flags.h"
#include "firmware/pal/drive_params.h"
#include "firmware/ris/record/ris.h"
#include "firmware/runtime/rtos.h"

bkgnd_drive_ops_state bkgnd_drive_state = {0};
std::atomic<u8> host_background_pause{0};
std::atomic<u8> background_waiting_for_cli_bmic{0};

ZORVA_OPS_TABLE bkgnd_drive_ops bkgnd_drive = {
    // The rebuild's rows are always filled by bring-up.
    .drive_being_rebuilt = nullptr,
    // The erase's rows are always filled by bring-up.
    .drive_being_erased = nullptr,
    // The expansion's rows are always filled by bring-up.
    .drive_being_expanded = nullptr,
    .expand_pending = nullptr,
    .is_drive_sanitizing = nullptr,
    .check_drive_sanitizing = nullptr,  // the sanitize rows: filled by bring-up
    .RPI_check_drive_capability = nullptr,  // filled by bring-up
    .check_initial_drive_power_on_hours = nullptr,  // filled by bring-up
    .update_sanitize_support = nullptr,
    .check_drive_workload_page = nullptr,  // filled by bring-up
    .erase_clear_sanitize_params = nullptr,
    .RPI_add_drive = nullptr,  // filled by bring-up
    .reading_from_rebuilt_blocks = nullptr,
    .rebuild_quiesce_cancel_on_blocking_io = nullptr,
    .rebuild_set_read_error = nullptr,
    .drive_rebuild_aborted = nullptr,
    .handle_completing_non_blocking_surface_io = nullptr,  // bring-up fills the scan's row
    .rebuildable_replacement = nullptr,
    .logical_request_to_logical_data = nullptr,  // the expansion's rows: filled by bring-up
    .expand_dequeue_req_for_old_cfg = nullptr,
};
