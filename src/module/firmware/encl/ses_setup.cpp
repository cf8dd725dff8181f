// Set-up of the boxes behind the expanders that an enclosure processor manages: the expanders of
// each box, its SEP and I/O-module slot with the SES page copies, the counts and offsets the LED,
// display and status code use, the order of each module's expanders and every drive's bay and
// element number.
#include <cstring>

#include "firmware/drive/device_info.h"
#include "firmware/drive/drive_leds.h"
#include "firmware/drive/expander_smp.h"
#include "firmware/encl/encl_boxes.h"
#include "firmware/encl/encl_ses.h"
#include "firmware/encl/ses_boxes.h"
#include "firmware/encl/ses_discover.h"
#include "firmware/pal/drive_params.h"
#include "firmware/pal/encl_services.h"
#include "firmware/pal/pal.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtos.h"

ses_box_state ses_boxes[SES_BOXES];
u8 ses_drive_eiioe[SES_DRIVES];

namespace {

constexpr u32 MAX_BOX_EXPANDERS = 16;
constexpr u32 MODULE_EXPANDERS = 8;
constexpr u32 HOST_MODE_PAGE_SIZE = 16;
constexpr u32 BAYS_OF_TYPE_40 = 35;
constexpr u16 NO_BAY_DEVICE = 0xFFFF;
constexpr u32 INQ_PRODUCT = 16, INQ_PRODUCT_LENGTH = 16, INQ_54 = 54, INQ_55 = 55;

// Enclosure processors by INQUIRY product identification: those of the first list are known
// boxes; those of the second count their bay elements from 1 and take host mode 2.
constexpr const char* recognised_models[] = {"SAS SEP", "SAS SEP2"};
constexpr const char* counted_from_one_models[] = {"SAS SEP2"};

bool product_listed(const drive_parms& d, const char* const* list, u32 n) {
  char product[INQ_PRODUCT_LENGTH + 1] = {};
  std::memcpy(product, d.inquiry_data + INQ_PRODUCT, INQ_PRODUCT_LENGTH);
  for (u32 l = INQ_PRODUCT_LENGTH; l > 0 && product[l - 1] == ' '; --l) product[l - 1] = 0;
  for (u32 i = 0; i < n; ++i)
    if (std::strcmp(product, list[i]) == 0) return true;
  return false;
}

const pal_dev_path_info* active_path(const pal_device_info* e) {
  return e ? &e->Path[e->ActivePath & 3] : nullptr;
}

bool present_expander(u32 i) {
  const pal_device_info* e = pal_entry(i);
  return i <= PAL_MGMT_TOP_INDEX && pal_present(e) && e->DeviceType == PAL_DEV_EXPANDER;
}

u16 parent_of(u32 i) {
  const pal_dev_path_info* p = active_path(pal_entry(i));
  return p ? p->ParentDevIndex : PAL_PARENT_CTLR;
}

bool same_wwn(const pal_dev_path_info* a, const pal_dev_path_info* b) {
  return a && b && std::memcmp(a->WWN, b->WWN, sizeof a->WWN) == 0;
}

u64 wwn_of(const pal_dev_path_info* p) {
  u64 v = 0;
  if (p)
    for (u8 b : p->WWN) v = v << 8 | b;
  return v;
}

// Whether expander x has a phy attached to device d.
bool attached_to(u32 x, u32 d) {
  const pal_device_info* e = pal_entry(x);
  if (!e) return false;
  const u32 phys = e->NumPhys < PAL_MAX_EXP_PHYS ? e->NumPhys : PAL_MAX_EXP_PHYS;
  for (u32 p = 0; p < phys; ++p)
    if (e->PhytoIndex[p] == d) return true;
  // The expander above d: d's parent.
  return parent_of(d) == x;
}

u16 hops_of(u32 i) {
  const pal_dev_path_info* p = active_path(pal_entry(i));
  return p ? p->NumHops : 0;
}

void send_host_mode(u32 sep, u8 mode) {
  u8 page[HOST_MODE_PAGE_SIZE] = {0x10, 0x00, 0x00, 0x0C};
  std::memcpy(page + 4, "QXHostMode", 10);
  page[14] = mode;
  UART_Print(0, "Setting QXHostMode page to %u on D%03u\n", mode, sep);
  if (ses_send_diags_page(SES_PAGE_FORMAT, sep, page, sizeof page) >= 4)
    UART_Print(0, "could not set QXHostMode to D%03u\n", sep);
}

void count_elements(u32 box, const ses_config_pages& p, u32 sep) {
  SAS_ENCLOSURE_DATA& b = sas_enclosure[box];
  ses_box_state& s = ses_boxes[box];
  const ses_config_layout& l = p.layout;
  u8* alarm = b.alarm_data;
  s.num_power_supplies = l.num_power_supplies;
  s.num_fans = l.num_fans;
  s.num_temp_sensors = l.num_temp_sensors;
  s.num_enclosure_elem = l.num_enclosure_elem;
  b.bay_count = l.bay_count;
  if (alarm) {
    if (l.num_power_supplies) alarm[ALARM_VALID] |= ALARM_SUPPLIES;
    if (l.num_fans) alarm[ALARM_VALID] |= ALARM_FANS_FAILED;
    if (l.num_temp_sensors) alarm[ALARM_VALID] |= ALARM_TEMPERATURE;
  }
  const bool dual = (drive_params[sep].inquiry_data[INQ_54] & 0x02) != 0;
  b.num_seps = l.num_esc ? (l.process_count > 1 && dual ? l.process_count : 1) : 1;
  if (l.num_vendor_esc) b.num_seps = static_cast<u8>(l.num_esc + l.num_vendor_esc);
}

// The control page starts as the status copy with SELECT on every bay element.
void initialize_control_page(u32 box, ses_module_state& m, u32 sep) {
  SAS_ENCLOSURE_DATA& b = sas_enclosure[box];
  u32 length = 0;
  if (ses_page_length(SES_PAGE_ENCL_STATUS, sep, &length) >= 4) return;
  const u32 size = length + SES_PAGE_HEADER;
  if (4u * b.bay_count + 8 >= size) return;
  if (b.active_io_module > 1) {
    UART_Print(0, "ses_initialize_control_page: No active IO module\n");
    return;
  }
  ses_config_pages& p = m.pages;
  if (!p.ses_control_page || 4u * b.bay_count + 12 > p.status_size) return;
  {
    mrv_guard lock;
    std::memcpy(p.ses_control_page, p.ses_status_page, p.status_size);
    for (u32 e = 1; e <= b.bay_count; ++e) {
      u8* el = p.ses_control_page + 8 + 4 * e;
      el[0] = SES_SELECT;
      if (b.num_io_module < 2) std::memset(el + 1, 0, 3);
    }
    if (ses_zoning()) ses_select_zoned_bays(box, p);
  }
  if (b.num_io_module < 2) ses_send_control_page(box);
}

}  // namespace

