// The environment of every SES box: its enclosure status page read again and compared with the
// copy read before; changes of power supplies, cooling, temperature sensors and bays become
// events and alarm bits; a SEP that stops answering is failed.
#include <cstring>

#include "firmware/drive/host_drive_ops.h"
#include "firmware/hal/drive_leds_entry.h"
#include "firmware/drive/ris_drive_ops.h"
#include "firmware/encl/encl_boxes.h"
#include "firmware/encl/encl_ses.h"
#include "firmware/encl/i2c_cages.h"
#include "firmware/encl/ses_boxes.h"
#include "firmware/pal/drive_params.h"
#include "firmware/pal/encl_services.h"
#include "firmware/pal/pal.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtos.h"

namespace {

// Temperature-sensor status element byte 3.
constexpr u8 OVER_TEMP_FAILURE = 0x08, OVER_TEMP_WARNING = 0x04;
constexpr u32 OVERALL = 255;
constexpr u8 READ_FAILURES_TO_FAIL = 3;

u8 code_of(const u8* e) { return e[0] & 0x0F; }

void bump16(u8* at) {
  u16 v;
  std::memcpy(&v, at, sizeof v);
  if (v != 0xFFFF) ++v;
  std::memcpy(at, &v, sizeof v);
}

void count_alarm(u8* alarm, u32 entry) {
  if (!alarm) return;
  bump16(alarm + SPECIFIC_COUNTS + 2 * entry);
  bump16(alarm + ALARM_COUNT);
}

void log(u16 c, u16 s, u16 d, u64 a1, u64 a2, u32 a3 = 0) {
  host_drive._log_event(c, s, d, a1, a2, a3, 0, 0);
}

bool bad_fan(u8 code) {
  return code == SES_CODE_CRITICAL || code == SES_CODE_NOT_INSTALLED ||
         code == SES_CODE_NONCRITICAL;
}

// One comparison walk of a box's types: `old` null for the initial check.
struct walk {
  u32 box;
  SAS_ENCLOSURE_DATA& b;
  ses_box_state& s;
  u8* alarm;
  const u8* old;
  const u8* now;
  u32 cooling_types = 0, cooling_failed = 0, cooling_bad = 0;
  u64 bays_watched = ~u64{0};  // in zoning mode: the bays of the module's expanders
};

void supplies(walk& w, const u8* o, const u8* n, u32 count) {
  u8* a = w.alarm;
  u32 installed = 0, missing = 0;
  for (u32 i = 1; i <= count; ++i) {
    const u8 nc = code_of(n + 4 * i);
    const u32 bit = i <= 32 ? 1u << (i - 1) : 0;
    if (nc != SES_CODE_NOT_INSTALLED) ++installed;
    if (!o) {
      if (nc == SES_CODE_CRITICAL) {
        log(3, 1, 0, i, w.box);
        a[ALARM_STATUS] |= ALARM_SUPPLIES;
        w.s.ps_outstanding_alarm_bits |= bit;
        count_alarm(a, ALARM_ENTRY_SUPPLY);
      } else if (nc == SES_CODE_NOT_INSTALLED) {
        ++missing;
        if (w.s.type != BOX_TYPE_35_BAYS || missing == 3)
          a[ALARM_VALID] = static_cast<u8>(a[ALARM_VALID] & ~ALARM_SUPPLIES);
      }
      continue;
    }
    const u8 oc = code_of(o + 4 * i);
    if (oc == nc) continue;
    auto back_to_ok = [&] {
      w.s.ps_outstanding_alarm_bits &= ~bit;
      if (!w.s.ps_outstanding_alarm_bits)
        a[ALARM_STATUS] = static_cast<u8>(a[ALARM_STATUS] & ~ALARM_SUPPLIES);
      a[ALARM_VALID] |= ALARM_SUPPLIES;
    };
    if (oc == SES_CODE_OK && nc == SES_CODE_CRITICAL) {
      log(3, 1, 0, i, w.box);
      a[ALARM_STATUS] |= ALARM_SUPPLIES;
      w.s.ps_outstanding_alarm_bits |= bit;
      count_alarm(a, ALARM_ENTRY_SUPPLY);
    } else if (oc == SES_CODE_CRITICAL && nc == SES_CODE_OK) {
      log(3, 1, 2, i, w.box);
      back_to_ok();
    } else if ((oc == SES_CODE_OK || oc == SES_CODE_CRITICAL) && nc == SES_CODE_NOT_INSTALLED) {
      log(1, 1, 0, i, w.box);
      a[ALARM_STATUS] |= ALARM_SUPPLIES;
      w.s.ps_outstanding_alarm_bits |= bit;
      a[ALARM_VALID] = static_cast<u8>(a[ALARM_VALID] & ~ALARM_SUPPLIES);
      count_alarm(a, ALARM_ENTRY_SUPPLY);
    } else if (oc == SES_CODE_NOT_INSTALLED && nc == SES_CODE_OK) {
      log(1, 1, 1, i, w.box);
      back_to_ok();
    }
  }
  if (o && w.s.type == BOX_TYPE_35_BAYS) {
    if (installed < 2)
      a[ALARM_VALID] = static_cast<u8>(a[ALARM_VALID] & ~ALARM_SUPPLIES);
    else
      a[ALARM_VALID] |= ALARM_SUPPLIES;
  }
}

void cooling(walk& w, const u8* o, const u8* n, u32 count) {
  u8* a = w.alarm;
  const u32 ordinal = ++w.cooling_types;
  if (ordinal == 1) {
    a[ALARM_STATUS] = static_cast<u8>(a[ALARM_STATUS] & ~(ALARM_FANS_DEGRADED | ALARM_FANS_FAILED));
    w.cooling_failed = w.cooling_bad = 0;
  }
  u32 bad = 0;
  for (u32 i = 0; i <= count; ++i) {
    const u8 nc = code_of(n + 4 * i);
    const u32 element = i == 0 ? OVERALL : i - 1;
    if (i > 0 && bad_fan(nc)) ++bad;
    if (!o) {
      if (i == 0 && (nc == SES_CODE_CRITICAL || nc == SES_CODE_NOT_INSTALLED)) {
        log(2, 2, 0, element, w.box, ordinal);
        a[ALARM_STATUS] |= ALARM_FANS_FAILED;
        count_alarm(a, ALARM_ENTRY_COOLING);
      } else if (i == 0 && nc == SES_CODE_NONCRITICAL) {
        log(2, 2, 1, element, w.box, ordinal);
        a[ALARM_STATUS] |= ALARM_FANS_DEGRADED;
        count_alarm(a, ALARM_ENTRY_COOLING);
      } else if (i > 0 && (nc == SES_CODE_CRITICAL || nc == SES_CODE_NOT_INSTALLED)) {
        log(2, 2, 1, element, w.box, ordinal);
        a[ALARM_STATUS] |= ALARM_FANS_DEGRADED;
        count_alarm(a, ALARM_ENTRY_COOLING);
      }
      if (a[ALARM_STATUS] & ALARM_FANS_FAILED)
        a[ALARM_STATUS] = static_cast<u8>(a[ALARM_STATUS] & ~ALARM_FANS_DEGRADED);
      continue;
    }
    const u8 oc = code_of(o + 4 * i);
    if (oc == nc) continue;
    if (oc == SES_CODE_NOT_INSTALLED &&
        (nc == SES_CODE_OK || nc == SES_CODE_CRITICAL || nc == SES_CODE_NONCRITICAL))
      log(1, 2, 1, element, w.box, ordinal);
    if (nc == SES_CODE_CRITICAL) {
      log(2, 2, 0, element, w.box, ordinal);
      count_alarm(a, ALARM_ENTRY_COOLING);
    } else if (nc == SES_CODE_OK && oc != SES_CODE_OK) {
      if (oc == SES_CODE_CRITICAL || oc == SES_CODE_NOT_INSTALLED || oc == SES_CODE_NONCRITICAL)
        log(2, 2, 2, element, w.box, ordinal);
    } else if (nc == SES_CODE_NOT_INSTALLED) {
      log(1, 2, 0, element, w.box, ordinal);
      count_alarm(a, ALARM_ENTRY_COOLING);
    } else if (nc == SES_CODE_NONCRITICAL) {
      log(2, 2, 1, element, w.box, ordinal);
      count_alarm(a, ALARM_ENTRY_COOLING);
    }
  }
  if (!o) return;
  const u8 overall = code_of(n);
  const bool failed = overall == SES_CODE_CRITICAL || overall == SES_CODE_NOT_INSTALLED ||
                      (count > 0 && bad == count);
  const bool degraded = overall == SES_CODE_NONCRITICAL || (bad > 0 && bad < count);
  if (failed) ++w.cooling_failed;
  if (failed || degraded) ++w.cooling_bad;
  if (w.cooling_failed == w.cooling_types) {
    a[ALARM_STATUS] = static_cast<u8>((a[ALARM_STATUS] & ~ALARM_FANS_DEGRADED) | ALARM_FANS_FAILED);
  } else if (w.cooling_bad) {
    a[ALARM_STATUS] = static_cast<u8>((a[ALARM_STATUS] & ~ALARM_FANS_FAILED) | ALARM_FANS_DEGRADED);
  }
}

void temperatures(walk& w, const u8* o, const u8* n, u32 count) {
  u8* a = w.alarm;
  u32 last_reporting = 0;
  bool any_failure = false, any_warning = false;
  for (u32 i = 1; i <= count; ++i) {
    const u8 nb = n[4 * i + 3];
    const u8 ob = o ? o[4 * i + 3] : 0;
    if (nb & OVER_TEMP_FAILURE) any_failure = true;
    if (nb & OVER_TEMP_WARNING) any_warning = true;
    if (ob & (OVER_TEMP_FAILURE | OVER_TEMP_WARNING)) last_reporting = i;
    if ((nb & OVER_TEMP_FAILURE) && !(ob & OVER_TEMP_FAILURE)) {
      log(3, 0, 0, i, w.box);
      a[ALARM_STATUS] |= ALARM_TEMPERATURE;
      a[TEMP_STATUS] |= TEMP_FAILURE;
      count_alarm(a, ALARM_ENTRY_TEMPERATURE);
      w.b.flags |= BOX_ENCL_OVER_TEMP;
    } else if ((nb & OVER_TEMP_WARNING) && !(ob & OVER_TEMP_WARNING) &&
               !(nb & OVER_TEMP_FAILURE)) {
      log(3, 0, 1, i, w.box);
      a[ALARM_STATUS] |= ALARM_TEMPERATURE;
      a[TEMP_STATUS] |= TEMP_WARNING;
      count_alarm(a, ALARM_ENTRY_TEMPERATURE);
      w.b.flags |= BOX_ENCL_OVER_TEMP;
    }
  }
  if (!(w.b.flags & BOX_ENCL_OVER_TEMP)) return;
  if (!any_failure && !any_warning) {
    log(3, 0, 2, last_reporting, w.box);
    a[ALARM_STATUS] = static_cast<u8>(a[ALARM_STATUS] & ~ALARM_TEMPERATURE);
    a[TEMP_STATUS] = static_cast<u8>(a[TEMP_STATUS] & ~(TEMP_WARNING | TEMP_FAILURE));
    w.b.flags = static_cast<u16>(w.b.flags & ~(BOX_ENCL_OVER_TEMP | BOX_DRIVE_OVERHEATED));
    return;
  }
  if (!any_failure) a[TEMP_STATUS] = static_cast<u8>(a[TEMP_STATUS] & ~TEMP_FAILURE);
  if (!any_warning) a[TEMP_STATUS] = static_cast<u8>(a[TEMP_STATUS] & ~TEMP_WARNING);
}

void bays(walk& w, const u8* n, u32 count) {
  for (u32 i = 1; i <= count && i <= 64; ++i) {
    const u8 c = code_of(n + 4 * i);
    if (c == SES_CODE_UNSUPPORTED) continue;
    const u64 bit = u64{1} << (i - 1);
    if (!(w.bays_watched & bit)) continue;
    if (c == SES_CODE_NOT_INSTALLED || c == SES_CODE_NO_ACCESS)
      w.b.drive_installed_map &= ~bit;
    else
      w.b.drive_installed_map |= bit;
  }
}

// Walks every type of the configuration over the two copies; the caller holds mrv_lock.
void compare(walk& w, const ses_config_pages& p) {
  if (ses_zoning()) w.bays_watched = ses_zoned_bays(w.box);
  u32 offset = 0;
  for (u32 t = 0; t < p.layout.type_count; ++t) {
    const ses_type_header h = ses_config_type(p.ses_config_page, p.config_size, p.layout, t);
    const u32 span = 4u * (h.count + 1u);
    // The status copies hold layout.status_size bytes at least (checked at set-up).
    if (8 + offset + span > p.layout.status_size) break;
    const u8* n = w.now + 8 + offset;
    const u8* o = w.old ? w.old + 8 + offset : nullptr;
    switch (h.type) {
      case SES_ET_POWER_SUPPLY: supplies(w, o, n, h.count); break;
      case SES_ET_COOLING: cooling(w, o, n, h.count); break;
      case SES_ET_TEMPERATURE: temperatures(w, o, n, h.count); break;
      case SES_ET_ARRAY_SLOT: bays(w, n, h.count); break;
      default: break;
    }
    offset += span;
  }
}

// Reads page 0x02 into `into` (of `size` bytes); true when it was read and is sound.
bool read_status(u32 sep, u8* into, u32 size, u32 need) {
  std::memset(into, 0, size);
  if (ses_received_diags_page(SES_PAGE_ENCL_STATUS, sep, into, size) >= 4) return false;
  u32 extent = 0;
  return ses_page_extent(into, size, SES_PAGE_ENCL_STATUS, &extent) == ses_fault::none &&
         extent >= need;
}

// Where the array-device type's overall element lies after the first element: the types before
// it in the configuration's order.
u32 array_offset(const ses_config_pages& p) {
  u32 offset = 0;
  for (u32 t = 0; t < p.layout.type_count; ++t) {
    const ses_type_header h = ses_config_type(p.ses_config_page, p.config_size, p.layout, t);
    if (h.type == SES_ET_ARRAY_SLOT) break;
    offset += 4u * (h.count + 1u);
  }
  return offset;
}

// The expander of an I/O module when it lists exactly one; 0 otherwise.
u16 single_expander(const sas_io_module& io) {
  u16 found = 0;
  u32 listed = 0;
  for (u16 x : io.module_exp_dev_index)
    if (x != 0) ++listed, found = x;
  return listed == 1 ? found : 0;
}

// The expander's first phy that leads to a bay; PAL_MAX_EXP_PHYS when none.
u32 first_bay_phy(const pal_exp_info* xi) {
  for (u32 p = 0; xi && p < PAL_MAX_EXP_PHYS; ++p)
    if (xi->phy_desc[p].bay != 0) return p;
  return PAL_MAX_EXP_PHYS;
}

// The bay element codes of a processor that authenticates carriers, for a drive in the bay.
constexpr u8 CARRIER_CODE_AUTHENTIC = SES_CODE_OK;
constexpr u8 CARRIER_CODE_COMM_ERROR = SES_CODE_CRITICAL;
constexpr u8 CARRIER_CODE_FAILED = SES_CODE_NONCRITICAL;

// The place of a drive's bay element in a status page of the box; 0 when it lies outside.
u32 bay_element_at(u32 box, u32 drive, const ses_config_pages& p, u32 size) {
  const u32 bit = ses_bay_bit(box, drive);
  if (bit >= sas_enclosure[box].bay_count || bit >= 64) return 0;
  const u32 at = 8 + array_offset(p) + 4 * (bit + 1);
  return at + 4 <= p.layout.status_size && at + 4 <= size ? at : 0;
}

// An authentic carrier behind the processor: its firmware fields and, for a drive that is not
// external, the box number it reports for its bay, from its registers. False when they could
// not be read. Runs without the global lock: the read waits for its command.
bool take_sep_carrier(u32 drive) {
  u8 regs[DT_REGISTERS] = {};
  if (!get_dovetail_carrier_registers(drive, regs)) return false;
  mrv_guard lock;
  drive_parms& d = drive_params[drive];
  d.dt_fw_version = regs[DT_REG_FW];
  d.dt_bootloader_fw_version = regs[DT_REG_BOOT_FW];
  d.carrier_type = regs[DT_REG_TYPE];
  const pal_device_info* e = pal_entry(drive);
  if (!(e && e->External)) d.i2c_box_number = get_dt_box_number(regs, d.phys_bay_in_box);
  return true;
}

}  // namespace

