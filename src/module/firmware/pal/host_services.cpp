#include "firmware/pal/host_services.h"

fault_injection_record fault_injection_buffer = {};
u16 fault_injection_drives[2] = {};
std::atomic<u32> host_events_logged{0};

// Always filled by bring-up.
ZORVA_OPS_TABLE host_pal_ops host_pal = {};