void ses_boxes_reset() {
  // The page copies went with the byte pool of the firmware that is being reset.
  std::memset(static_cast<void*>(ses_boxes), 0, sizeof ses_boxes);
  std::memset(ses_drive_eiioe, 0, sizeof ses_drive_eiioe);
}

u32 ses_bay_bit(u32 box, u32 drive) {
  if (box >= SES_BOXES || drive >= SES_DRIVES) return 64;
  const u32 e = drive_params[drive].ses_array_elem_index;
  const bool from_one = ses_drive_eiioe[drive] || ses_boxes[box].sep_mode == 2;
  if (from_one) return e >= 1 ? e - 1 : 64;
  return e;
}

ses_module_state* ses_active_module(u32 box) {
  if (box >= SES_BOXES) return nullptr;
  const SAS_ENCLOSURE_DATA& b = sas_enclosure[box];
  if (!b.present || b.protocol != BOX_PROTOCOL_SES || b.active_io_module > 1) return nullptr;
  ses_module_state& m = ses_boxes[box].module[b.active_io_module];
  return m.pages.ses_config_page ? &m : nullptr;
}

u8 ses_initialize(u32 box, u32 sep) {
  if (box >= SES_BOXES || sep >= DRIVE_PARAMS_COUNT) return 1;
  SAS_ENCLOSURE_DATA& b = sas_enclosure[box];
  ses_box_state& s = ses_boxes[box];
  drive_parms& d = drive_params[sep];
  d.box_index = static_cast<u8>(box);
  b.flags |= BOX_SES_UNRECOGNISED;
  if (product_listed(d, recognised_models, std::size(recognised_models)))
    b.flags = static_cast<u16>(b.flags & ~BOX_SES_UNRECOGNISED);
  s.sep_mode = product_listed(d, counted_from_one_models, std::size(counted_from_one_models)) ? 2 : 1;

  u8 supported[SES_SUPPORTED_PAGES_SIZE] = {};
  bool ses2 = false;
  const u8 status = get_ses_supported(sep, supported, &ses2);
  if (status >= 4) return status;
  if (ses2) {
    const bool hba = ctrlr_is_all_hba();
    if (hba) s.sep_mode = 1;
    send_host_mode(sep, hba ? 1 : s.sep_mode);
  } else {
    UART_Print(0, "%s: box index %d does not have a SES-2 Compliant SEP.\n", "ses_initialize",
               static_cast<int>(box));
  }

  ses_config_pages pages{};
  if (get_ses_config_pages(sep, &pages) != 0) return 1;
  const u32 wanted = pages.layout.process_id >= 1 && pages.layout.process_id <= 2
                         ? pages.layout.process_id - 1u
                         : ENCL_ANY_IO_MODULE;
  u32 slot = get_io_module(box, wanted);
  if (slot > 1 && wanted <= 1) slot = get_io_module(box, ENCL_ANY_IO_MODULE);
  if (slot > 1) {
    free_ses_config_pages(&pages);
    return 1;
  }
  ses_module_state& m = s.module[slot];
  free_ses_config_pages(&m.pages);
  {
    mrv_guard lock;
    m.pages = pages;
  }
  m.ses2 = ses2;
  std::memcpy(m.supported_pages_info, supported, sizeof supported);
  m.fatal_cmd_errors = 0;
  const pal_device_info* se = pal_entry(sep);
  m.wwn_id = wwn_of(active_path(se));
  sas_io_module& io = b.io_module[slot];
  io.sep_index = static_cast<u16>(sep);
  io.state = 0;
  io.parent_dev_index = parent_of(sep);
  b.present = 1;
  b.protocol = BOX_PROTOCOL_SES;
  if (d.inquiry_data[INQ_55] & 0x02) b.flags |= BOX_SES_CHECKED_INQUIRY_55_1;
  if (d.inquiry_data[INQ_55] & 0x04) b.flags |= BOX_SES_CHECKED_INQUIRY_55_2;
  if (d.inquiry_data[INQ_54] & 0x01) b.flags |= BOX_SES_DUAL_CAPABLE;

  if (b.num_io_module < 2) {
    set_active_sep(box, slot);
    UART_Print(0, "Enclosure %u 1st IO module(# %u) with SEP D%03u detected\n", box, slot + 1,
               sep);
  } else if (b.active_io_module <= 1) {
    UART_Print(0, "Enclosure %u dual IO modules detected with SEP D%03u active\n", box,
               b.io_module[b.active_io_module].sep_index);
  }
  if (b.active_io_module != slot) return 0;
  s.display_marked = true;

  const pal_device_info* parent = io.parent_dev_index <= PAL_MGMT_TOP_INDEX
                                      ? pal_entry(io.parent_dev_index)
                                      : nullptr;
  if (parent) b.external = parent->External;
  alloc_local_alarm_data(box);
  count_elements(box, m.pages, sep);
  ses_update_misc_encl_params(box);
  if (b.bay_count && !b.bay_hotplug_count) alloc_bay_hotplug_count(box, b.bay_count);
  initialize_control_page(box, m, sep);
  return 0;
}

