#include "firmware/drive/diag_drive_ops.h"


// Every row is filled by bring-up.
ZORVA_OPS_TABLE diag_drive_ops diag_drive = {
    .log_rvl_event = nullptr,
    .init_bb_event_data = nullptr,
    .log_bb_host_event = nullptr,
    .read_monitor_data_for_all_drives = nullptr,
    .read_hot_plugged_mp_data = nullptr,
    .mp_get = nullptr,
    .mp_get64 = nullptr,
    .mp_add = nullptr,
    .mp_set_counter = nullptr,
    .save_performance_data_locked = nullptr,
    .mp_predictive_failure_tripped = nullptr,
    .save_failed_drive_acl_data = nullptr,
};
