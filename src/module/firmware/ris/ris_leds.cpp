// The configuration's part of the drive LEDs: whether a drive may be pulled without a unit
// losing its data (the do-not-remove indication of its LED record).
#include "firmware/io/raid/raid_api.h"
#include "firmware/pal/drive_params.h"
#include "firmware/pal/ris_services.h"
#include "firmware/ris/record/ris.h"

namespace {

// 1 when the layout cannot keep its data without the drive; 0 when it can, when the drive is
// not good in it, or when its level has no operations to ask.
u8 needed_by(const u8* cfg, u32 drive) {
  if (ld_member_state(cfg, drive) != member_state::good) return 0;
  const u8 ft = ld_byte(cfg, LD_FAULT_TOLERANCE_MODE);
  if (ft >= RAID_API_ROWS || !raid_api[ft].drive_redundancy) return 0;
  return raid_api[ft].drive_redundancy(static_cast<u8>(drive), cfg) == 0 ? 1 : 0;
}

}  // namespace

void update_do_not_remove_status(u32 drive) {
  if (!drive_index_valid(drive)) return;
  u8& do_not_remove = drive_params[drive].led.do_not_remove;
  do_not_remove = 0;
  for (u32 u = 0; u < RIS_UNITS && do_not_remove == 0; ++u) {
    if (drive_in_unit(drive, u) || spare_for_unit(drive, u))
      do_not_remove = needed_by(get_current_logical_data(u), drive);
    // The layout before a queued expansion still holds the unit's data.
    if (do_not_remove == 0 && drive_in_old_unit(drive, u))
      do_not_remove = needed_by(get_old_logical_data(u), drive);
  }
}
