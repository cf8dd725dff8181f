// Least behaviour of the I/O engine entry points that drive management calls
// (drive/drive_neighbours.h; weak: the owner's real definitions replace them).
#include "firmware/drive/drive_neighbours.h"

#define IO_WEAK __attribute__((weak))

IO_WEAK void retrieve_startup_errors() {}
