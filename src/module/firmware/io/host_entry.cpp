#include "firmware/io/host_entry.h"

#include "firmware/io/host_transport.h"

std::atomic<u8> fault_injection_enabled{0};
u8 LMEER_enabled = 0;

// Every row is always filled by bring-up.
ZORVA_OPS_TABLE host_io_ops host_io = {};
