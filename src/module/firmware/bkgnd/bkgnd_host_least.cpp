// Least behaviour of the background entry points the host command set calls
// (host/host_neighbours.h): no background operation runs, so there are no services to stop, no
// scan to force complete and no queue depths to recompute. (The pause and its query live with the
// configuration layer's: ris_neighbours_least.cpp.)
#include "firmware/host/host_neighbours.h"
#include "firmware/runtime/standin.h"

ZORVA_STANDIN u32 services_stop_all(u32) { return 0; }
ZORVA_STANDIN void services_restart(u32, u32) {}
ZORVA_STANDIN void surface_force_scan_complete() {}
ZORVA_STANDIN void check_rebuild_qdepth() {}
// No drive firmware-update record is kept, so none waits for a time stamp.
ZORVA_STANDIN void ddff_update_time() {}
