// Least behaviour of the bay LED and managed-cable entry points (encl_bay_services.h).
#include "firmware/board/board.h"
#include "firmware/drive/encl_bay_services.h"
#include "firmware/runtime/standin.h"

encl_bay_record encl_bay_records[ENCL_BAY_DRIVES];
u32 encl_bay_commits;

ZORVA_STANDIN void ses_led_set(u32 drive, u32 fault_kind, u32 activity_kind) {
  if (drive >= ENCL_BAY_DRIVES) return;
  encl_bay_record& r = encl_bay_records[drive];
  ++r.ses_sets;
  r.fault_kind = fault_kind;
  r.activity_kind = activity_kind;
}

ZORVA_STANDIN void ses_blink_led_set(u32 drive) {
  if (drive < ENCL_BAY_DRIVES) ++encl_bay_records[drive].blink_sets;
}

ZORVA_STANDIN void ses_led_commit_all(u32, u32) { ++encl_bay_commits; }

ZORVA_STANDIN void i2c_led_set(u32 drive) {
  if (drive < ENCL_BAY_DRIVES) ++encl_bay_records[drive].i2c_sets;
}

ZORVA_STANDIN bool isI2Cbackplane() { return true; }

ZORVA_STANDIN u8 managed_cable_type(u32 connector) {
  return connector < board_get_external_connector_count() ? MANAGED_CABLE_NONE
                                                       : MANAGED_CABLE_NOT_A_CONNECTOR;
}
