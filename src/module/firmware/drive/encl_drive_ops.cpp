#include "firmware/board/board.h"
#include "firmware/drive/encl_bay_services.h"
#include "firmware/drive/hot_plug_neighbours.h"

encl_bay_record encl_bay_records[ENCL_BAY_DRIVES];
u32 encl_bay_commits;
sas_enclosure_bays sas_enclosure_hot_plug[17]{};

namespace encl_drive_ops_default {
ZORVA_DEFAULT_ROW bool SAS_cabling_is_valid() { return true; }
ZORVA_DEFAULT_ROW bool is_switch_exp_upstream(u32) { return false; }
// No enclosure records: a box links at the board's maximum rate.
ZORVA_DEFAULT_ROW u8 box_link_rate(u8) { return board_get_max_sas_link_rate(); }
// No enclosure device is known in any box, and no enclosure processor is exposed to the host.
ZORVA_DEFAULT_ROW u32 box_drive(u32) { return ENCL_BOX_NO_DRIVE; }
ZORVA_DEFAULT_ROW u8 sep_mode(u32) { return 0; }
ZORVA_DEFAULT_ROW void ses_get_psoc_firmware_versions(u32, sub_component_info_message**, u32) {}

ZORVA_DEFAULT_ROW void ses_led_set(u32 drive, u32 fault_kind, u32 activity_kind) {
  if (drive >= ENCL_BAY_DRIVES) return;
  encl_bay_record& r = encl_bay_records[drive];
  ++r.ses_sets;
  r.fault_kind = fault_kind;
  r.activity_kind = activity_kind;
}
ZORVA_DEFAULT_ROW void ses_blink_led_set(u32 drive) {
  if (drive < ENCL_BAY_DRIVES) ++encl_bay_records[drive].blink_sets;
}
ZORVA_DEFAULT_ROW void ses_led_commit_all(u32, u32) { ++encl_bay_commits; }

ZORVA_DEFAULT_ROW void ses_handle_sep_enclosure_hotplug(u32, u32) {}
ZORVA_DEFAULT_ROW void Send_Timestamp_to_Enclosure(u32) {}
}  // namespace encl_drive_ops_default

namespace row = encl_drive_ops_default;
ZORVA_OPS_TABLE encl_drive_ops encl_drive = {
    .SAS_cabling_is_valid = row::SAS_cabling_is_valid,
    .is_switch_exp_upstream = row::is_switch_exp_upstream,
    .display_managed_cable_info = nullptr,  // always filled by bring-up
    .box_link_rate = row::box_link_rate,
    .box_drive = row::box_drive,
    .sep_mode = row::sep_mode,
    .ses_get_psoc_firmware_versions = row::ses_get_psoc_firmware_versions,
    .ses_led_set = row::ses_led_set,
    .ses_blink_led_set = row::ses_blink_led_set,
    .ses_led_commit_all = row::ses_led_commit_all,
    .managed_cable_type = nullptr,  // always filled by bring-up
    .ses_handle_sep_enclosure_hotplug = row::ses_handle_sep_enclosure_hotplug,
    .Send_Timestamp_to_Enclosure = row::Send_Timestamp_to_Enclosure,
};
