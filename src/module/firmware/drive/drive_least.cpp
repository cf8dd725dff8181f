// Least behaviour of the drive-management entry points the PAL calls that are still without
// their owners (expander phy checks, error printing, accelerated access).
#include "firmware/drive/drive_params.h"
#include "firmware/drive/drive_services.h"
#include "firmware/pal/pal.h"

void check_expander_phy_status(u32, u8) {}
void print_drive_error(physical_request*) {}
void PAL_API_SetAccelAccess(u32, u32) {}
