// The control page of an SES box: the bay elements that carry each drive's LED state, the box
// display, the drive temperatures, and the bookkeeping of enclosure processors that arrive, leave
// or fail.
#include <cstdio>
#include <cstring>

#include "firmware/drive/device_info.h"
#include "firmware/drive/drive_leds.h"
#include "firmware/drive/encl_bay_services.h"
#include "firmware/drive/host_drive_ops.h"
#include "firmware/encl/encl_boxes.h"
#include "firmware/encl/encl_ses.h"
#include "firmware/encl/ses_boxes.h"
#include "firmware/encl/ses_discover.h"
#include "firmware/pal/drive_params.h"
#include "firmware/pal/encl_services.h"
#include "firmware/pal/pal.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtos.h"

namespace {

// Edits the control page held in memory for a box's active I/O module and sends it to the
// enclosure processor. LED changes are written to the drive's element under mrv_lock and only mark
// the box; ses_led_commit_all later sends the marked boxes. Display and temperature data are
// written and sent in one call. Sending works on a private copy, so the lock is not held while the
// command runs. Because the page carries state that must outlive its module, a takeover or a newly
// active module receives a copy of the previous page.
constexpr u8 PRDFAIL = 0x40;
constexpr u8 RQST_OK = 0x80, RQST_HOT_SPARE = 0x20, RQST_REBUILD = 0x02;
constexpr u8 RQST_ACTIVE = 0x80, DO_NOT_REMOVE = 0x40, RQST_IDENT = 0x02;
constexpr u8 RQST_FAULT = 0x20;
constexpr u32 ERR_NO_MODULE = 0x80, ERR_PAGE_LENGTH = 0x82, ERR_ELEMENT = 0x83;
constexpr u8 DISPLAY_PORT = 0x81, DISPLAY_NUMBER = 0x01;

// Entries of an I/O module's expander list.
constexpr u32 MODULE_EXPANDER_SLOTS =
    sizeof(sas_io_module::module_exp_dev_index) / sizeof(sas_io_module::module_exp_dev_index[0]);

// Bytes 2 and 3 are a big-endian length that leaves out the first 4 bytes: 0x01, 0x2C is 300, so
// the page has 304 bytes.
u32 page_bytes(const u8* page) { return (static_cast<u32>(page[2]) << 8 | page[3]) + 4; }

// The bytes of the control page that are sent: its header's length, within the copy.
u32 send_length(const ses_config_pages& p) {
  const u32 n = page_bytes(p.ses_control_page);
  return n <= p.status_size ? n : p.status_size;
}

}  // namespace

bool ses_zoning() { return (pal_mgr_flags() & MGRFLAG_ZONING) != 0; }

// Returns a mask with bit 0 for bay 1 up to bit 63 for bay 64. It walks the active module's
// expanders, or its parent device when the list is empty, and takes the bay of each directly
// routed phy. A bad box number or no active module (index above 1) gives 0.
u64 ses_zoned_bays(u32 box) {
  if (box >= SES_BOXES) return 0;
  const SAS_ENCLOSURE_DATA& b = sas_enclosure[box];
  if (b.active_io_module > 1) return 0;
  const sas_io_module& io = b.io_module[b.active_io_module];
  u16 list[MODULE_EXPANDER_SLOTS + 1] = {};
  u32 n = 0;
  for (u16 x : io.module_exp_dev_index)
    if (x != 0) list[n++] = x;
  if (n == 0) list[n++] = io.parent_dev_index;
  u64 bays = 0;
  for (u32 k = 0; k < n; ++k) {
    const u16 x = list[k];
    const pal_device_info* e = x <= PAL_MGMT_TOP_INDEX ? pal_entry(x) : nullptr;
    const pal_exp_info* xi = e && e->DeviceType == PAL_DEV_EXPANDER ? pal_exp(x) : nullptr;
    if (!pal_present(e) || !xi) continue;
    // The phy count is clamped because it indexes the per-phy tables below.
    const u32 phys = e->NumPhys < PAL_MAX_EXP_PHYS ? e->NumPhys : PAL_MAX_EXP_PHYS;
    for (u32 p = 0; p < phys; ++p) {
      // Bay 0 must be kept out, as it would shift by -1, and bays above 64 have no bit in the
      // mask. Two phys naming the same bay set the same bit.
      const u8 bay = xi->phy_desc[p].bay;
      if (xi->routing[p] == EXP_ROUTE_DIRECT && bay >= 1 && bay <= 64 && bay <= b.bay_count)
        bays |= u64{1} << (bay - 1);
    }
  }
  return bays;
}

