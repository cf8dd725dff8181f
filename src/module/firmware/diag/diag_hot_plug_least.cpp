// Least behaviour of the monitor-data entry points hot plug calls (weak: the monitor-data
// layer's definitions replace them): nothing is read and no counters are kept.
#include "firmware/drive/hot_plug_neighbours.h"
#include "firmware/runtime/standin.h"

ZORVA_STANDIN void read_hot_plugged_mp_data(u32, physical_request*, logical_request*) {}
