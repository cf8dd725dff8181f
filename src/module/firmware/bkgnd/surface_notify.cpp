// The surface scan's notice of a host write: the scan hold that configuration changes and the
// level mappers set on a unit ends with the next write, so the hold is a one-time mark that costs
// one configuration save, never one per write.
#include "firmware/bkgnd/surface_notify.h"

#include "firmware/ris/record/ris.h"
#include "firmware/runtime/rtos.h"

namespace {
constexpr u32 SURFACE_FLAGS_A = LD_SURFACE + 0;
constexpr u32 SURFACE_SCAN_HOLD = LD_SURFACE + 2;
constexpr u8 SURFACE_A_IGNORE_WRITES = 0x80;  // flags A bit 7
}  // namespace

void surface_notify_write_occurred() {
  mrv_guard lock;
  for (u32 unit = 0; unit < RIS_UNITS; ++unit) {
    u8* ld = get_logical_data(unit);
    if (!ld || ld_byte(ld, SURFACE_SCAN_HOLD) == 0) continue;
    if (ld_byte(ld, LD_VOLUME_STATE) == VOLUME_STATE_FAILED) continue;
    if (ld_byte(ld, SURFACE_FLAGS_A) & SURFACE_A_IGNORE_WRITES) continue;
    // No scan slot is active while no surface scan runs, so only the hold has to go.
    ld_set_byte(ld, SURFACE_SCAN_HOLD, 0);
  }
}
