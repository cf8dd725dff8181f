// Least behaviour of the neighbours' entry points that drive management calls (weak: each owner's
// definition replaces its body).
#include "firmware/drive/drive_neighbours.h"
#include "firmware/runtime/standin.h"

// Gives drive management neighbour entry points that do nothing or return a fixed neutral answer:
// the cabling counts as valid, no expander counts as an upstream switch, the box number is 0 and
// no drive is being sanitized. The bodies share no state and ignore their arguments, so nothing is
// written through a pointer that a caller passes in.
ZORVA_STANDIN void initialize_sas_enclosures() {}
ZORVA_STANDIN bool SAS_cabling_is_valid() { return true; }
ZORVA_STANDIN bool is_switch_exp_upstream(u32) { return false; }
ZORVA_STANDIN void display_da_backplane_info() {}
ZORVA_STANDIN void display_managed_cable_info() {}
ZORVA_STANDIN u8 get_box_number_for_device(u32, u8) { return 0; }
ZORVA_STANDIN void ses_get_psoc_firmware_versions(u32, sub_component_info_message**, u32) {}
ZORVA_STANDIN u8 is_drive_sanitizing(u32) { return 0; }
ZORVA_STANDIN void check_drive_sanitizing(u32) {}
ZORVA_STANDIN void RPI_check_drive_capability(u32) {}
ZORVA_STANDIN void check_initial_drive_power_on_hours(u32) {}
ZORVA_STANDIN void update_sanitize_support(u32) {}
ZORVA_STANDIN void check_drive_workload_page(u32) {}
ZORVA_STANDIN void read_monitor_data_for_all_drives() {}
ZORVA_STANDIN void cache_init(u32) {}
ZORVA_STANDIN void retrieve_startup_errors() {}
ZORVA_STANDIN void get_tape_drive_params(u32, logical_request*, void*) {}
ZORVA_STANDIN void pci_bandwidth_show() {}
