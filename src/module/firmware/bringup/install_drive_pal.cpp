// Drive management's and configuration's entry points into drive access's tables.
#include "firmware/bringup/install_tables.h"
#include "firmware/pal/drive_services.h"
#include "firmware/pal/ris_services.h"

void install_drive_pal() {
  drive_pal.handle_device_hot_plug = handle_device_hot_plug;
  drive_pal.handle_device_hot_removal = handle_device_hot_removal;
  drive_pal.handle_device_path_hot_removal = handle_device_path_hot_removal;
  drive_pal.handle_device_bae = handle_device_bae;
  drive_pal.is_device_raid_mode = is_device_raid_mode;
  drive_pal.connector_number_to_id = connector_number_to_id;
  drive_pal.check_expander_phy_status = check_expander_phy_status;
  drive_pal.print_device_number = print_device_number;

  ris_pal.fail_drive = fail_drive;
  ris_pal.update_vol_accel_io_path_handle_changed = update_vol_accel_io_path_handle_changed;
  ris_pal.set_accel_host_event_notification = set_accel_host_event_notification;
  ris_pal.is_device_in_io_accel_enabled_unit = is_device_in_io_accel_enabled_unit;
}
