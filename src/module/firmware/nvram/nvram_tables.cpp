// The NVRAM images' field tables, built from the one table of offsets.
#include "firmware/nvram/nvram_tables.h"

#include "firmware/nvram/cache_nvram.h"
#include "firmware/nvram/local_nvram_layout.h"

namespace {
constexpr field_desc_record row(const char* name, lnv_field f, u32 width = 0,
                                const field_desc_record* sub = nullptr) {
  const u32 w = width ? width : f.size;
  return {name, static_cast<u16>(f.size / w), w, f.offset, sub};
}
constexpr field_desc_record one(const char* name, u32 offset, u32 width, u16 count = 1,
                                const field_desc_record* sub = nullptr) {
  return {name, count, width, offset, sub};
}
constexpr field_desc_record END{nullptr, 0, 0, 0, nullptr};
}  // namespace

const field_desc_record hal_local_nvram_fields[] = {
    one("version.major", lnv::version_major.offset, 2),
    one("version.minor", lnv::version_minor.offset, 2),
    row("nvram_flags", lnv::nvram_flags),
    row("misc_flags", lnv::misc_flags),
    row("more_nvram_flags", lnv::more_nvram_flags),
    row("tdp_level", lnv::tdp_level),
    END,
};

const field_desc_record pci_info_fields[] = {
    one("slot", 0, 1), one("bus", 1, 1), one("device", 2, 1), one("function", 3, 1), END,
};

const field_desc_record nvram_lockup_context_fields[] = {
    one("Registers", lnv::LOCKUP_REGISTERS_AT, 4, 10),
    one("Call Stack", lnv::LOCKUP_CALL_STACK_AT, 4, 8),
    one("Code", lnv::LOCKUP_CODE_AT, 1),
    END,
};

const field_desc_record nvram_phy_map_fields[] = {
    one("enable", 0, 1),
    one("disable_map", 1, 4),
    END,
};

const field_desc_record nvram_bandwidth_fields[] = {
    one("flags", 0, 1),
    one("reserved", 1, 1, 3),
    END,
};

const field_desc_record nvram_power_mode_fields[] = {
    one("mode", 0, 4),
    one("reserved", 4, 1, 9),
    END,
};

const field_desc_record nvram_ctrlr_mode_fields[] = {
    one("unused", 0, 1),
    one("connector_mode", 1, 1, 16),
    END,
};

const field_desc_record local_nvram_fields[] = {
    row("HAL", lnv::HAL, lnv::HAL.size, hal_local_nvram_fields),
    row("version", lnv::image_version),
    row("global_config_sig", lnv::global_config_sig),
    row("config_sigs", lnv::config_sigs, 4),
    row("incarnation_number", lnv::incarnation_number),
    row("primary_boot_unit_id", lnv::primary_boot_unit_id),
    row("secondary_boot_unit_id", lnv::secondary_boot_unit_id),
    row("ram_drive_mb_bak", lnv::ram_drive_mb_bak),
    row("ram_drive_number_bak", lnv::ram_drive_number_bak),
    row("service_flags", lnv::service_flags),
    row("bridge_revision", lnv::bridge_revision),
    row("access_id", lnv::access_id),
    row("host_serial_number", lnv::host_serial_number),
    row("old_host_serial_numbers", lnv::old_host_serial_numbers, lnv::HOST_SERIAL_SIZE),
    row("pci", lnv::pci, lnv::pci.size, pci_info_fields),
    row("ovk_addr_l", lnv::ovk_addr_l),
    row("ovk_addr_h", lnv::ovk_addr_h),
    row("vrkd_addr_l", lnv::vrkd_addr_l),
    row("vrkd_addr_h", lnv::vrkd_addr_h),
    row("error_log", lnv::error_log, lnv::ERROR_LOG_ENTRY_SIZE),
    row("clp_flags", lnv::clp_flags),
    row("phy_enable", lnv::phy_enable),
    row("clpdefined_boot_unit_id", lnv::clpdefined_boot_unit_id),
    row("clp_wwid_number", lnv::clp_wwid_number, 8),
    row("sas_phy_settings", lnv::sas_phy_settings, 128),
    row("last_lockup_context", lnv::last_lockup_context, lnv::last_lockup_context.size,
        nvram_lockup_context_fields),
    row("phy_map", lnv::phy_map, lnv::phy_map.size, nvram_phy_map_fields),
    row("bandwidth", lnv::bandwidth, lnv::bandwidth.size, nvram_bandwidth_fields),
    row("power_mode", lnv::power_mode, lnv::power_mode.size, nvram_power_mode_fields),
    row("rvl_crash_dump_log_time", lnv::rvl_crash_dump_log_time),
    row("rvl_crash_dump_lockup", lnv::rvl_crash_dump_lockup, lnv::rvl_crash_dump_lockup.size,
        nvram_lockup_context_fields),
    row("ctrlr_mode", lnv::ctrlr_mode, lnv::ctrlr_mode.size, nvram_ctrlr_mode_fields),
    row("io_log_flags", lnv::io_log_flags),
    row("io_log_lreq_entries", lnv::io_log_logical_entries),
    row("io_log_preq_entries", lnv::io_log_physical_entries),
    row("default_marker", lnv::default_marker),
    row("last_save_counter", lnv::last_save_counter),
    END,
};

const field_desc_record transfer_data_fields[] = {
    one("address", 0, 4),
    one("transfer_count", 4, 4),
    END,
};

const field_desc_record cache_nvram_struct_fields[] = {
    one("read_errors", cnv::read_errors, 2),
    one("write_errors", cnv::write_errors, 2),
    one("error_log", cnv::error_log, cnv::ERROR_LOG_ENTRY_SIZE, cnv::ERROR_LOG_ENTRIES,
        transfer_data_fields),
    one("perm_disabled", cnv::perm_disabled, 1),
    one("charging_hours", cnv::charging_hours, 1),
    one("test_flags", cnv::test_flags, 1),
    one("cache_nvram_flags", cnv::cache_nvram_flags, 1),
    one("global_config_sig", cnv::global_config_sig, 4),
    one("incarnation_number", cnv::incarnation_number, 2),
    one("ram_drive_mb", cnv::ram_drive_mb, 2),
    one("ram_drive_number", cnv::ram_drive_number, 2),
    one("diags_data_retention_reboots", cnv::diags_data_retention_reboots, 1),
    one("mated_controller", cnv::mated_controller, 1),
    one("checksum", cnv::checksum - 1, 2),
    one("write_protected", cnv::write_protected, 128),
    END,
};
