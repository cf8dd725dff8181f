// Box records after a scan: set-up, I/O-module slots, drives seated without a link, the
// enclosure error report.
#include "firmware/encl/encl_boxes.h"
#include "firmware/encl/managed_cable.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "firmware/drive/drive_leds.h"
#include "firmware/drive/host_drive_ops.h"
#include "firmware/drive/ris_drive_ops.h"
#include "firmware/encl/i2c_cages.h"
#include "firmware/encl/ses_boxes.h"
#include "firmware/pal/drive_params.h"
#include "firmware/pal/encl_services.h"
#include "firmware/pal/pal.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtc.h"

namespace {

constexpr u32 MANAGED_BOXES = 16;
constexpr u32 MAX_BAYS = 64;
constexpr u32 ALARM_BYTES = 22;
constexpr u32 ERROR_KINDS = 4;

u16 bay_counters[MANAGED_BOXES][MAX_BAYS];
u8 alarm_records[MANAGED_BOXES][ALARM_BYTES];
u8 error_printed[MANAGED_BOXES][ERROR_KINDS];

const char* const encl_errors[ERROR_KINDS] = {"has no active IO module", "invalid bay number",
                                              "Invalid page length",
                                              "Invalid array element number"};

bool valid_box(u32 box) { return box < MANAGED_BOXES; }

// Box flags and the alarm record: ses_boxes.h.
constexpr u16 BOX_NO_MANAGEMENT = 0x0040;

u32 drive_configured(u32 drive) { return ris_drive.configured(drive) ? 1 : 0; }

void bump16(u8* at) {
  u16 v;
  std::memcpy(&v, at, sizeof v);
  if (v != 0xFFFF) ++v;
  std::memcpy(at, &v, sizeof v);
}

}  // namespace

void encl_boxes_reset() {
  std::memset(bay_counters, 0, sizeof bay_counters);
  std::memset(alarm_records, 0, sizeof alarm_records);
  std::memset(error_printed, 0, sizeof error_printed);
  ses_boxes_reset();
  ses_cabling_reset();
}

void initialize_sas_enclosures() {
  for (u32 b = 0; b < MANAGED_BOXES; ++b) {
    sas_enclosure[b].active_io_module = ENCL_ANY_IO_MODULE;
    sas_enclosure[b].dravel_bp_inventory_head = nullptr;
  }
  for (u32 b = 0; b < SES_BOXES; ++b) ses_free_bp_inventory(b);
  const u32 da = PALMGR.MaxDirectAttachDevices < 32 ? PALMGR.MaxDirectAttachDevices : 32;
  for (u32 d = 0; d < da; ++d) {
    drive_params[d].phys_bay_in_box = 0;
    drive_params[d].box_index = 255;
  }
  // The drive cages on the internal signal groups are I2C backplanes on every board.
  init_i2c_enclosure();
  // Boxes behind expanders are managed through their enclosure processors.
  init_ses_enclosures();
  for (u32 d = 0; d < 32; ++d) {
    const pal_device_info* e = pal_entry(d);
    if (pal_present(e) && e->External && (e->Flags & (1u << 1))) {
      drive_params[d].box_index = 255;
      drive_params[d].phys_bay_in_box = 0;
    }
  }
  for (u32 d = 0; d < da; ++d)
    if (drive_params[d].drive_present && drive_params[d].box_index == 255)
      drive_params[d].drive_installed = 1;
  update_box_cabling_status();
  std::memset(sas_enclosure[MANAGED_BOXES].connector_name, 0, sizeof sas_enclosure[MANAGED_BOXES].connector_name);
  for (u32 d = 0; d < 32; ++d) {
    drive_parms& dp = drive_params[d];
    if (!dp.drive_installed) continue;
    // Behind an expander the box's processor tells whether the carrier is authentic.
    if (d >= PALMGR.MaxDirectAttachDevices) ses_check_authentication(d);
    const u8 carrier = dp.authentic_qx_dovetail_carrier;
    if (carrier == DT_NOT_CHECKED || carrier == DT_REJECTED) {
      host_drive._log_event(4, 2, 0, d, carrier, drive_configured(d), ris_drive.spared(d) ? 1 : 0,
                            static_cast<u32>(dp.box_index) << 8 | dp.phys_bay_in_box);
    } else {
      save_dovetail_carrier_tray_data(d, 0, TRAY_SAVE_IDENTITY);
    }
  }
  // The backplanes behind the enclosure processors of recognised backplane models.
  ses_read_bp_inventories();
}

