// Least behaviour of the background-operation entry points that drive management calls
// (drive/drive_neighbours.h; weak: the owner's real definitions replace them).
#include "firmware/drive/drive_neighbours.h"

#define BKGND_WEAK __attribute__((weak))

BKGND_WEAK u8 is_drive_sanitizing(u32) { return 0; }
BKGND_WEAK void check_drive_sanitizing(u32) {}
BKGND_WEAK void RPI_check_drive_capability(u32) {}
BKGND_WEAK void check_initial_drive_power_on_hours(u32) {}
BKGND_WEAK void update_sanitize_support(u32) {}
BKGND_WEAK void check_drive_workload_page(u32) {}
