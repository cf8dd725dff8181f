#include "firmware/pal/encl_services.h"

SAS_ENCLOSURE_DATA sas_enclosure[SAS_ENCLOSURE_RECORDS];

void ses_update_enclosure_drive_presentmap(u32, u32) {}
