// Least behaviour of the background entry points the configuration layer calls
// (ris/ris_bkgnd_neighbours.h; weak: background operations' definitions replace them): no
// rebuild, erase, expansion or scan runs yet, so there is nothing to pause, stop or wait for. The
// pauses are still counted, so that a caller that asks whether work is paused
// (is_background_paused, host/host_neighbours.h) is told.
#include <atomic>

#include "firmware/host/host_neighbours.h"
#include "firmware/ris/ris_bkgnd_neighbours.h"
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
ZORVA_STANDIN void erase_abort(u32, u32, u32) {}
ZORVA_STANDIN u8 erase_pending(u32) { return 0; }
ZORVA_STANDIN void expand_abort(u32, u32) {}