u32 get_io_module(u32 box, u32 wanted) {
  if (!valid_box(box)) return ENCL_ANY_IO_MODULE;
  SAS_ENCLOSURE_DATA& b = sas_enclosure[box];
  u32 slot = ENCL_ANY_IO_MODULE;
  if (wanted > 1) {
    if (!(b.io_module_present_map & 1))
      slot = 0;
    else if (!(b.io_module_present_map & 2))
      slot = 1;
  } else if (!(b.io_module_present_map & (1u << wanted))) {
    slot = wanted;
  }
  if (slot == ENCL_ANY_IO_MODULE) {
    UART_Print(0, "get_io_module: Failed. Box %u, io_module_present_map 0x%X, module_index %u\n",
               box, b.io_module_present_map, wanted);
    return ENCL_ANY_IO_MODULE;
  }
  ++b.num_io_module;
  b.io_module_present_map = static_cast<u8>(b.io_module_present_map | 1u << slot);
  return slot;
}

u32 next_io_module(u32 box, u32 slot) {
  if (!valid_box(box) || slot > 1) return ENCL_ANY_IO_MODULE;
  const u32 other = slot ^ 1;
  return (sas_enclosure[box].io_module_present_map & (1u << other)) ? other : ENCL_ANY_IO_MODULE;
}

void set_active_sep(u32 box, u32 slot) {
  if (!valid_box(box) || slot > 1) return;
  SAS_ENCLOSURE_DATA& b = sas_enclosure[box];
  if (!(b.io_module_present_map & (1u << slot))) return;
  b.active_io_module = static_cast<u8>(slot);
  b.drive = b.io_module[slot].sep_index;
}

void free_io_module(u32 box, u32 slot) {
  if (!valid_box(box) || slot > 1 || !(sas_enclosure[box].io_module_present_map & (1u << slot))) {
    UART_Print(0, "free_io_module: Invalid box %u, module %u\n", box, slot);
    return;
  }
  SAS_ENCLOSURE_DATA& b = sas_enclosure[box];
  --b.num_io_module;
  b.io_module_err_map &= ~(1u << slot);
  b.io_module_present_map = static_cast<u8>(b.io_module_present_map & ~(1u << slot));
  std::memset(b.io_module[slot].exp_err_info, 0, sizeof b.io_module[slot].exp_err_info);
  if (b.io_module_err_map == 0) b.flags = static_cast<u16>(b.flags & ~SAS_ENCL_PHY_ERRORS);
  if (b.active_io_module == slot) set_new_active_iomodule(box, slot);
}

void set_new_active_iomodule(u32 box, u32 failing) {
  if (!valid_box(box) || failing > 1) return;
  SAS_ENCLOSURE_DATA& b = sas_enclosure[box];
  if (b.active_io_module != failing) return;
  b.active_io_module = ENCL_ANY_IO_MODULE;
  if (box < SES_BOXES && b.protocol == BOX_PROTOCOL_SES && b.io_module[failing].state == 0)
    ses_take_over(box, failing);
}

u32 get_io_module_index(u32 box, u32 sep_index) {
  if (!valid_box(box)) return ENCL_ANY_IO_MODULE;
  for (u32 m = 0; m < 2; ++m)
    if ((sas_enclosure[box].io_module_present_map & (1u << m)) &&
        sas_enclosure[box].io_module[m].sep_index == sep_index)
      return m;
  return ENCL_ANY_IO_MODULE;
}

void alloc_bay_hotplug_count(u32 box, u32 bays) {
  if (!valid_box(box)) return;
  std::memset(bay_counters[box], 0, sizeof bay_counters[box]);
  sas_enclosure[box].bay_hotplug_count = bays ? bay_counters[box] : nullptr;
}

void alloc_local_alarm_data(u32 box) {
  if (!valid_box(box) || sas_enclosure[box].alarm_data) return;
  std::memset(alarm_records[box], 0, sizeof alarm_records[box]);
  sas_enclosure[box].alarm_data = alarm_records[box];
}

void check_drive_install_state() {
  for (u32 b = 0; b < MANAGED_BOXES; ++b) {
    const SAS_ENCLOSURE_DATA& box = sas_enclosure[b];
    if (!box.present) continue;
    if (box.protocol == BOX_PROTOCOL_I2C_CARRIERS || box.protocol == BOX_PROTOCOL_I2C_BACKPLANE)
      i2c_check_drive_install_state(b);
    else if (box.protocol == BOX_PROTOCOL_SES)
      ses_check_drive_install_state(b);
  }
}