// Sets the select bit of bays in the zone and clears it on the others, leaving the rest of each
// element alone. The callers here hold mrv_lock, since the page is shared.
void ses_select_zoned_bays(u32 box, ses_config_pages& p) {
  if (box >= SES_BOXES || !p.ses_control_page) return;
  const u64 zoned = ses_zoned_bays(box);
  const u32 bays = sas_enclosure[box].bay_count;
  for (u32 e = 1; e <= bays && e <= 64; ++e) {
    // Skips the 8-byte page header and the 4-byte overall element: bay 1 is at byte 12, bay 24 at
    // byte 104.
    const u32 at = 8 + 4 * e;
    if (at + 4 > p.status_size) break;
    u8& select = p.ses_control_page[at];
    select = static_cast<u8>((zoned >> (e - 1)) & 1 ? select | SES_SELECT : select & ~SES_SELECT);
  }
}

// The active module's control page as it stands: copied under mrv_lock (LED edits change it
// under the lock), then sent without it (the send waits for its command).
void ses_send_control_page(u32 box) {
  u8 page[HOT_PLUG_BUFFER_SIZE];
  u32 length = 0, sep = NO_SEP;
  {
    mrv_guard lock;
    ses_module_state* m = ses_active_module(box);
    if (!m || !m->pages.ses_control_page) return;
    length = send_length(m->pages);
    // A page that does not fit is not sent at all; cutting it would contradict the length in its
    // header.
    if (length > sizeof page) return;
    std::memcpy(page, m->pages.ses_control_page, length);
    // Read under the same lock as the page, so page and destination belong to the same module.
    sep = sas_enclosure[box].io_module[sas_enclosure[box].active_io_module].sep_index;
  }
  (void)ses_send_diags_page(SES_PAGE_FORMAT, sep, page, length);
}

namespace {

// Bit 0 of the drive's blink entry is the request; it counts only while a drive is installed.
bool locate_requested(u32 drive) {
  return blink_data && drive < BLINK_DRIVES && (blink_data->drive[drive] & 1) &&
         drive_params[drive].drive_installed;
}

// The first individual element of the type whose overall element is `offset` bytes from the
// first element; null when it does not lie within the page.
u8* element_at(ses_config_pages& p, u32 offset, u32 index) {
  // The + 1 steps over the type's overall element: offset 0, index 0 is byte 12, and offset 100,
  // index 1 is byte 116.
  const u32 at = 8 + offset + 4 * (index + 1);
  if (!p.ses_control_page || at + 4 > p.status_size) return nullptr;
  return p.ses_control_page + at;
}

}  // namespace

