// Least behaviour of the enclosure entry points that drive management calls
// (drive/drive_neighbours.h; weak: the owner's real definitions replace them).
#include "firmware/board/board.h"
#include "firmware/drive/drive_neighbours.h"
#include "firmware/runtime/standin.h"

ZORVA_STANDIN void initialize_sas_enclosures() {}
ZORVA_STANDIN bool SAS_cabling_is_valid() { return true; }
ZORVA_STANDIN bool is_switch_exp_upstream(u32) { return false; }
ZORVA_STANDIN void display_da_backplane_info() {}
ZORVA_STANDIN void display_managed_cable_info() {}
ZORVA_STANDIN u8 get_box_number_for_device(u32, u8) { return 0; }
ZORVA_STANDIN void ses_get_psoc_firmware_versions(u32, sub_component_info_message**, u32) {}
// No enclosure records yet: a box links at the board's maximum rate.
ZORVA_STANDIN u8 box_link_rate(u8) { return board_get_max_sas_link_rate(); }