void enclosure_drive_overheated_check(u32 box) {
  if (!valid_box(box)) return;
  SAS_ENCLOSURE_DATA& b = sas_enclosure[box];
  u8* alarm = b.alarm_data;
  if (!alarm) return;
  bool hot = false;
  for (u32 i = 0; i < b.bay_count && !hot; ++i) {
    const u32 d = b.first_bay_index + i;
    if (d >= DRIVE_PARAMS_COUNT) break;
    hot = drive_params[d].drive_present && drive_params[d].overheated;
  }
  if (hot) {
    b.flags = static_cast<u16>(b.flags | BOX_DRIVE_OVERHEATED);
    if (!(alarm[ALARM_STATUS] & ALARM_TEMPERATURE) && !(alarm[TEMP_STATUS] & TEMP_FAILURE)) {
      alarm[ALARM_STATUS] |= ALARM_TEMPERATURE;
      alarm[TEMP_STATUS] |= TEMP_FAILURE;
      bump16(alarm + SPECIFIC_COUNTS + 2 * ALARM_ENTRY_TEMPERATURE);
      bump16(alarm + ALARM_COUNT);
      host_drive._log_event(3, 0, 0, box, 0, 0, 0, 0);
    }
    return;
  }
  if (!(b.flags & BOX_DRIVE_OVERHEATED)) return;
  if (!(b.flags & BOX_ENCL_OVER_TEMP)) {
    alarm[ALARM_STATUS] = static_cast<u8>(alarm[ALARM_STATUS] & ~ALARM_TEMPERATURE);
    alarm[TEMP_STATUS] = static_cast<u8>(alarm[TEMP_STATUS] & ~TEMP_FAILURE);
    host_drive._log_event(3, 0, 2, box, 0, 0, 0, 0);
  }
  b.flags = static_cast<u16>(b.flags & ~BOX_DRIVE_OVERHEATED);
}

u32 get_io_module_index_of_exp(u32 box, u32 expander) {
  if (!valid_box(box)) return ENCL_ANY_IO_MODULE;
  for (u32 m = 0; m < 2; ++m) {
    if (!(sas_enclosure[box].io_module_present_map & (1u << m))) continue;
    for (u16 x : sas_enclosure[box].io_module[m].module_exp_dev_index)
      if (x != 0 && x == expander) return m;
  }
  return ENCL_ANY_IO_MODULE;
}

bool encl_background_pass(u32) {
  // The SES boxes: their status pages compared, the drives' temperatures sent to them.
  ses_check_status_page();
  ses_send_drive_temp_data();
  for (u32 b = 0; b < MANAGED_BOXES; ++b)
    if (sas_enclosure[b].present && !(sas_enclosure[b].flags & BOX_NO_MANAGEMENT))
      enclosure_drive_overheated_check(b);
  // Bays are examined only once the host has set the controller's clock.
  if (rtc_ymd.load() != 0) check_drive_install_state();
  managed_cable_background_look();
  return false;
}

void drive_not_installed(u32 box, u32 drive, u32 bay) {
  if (!valid_box(box) || drive >= 32) return;
  SAS_ENCLOSURE_DATA& b = sas_enclosure[box];
  UART_Print(0,
             "Found drive installed but no SAS link: Connector=%*s box= %d bay= %d drive= "
             "D%03u\n",
             8, b.connector_name, b.box_on_port, static_cast<int>(bay), drive);
  drive_parms& dp = drive_params[drive];
  dp.drive_installed = 1;
  dp.init_failure_reason = FAIL_REASON_NO_LINK;
  host_drive._log_event(4, 0, 0, drive, FAIL_REASON_NO_LINK, drive_configured(drive),
                        ris_drive.spared(drive) ? 1 : 0,
                        bay | static_cast<u32>(dp.box_index) << 8);
  ris_drive.record_drive_without_link(drive, FAIL_REASON_NO_LINK);
  if (b.protocol != BOX_PROTOCOL_SES) {
    update_drive_leds(drive);
    return;
  }
  bool marked = false;
  {
    mrv_guard lock;
    if (b.io_module_present_map == 2) b.flags |= BOX_SES_SENSED_WITHOUT_LINK;
    marked = box < SES_BOXES && ses_boxes[box].control_page_update_needed != 0;
  }
  if (marked) update_drive_leds(drive);
}

void SetEnclError(const char* file, u32 line, u32 box, u32 code, const char* format, ...) {
  const u32 kind = code & 0x7F;
  if (box >= MANAGED_BOXES || kind >= ERROR_KINDS) {
    UART_Print(0, "SetEnclError() called with box = %u and ErrorType = %u\n", box, kind);
    return;
  }
  if ((code & 0x80) && (error_printed[box][kind] & 1)) return;
  char detail[96] = {};
  va_list ap;
  va_start(ap, format);
  vsnprintf(detail, sizeof detail, format, ap);
  va_end(ap);
  sob_alert("ENCLOSURE ERROR: Box %u %s %s...\n", box, encl_errors[kind], detail);
  UART_Print(0, " - See %s LINE %u\n", file ? file : "", line);
  if (code & 0x80) error_printed[box][kind] |= 1;
}