// Finds the drive's 4-byte element in the active module's control page, or returns null. A box of
// another protocol is refused quietly, while a missing page, a short page or a bad element number
// is logged. The pointer leads into the shared page, so the caller keeps mrv_lock for as long as
// it uses it.
u8* get_valid_control_list(u32 drive) {
  if (drive >= SES_DRIVES) return nullptr;
  const drive_parms& d = drive_params[drive];
  const u32 box = d.box_index;
  if (box >= SES_BOXES) return nullptr;
  SAS_ENCLOSURE_DATA& b = sas_enclosure[box];
  if (b.protocol != BOX_PROTOCOL_SES) return nullptr;
  ses_module_state* m = ses_active_module(box);
  if (!m || !m->pages.ses_control_page) {
    SetEnclError(__FILE__, __LINE__, box, ERR_NO_MODULE, "%s", "");
    return nullptr;
  }
  ses_config_pages& p = m->pages;
  // The length field does not count the first 4 bytes, so 24 bays need 96 for the bays plus 8 for
  // the rest of the header and the overall element, 104 in all. The copy itself must then hold
  // 108.
  const u32 need = 4u * b.bay_count + 8;
  const u32 have = page_bytes(p.ses_control_page) - 4;
  if (have < need || p.status_size < need + 4) {
    SetEnclError(__FILE__, __LINE__, box, ERR_PAGE_LENGTH, "of %u < %u for %u bays", have, need,
                 b.bay_count);
    return nullptr;
  }
  const u32 n = d.ses_array_elem_index;
  u32 at = 0;
  // In mode 2 element numbers start at 1, so number 1 is byte 12. Otherwise they start at 0 and
  // number 0 is byte 12, unless ses_drive_eiioe is set for the drive, which again puts number 1
  // there.
  if (ses_boxes[box].sep_mode == 2) {
    if (n < 1 || n > b.bay_count) {
      SetEnclError(__FILE__, __LINE__, box, ERR_ELEMENT, "D%03u SES array element number %u (> %u)",
                   drive, n, b.bay_count);
      return nullptr;
    }
    at = 8 + 4 * n;
  } else {
    if (n + 1 > b.bay_count || (ses_drive_eiioe[drive] && n < 1)) {
      SetEnclError(__FILE__, __LINE__, box, ERR_ELEMENT, "D%03u SES array element number %u (> %u)",
                   drive, n, b.bay_count ? b.bay_count - 1u : 0u);
      return nullptr;
    }
    at = ses_drive_eiioe[drive] ? 8 + 4 * n : 12 + 4 * n;
  }
  if (at + 4 > p.status_size) return nullptr;
  return p.ses_control_page + at;
}

// Translates the two kinds into request bits and marks the box if the element changed; nothing is
// sent from here. The bay record is updated first, so it also counts calls for drives that have no
// control element.
void ses_led_set(u32 drive, u32 fault_kind, u32 activity_kind) {
  mrv_guard lock;
  if (drive < ENCL_BAY_DRIVES) {
    encl_bay_record& r = encl_bay_records[drive];
    ++r.ses_sets;
    r.fault_kind = fault_kind;
    r.activity_kind = activity_kind;
  }
  u8* e = get_valid_control_list(drive);
  if (!e) return;
  u8 before[4];
  std::memcpy(before, e, sizeof before);
  // Online, none and rebuild exclude each other, so each case clears the bits of the other two. An
  // unknown kind leaves the activity bits as they are.
  switch (activity_kind) {
    case SES_ACTIVITY_ONLINE:
      e[2] = static_cast<u8>(e[2] & ~RQST_ACTIVE);
      e[1] = static_cast<u8>((e[1] & ~(RQST_OK | RQST_HOT_SPARE | RQST_REBUILD)) | RQST_OK);
      break;
    case SES_ACTIVITY_NONE:
      e[1] = static_cast<u8>(e[1] & ~(RQST_OK | RQST_HOT_SPARE | RQST_REBUILD));
      e[2] |= RQST_ACTIVE;
      break;
    case SES_ACTIVITY_REBUILD:
      e[2] = static_cast<u8>(e[2] & ~RQST_ACTIVE);
      e[1] = static_cast<u8>((e[1] & ~(RQST_OK | RQST_HOT_SPARE)) | RQST_REBUILD);
      break;
    default: break;
  }
  // Failed and predictive are never requested together; any other fault kind clears both.
  if (fault_kind == SES_FAULT_FAILED) {
    e[3] |= RQST_FAULT;
    e[0] = static_cast<u8>(e[0] & ~PRDFAIL);
  } else if (fault_kind == SES_FAULT_PREDICTIVE) {
    e[3] = static_cast<u8>(e[3] & ~RQST_FAULT);
    e[0] |= PRDFAIL;
  } else {
    e[3] = static_cast<u8>(e[3] & ~RQST_FAULT);
    e[0] = static_cast<u8>(e[0] & ~PRDFAIL);
  }
  // Locate and do-not-remove are not arguments: they are taken anew from the current drive state
  // on each call.
  e[2] = static_cast<u8>(locate_requested(drive) ? e[2] | RQST_IDENT : e[2] & ~RQST_IDENT);
  e[2] = static_cast<u8>(drive_params[drive].led.do_not_remove ? e[2] | DO_NOT_REMOVE
                                                                : e[2] & ~DO_NOT_REMOVE);
  // In byte 0 only PRDFAIL is compared, the one bit edited there. The box index was already
  // range-checked when the element was found.
  if (std::memcmp(before + 1, e + 1, 3) != 0 || ((before[0] ^ e[0]) & PRDFAIL))
    ses_boxes[drive_params[drive].box_index].control_page_update_needed = 1;
}

