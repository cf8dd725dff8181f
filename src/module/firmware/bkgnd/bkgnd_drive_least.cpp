// Least behaviour of the background-operation entry points that drive management calls
// (drive/drive_neighbours.h; weak: the owner's real definitions replace them).
#include "firmware/drive/drive_neighbours.h"
#include "firmware/runtime/standin.h"

ZORVA_STANDIN u8 is_drive_sanitizing(u32) { return 0; }
ZORVA_STANDIN void check_drive_sanitizing(u32) {}
ZORVA_STANDIN void RPI_check_drive_capability(u32) {}
ZORVA_STANDIN void check_initial_drive_power_on_hours(u32) {}
ZORVA_STANDIN void update_sanitize_support(u32) {}
ZORVA_STANDIN void check_drive_workload_page(u32) {}
