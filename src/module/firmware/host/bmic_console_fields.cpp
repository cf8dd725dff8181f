// Field tables of the BMIC command buffers for the console's "bmic" command (see the header).
#include "firmware/host/bmic_console_fields.h"

#include "firmware/host/config_buffer.h"
#include "firmware/host/ctlr_params.h"

namespace {
template <class F>
constexpr field_desc_record cfg(const char* name) {
  return {name, static_cast<u16>(F::count), F::width, F::offset, nullptr};
}
constexpr field_desc_record END = {nullptr, 0, 0, 0, nullptr};
}  // namespace

// ID_UNIT (0x10), 118 bytes.
const field_desc_record idu_fields[] = {
    {"block_size", 1, 2, 0, nullptr},
    {"bios_unit", 1, 1, 25, nullptr},
    {"volume_label", 64, 1, 30, nullptr},
    {"block_count", 1, 8, 94, nullptr},
    {"inquiry_vpd_page_83_id", 16, 1, 102, nullptr},
    END,
};

// SENSE_UNIT_STATUS (0x12), 1,240 bytes.
const field_desc_record sus_fields[] = {
    {"unit_status", 1, 1, 0, nullptr},
    {"spare_status", 1, 1, 498, nullptr},
    {"unit_flags", 1, 1, 538, nullptr},
    {"blocks_left_to_recover", 1, 8, 988, nullptr},
    {"no_access_yet_zones", 1, 2, 996, nullptr},
    {"unit_encryption_flags", 1, 1, 1026, nullptr},
    END,
};

// BLINK_DRIVE_LEDS (0x16) and SENSE_BLINKING (0x17), the 308-byte blink record.
const field_desc_record blink_fields[] = {
    {"duration", 1, 4, 0, nullptr},
    {"elapsed", 1, 4, 4, nullptr},
    {"legacy_drive", 256, 1, 8, nullptr},
    {"extended_map_offset", 1, 2, 264, nullptr},
    {"extended_map_length", 1, 2, 266, nullptr},
    {"drive", 32, 1, 276, nullptr},
    END,
};

// SENSE_CONFIG, SET_CONFIG, SENSE_ORIG_CONFIG, SPLIT_RESYNC and 0x54: the 372-byte unit
// configuration buffer.
const field_desc_record setcfg_fields[] = {
    cfg<cfgbuf::configuration_signature>("configuration_signature"),
    cfg<cfgbuf::compatibility_port_address>("compatibility_port_address"),
    cfg<cfgbuf::data_distribution_mode>("data_distribution_mode"),
    cfg<cfgbuf::surface_analysis_control>("surface_analysis_control"),
    cfg<cfgbuf::controller_physical_drive_count>("controller_physical_drive_count"),
    cfg<cfgbuf::logical_unit_physical_drive_count>("logical_unit_physical_drive_count"),
    cfg<cfgbuf::fault_tolerance_mode>("fault_tolerance_mode"),
    cfg<cfgbuf::logical_unit_parity_drive_count>("logical_unit_parity_drive_count"),
    cfg<cfgbuf::big_blocks_on_volume>("big_blocks_on_volume"),
    cfg<cfgbuf::block_size_in_bytes>("block_size_in_bytes"),
    cfg<cfgbuf::more_unit_flags>("more_unit_flags"),
    cfg<cfgbuf::rapid_parity_init>("rapid_parity_init"),
    cfg<cfgbuf::num_parity_groups>("num_parity_groups"),
    cfg<cfgbuf::cylinders_shuffled>("cylinders_shuffled"),
    cfg<cfgbuf::heads>("heads"),
    cfg<cfgbuf::translation_sig>("translation_sig"),
    cfg<cfgbuf::physical_sectors>("physical_sectors"),
    cfg<cfgbuf::physical_cylinders_shuffled>("physical_cylinders_shuffled"),
    cfg<cfgbuf::physical_heads>("physical_heads"),
    cfg<cfgbuf::sectors_per_track>("sectors_per_track"),
    cfg<cfgbuf::distribution_factor>("distribution_factor"),
    cfg<cfgbuf::split_up_flags>("split_up_flags"),
    cfg<cfgbuf::configuration_flags>("configuration_flags"),
    cfg<cfgbuf::split_config_sig>("split_config_sig"),
    cfg<cfgbuf::operating_system>("operating_system"),
    cfg<cfgbuf::controller_order>("controller_order"),
    cfg<cfgbuf::additional_information>("additional_information"),
    cfg<cfgbuf::offset_to_data>("offset_to_data"),
    cfg<cfgbuf::backed_out_write_drives>("backed_out_write_drives"),
    cfg<cfgbuf::parity_distribution_mode>("parity_distribution_mode"),
    cfg<cfgbuf::parity_shift_factor>("parity_shift_factor"),
    cfg<cfgbuf::bios_disable>("bios_disable"),
    cfg<cfgbuf::blocks_on_volume>("blocks_on_volume"),
    cfg<cfgbuf::blocks_per_drive>("blocks_per_drive"),
    cfg<cfgbuf::scratch_pad>("scratch_pad"),
    cfg<cfgbuf::big_drive_assignment_map>("big_drive_assignment_map"),
    cfg<cfgbuf::big_spare_assignment_map>("big_spare_assignment_map"),
    cfg<cfgbuf::drive_type_mix_flags>("drive_type_mix_flags"),
    cfg<cfgbuf::split_volume_number>("split_volume_number"),
    cfg<cfgbuf::extended_offset_to_data>("extended_offset_to_data"),
    cfg<cfgbuf::extended_blocks_per_drive>("extended_blocks_per_drive"),
    cfg<cfgbuf::offset_to_eda_map>("offset_to_eda_map"),
    cfg<cfgbuf::offset_to_esa_map>("offset_to_esa_map"),
    cfg<cfgbuf::offset_to_epdl_array>("offset_to_epdl_array"),
    cfg<cfgbuf::total_structure_length>("total_structure_length"),
    cfg<cfgbuf::max_physical_devices_supported>("max_physical_devices_supported"),
    cfg<cfgbuf::max_drives_per_logical_unit>("max_drives_per_logical_unit"),
    cfg<cfgbuf::fixed_fields_length>("fixed_fields_length"),
    cfg<cfgbuf::extended_drive_assignment_map>("extended_drive_assignment_map"),
    cfg<cfgbuf::extended_spare_assignment_map>("extended_spare_assignment_map"),
    cfg<cfgbuf::extended_physical_drive_list>("extended_physical_drive_list"),
    END,
};

