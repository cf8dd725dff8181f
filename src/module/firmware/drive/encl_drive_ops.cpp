#include "firmware/drive/encl_bay_services.h"
#include "firmware/drive/hot_plug_neighbours.h"

encl_bay_record encl_bay_records[ENCL_BAY_DRIVES];
u32 encl_bay_commits;
sas_enclosure_bays sas_enclosure_hot_plug[17]{};

ZORVA_OPS_TABLE encl_drive_ops encl_drive = {
    .SAS_cabling_is_valid = nullptr,  // always filled by bring-up
    .is_switch_exp_upstream = nullptr,
    .display_managed_cable_info = nullptr,  // always filled by bring-up
    .box_link_rate = nullptr,  // always filled by bring-up
    .ses_get_psoc_firmware_versions = nullptr,  // always filled by bring-up
    .managed_cable_type = nullptr,  // always filled by bring-up
    .Send_Timestamp_to_Enclosure = nullptr,  // always filled by bring-up
};