void ses_check_authentication(u32 drive) {
  if (drive >= SES_DRIVES) return;
  bool authentic = false;
  {
    mrv_guard lock;
    drive_parms& d = drive_params[drive];
    d.authentic_qx_dovetail_carrier = DT_NO_CARRIER;
    const u32 box = d.box_index;
    if (box >= SES_BOXES || dt_carrier_sep(box) >= DRIVE_PARAMS_COUNT) return;
    ses_module_state* m = ses_active_module(box);
    if (!m || !m->pages.ses_current_status_page) return;
    const u32 at = bay_element_at(box, drive, m->pages, m->pages.status_size);
    if (at == 0) return;
    const u8 code = code_of(m->pages.ses_current_status_page + at);
    switch (code) {
      case CARRIER_CODE_AUTHENTIC:
        d.authentic_qx_dovetail_carrier = DT_AUTHENTIC;
        authentic = true;
        break;
      case CARRIER_CODE_COMM_ERROR:
        sob_alert("ses_check_authentication: status = Dovetail Carrier Authentication Comm Error, "
                  "D%03u\n",
                  drive);
        d.authentic_qx_dovetail_carrier = DT_NOT_CHECKED;
        break;
      case CARRIER_CODE_FAILED:
        sob_alert("ses_check_authentication: status = Dovetail Carrier Failed Authentication, "
                  "D%03u\n",
                  drive);
        d.authentic_qx_dovetail_carrier = DT_REJECTED;
        break;
      default:
        sob_alert("ses_check_authentication: unknown status = 0x%02X, D%03u, "
                  "ses_array_elem_index = %u\n",
                  code, drive, d.ses_array_elem_index);
        break;
    }
  }
  if (authentic) (void)take_sep_carrier(drive);
}