// SET_SURFACE_DELAY (0x60) and SET_MP_DELAY (0x62): the delay word leads both buffers.
const field_desc_record delay_field[] = {
    {"delay", 1, 2, 0, nullptr},
    END,
};

// SET_CTLR_PARAMS (0x63) and SENSE_CTLR_PARAMS (0x64), 223 bytes.
const field_desc_record scp_fields[] = {
    {"validate_command_lists", 1, 1, cpb::validate_command_lists, nullptr},
    {"misc_cfg_flags", 1, 1, cpb::misc_cfg_flags, nullptr},
    {"max_drive_queue_depth", 1, 2, cpb::max_drive_queue_depth, nullptr},
    {"elevator_trend_count", 1, 2, cpb::elevator_trend_count, nullptr},
    {"disable_elevator", 1, 1, cpb::disable_elevator, nullptr},
    {"force_scan_complete", 1, 1, cpb::force_scan_complete, nullptr},
    {"rebuild_priority", 1, 1, cpb::rebuild_priority, nullptr},
    {"expand_priority", 1, 1, cpb::expand_priority, nullptr},
    {"host_prefetch_disable", 1, 1, cpb::host_prefetch_disable, nullptr},
    {"ctlr_params", cpb::CTLR_PARAMS_LENGTH, 1, cpb::ctlr_params, nullptr},
    {"bridge_revision", 1, 1, cpb::bridge_revision, nullptr},
    {"post_prompt_timeout", 1, 1, cpb::post_prompt_timeout, nullptr},
    {"auto_drive_slamming", 1, 1, cpb::auto_drive_slamming, nullptr},
    {"device_path_selection_method", 1, 1, cpb::device_path_selection_method, nullptr},
    {"nvram_flags", 1, 1, cpb::nvram_flags, nullptr},
    {"cache_nvram_flags", 1, 1, cpb::cache_nvram_flags, nullptr},
    {"drive_cfg_flags", 1, 1, cpb::drive_cfg_flags, nullptr},
    {"coalesce_max", 1, 1, cpb::coalesce_max, nullptr},
    {"coalesce_delay", 1, 4, cpb::coalesce_delay, nullptr},
    {"access_id", cpb::ID_LENGTH, 1, cpb::access_id, nullptr},
    {"primary_boot_unit_id", cpb::ID_LENGTH, 1, cpb::primary_boot_unit_id, nullptr},
    {"secondary_boot_unit_id", cpb::ID_LENGTH, 1, cpb::secondary_boot_unit_id, nullptr},
    {"buffer_length", 1, 4, cpb::buffer_length, nullptr},
    {"ram_drive_number", 1, 1, cpb::ram_drive_number, nullptr},
    {"ram_drive_mb", 1, 2, cpb::ram_drive_mb, nullptr},
    {"more_cfg_flags", 1, 4, cpb::more_cfg_flags, nullptr},
    {"more_nvram_flags", 1, 4, cpb::more_nvram_flags, nullptr},
    {"elevator_latency", 1, 2, cpb::elevator_latency, nullptr},
    {"controller_mode", 1, 1, cpb::controller_mode, nullptr},
    {"connector_modes", cpb::CONNECTOR_MODES_LENGTH, 1, cpb::connector_modes, nullptr},
    END,
};

// SENSE_SURFACE (0x70), 3,688 bytes.
const field_desc_record ss_fields[] = {
    {"timer_remaining", 1, 2, 98, nullptr},
    {"surface_delay", 1, 2, 100, nullptr},
    {"current_volume", 1, 2, 1390, nullptr},
    {"initialization_percent_complete", 1, 1, 1392, nullptr},
    {"extended_controller_resets", 64, 2, 2088, nullptr},
    {"extended_blocks_reassigned", 64, 4, 2216, nullptr},
    {"extended_inconsistent_sector", 64, 8, 2472, nullptr},
    {"extended_current_block", 32, 8, 2984, nullptr},
    {"volume_inconsistencies_repaired", 64, 4, 3240, nullptr},
    {"drive_inconsistencies_repaired", 32, 4, 3496, nullptr},
    END,
};

