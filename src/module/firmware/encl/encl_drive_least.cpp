// Least behaviour of the enclosure entry points that drive management calls
// (drive/drive_neighbours.h; weak: the owner's real definitions replace them).
#include "firmware/board/board.h"
#include "firmware/drive/drive_neighbours.h"

#define ENCL_WEAK __attribute__((weak))

ENCL_WEAK void initialize_sas_enclosures() {}
ENCL_WEAK bool SAS_cabling_is_valid() { return true; }
ENCL_WEAK bool is_switch_exp_upstream(u32) { return false; }
ENCL_WEAK void display_da_backplane_info() {}
ENCL_WEAK void display_managed_cable_info() {}
ENCL_WEAK u8 get_box_number_for_device(u32, u8) { return 0; }
ENCL_WEAK u8 box_link_rate(u8) { return board_get_max_sas_link_rate(); }
ENCL_WEAK void ses_get_psoc_firmware_versions(u32, sub_component_info_message**, u32) {}
