#include "firmware/board/board.h"
#include "firmware/drive/encl_bay_services.h"
#include "firmware/drive/hot_plug_neighbours.h"

encl_bay_record encl_bay_records[ENCL_BAY_DRIVES];
u32 encl_bay_commits;
sas_enclosure_bays sas_enclosure_hot_plug[17]{};

namespace encl_drive_ops_default {
// No enclosure records: a box links at the board's maximum rate.
ZORVA_DEFAULT_ROW u8 box_link_rate(u8) { return board_get_max_sas_link_rate(); }
ZORVA_DEFAULT_ROW void ses_get_psoc_firmware_versions(u32, sub_component_info_message**, u32) {}


ZORVA_DEFAULT_ROW void Send_Timestamp_to_Enclosure(u32) {}
}  // namespace encl_drive_ops_default

namespace row = encl_drive_ops_default;
ZORVA_OPS_TABLE encl_drive_ops encl_drive = {
    .SAS_cabling_is_valid = nullptr,  // always filled by bring-up
    .is_switch_exp_upstream = nullptr,
    .display_managed_cable_info = nullptr,  // always filled by bring-up
    .box_link_rate = row::box_link_rate,
    .ses_get_psoc_firmware_versions = row::ses_get_psoc_firmware_versions,
    .managed_cable_type = nullptr,  // always filled by bring-up
    .Send_Timestamp_to_Enclosure = row::Send_Timestamp_to_Enclosure,
};