// Refreshes the locate bit alone, so fault and activity requests stay as the last ses_led_set left
// them.
void ses_blink_led_set(u32 drive) {
  mrv_guard lock;
  if (drive < ENCL_BAY_DRIVES) ++encl_bay_records[drive].blink_sets;
  u8* e = get_valid_control_list(drive);
  if (!e) return;
  u8 before[4];
  std::memcpy(before, e, sizeof before);
  e[2] = static_cast<u8>(locate_requested(drive) ? e[2] | RQST_IDENT : e[2] & ~RQST_IDENT);
  if (std::memcmp(before + 1, e + 1, 3) != 0)
    ses_boxes[drive_params[drive].box_index].control_page_update_needed = 1;
}

void ses_led_commit_all(u32, u32 refresh) {
  {
    mrv_guard lock;
    ++encl_bay_commits;
  }
  for (u32 box = 0; box < SES_BOXES; ++box) {
    // In zoning mode the bays of the module's expanders may have changed: their DISCOVER data
    // first, when asked for (it waits for its commands, so without the lock).
    u16 refreshed[MODULE_EXPANDER_SLOTS] = {};
    {
      mrv_guard lock;
      const SAS_ENCLOSURE_DATA& b = sas_enclosure[box];
      // The expander list is copied out so it can be walked without the lock. If a condition fails
      // it stays zero and the loop below has nothing to query.
      if (refresh && ses_zoning() && ses_boxes[box].control_page_update_needed &&
          b.active_io_module <= 1)
        std::memcpy(refreshed, b.io_module[b.active_io_module].module_exp_dev_index,
                    sizeof refreshed);
    }
    for (u16 x : refreshed)
      if (x != 0 && x <= PAL_MGMT_TOP_INDEX) GetExpanderDiscoverParams(x);
    {
      // The box state is read again, because it may have changed while the lock was free for the
      // DISCOVER commands.
      mrv_guard lock;
      const SAS_ENCLOSURE_DATA& b = sas_enclosure[box];
      ses_box_state& s = ses_boxes[box];
      if (!b.present || b.protocol != BOX_PROTOCOL_SES || !s.control_page_update_needed) continue;
      ses_module_state* m = ses_active_module(box);
      if (!m || !m->pages.ses_control_page) {
        SetEnclError(__FILE__, __LINE__, box, ERR_NO_MODULE, "%s", "");
        continue;
      }
      // Leaves before the flag is cleared, so the box stays marked.
      if (ctrlr_is_all_hba() && s.sep_mode == 1) continue;
      if (ses_zoning()) ses_select_zoned_bays(box, m->pages);
      // Cleared before the send and under the lock: an LED edit made during the send sets it again
      // and goes out with the next commit. Clearing it afterwards would lose that edit.
      s.control_page_update_needed = 0;
    }
    ses_send_control_page(box);
  }
}