void ses_update_misc_encl_params(u32 box) {
  if (box >= SES_BOXES) return;
  SAS_ENCLOSURE_DATA& b = sas_enclosure[box];
  u32 first = NO_BAY_DEVICE, drives = 0;
  const u32 n = b.num_expanders < MAX_BOX_EXPANDERS ? b.num_expanders : MAX_BOX_EXPANDERS;
  for (u32 k = 0; k < n; ++k) {
    const u32 x = b.exp_dev_index[k];
    if (!present_expander(x)) continue;
    const pal_device_info* e = pal_entry(x);
    const pal_exp_info* xi = pal_exp(x);
    if (!xi) continue;
    const u32 phys = e->NumPhys < PAL_MAX_EXP_PHYS ? e->NumPhys : PAL_MAX_EXP_PHYS;
    u32 bays = 0;
    for (u32 p = 0; p < phys; ++p) {
      if (xi->phy_desc[p].bay == 0) continue;
      ++bays;
      const u32 g = e->PhytoIndex[p];
      if (g < PALMGR.MaxDrivesOnCtlr && g < first) first = g;
    }
    drives += bays;
  }
  if (first != NO_BAY_DEVICE) b.first_bay_index = static_cast<u8>(first);
  b.num_drive_entries = static_cast<u8>(drives < 255 ? drives : 255);
  if (b.bay_count == BAYS_OF_TYPE_40) ses_boxes[box].type = BOX_TYPE_35_BAYS;
}

