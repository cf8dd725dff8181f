// Hot removal: a removed device is logged, failed and cleared from its enclosure's maps; a lost
// path and a broadcast asynchronous event are recorded.
#include <cstring>

#include "firmware/board/board.h"
#include "firmware/drive/bkgnd_drive_ops.h"
#include "firmware/drive/device_info.h"
#include "firmware/drive/drive_leds.h"
#include "firmware/drive/host_drive_ops.h"
#include "firmware/pal/drive_params.h"
#include "firmware/pal/drive_services.h"
#include "firmware/drive/hot_plug.h"
#include "firmware/drive/hot_plug_neighbours.h"
#include "firmware/drive/encl_bay_services.h"
#include "firmware/pal/encl_services.h"
#include "firmware/pal/host_services.h"
#include "firmware/nvram/local_nvram_layout.h"
#include "firmware/pal/pal.h"
#include "firmware/pal/pal_types.h"
#include "firmware/pal/ris_services.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtos.h"
#include "hw/scsi.h"

namespace {

constexpr u32 DEVFLAG_HOT_PLUG_BIT8 = 1u << 8;
// Stands in the log for an index found in none of the 16 slots, which are numbered 0 to 15.
constexpr u32 EXPANDER_SLOT_NONE = 16;

bool tape_drive(const drive_parms& d) {
  return d.non_disk_device_present && d.inquiry_data[0] == hw::SCSI_PERIPHERAL_TAPE;
}

// The event task reads these words back in processor order.
void put_word(u8* p, u32 v) { std::memcpy(p, &v, sizeof v); }

// An expander leaves its box: its slot is freed and, when it carried an I/O module, that module's
// loss is reported once.
void expander_left_box(u32 index, const drive_parms& d) {
  // Both box arrays below are indexed with this value, so one out of range must leave before
  // either is touched.
  if (d.box_index >= PAL_BOX_COUNT) return;
  SAS_ENCLOSURE_DATA& box = sas_enclosure[d.box_index];
  sas_enclosure_bays& bays = sas_enclosure_hot_plug[d.box_index];
  u32 slot = EXPANDER_SLOT_NONE;
  // Modules are numbered 0 and 1, so 2 means that no module matched.
  u32 module = 2;
  {
    mrv_guard lock;
    // The test keeps an unsigned count already at 0 from wrapping.
    if (box.num_expanders) --box.num_expanders;
    for (u32 s = 0; s < 16; ++s) {
      if (box.exp_dev_index[s] == index) {
        box.exp_dev_index[s] = 0;
        slot = s;
        break;
      }
    }
    // A module matches while its loss bit is still clear. When the same expander is removed again
    // its bit is set, module stays 2 and nothing is logged.
    for (u32 m = 0; m < 2 && module == 2; ++m) {
      if (bays.io_module_dev_index[m] == index && !(bays.io_module_lost & (1u << m))) module = m;
    }
    if (module == 2) return;
    bays.io_module_lost = static_cast<u8>(bays.io_module_lost | (1u << module));
    if (box.flags & SAS_ENCL_IO_MODULE_LOSS_REPORTED) return;
  }
  // With two or more I/O modules the detail is 2 and the box flag stays clear, so the other
  // module's loss can still be logged. With fewer, the flag set here silences later reports for
  // this box.
  const u16 detail = bays.num_io_modules >= 2 ? 2 : 0;
  if (detail == 0) box.flags |= SAS_ENCL_IO_MODULE_LOSS_REPORTED;
  host_drive._log_event(1, 6, detail, index, slot, module,
                        PAL_API_GetDevicePath(static_cast<pal_dev_index>(index)), 0);
}

}  // namespace

