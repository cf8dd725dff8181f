// The surface scan's notice of a host write: the scan hold that configuration changes and the
// level mappers set on a unit ends with the next write, so the hold is a one-time mark that costs
// one configuration save, never one per write. A unit whose scan was running starts it over from
// its first block; the background task rewinds it once no read of it is in flight.
#include "firmware/bkgnd/surface_notify.h"

#include "firmware/bkgnd/surface.h"
#include "firmware/ris/record/ris.h"
#include "firmware/runtime/rtos.h"

void surface_notify_write_occurred() {
  mrv_guard lock;
  for (u32 unit = 0; unit < RIS_UNITS; ++unit) {
    u8* ld = get_logical_data(unit);
    if (!ld || ld_byte(ld, LD_SURFACE + SRF_SCAN_HOLD) == 0) continue;
    if (ld_byte(ld, LD_VOLUME_STATE) == VOLUME_STATE_FAILED) continue;
    if (ld_byte(ld, LD_SURFACE + SRF_FLAGS_A) & SRF_A_IGNORE_WRITES) continue;
    ld_set_byte(ld, LD_SURFACE + SRF_SCAN_HOLD, 0);
    SurfaceState.slot[unit].rewind_requested.store(1);
  }
}
