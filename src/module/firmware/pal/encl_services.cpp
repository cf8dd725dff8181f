#include "firmware/pal/encl_services.h"

SAS_ENCLOSURE_DATA sas_enclosure[SAS_ENCLOSURE_RECORDS];
// The backplane layer does not start on these boards until the enclosure layer is built.
u8 i2c_backplane_api_initialized = 0;
bp_data_cache_entry bp_data_cache[BP_SIGNAL_GROUPS] = {
    {BP_NO_HANDLE, 0, {}}, {BP_NO_HANDLE, 0, {}}, {BP_NO_HANDLE, 0, {}}, {BP_NO_HANDLE, 0, {}}};

// The SES page rows, the bay maps of SES boxes, the switch connector row and the component-flash
// rows are always filled by bring-up.
ZORVA_OPS_TABLE encl_pal_ops encl_pal = {
    .ses_update_enclosure_drive_presentmap = nullptr,
    .managed_cable_read_device = nullptr,  // the managed-cable rows: always filled by bring-up
    .managed_cable_write_device = nullptr,
    .ses_page_length = nullptr,
    .ses_received_diags_page = nullptr,
    .ses_element_count = nullptr,
    .ses_element_status = nullptr,
    .ses_element_control = nullptr,
    .get_switch_connector_name = nullptr,
    .brisq_backplane_pic_flash = nullptr,
    .online_dovetail_carrier_flash = nullptr,
};
