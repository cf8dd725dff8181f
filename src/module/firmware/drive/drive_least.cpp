// Least behaviour of the drive records and of the drive-management entry points the PAL calls.
#include <cstring>

#include "firmware/drive/drive_params.h"
#include "firmware/drive/drive_services.h"
#include "firmware/pal/pal.h"

drive_parms drive_params[DRIVE_PARAMS_COUNT];

void sanitize_drive_params_entry(u32 index, u32 mode) {
  if (index >= DRIVE_PARAMS_COUNT) return;
  drive_parms& d = drive_params[index];
  d.drive_present = 0;
  d.non_disk_device_present = 0;
  d.i2c_multipath_bp = 0;
  d.accel_io_path_enabled = 0;
  std::memset(d.serial_number, 0, sizeof d.serial_number);
  if (mode != 1) {
    d.box_index = DRIVE_BOX_NONE;
    d.phys_bay_in_box = 0;
    d.rpm = 0;
    d.init_failure_reason = 0;
  }
}

void handle_device_hot_plug(u32 index) {
  const pal_device_info* e = pal_entry(index);
  if (index >= DRIVE_PARAMS_COUNT || !pal_present(e)) return;
  if (e->DeviceType == PAL_DEV_SATA || e->DeviceType == PAL_DEV_SAS) {
    drive_params[index].drive_present = 1;
  } else {
    drive_params[index].non_disk_device_present = 1;
  }
}

void handle_device_hot_removal(u32 index, u8) {
  if (index >= DRIVE_PARAMS_COUNT) return;
  drive_params[index].drive_present = 0;
  drive_params[index].non_disk_device_present = 0;
}

void handle_device_path_hot_removal(pal_evt*) {}
void handle_device_bae(pal_evt*) {}
u8 is_device_raid_mode(u32) { return 1; }
u8 connector_number_to_id(u8, u8) { return 255; }
void check_expander_phy_status(u32, u8) {}
