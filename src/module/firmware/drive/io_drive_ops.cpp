#include "firmware/drive/io_drive_ops.h"

#include "firmware/drive/neighbour_flags.h"

logical_request* bus_reset_recovery_logical = nullptr;
u8 FirstCmdFlag = 1;

// The I/O engine's entry points are always filled by bring-up.
ZORVA_OPS_TABLE io_drive_ops io_drive = {
    .queue_drive_request = nullptr,
    .queue_elevator_request = nullptr,
    .reset_recovery_request_complete = nullptr,
    .get_sense_info = nullptr,
    .erase_kcq_sanitize_in_progress = nullptr,
    .fail_outstanding_drive_requests = nullptr,
    .retrieve_startup_errors = nullptr,
};
