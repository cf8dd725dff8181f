// Least behaviour of the monitor-data entry points hot plug calls (weak: the monitor-data
// layer's definitions replace them): nothing is read and no counters are kept.
#include "firmware/drive/hot_plug_neighbours.h"

#define DIAG_WEAK __attribute__((weak))

DIAG_WEAK void read_hot_plugged_mp_data(u32, physical_request*, logical_request*) {}
DIAG_WEAK void mp_add(u32, u32, u32) {}
