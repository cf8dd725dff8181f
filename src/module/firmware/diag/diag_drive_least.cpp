// Least behaviour of the monitor-data entry points that drive management calls
// (drive/drive_neighbours.h; weak: the owner's real definitions replace them).
#include "firmware/drive/drive_neighbours.h"
#include "firmware/runtime/standin.h"

ZORVA_STANDIN void read_monitor_data_for_all_drives() {}