void update_io_module_exp_info(u32 box) {
  if (box >= SES_BOXES) return;
  SAS_ENCLOSURE_DATA& b = sas_enclosure[box];
  const u32 n = b.num_expanders < MAX_BOX_EXPANDERS ? b.num_expanders : MAX_BOX_EXPANDERS;
  for (u32 slot = 0; slot < 2; ++slot) {
    if (!(b.io_module_present_map & (1u << slot))) continue;
    sas_io_module& io = b.io_module[slot];
    u32 current = io.parent_dev_index;
    if (!present_expander(current)) continue;
    // Upwards: the expander of the box nearest the controller on the module's chain.
    for (u32 k = 0; k < n; ++k) {
      const u32 x = b.exp_dev_index[k];
      if (x != current && present_expander(x) && attached_to(x, current) &&
          hops_of(x) < hops_of(current))
        current = x;
    }
    std::memset(io.module_exp_dev_index, 0, sizeof io.module_exp_dev_index);
    io.module_exp_dev_index[0] = static_cast<u16>(current);
    // Downwards: each expander below the current one.
    u16 list[MAX_BOX_EXPANDERS] = {};
    for (u32 k = 0; k < n; ++k) list[k] = b.exp_dev_index[k];
    u32 filled = 1;
    for (u32 k = 0; k < n && filled < MODULE_EXPANDERS; ++k) {
      const u32 x = list[k];
      if (x == current || !present_expander(x) || !attached_to(current, x) ||
          hops_of(x) <= hops_of(current))
        continue;
      io.module_exp_dev_index[filled++] = static_cast<u16>(x);
      list[k] = 0;
      current = x;
    }
  }
}

void ses_update_drive_bay_info(u32 box) {
  if (box >= SES_BOXES) return;
  SAS_ENCLOSURE_DATA& b = sas_enclosure[box];
  if (b.protocol != 0 && b.protocol != BOX_PROTOCOL_SES) return;
  if (b.active_io_module > 1) return;
  const ses_module_state& m = ses_boxes[box].module[b.active_io_module];
  const sas_io_module& io = b.io_module[b.active_io_module];
  for (u16 x : io.module_exp_dev_index) {
    if (x == 0 || !present_expander(x)) continue;
    const pal_device_info* e = pal_entry(x);
    const pal_exp_info* xi = pal_exp(x);
    if (!xi) continue;
    const u32 phys = e->NumPhys < PAL_MAX_EXP_PHYS ? e->NumPhys : PAL_MAX_EXP_PHYS;
    for (u32 j = 0; j < phys; ++j) {
      const u32 g = e->PhytoIndex[j];
      if (g >= PALMGR.MaxDrivesOnCtlr || g >= DRIVE_PARAMS_COUNT || g >= SES_DRIVES) continue;
      drive_parms& d = drive_params[g];
      const u8 bay = xi->phy_desc[j].bay;
      if (bay == 0) continue;
      d.phys_bay_in_box = bay;
      d.box_index = static_cast<u8>(box);
      d.ses_array_elem_index = bay;
      ses_drive_eiioe[g] = 0;
      if (b.protocol == BOX_PROTOCOL_SES && m.pages.ses_add_status_page) {
        bool found = false, eiioe = false;
        u8 element = 0;
        if (ses_find_bay_element(m.pages.ses_add_status_page, m.pages.add_status_size,
                                 b.bay_count, bay, &found, &element, &eiioe) == ses_fault::none &&
            found) {
          d.ses_array_elem_index = element;
          ses_drive_eiioe[g] = eiioe ? 1 : 0;
        }
      }
      const pal_device_info* ge = pal_entry(g);
      if (d.drive_present || (pal_present(ge) && !d.non_disk_device_present)) {
        d.drive_installed = 1;
        const u32 bit = ses_bay_bit(box, g);
        if (bit < 64) b.drive_present_map |= u64{1} << bit;
      }
    }
  }
}

