// Least behaviour of the host interface entry points that drive management calls
// (drive/drive_neighbours.h; weak: the owner's real definitions replace them).
#include "firmware/drive/drive_neighbours.h"

#define HOST_WEAK __attribute__((weak))

HOST_WEAK void get_tape_drive_params(u32, logical_request*, void*) {}
HOST_WEAK void pci_bandwidth_show() {}
