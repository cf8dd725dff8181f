// Least behaviour of the host interface entry points that drive management calls
// (drive/drive_neighbours.h; weak: the owner's real definitions replace them).
#include "firmware/drive/drive_neighbours.h"
#include "firmware/runtime/standin.h"

ZORVA_STANDIN void get_tape_drive_params(u32, logical_request*, void*) {}
ZORVA_STANDIN void pci_bandwidth_show() {}