void ses_check_drive_install_state(u32 box) {
  if (box >= SES_BOXES) return;
  struct sensed {
    u32 bay, drive;
  };
  sensed found[SES_DRIVES];
  u32 count = 0;
  bool marked = false;
  {
    mrv_guard lock;
    SAS_ENCLOSURE_DATA& b = sas_enclosure[box];
    ses_module_state* m = ses_active_module(box);
    if (!m || b.active_io_module > 1) return;
    const u16 x = single_expander(b.io_module[b.active_io_module]);
    ses_config_pages& p = m->pages;
    if (!x || !p.ses_control_page || !p.ses_current_status_page || !p.ses_config_page) return;
    b.flags = static_cast<u16>(b.flags & ~BOX_SES_SENSED_WITHOUT_LINK);
    const pal_exp_info* xi = pal_exp(x);
    const pal_device_info* xe = pal_entry(x);
    const u32 first_phy = first_bay_phy(xi);
    const u32 first = array_offset(p);
    for (u32 k = 0; k < b.bay_count && k < 64; ++k) {
      const u32 at = 8 + first + 4 * (k + 1);
      if (at + 4 > p.layout.status_size || at + 4 > p.status_size) break;
      const u64 bit = u64{1} << k;
      if (code_of(p.ses_current_status_page + at) != SES_CODE_UNKNOWN) {
        b.bay_sensed_map &= ~bit;
        continue;
      }
      if (b.bay_sensed_map & bit) continue;
      b.bay_sensed_map |= bit;
      u8* e = p.ses_control_page + at;
      e[3] |= SES_RQST_FAULT;
      ses_boxes[box].control_page_update_needed = 1;
      const u32 phy = first_phy + k;
      const u32 drive = xe && phy < PAL_MAX_EXP_PHYS ? xe->PhytoIndex[phy] : PAL_PHY_NONE;
      if (drive >= SES_DRIVES || drive_params[drive].drive_installed ||
          pal_present(pal_entry(drive)))
        continue;
      if (count < SES_DRIVES) found[count++] = {k + 1, drive};
    }
  }
  // The records and the configuration are written without the lock: each waits for its commands.
  const bool carriers = dt_carrier_sep(box) < DRIVE_PARAMS_COUNT;
  for (u32 i = 0; i < count; ++i) {
    if (carriers) save_dt_tray_data_inst_not_found(box, found[i].bay);
    drive_not_installed(box, found[i].drive, found[i].bay);
  }
  {
    mrv_guard lock;
    marked = ses_boxes[box].control_page_update_needed != 0;
  }
  if (!marked) return;
  for (u32 d = 0; d < SES_DRIVES; ++d) update_drive_leds(d);
  ses_led_commit_all(1, 0);
}

