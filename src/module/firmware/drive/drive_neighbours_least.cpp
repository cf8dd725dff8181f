// Least behaviour of the neighbours' entry points that drive management calls (weak: each owner's
// definition replaces its body).
#include "firmware/drive/drive_neighbours.h"

#define DRIVE_WEAK __attribute__((weak))

DRIVE_WEAK void initialize_sas_enclosures() {}
DRIVE_WEAK bool SAS_cabling_is_valid() { return true; }
DRIVE_WEAK bool is_switch_exp_upstream(u32) { return false; }
DRIVE_WEAK void display_da_backplane_info() {}
DRIVE_WEAK void display_managed_cable_info() {}
DRIVE_WEAK u8 get_box_number_for_device(u32, u8) { return 0; }
DRIVE_WEAK void ses_get_psoc_firmware_versions(u32, sub_component_info_message**, u32) {}
DRIVE_WEAK u8 is_drive_sanitizing(u32) { return 0; }
DRIVE_WEAK void check_drive_sanitizing(u32) {}
DRIVE_WEAK void RPI_check_drive_capability(u32) {}
DRIVE_WEAK void check_initial_drive_power_on_hours(u32) {}
DRIVE_WEAK void update_sanitize_support(u32) {}
DRIVE_WEAK void check_drive_workload_page(u32) {}
DRIVE_WEAK void read_monitor_data_for_all_drives() {}
DRIVE_WEAK void cache_init(u32) {}
DRIVE_WEAK void retrieve_startup_errors() {}
DRIVE_WEAK void get_tape_drive_params(u32, logical_request*, void*) {}
DRIVE_WEAK void pci_bandwidth_show() {}