void ses_send_display_element(u32 box) {
  u8* last[2] = {};
  bool zoned = false;
  {
    mrv_guard lock;
    ses_module_state* m = ses_active_module(box);
    if (!m || !m->pages.ses_control_page) {
      SetEnclError(__FILE__, __LINE__, box, 0, "%s", "");
      return;
    }
    ses_config_pages& p = m->pages;
    // In zoning mode the page goes out with the zoned bays selected and no digits.
    if (ses_zoning()) {
      ses_select_zoned_bays(box, p);
      zoned = true;
    }
    char digits[8] = {};
    // Always two characters within the buffer: box 7 gives "07" and 104 gives "04".
    std::snprintf(digits, sizeof digits, "%02u", sas_enclosure[box].box_on_port % 100u);
    u32 offset = 0;
    for (u32 t = 0; t < p.layout.type_count; ++t) {
      const ses_type_header h = ses_config_type(p.ses_config_page, p.config_size, p.layout, t);
      if (!zoned && h.type == SES_ET_DISPLAY && h.count >= 2) {
        for (u32 k = 0; k < 2; ++k) {
          u8* e = element_at(p, offset, k);
          if (!e) continue;
          e[0] = SES_SELECT;
          e[2] = static_cast<u8>(digits[k]);
          last[k] = e;
        }
      }
      // Moves past the type's overall element and its individual ones: a type of 24 elements takes
      // 100 bytes. This runs for skipped types too, or later offsets would be wrong.
      offset += 4u * (h.count + 1u);
    }
  }
  ses_send_control_page(box);
  // In zoning mode no display element was selected, so there is nothing to undo.
  if (zoned) return;
  mrv_guard lock;
  if (!ses_active_module(box)) return;
  for (u8* e : last)
    if (e) e[0] = static_cast<u8>(e[0] & ~SES_SELECT);
}

// Shows two characters on the seven-segment display. Returns 1 when there is no active module,
// control page or display element, and 0 otherwise; in zoning mode that is 0 although the display
// was left alone.
u32 ses_send_seven_seg_dsply_data(u32 box, const char* text, bool port) {
  bool zoned = false;
  {
    mrv_guard lock;
    ses_module_state* m = ses_active_module(box);
    if (!m) {
      SetEnclError(__FILE__, __LINE__, box, 0, "%s", "");
      return 1;
    }
    ses_config_pages& p = m->pages;
    // Offset 0 stands for a box without this display.
    if (p.seven_seg_dsply_element_offset == 0 || !p.ses_control_page) return 1;
    u8* e = element_at(p, p.seven_seg_dsply_element_offset, 0);
    if (!e) return 1;
    // In zoning mode the page goes out with the zoned bays selected and the display untouched.
    zoned = ses_zoning();
    if (zoned) {
      ses_select_zoned_bays(box, p);
    } else {
      e[0] = SES_SELECT;
      e[1] = port ? DISPLAY_PORT : DISPLAY_NUMBER;
      const bool given = text && text[0];
      e[2] = static_cast<u8>((given ? text[0] : '?') & 0x7F);
      e[3] = static_cast<u8>((given && text[1] ? text[1] : '?') & 0x7F);
    }
  }
  ses_send_control_page(box);
  if (zoned) return 0;
  mrv_guard lock;
  ses_module_state* m = ses_active_module(box);
  // The element is looked up again because the lock was free during the send. SES acts on selected
  // elements only, so dropping the bit keeps later LED sends from writing the display again.
  if (u8* e = m ? element_at(m->pages, m->pages.seven_seg_dsply_element_offset, 0) : nullptr)
    e[0] = static_cast<u8>(e[0] & ~SES_SELECT);
  return 0;
}

