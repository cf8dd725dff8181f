#include "firmware/pal/encl_services.h"

SAS_ENCLOSURE_DATA sas_enclosure[SAS_ENCLOSURE_RECORDS];
// The backplane layer does not start on these boards until the enclosure layer lands.
u8 i2c_backplane_api_initialized = 0;
bp_data_cache_entry bp_data_cache[BP_SIGNAL_GROUPS] = {{BP_NO_HANDLE, 0, {}}, {BP_NO_HANDLE, 0, {}},
                                                       {BP_NO_HANDLE, 0, {}}, {BP_NO_HANDLE, 0, {}}};

void ses_update_enclosure_drive_presentmap(u32, u32) {}
