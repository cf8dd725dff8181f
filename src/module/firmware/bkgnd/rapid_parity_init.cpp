// Rapid parity initialisation is not offered by this controller (rapid_parity_init.h): every
// entry point answers that none runs.
#include "firmware/bkgnd/rapid_parity_init.h"

#include "firmware/ris/record/ris.h"

namespace {
constexpr u32 RPI_CAPABILITY_UNKNOWN = 0xFFFFFFFF;
}  // namespace

u32 RPI_add_drive(u32, u32 unit) {
  if (unit >= RIS_UNITS) return 0;
  const u8 state = ris_unit_volume_state(unit);
  return state == VOLUME_STATE_RPI_ONGOING || state == VOLUME_STATE_RPI_PENDING ? 1 : 0;
}
void RPI_remove_drive(u32, u32) {}
void RPI_delete_unit(u32) {}
void RPI_init() {}
void RPI_start() {}
void RPI_halt(u32) {}
void RPI_resume(u32) {}
void RPI_check_drive_capability(u32) {}
void RPI_handle_unit_request() {}
void RPI_handle_OPO_config_request(u32) {}
void RPI_handle_OPO_rebuild_request(u32) {}
void RPI_complete_request(physical_request*) {}
void RPI_complete_unit_in_bkgnd() {}
void RPI_show_status() {}

u32 RPI_undergoing_in_drive(u32) { return 0; }
u64 RPI_find_least_drive_progress(u32) { return 0; }
u32 RPI_check_complete(u32) { return 0; }
u32 RPI_get_unit_progress(u32) { return 0; }
u32 RPI_check_unit_capability(u32) { return RPI_CAPABILITY_UNKNOWN; }
u32 cli_show_RPI_info() { return 0; }