// Rebuilds the temperature elements of each box that has them and sends the page at once, whether
// or not the box is marked for an LED update.
void ses_send_drive_temp_data() {
  for (u32 box = 0; box < SES_BOXES; ++box) {
    {
      mrv_guard lock;
      ses_module_state* m = ses_active_module(box);
      if (!m || !m->pages.ses_control_page || m->pages.drive_temperature_offset == 0) continue;
      const SAS_ENCLOSURE_DATA& b = sas_enclosure[box];
      ses_config_pages& p = m->pages;
      // The type's individual elements: one per bay, 4 bytes each.
      u8* first = element_at(p, p.drive_temperature_offset, 0);
      if (!first) continue;
      // The area cleared and filled is the smaller of the bays' bytes and what is left of the
      // page.
      const u32 room = p.status_size - static_cast<u32>(first - p.ses_control_page);
      const u32 clear = 4u * b.bay_count < room ? 4u * b.bay_count : room;
      // Clearing first removes the values and select bits of drives that have gone since the last
      // call.
      std::memset(first, 0, clear);
      for (u32 g = 0; g < SES_DRIVES && g < PALMGR.MaxDrivesOnCtlr; ++g) {
        const drive_parms& d = drive_params[g];
        if (!d.drive_present || d.box_index != box) continue;
        u32 e = d.ses_array_elem_index;
        // Brings numbers that start at 1 down to a start of 0; a 0 among them names no element and
        // is skipped.
        if (ses_boxes[box].sep_mode == 2 || ses_drive_eiioe[g]) {
          if (e == 0) continue;
          --e;
        }
        // With 24 bays `clear` is at most 96: element 23 ends exactly there, and element 24 is
        // skipped.
        if (4 * e + 4 > clear) continue;
        u8* t = first + 4 * e;
        // A reading of 255 is not passed on as a temperature; bytes 1 to 3 stay zero from the
        // clearing above.
        if (d.current_temp == 255) {
          t[0] = 0xC0;
          continue;
        }
        t[0] = SES_SELECT;
        t[1] = d.current_temp;
        t[2] = d.threshold_temp;
        t[3] = d.max_temp;
      }
    }
    ses_send_control_page(box);
  }
}

namespace {

// The control page of slot `from` into slot `to`'s (its header's length, within both copies);
// the caller holds mrv_lock.
void copy_control_page(u32 box, u32 from, u32 to) {
  const ses_config_pages& f = ses_boxes[box].module[from].pages;
  ses_config_pages& t = ses_boxes[box].module[to].pages;
  if (!f.ses_control_page || !t.ses_control_page) {
    UART_Print(0, "%s:%u> null control page at sep %02u or next sep %02u\n", __func__, __LINE__,
               sas_enclosure[box].io_module[from].sep_index,
               sas_enclosure[box].io_module[to].sep_index);
    return;
  }
  // Limited by both copies, since the modules may report different sizes: a 304-byte page going
  // into a 280-byte copy moves 280 bytes.
  u32 n = page_bytes(f.ses_control_page);
  if (n > f.status_size) n = f.status_size;
  if (n > t.status_size) n = t.status_size;
  std::memcpy(t.ses_control_page, f.ses_control_page, n);
}

}  // namespace

// Tries the other modules in turn until one answers a status read, then makes it active. The walk
// ends when no module follows or it is back at the failing one; in that case the active module is
// not changed here.
void ses_take_over(u32 box, u32 failing) {
  if (box >= SES_BOXES || failing > 1) return;
  SAS_ENCLOSURE_DATA& b = sas_enclosure[box];
  for (u32 next = next_io_module(box, failing); next <= 1 && next != failing;
       next = next_io_module(box, next)) {
    ses_config_pages& p = ses_boxes[box].module[next].pages;
    const u16 sep = b.io_module[next].sep_index;
    if (u8* current = p.ses_current_status_page) {
      u32 length = page_bytes(current);
      if (length > p.status_size) length = p.status_size;
      // The probe reads into the candidate's own current status page, so a module that answers
      // also has fresh status.
      if (ses_received_diags_page(SES_PAGE_ENCL_STATUS, sep, current, length) >= 4) {
        UART_Print(0, "Enclosure %u has non operational SEP D%03u\n", box, sep);
        continue;
      }
    }
    UART_Print(0, "SEP D%03u is primary for enclosure %u.\n", sep, box);
    // Switch and copy share one lock: an LED edit between them would land on the new page and be
    // overwritten by the copy.
    mrv_guard lock;
    set_active_sep(box, next);
    copy_control_page(box, failing, next);
    return;
  }
}

