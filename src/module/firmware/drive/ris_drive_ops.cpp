#include "firmware/drive/ris_drive_ops.h"

// The configuration's built entry points are always filled by bring-up.
ZORVA_OPS_TABLE ris_drive_ops ris_drive = {
    .load_config = nullptr,
    .drive_has_lumarc_metadata = nullptr,
    .drive_specific_restore = nullptr,
    .is_raid_offload_configured = nullptr,
    .configured = nullptr,
    .spared = nullptr,
    .valid_replacement_type = nullptr,
    .valid_replacement_size = nullptr,
    .update_global_drive_states = nullptr,
    .update_logical_unit_state = nullptr,
    .activate_spare = nullptr,
    .activate_roaming_spare = nullptr,
    .ris_unit_roaming_spare = nullptr,
    .ris_clear_remapped_sector_count = nullptr,
    .update_dev_tbl_in_ris = nullptr,
    .search_for_missing_drive_replacement = nullptr,
    .update_hba_raid_offload = nullptr,
    .save_ris = nullptr,
    .fail_drive = nullptr,
    .record_drive_without_link = nullptr,
    .tray_unit_summary = nullptr,
    .set_accel_host_event_notification = nullptr,
    .update_do_not_remove_status = nullptr,
};
