// Least behaviour of the background entry points the host command set calls
// (host/host_neighbours.h): no background operation runs, so there is nothing to pause, stop or
// force complete; the pause is still remembered, so a caller that asks whether it paused is told.
#include <atomic>

#include "firmware/host/host_neighbours.h"
#include "firmware/runtime/standin.h"

namespace {
std::atomic<u32> pause_requests{0};
}

ZORVA_STANDIN void background_suspend() { pause_requests.fetch_add(1); }
ZORVA_STANDIN void background_resume() {
  u32 n = pause_requests.load();
  while (n != 0 && !pause_requests.compare_exchange_weak(n, n - 1)) {
  }
}
ZORVA_STANDIN u32 is_background_paused() { return pause_requests.load() != 0 ? 1 : 0; }
ZORVA_STANDIN u32 services_stop_all(u32) { return 0; }
ZORVA_STANDIN void services_restart(u32, u32) {}
ZORVA_STANDIN void surface_force_scan_complete() {}
ZORVA_STANDIN void check_rebuild_qdepth() {}
// No drive firmware-update record is kept, so none waits for a time stamp.
ZORVA_STANDIN void ddff_update_time() {}