// MON_PERF (0xA0), the 256-byte monitor-and-performance host record of a drive.
const field_desc_record mp_ext_fields[] = {
    {"serial_number", 20, 1, 0, nullptr},
    {"fw_version", 8, 1, 20, nullptr},
    {"model", 40, 1, 28, nullptr},
    {"service_minutes", 1, 4, 68, nullptr},
    {"sectors_read", 1, 8, 72, nullptr},
    {"rd_errs_hard", 1, 4, 80, nullptr},
    {"rd_errs_retry_rec", 1, 4, 84, nullptr},
    {"rd_errs_ecc_rec", 1, 8, 88, nullptr},
    {"sectors_written", 1, 8, 96, nullptr},
    {"wr_errs_hard", 1, 4, 104, nullptr},
    {"wr_errs_rec", 1, 4, 108, nullptr},
    {"spin_up_cycles", 1, 4, 128, nullptr},
    {"reallocated_sects", 1, 4, 146, nullptr},
    {"timeouts", 1, 2, 152, nullptr},
    {"rebuilds", 1, 2, 154, nullptr},
    {"rebuild_read_errs", 1, 2, 158, nullptr},
    {"rebuild_write_errs", 1, 2, 160, nullptr},
    {"not_ready_failures", 1, 4, 166, nullptr},
    {"bus_faults", 1, 4, 178, nullptr},
    {"hot_plugs", 1, 4, 182, nullptr},
    {"remap_write_errs", 1, 2, 188, nullptr},
    {"media_failures", 1, 2, 198, nullptr},
    {"hardware_errors", 1, 2, 200, nullptr},
    {"abort_cmd_failures", 1, 2, 202, nullptr},
    {"spin_up_failures", 1, 2, 204, nullptr},
    {"bad_target_count", 1, 2, 206, nullptr},
    {"smart_errors", 1, 4, 208, nullptr},
    {"marked_bad_blocks", 1, 4, 212, nullptr},
    END,
};

// DRV_ERRLOG (0xA6), the 1,292-byte error-log reply: a header, 64 entries of 20 bytes and the
// saved service time.
const field_desc_record errlog_fields[] = {
    {"error_parameter_length", 1, 1, 0, nullptr},
    {"error_log_size", 1, 2, 1, nullptr},
    {"error_param_offset", 1, 1, 3, nullptr},
    {"errors_logged", 1, 4, 4, nullptr},
    {"service_time", 1, 4, 1288, nullptr},
    END,
};

// FLUSH_CACHE (0xC2), 32 bytes.
const field_desc_record flush_fields[] = {
    {"disable_flag", 1, 1, 0, nullptr},
    {"system_power_action", 1, 1, 1, nullptr},
    END,
};

// ERASE (0xE4) and SENSE_ERASE (0xE5), 220 bytes.
const field_desc_record erase_fields[] = {
    {"drive_array_offset", 1, 4, 0, nullptr},
    {"unit_array_offset", 1, 4, 4, nullptr},
    {"drive_entries", 1, 2, 8, nullptr},
    {"unit_entries", 1, 2, 10, nullptr},
    {"structure_length", 1, 4, 12, nullptr},
    {"drive_status", 32, 2, 28, nullptr},
    {"unit_status", 64, 2, 92, nullptr},
    END,
};

// 0xF0: no field of its buffer is named; the reply prints as nothing by field.
const field_desc_record dbgctr_fields[] = {
    END,
};

// MARK_BAD_SECTOR (0xF9), 12 bytes.
const field_desc_record mbb_fields[] = {
    {"drive", 1, 1, 0, nullptr},
    {"bytes", 1, 1, 1, nullptr},
    {"pblock", 1, 8, 4, nullptr},
    END,
};

// INJECT_FAULTS (0xFA), 56 bytes.
const field_desc_record inj_fault_fields[] = {
    {"time_to_first_error", 1, 4, 0, nullptr},
    {"time_between_errors", 1, 4, 4, nullptr},
    {"error_types", 1, 4, 12, nullptr},
    {"scsi_chip_bitmap", 1, 4, 16, nullptr},
    {"drive_bitmap", 8, 2, 20, nullptr},
    {"iop_error", 1, 1, 38, nullptr},
    {"iop_scsi_status", 1, 1, 39, nullptr},
    {"iop_sense_key", 1, 1, 40, nullptr},
    {"iop_sense_code", 1, 1, 41, nullptr},
    {"iop_sense_qual", 1, 1, 42, nullptr},
    END,
};

// CLEAR_CONFIG (0x6E), 8 bytes.
const field_desc_record clear_controller_config_fields[] = {
    {"action_bits", 1, 4, 0, nullptr},
    {"drive", 1, 4, 4, nullptr},
    END,
};