void ses_initial_check_status_page(u32 box) {
  if (box >= SES_BOXES) return;
  mrv_guard lock;
  ses_module_state* m = ses_active_module(box);
  SAS_ENCLOSURE_DATA& b = sas_enclosure[box];
  if (!m || !m->pages.ses_current_status_page || !b.alarm_data) {
    SetEnclError(__FILE__, __LINE__, box, 0, "%s", "");
    return;
  }
  walk w{box, b, ses_boxes[box], b.alarm_data, nullptr, m->pages.ses_current_status_page};
  compare(w, m->pages);
}

void ses_check_status_page() {
  for (u32 box = 0; box < SES_BOXES; ++box) {
    u32 sep = 0, size = 0, need = 0;
    u8* current = nullptr;
    {
      mrv_guard lock;
      ses_module_state* m = ses_active_module(box);
      const SAS_ENCLOSURE_DATA& b = sas_enclosure[box];
      if (!m || !m->pages.ses_current_status_page || !b.alarm_data) continue;
      sep = b.io_module[b.active_io_module].sep_index;
      if (sep >= DRIVE_PARAMS_COUNT || !drive_params[sep].non_disk_device_present) continue;
      current = m->pages.ses_current_status_page;
      size = m->pages.status_size;
      need = m->pages.layout.status_size;
    }
    // The copy belongs to this task's check: set-up and removal of a SEP run in PARSE and
    // PAL_EVENT, which free it only through the removal below.
    const bool read = read_status(sep, current, size, need);
    bool fail = false;
    {
      mrv_guard lock;
      ses_module_state* m = ses_active_module(box);
      if (!m || m->pages.ses_current_status_page != current) continue;
      SAS_ENCLOSURE_DATA& b = sas_enclosure[box];
      if (!read) {
        fail = m->fatal_cmd_errors >= READ_FAILURES_TO_FAIL - 1;
        if (m->fatal_cmd_errors < 255) ++m->fatal_cmd_errors;
      } else {
        m->fatal_cmd_errors = 0;
        walk w{box, b, ses_boxes[box], b.alarm_data, m->pages.ses_status_page, current};
        compare(w, m->pages);
        std::memcpy(m->pages.ses_status_page, current, size);
      }
    }
    if (fail) {
      UART_Print(0, "Enclosure %u: SEP D%03u does not answer status reads\n", box, sep);
      // Failing the device hands the SEP to the hot-plug handler as failed.
      ris_drive.fail_drive(sep, nullptr, FAIL_REASON_SEP_NOT_ANSWERING);
      host_drive._log_event(2, 9, 1, sep, 0, 0, 0, 0);
    }
  }
}