void init_ses_enclosures() {
  const u32 low = PALMGR.MgmtDevEndIndex;
  // Without expanders there are no boxes behind them (and no requests to take for them).
  bool expanders = false;
  for (u32 i = low; i <= PAL_MGMT_TOP_INDEX && !expanders; ++i) expanders = present_expander(i);
  if (!expanders) return;
  // The expanders found by the scan: their general and manufacturer data, their box numbers
  // (each from those above it) and their DISCOVER data.
  PAL_CO_GetExpanderParams(PAL_LAST_DEVICE_INDEX + 1);
  for (u32 i = PAL_MGMT_TOP_INDEX + 1; i-- > low;) {
    const pal_device_info* e = pal_entry(i);
    if (present_expander(i) && !(e->Flags & (DEVFLAG_SWITCH_EXP | DEVFLAG_ONBOARD_EXP)))
      PAL_API_AssignBoxIndex(static_cast<pal_dev_index>(i), 0);
  }
  GetExpanderDiscoverParams(PAL_LAST_DEVICE_INDEX + 1);
  bool any = false;
  for (u32 box = 0; box < SES_BOXES; ++box) {
    SAS_ENCLOSURE_DATA& b = sas_enclosure[box];
    if (b.present) continue;
    u32 first = NO_BAY_DEVICE;
    for (u32 i = PAL_MGMT_TOP_INDEX + 1; i-- > low;) {
      const pal_device_info* e = pal_entry(i);
      const pal_exp_info* xi = pal_exp(i);
      if (!present_expander(i) || (e->Flags & DEVFLAG_ONBOARD_EXP) || !xi ||
          xi->box_index != box)
        continue;
      if (b.num_expanders >= MAX_BOX_EXPANDERS) {
        UART_Print(0, "More than %u expanders found in enclosure %u!!!\n", MAX_BOX_EXPANDERS, box);
        break;
      }
      b.exp_dev_index[b.num_expanders++] = static_cast<u16>(i);
      drive_params[i].box_index = static_cast<u8>(box);
      if (first == NO_BAY_DEVICE) first = i;
    }
    if (first == NO_BAY_DEVICE) continue;
    const bool upstream = (pal_entry(first)->Flags & DEVFLAG_UPSTREAM) != 0;
    bool found = false;
    for (u32 k = 0; k < b.num_expanders && !upstream; ++k) {
      const pal_dev_path_info* xp = active_path(pal_entry(b.exp_dev_index[k]));
      for (u32 i = PAL_MGMT_TOP_INDEX + 1; i-- > low;) {
        const pal_device_info* e = pal_entry(i);
        if (!pal_present(e) || e->DeviceType != PAL_DEV_SEP) continue;
        const u16 p = parent_of(i);
        if (p > PAL_MGMT_TOP_INDEX || !same_wwn(active_path(pal_entry(p)), xp)) continue;
        if (ses_initialize(box, i) == 0) found = true;
        break;
      }
    }
    if (!found || b.active_io_module > 1 || upstream) {
      UART_Print(0, "initialize_sas_enclosures: enclosure %u has non operational SEP\n", box);
      b.present = 1;
      b.protocol = 0;
      b.drive = NO_SEP;
    }
    if (!upstream) {
      update_io_module_exp_info(box);
      ses_update_drive_bay_info(box);
    }
    if (b.present && b.protocol == BOX_PROTOCOL_SES) {
      ses_initial_check_status_page(box);
      any = true;
    }
  }
  // The bay elements start from the LED state of every drive.
  if (any) update_drive_leds_in_background();
}

void ses_update_enclosure_drive_presentmap(u32 drive, u32 change) {
  if (drive >= SES_DRIVES) return;
  drive_parms& d = drive_params[drive];
  const pal_device_info* e = pal_entry(drive);
  if (change == ENCL_DRIVE_REMOVED) {
    const u32 box = d.box_index;
    if (box >= SES_BOXES) return;
    SAS_ENCLOSURE_DATA& b = sas_enclosure[box];
    if (b.protocol == BOX_PROTOCOL_SES) {
      ses_hotplug_array_device_status(ENCL_DRIVE_REMOVED, drive, box, d.ses_array_elem_index);
    } else if (b.protocol == 0) {
      const u32 bay = d.phys_bay_in_box;
      if (bay >= 1 && bay <= 64) b.drive_present_map &= ~(u64{1} << (bay - 1));
      d.drive_installed = 0;
    }
    return;
  }
  if (change != ENCL_DRIVE_INSERTED || !pal_present(e) || d.non_disk_device_present) return;
  // The drive's box: the box of the expander it hangs on.
  const u16 parent = parent_of(drive);
  const pal_exp_info* xi = parent <= PAL_MGMT_TOP_INDEX ? pal_exp(parent) : nullptr;
  const u32 box = xi ? xi->box_index : d.box_index;
  if (box >= SES_BOXES || sas_enclosure[box].protocol == 1) return;
  ses_update_drive_bay_info(box);
  d.drive_installed = 1;
  if (sas_enclosure[box].protocol == BOX_PROTOCOL_SES)
    ses_hotplug_array_device_status(ENCL_DRIVE_INSERTED, drive, box, d.ses_array_elem_index);
}