u32 ses_box_drive(u32 box) {
  mrv_guard lock;
  if (box >= SAS_ENCLOSURE_RECORDS || !sas_enclosure[box].present) return ENCL_BOX_NO_DRIVE;
  const u16 d = sas_enclosure[box].drive;
  // Only drive numbers below 32 are reported; a higher one counts as no drive.
  return d < 32 ? d : ENCL_BOX_NO_DRIVE;
}

u8 ses_sep_mode(u32 box) {
  mrv_guard lock;
  return box < SES_BOXES ? ses_boxes[box].sep_mode : 0;
}

// Handles arrival, failure and removal of an enclosure processor, whose box comes from its own
// drive_params entry. It takes mrv_lock only around the page copy and reaches calls that read
// pages, so it must be entered without the lock.
void ses_handle_sep_enclosure_hotplug(u32 sep, u32 kind) {
  if (sep >= DRIVE_PARAMS_COUNT) return;
  const u32 box = drive_params[sep].box_index;
  switch (kind) {
    case ENCL_DRIVE_INSERTED: {
      if (box >= SES_BOXES) return;
      SAS_ENCLOSURE_DATA& b = sas_enclosure[box];
      // Noted before ses_initialize, because the page copy below needs the module that was active
      // earlier.
      const u32 was_active = b.active_io_module;
      if (ses_initialize(box, sep) == 1) {
        UART_Print(0, "Enclosure %u has non operational SEP D%03u\n", box, sep);
        return;
      }
      if (b.active_io_module <= 1) {
        update_io_module_exp_info(box);
        const u32 slot = b.active_io_module;
        // Bay data and the control page are renewed only if the arriving processor is the active
        // one.
        if (b.io_module[slot].sep_index == sep) {
          ses_update_drive_bay_info(box);
          // The module that was active keeps the LED and display state for the new one.
          if (was_active <= 1 && was_active != slot &&
              ses_boxes[box].module[was_active].pages.ses_control_page) {
            mrv_guard lock;
            copy_control_page(box, was_active, slot);
          }
          if (b.num_io_module == 1) ses_initial_check_status_page(box);
        }
      }
      return;
    }
    case ENCL_SEP_FAILED: {
      if (box >= SES_BOXES) return;
      SAS_ENCLOSURE_DATA& b = sas_enclosure[box];
      u32 slot = get_io_module_index(box, sep);
      if (slot > 1) {
        // A failed processor not yet known to the box takes an empty slot, one with no processor
        // and state 0, so its failure can be recorded. Without such a slot the event is dropped.
        for (u32 s = 0; s < 2 && slot > 1; ++s)
          if (b.io_module[s].sep_index == NO_SEP && b.io_module[s].state == 0) slot = s;
        if (slot > 1) return;
        b.io_module[slot].sep_index = static_cast<u16>(sep);
      }
      // The map has one bit per slot (slot 1 is 0x02), so a module that was not counted as present
      // is not freed.
      if (b.io_module_present_map & (1u << slot)) free_io_module(box, slot);
      b.io_module[slot].state = 4;
      // Checked after the module was freed: an index above 1 now means no module is left to manage
      // the box.
      if (b.active_io_module > 1) {
        UART_Print(0, "Enclosure %u has no SEP management\n", box);
        host_drive._log_event(2, 9, 2, sep, 0, 0, 0, 0);
      }
      return;
    }
    case ENCL_DRIVE_REMOVED: {
      if (box >= SES_BOXES) return;
      SAS_ENCLOSURE_DATA& b = sas_enclosure[box];
      const u32 slot = get_io_module_index(box, sep);
      if (slot > 1) return;
      free_io_module(box, slot);
      b.io_module[slot].state = 1;
      // Unlike the failure case, removal releases the slot's page copies here.
      free_ses_config_pages(&ses_boxes[box].module[slot].pages);
      if (b.active_io_module > 1) UART_Print(0, "Enclosure %u was removed\n", box);
      ses_free_bp_inventory(box);
      return;
    }
    default:
      UART_Print(0, "ses_handle_sep_enclosure_hotplug: unknown device_hotplug_state 0x%X\n", kind);
      return;
  }
}