void ses_hotplug_array_device_status(u32 kind, u32 drive, u32 box, u32) {
  if (box >= SES_BOXES || drive >= SES_DRIVES) return;
  ses_module_state* m = ses_active_module(box);
  SAS_ENCLOSURE_DATA& b = sas_enclosure[box];
  if (!m || !m->pages.ses_arraydevice_hotplug) {
    SetEnclError(__FILE__, __LINE__, box, 0, "%s", "");
    return;
  }
  ses_config_pages& p = m->pages;
  if (!read_status(b.io_module[b.active_io_module].sep_index, p.ses_arraydevice_hotplug,
                   p.status_size, p.layout.status_size))
    return;
  const u32 bit = ses_bay_bit(box, drive);
  if (bit >= b.bay_count || bit >= 64) return;
  const bool carriers = kind == ENCL_DRIVE_INSERTED && dt_carrier_sep(box) < DRIVE_PARAMS_COUNT;
  u8 code = 0;
  {
    mrv_guard lock;
    const u32 at = 8 + array_offset(p) + 4 * (bit + 1);
    if (at + 4 > p.layout.status_size) return;
    const u8* e = p.ses_arraydevice_hotplug + at;
    drive_parms& d = drive_params[drive];
    code = code_of(e);
    if (kind == ENCL_DRIVE_REMOVED) {
      if (code != SES_CODE_NOT_INSTALLED) return;
      // The carrier left with the drive.
      clear_carrier_fields(d);
      d.drive_installed = 0;
      b.drive_present_map &= ~(u64{1} << bit);
      b.drive_installed_map &= ~(u64{1} << bit);
      return;
    }
    clear_carrier_fields(d);
    if (code == SES_CODE_OK) b.drive_installed_map |= u64{1} << bit;
    if (carriers)
      d.authentic_qx_dovetail_carrier = code == CARRIER_CODE_AUTHENTIC   ? DT_AUTHENTIC
                                        : code == CARRIER_CODE_COMM_ERROR ? DT_NOT_CHECKED
                                                                          : DT_REJECTED;
    u8* c = p.ses_control_page ? p.ses_control_page + at : nullptr;
    if (c && ((c[1] ^ e[1]) & 0x80)) c[1] = static_cast<u8>((c[1] & ~0x80) | (e[1] & 0x80));
  }
  // The processor vouches for the carrier: its registers. The hot-plug handler that asked goes on
  // to log a carrier that is not authentic and to refresh an authentic one's identity record.
  if (carriers && code == CARRIER_CODE_AUTHENTIC) (void)take_sep_carrier(drive);
}
