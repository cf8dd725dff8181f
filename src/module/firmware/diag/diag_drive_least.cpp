// Least behaviour of the monitor-data entry points that drive management calls
// (drive/drive_neighbours.h; weak: the owner's real definitions replace them).
#include "firmware/drive/drive_neighbours.h"

#define DIAG_WEAK __attribute__((weak))

DIAG_WEAK void read_monitor_data_for_all_drives() {}