// Works from the old state towards the new one: the log entries and the expander's slot are
// handled while the record still describes the device, then it is failed, marked absent and taken
// out of the enclosure maps.
void handle_device_hot_removal(u32 index, u8) {
  pal_device_info* e = pal_entry(index);
  drive_parms* d = drive_record(index);
  if (!e || !d) return;
  bkgnd_drive.erase_clear_sanitize_params(index);
  const bool drive = e->DeviceType == PAL_DEV_SATA || e->DeviceType == PAL_DEV_SAS;
  // Must run before the presence flags are cleared below, because the tape test reads
  // non_disk_device_present.
  if (tape_drive(*d)) {
    host_drive._log_event(1, 5, 0, index, 0, 0, d->phys_bay_in_box, 0);
  } else if (drive) {
    {
      mrv_guard lock;
      e->Flags &= ~DEVFLAG_HOT_PLUG_BIT8;
    }
    hot_plug_log_drive_event(index, 0, 0);
  }
  if (e->DeviceType == PAL_DEV_EXPANDER) {
    PAL_API_SavePersistentExpInfo(static_cast<pal_dev_index>(index));
    expander_left_box(index, *d);
  }
  if (d->drive_present || d->non_disk_device_present) {
    ris_drive.fail_drive(index, nullptr, FAIL_REASON_REMOVED);
    std::memset(d->drive_key_name, 0, sizeof d->drive_key_name);
    std::memset(d->short_drive_key_name, 0, sizeof d->short_drive_key_name);
  }
  // Sampled before the flag is cleared just below; it decides later whether the removal is counted
  // and whether a bay map is updated.
  const bool non_disk = d->non_disk_device_present;
  {
    // Whatever failing it left, a device that has gone is no longer present.
    mrv_guard lock;
    d->drive_present = 0;
    set_non_disk_present(*d, 0);
  }
  if (e->DeviceType == PAL_DEV_SEP) {
    encl_drive.ses_handle_sep_enclosure_hotplug(index, ENCL_DRIVE_REMOVED);
  } else if (!non_disk) {
    // Counted for devices other than enclosure processors and those marked non-disk; the bay maps
    // below concern SAS and SATA drives alone.
    diag_drive.mp_add(index, MP_COUNTER_HOT_REMOVALS, 1);
    if (drive) {
      // A drive that is neither attached directly nor behind the onboard expander goes through the
      // enclosure's present map. For the others the order matters: without a box only
      // drive_installed is cleared, then the onboard expander's map is preferred to the I2C
      // backplane's.
      if (!(e->Flags & (DEVFLAG_DIRECT_END_DEVICE | DEVFLAG_BEHIND_ONBOARD_EXP))) {
        encl_pal.ses_update_enclosure_drive_presentmap(index, ENCL_DRIVE_REMOVED);
      } else if (d->box_index == DRIVE_BOX_NONE) {
        d->drive_installed = 0;
      } else if (board_get_onboard_expander_config(0) & ONBOARD_EXP_ENCLOSURE_MAP) {
        encl_pal.ses_update_enclosure_drive_presentmap(index, ENCL_DRIVE_REMOVED);
      } else if (encl_drive.isI2Cbackplane()) {
        encl_drive.i2c_update_enclosure_drive_presentmap(index, ENCL_DRIVE_REMOVED);
      }
    }
  }
  // Runs once the presence flags and bay maps already show the device as gone.
  update_drive_leds(index);
  drive_removal_update_bandwidth(index);
  device_info_remove_sub_component_info_message(index);
}

// Rewrites the event in place for its later reader: position at byte 0, device index at byte 4 and
// path at byte 8. The index starts as invalid in case the handle lookup does not fill it.
void handle_device_path_hot_removal(pal_evt* rec) {
  if (!rec) return;
  pal_dev_index index = PAL_INVALID_INDEX;
  const u8 path = PAL_API_DevHandleToPath(rec->Handle, rec->RootIndex, &index);
  put_word(rec->EventSpecific + 0, hot_plug_box_bay(index));
  put_word(rec->EventSpecific + 4, index);
  put_word(rec->EventSpecific + 8, path);
  mrv_guard lock;
  pal_mgr_flags_set(MGRFLAG_PATH_REMOVED);
}

void handle_device_bae(pal_evt*) {
  if ((lnv_nvram_flags() & lnv::NVF_EXPOSE_DRIVES) && ctrlr_is_all_hba())
    UART_Print(0, "BAE occurred\n");
  // Several events before the bit is read merge into this one mark.
  mp_status |= MP_STATUS_BAE;
}
