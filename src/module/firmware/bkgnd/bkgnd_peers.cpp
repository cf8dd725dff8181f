#include "firmware/bkgnd/bkgnd_peers.h"

ZORVA_OPS_TABLE bkgnd_peer_ops bkgnd_peers = {
    .cache_power_up_flush = nullptr,  // the write cache's, installed by bring-up
    .check_batteries = nullptr,  // the write cache's, installed by bring-up
    .allocate_cache_ram = nullptr,  // the write cache's lending, installed by bring-up
    .free_cache_ram = nullptr,
    .cache_ram_address = nullptr,
    .cache_data_area_bytes = nullptr,
    .expansion_cache_blockers = nullptr,  // the write cache's, installed by bring-up
    .gb_is_embedded = nullptr,
    .update_box_cabling_status = nullptr,  // bring-up always fills it
    .send_timestamp_to_all_enclosures_every_24hr = nullptr,  // bring-up always fills it
    .Send_Timestamp_to_All_Enclosures = nullptr,  // bring-up always fills it
    .sep_fatal_cmd_errors = nullptr,  // bring-up always fills it
    .sep_fatal_cmd_error = nullptr,  // bring-up always fills it
    .process_diag_tests = nullptr,
    .check_for_ovk_command = nullptr,
    .drvr_initiate_periodic_sampling = nullptr,
    .performance_task = nullptr,
    .save_performance_data = nullptr,
    .auto_generate_event = nullptr,
    .check_for_bit_bucket_writes = nullptr,  // the I/O path's, installed by bring-up
    .log_ecc_error_take = nullptr,
    .board_requires_SAS_phys_to_remain_enabled = nullptr,
};
