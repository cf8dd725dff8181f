#include "firmware/io/host_window.h"

// Every row is always filled by bring-up.
ZORVA_OPS_TABLE host_window_ops host_window = {};
