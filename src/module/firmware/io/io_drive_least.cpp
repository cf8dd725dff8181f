// Least behaviour of the I/O engine entry points that drive management calls
// (drive/drive_neighbours.h; weak: the owner's real definitions replace them).
#include "firmware/drive/drive_neighbours.h"
#include "firmware/drive/hot_plug_neighbours.h"
#include "firmware/runtime/standin.h"

ZORVA_STANDIN void retrieve_startup_errors() {}
