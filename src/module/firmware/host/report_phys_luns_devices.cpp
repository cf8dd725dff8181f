// The devices REPORT PHYSICAL LUNS lists, as the firmware knows them: the PAL device table, the
// drive records, the controller modes and the local NVRAM. This is the provider the report uses
// unless a test installs its own.
#include <algorithm>
#include <cstring>

#include "firmware/drive/bkgnd_drive_ops.h"
#include "firmware/pal/bkgnd_services.h"
#include "firmware/drive/drive_neighbours.h"
#include "firmware/drive/encl_bay_services.h"
#include "firmware/pal/drive_params.h"
#include "firmware/pal/drive_services.h"
#include "firmware/pal/encl_services.h"
#include "firmware/host/report_phys_luns.h"
#include "firmware/nvram/local_nvram_layout.h"
#include "firmware/pal/pal.h"

namespace {

constexpr u32 INQUIRY_PRODUCT = 16;  // product identification, 16 bytes
static_assert(INQUIRY_PRODUCT + sizeof(rpl_device::product) <= DRIVE_INQUIRY_LENGTH);
static_assert(RPL_MAX_PHYS <= PAL_MAX_EXP_PHYS && RPL_PATHS == PAL_MAX_PATHS);

bool firmware_device(u32 index, rpl_device* out) {
  const pal_device_info* e = pal_entry(index);
  const drive_parms* d = drive_record(index);
  if (!e || !d) return false;
  out->pal_present = pal_present(e) ? 1 : 0;
  out->dev_state = e->DevState;
  out->device_type = e->DeviceType;
  out->pal_flags = e->Flags;
  out->num_phys = std::min<u32>(e->NumPhys, RPL_MAX_PHYS);
  std::copy_n(e->PhytoIndex, RPL_MAX_PHYS, out->phy_to_index);
  out->path_present_map = e->PathPresentMap;
  out->active_path = e->ActivePath;
  for (u32 p = 0; p < RPL_PATHS; ++p) {
    const pal_dev_path_info& path = e->Path[p];
    out->path[p].wwn = pal_wwn_to_u64(path.WWN);
    out->path[p].handle = path.Handle;
    out->path[p].num_hops = static_cast<u8>(std::min<u16>(path.NumHops, 0xFF));
    out->path[p].parent_dev_index = static_cast<u8>(std::min<u16>(path.ParentDevIndex, 0xFF));
  }
  out->drive_present = d->drive_present;
  out->non_disk_device_present = d->non_disk_device_present;
  out->sanitizing = bkgnd_drive.is_drive_sanitizing(index);
  out->inquiry_byte0 = d->inquiry_data[0];
  out->lun_cnt = d->lun_cnt;
  out->raid_mode = is_device_raid_mode(index);
  out->exposed_to_host = drive_is_exposed_to_host(index);
  out->accel_io_path_enabled = d->accel_io_path_enabled;
  out->phys_bay_in_box = d->phys_bay_in_box;
  out->box_index = d->box_index;
  out->i2c_device_id = d->i2c_device_id;
  std::memcpy(out->product, d->inquiry_data + INQUIRY_PRODUCT, sizeof out->product);
  return true;
}

// The enclosure layer's sep_mode of a box record; a box index past the records is no box.
u8 enclosure_sep_mode(u8 box) { return box < SAS_ENCLOSURE_RECORDS ? encl_drive.sep_mode(box) : 0; }

rpl_settings firmware_settings() {
  return {PALMGR.MaxDirectAttachDevices, PALMGR.MgmtDevEndIndex, PALMGR.MaxDrivesOnCtlr,
          disable_hot_plug_events.load(std::memory_order_relaxed),
          static_cast<u8>(lnv_more_nvram_flags())};
}

}  // namespace

extern const rpl_provider rpl_firmware_provider = {firmware_device, enclosure_sep_mode,
                                                   firmware_settings};
