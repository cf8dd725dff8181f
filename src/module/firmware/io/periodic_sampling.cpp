#include "firmware/io/periodic_sampling.h"

periodic_sampling_state ps = {};
pms_statistics pms_record = {};

// Bring-up fills every row.
ZORVA_OPS_TABLE diag_io_ops diag_io = {
    .mp_get = nullptr,
    .mp_add = nullptr,
    .mp_add64 = nullptr,
    .periodic_sampling_cfgtable_updated = nullptr,
    .period_sampling_command_complete = nullptr,
    .pms_calculate_cmdlist_latency = nullptr,
    .pms_count_logicals = nullptr,
    .pms_calculate_logical_latency = nullptr,
    .pms_count_physical = nullptr,
    .pms_timer_tick = nullptr,
    .pms_count_cache = nullptr,
    .pms_start = nullptr,
    .pms_stop = nullptr,
    .pms_read_record = nullptr,
    .periodic_sampling_configure = nullptr,
    .periodic_sampling_reset_timer = nullptr,
    .periodic_sampling_flush_received = nullptr,
    .periodic_sampling_flush_completed = nullptr,
    .check_for_ovk_command = nullptr,
    .bb_com_setup_buffer = nullptr,
    .fill_bb_data = nullptr,
    .bb_com_clear_buffer = nullptr,
    .diag_data_retention_testing = nullptr,
    .diag_main = nullptr,
    .read_monitor_data_for_all_drives = nullptr,
    .log_lreq = nullptr,
};
