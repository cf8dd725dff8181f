// Least behaviour of the drive-management entry points the PAL calls that hot plug owns (hot plug
// and removal, path removal, errors, accelerated access, connector ids).
#include "firmware/drive/drive_params.h"
#include "firmware/drive/drive_services.h"
#include "firmware/pal/pal.h"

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
