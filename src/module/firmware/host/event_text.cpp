// Event texts and detail fields: fill_detail writes the event-specific part of a host event
// record (the detail fields at 10..73 and the message at 74) from the event's class, subclass,
// detail and arguments. The texts are the controller's event vocabulary toward the host tools.
//
// Every index taken from an argument (drive, box, device, path, phy) is bounded before it reads a
// table; a record rebuilt from the configuration record's log never follows its pointers.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "firmware/board/board.h"
#include "firmware/board/board_config.h"
#include "firmware/drive/device_info.h"
#include "firmware/drive/drive_neighbours.h"
#include "firmware/drive/encl_bay_services.h"
#include "firmware/host/event_log.h"
#include "firmware/io/geometry.h"
#include "firmware/pal/drive_params.h"
#include "firmware/pal/encl_services.h"
#include "firmware/pal/pal.h"
#include "firmware/pal/pal_types.h"
#include "firmware/ris/record/ris.h"
#include "firmware/runtime/print.h"
#include "interface/byteorder.h"

namespace {

constexpr u32 MAX_BOX = 16;
constexpr u32 MAX_DEVICE = 31;
constexpr u32 MAX_EXPANDER_DEVICE = 28;
constexpr u32 MAX_PATH = 3;
constexpr u32 ATTACHED_BOX_MAX = 15;  // the attached block names boxes 0-15 only
constexpr u32 ACTIVE_PATH = 4;
constexpr u16 BAY_UNKNOWN = 0xFF00;
constexpr u32 SERIAL_TEXT_SIZE = DRIVE_SERIAL_LENGTH + 1;
constexpr u8 DEV_TYPE_SWITCH = 16;
constexpr u8 DEV_TYPE_NONE = 17;
constexpr u8 DEV_TYPE_CONTROLLER = 0xFE;
constexpr u8 DEV_TYPE_EXPANDER = 5;
constexpr u32 DEV_FLAG_SWITCH = 1u << 30;
constexpr u32 DEV_FLAG_6 = 1u << 6;

// The record being filled.
struct record {
  u8* r;
  void b(u32 off, u64 v) { r[off] = static_cast<u8>(v); }
  void w(u32 off, u64 v) { zbytes::put_le16(r + off, static_cast<u16>(v)); }
  void d(u32 off, u64 v) { zbytes::put_le32(r + off, static_cast<u32>(v)); }
  u8 at(u32 off) const { return r[off]; }
  void chars(u32 off, const char c[2]) {
    r[off] = static_cast<u8>(c[0]);
    r[off + 1] = static_cast<u8>(c[1]);
  }
  // A zero byte of the connector characters prints as '?'.
  char pc(u32 off) const { return r[off] ? static_cast<char>(r[off]) : '?'; }
  __attribute__((format(printf, 2, 3))) void msg(const char* fmt, ...) {
    char* m = reinterpret_cast<char*>(r + EVR_MESSAGE);
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(m, EVR_MESSAGE_SIZE, fmt, ap);
    va_end(ap);
  }
  // The message re-formatted with itself as the first value.
  template <typename... A>
  void remsg(const char* fmt, A... more) {
    char old[EVR_MESSAGE_SIZE];
    std::memcpy(old, r + EVR_MESSAGE, sizeof old);
    old[EVR_MESSAGE_SIZE - 1] = 0;
    // Formatted in full, then cut to the record's 79 characters.
    char wide[4 * EVR_MESSAGE_SIZE];
    std::snprintf(wide, sizeof wide, fmt, old, more...);
    std::memset(r + EVR_MESSAGE, 0, EVR_MESSAGE_SIZE);
    std::memcpy(r + EVR_MESSAGE, wide, strnlen(wide, EVR_MESSAGE_SIZE - 1));
  }
};

u8 capped(u64 v) { return v > 255 ? 255 : static_cast<u8>(v); }

// The two connector characters of a named connector ("??" without a name).
void qx_chars(const char* name, char out[2]) {
  if (!name) {
    out[0] = out[1] = '?';
    return;
  }
  board_connector_name_to_qx_format(out, name);
}

void device_connector(u32 index, u32 path, char out[2]) {
  qx_chars(
      index <= MAX_DEVICE ? get_connector_name_for_device(index, static_cast<u8>(path)) : nullptr,
      out);
}

u8 device_box_number(u32 index, u32 path = ACTIVE_PATH) {
  return index <= MAX_DEVICE ? encl_drive.get_box_number_for_device(index, static_cast<u8>(path))
                             : 0;
}

u8 drive_bay(u32 index) { return index <= DRIVE_INDEX_MAX ? drive_reported_bay(index) : 0; }
u8 drive_box_index(u32 index) {
  return index <= DRIVE_INDEX_MAX ? drive_params[index].box_index : DRIVE_BOX_NONE;
}

// The drive's serial number without its leading blanks; empty for no drive.
void serial_text(u32 index, char out[SERIAL_TEXT_SIZE]) {
  out[0] = 0;
  if (index > DRIVE_INDEX_MAX) return;
  const char* s = drive_params[index].serial_number;
  u32 i = 0;
  while (i < DRIVE_SERIAL_LENGTH && s[i] == ' ') ++i;
  u32 n = 0;
  while (i < DRIVE_SERIAL_LENGTH && s[i]) out[n++] = s[i++];
  out[n] = 0;
}

// Of a box: the connector characters of its record's connector name ("??" without a name), its
// record's box_on_port, and the serial text of its enclosure device (the enclosure layer's
// `drive` of the box).
void box_connector(u32 box, char out[2]) {
  if (box >= SAS_ENCLOSURE_RECORDS || !sas_enclosure[box].connector_name[0]) {
    qx_chars(nullptr, out);
    return;
  }
  char name[sizeof sas_enclosure[box].connector_name + 1] = {};
  std::memcpy(name, sas_enclosure[box].connector_name, sizeof sas_enclosure[box].connector_name);
  qx_chars(name, out);
}
u8 box_number(u32 box) { return box < SAS_ENCLOSURE_RECORDS ? sas_enclosure[box].box_on_port : 0; }
void box_serial(u32 box, char out[SERIAL_TEXT_SIZE]) {
  serial_text(box < SAS_ENCLOSURE_RECORDS ? encl_drive.box_drive(box) : ENCL_BOX_NO_DRIVE, out);
}

const pal_device_info* device_entry(u32 index) {
  return index <= MAX_DEVICE ? pal_entry(index) : nullptr;
}

// ---- class 0 --------------------------------------------------------------------------------

void class0(record& r, u16 s, u16 d) {
  if (s == 0 && d == 0)
    r.msg("No events to report.");
  else if (s == 0 && d == 1)
    r.msg("Event Notifier Disabled.");
  else if (s == 0 && d == 2)
    r.msg("Event timeout reached; no events to report.");
  else if (s == 1 && d == 0)
    r.msg("Event queue overflow.");
}

// ---- class 1 --------------------------------------------------------------------------------

// Fields of a hot-plug device event ((1,0), (1,5), (1,7)); a bay argument of 0xFF00 is unknown.
void hot_plug_fields(record& r, u64 a1, u64 a2, u32 a3, u32 a4, bool cap_index) {
  if (a4 == BAY_UNKNOWN) a4 = static_cast<u32>(a1 + 0xFF01);
  r.w(10, a1);
  r.b(12, a2);
  r.b(13, a3);
  r.b(14, cap_index ? capped(a1) : static_cast<u8>(a1));
  r.b(15, a4);
  r.b(16, a4 >> 8);
  r.b(17, device_box_number(static_cast<u32>(a1)));
}

void box_fields(record& r, u64 a1, u64 a2, u32 a3) {
  r.w(10, a1);
  r.w(12, a2);
  r.w(14, a3 & 0xFF);
  char c[2] = {'?', '?'};
  if (a3 <= MAX_BOX) {
    box_connector(a3, c);
    r.b(18, box_number(a3));
  }
  r.chars(16, c);
}

void class1(record& r, u16 s, u16 d, u64 a1, u64 a2, u32 a3, u32 a4, u32 a5, bool from_ris) {
  char c[2];
  char serial[SERIAL_TEXT_SIZE];
  switch (s) {
    case 0:
      hot_plug_fields(r, a1, a2, a3, a4, true);
      device_connector(static_cast<u32>(a1), ACTIVE_PATH, c);
      r.chars(18, c);
      r.msg("%s, Port=%c%c Box=%u Bay=%u", d ? "Hot-plug drive inserted" : "Hot-plug drive removed",
            r.pc(18), r.pc(19), r.at(17), r.at(15));
      if (!from_ris) {
        serial_text(static_cast<u32>(a1), serial);
        r.remsg("%s SN=%20s", serial);
      }
      return;
    case 1:
      box_fields(r, a1, a2, a3);
      r.msg(
          d ? "Power supply inserted. Port=%c%c Box=%u" : "Power supply removed. Port=%c%c Box=%u",
          r.pc(16), r.pc(17), r.at(18));
      return;
    case 2:
      box_fields(r, a1, a2, a3);
      r.b(19, a4);
      box_serial(a3, serial);
      if (a3 > MAX_BOX) serial[0] = 0;
      r.msg("%s, Port=%c%c, storage system %u - %s", d ? "Fan inserted" : "Fan removed", r.pc(16),
            r.pc(17), r.at(18), serial);
      return;
    case 3:
      box_fields(r, a1, a2, a3);
      r.msg(d ? "UPS connected to power supply. Port=%c%c Box=%u"
              : "UPS removed from power supply. Port=%c%c Box=%u",
            r.pc(16), r.pc(17), r.at(18));
      return;
    case 4:
      r.w(10, a1);
      r.msg(d ? "Redundant controller %c inserted" : "Redundant controller %c removed",
            static_cast<char>(64 + static_cast<u8>(a1)));
      return;
    case 5:
      hot_plug_fields(r, a1, a2, a3, a4, false);
      device_connector(static_cast<u32>(a1), ACTIVE_PATH, c);
      r.chars(18, c);
      r.msg("%s, Port=%c%c Box=%u Bay=%u",
            d ? "Hot-plug Non-disk device inserted" : "Hot-plug Non-disk device removed", r.pc(18),
            r.pc(19), r.at(17), r.at(15));
      return;
    case 6: {
      static constexpr const char* texts[] = {"Enclosure removed",
                                              "Enclosure added",
                                              "Enclosure IO module removed",
                                              "Enclosure IO module added",
                                              "Enclosure repaired",
                                              "Enclosure IO module repaired",
                                              "",
                                              "",
                                              "External array controller removed",
                                              "External array controller added"};
      const char* text = d < std::size(texts) ? texts[d] : "";
      zbytes::put_be32(r.r + 30, a5);
      r.w(26, a1);
      r.b(14, a2);
      r.b(15, a3);
      serial[0] = 0;
      c[0] = c[1] = '?';
      u32 shown = 0;
      const pal_device_info* e = a4 <= MAX_PATH ? device_entry(static_cast<u32>(a1)) : nullptr;
      if (e) {
        const pal_dev_path_info& p = e->Path[a4];
        r.w(28, p.ParentDevIndex);
        std::memcpy(r.r + 18, p.WWN, 8);
        const u32 box = drive_box_index(static_cast<u32>(a1));
        r.b(10, box);
        const board_connector* bc = board_get_connector_name(p.connector_number, e->External);
        if (box > MAX_BOX) {
          r.b(11, 0);
          qx_chars(bc ? bc->name : nullptr, c);
          if (!from_ris) serial_text(static_cast<u32>(a1), serial);
        } else if (d == 2 || d == 3 || d == 5) {
          r.b(11, device_box_number(static_cast<u32>(a1), a4));
          qx_chars(bc ? bc->name : nullptr, c);
          if (!from_ris) box_serial(box, serial);
        } else {
          r.b(11, box_number(box));
          box_connector(box, c);
          if (!from_ris) box_serial(box, serial);
        }
        shown = r.at(11);
      } else {
        shown = zbytes::le32(r.r + 30);
      }
      r.chars(12, c);
      r.msg("%s, Port=%c%c, storage system %u - %s", text, r.pc(12), r.pc(13), shown, serial);
      return;
    }
    case 7:
      hot_plug_fields(r, a1, a2, a3, a4, false);
      device_connector(static_cast<u32>(a1), a5 <= MAX_PATH ? a5 : ACTIVE_PATH, c);
      r.chars(18, c);
      r.b(20, a5);
      r.msg("Disk Drive redundant path removed, Port=%c%c Box=%u Bay=%u", r.pc(18), r.pc(19),
            r.at(17), r.at(15));
      return;
    default:
      return;
  }
}

// ---- class 2 --------------------------------------------------------------------------------

// +35 and +51: 1 for a switch expander, 0xFF for an expander whose entry has bit 6 and for any
// other device, else 0.
u8 expander_kind(const pal_device_info& e) {
  if (e.DeviceType != DEV_TYPE_EXPANDER) return 0xFF;
  return (e.Flags & DEV_FLAG_SWITCH) ? 1 : (e.Flags & DEV_FLAG_6) ? 0xFF : 0;
}
// +37 and +55: 0 for a drive, else 1 external and 2 internal.
u8 attachment_kind(const pal_device_info& e) {
  return (e.DeviceType == 1 || e.DeviceType == 2) ? 0 : e.External ? 1 : 2;
}

// The reporting expander's block of a phy-error event (device a2, phy a3).
void expander_block(record& r, u64 a1, u64 a2, u32 a3) {
  const pal_device_info* e =
      a2 <= MAX_EXPANDER_DEVICE ? device_entry(static_cast<u32>(a2)) : nullptr;
  if (!e) {
    r.b(35, 0xFF);
    r.b(37, 0xFF);
    r.b(38, 0xFF);
    return;
  }
  r.b(34, e->DeviceType);
  r.b(35, expander_kind(*e));
  if (a1 <= MAX_BOX) {
    const u32 module =
        encl_drive.get_io_module_index_of_exp(static_cast<u32>(a1), static_cast<u32>(a2));
    r.b(36, module <= 1 ? module + 1 : 0);
  }
  r.b(37, attachment_kind(*e));
  r.b(38, 0xFF);
  if (a3 < PAL_MAX_EXP_PHYS) {
    r.w(16, e->PhytoIndex[a3]);
    fill_attached_phy_error_info(r.r, e->PhytoIndex[a3], static_cast<u32>(a2));
  }
}

// The device attached to phy a3 of the reporting expander a2, when it is an expander of box a1
// that is neither a switch nor flagged: the phy then leads to the box's own next expander, not
// to an IN or OUT connector.
bool attached_to_own_box(u64 a1, u64 a2, u32 a3) {
  const pal_device_info* e =
      a2 <= MAX_EXPANDER_DEVICE ? device_entry(static_cast<u32>(a2)) : nullptr;
  if (!e || (e->Flags & (DEV_FLAG_SWITCH | DEV_FLAG_6)) || a3 >= PAL_MAX_EXP_PHYS) return false;
  const u32 attached = e->PhytoIndex[a3];
  if (attached > MAX_EXPANDER_DEVICE) return false;
  const pal_device_info* x = device_entry(attached);
  const pal_exp_info* info = PALMGR.PALExpInfo[attached];
  return x && x->DeviceType == DEV_TYPE_EXPANDER && info && info->box_index == a1;
}

void phy_errors(record& r, u16 d, u64 a1, u64 a2, u32 a3, u32 a4, u32 a5) {
  if (d != 13) {
    r.b(12, a1);
    r.b(15, a3);
    r.d(18, a4);
    r.d(22, a5);
    if (a1 <= MAX_BOX) {
      r.b(13, box_number(static_cast<u32>(a1)));
      for (u32 i = 0; i < 16; ++i)
        if (sas_enclosure[a1].exp_dev_index[i] == a2) {
          r.b(14, i + 1);
          break;
        }
    }
  }
  char c[2] = {'?', '?'};
  switch (d) {
    case 0: {
      if (a2 > MAX_DEVICE) {
        r.msg("Expander Phy Err Thresh Exceeded, Port=%c%c Box=%u Exp=%u Phy=%u", '?', '?', 0,
              r.at(14), r.at(15));
        return;
      }
      device_connector(static_cast<u32>(a2), ACTIVE_PATH, c);
      r.chars(10, c);
      r.b(12, a1 > MAX_BOX ? 0xFF : a1);
      expander_block(r, a1, a2, a3);
      const pal_exp_info* x = PALMGR.PALExpInfo[a2];
      const u8 route = (x && a3 < PAL_MAX_EXP_PHYS) ? x->routing[a3] : 0xFF;
      if (route == 0 && x) {
        r.msg("Expander Phy Err Thresh Exceeded, Port=%c%c Box=%u IO Mod=%u Bay=%u", r.pc(10),
              r.pc(11), r.at(13), r.at(36), x->phy_desc[a3].bay);
      } else if ((route == 1 || route == 2) && !attached_to_own_box(a1, a2, a3)) {
        r.msg("Expander Phy Err Thresh Exceeded, Port=%c%c Box=%u IO Mod=%u %s Connector", r.pc(10),
              r.pc(11), r.at(13), r.at(36), route == 1 ? "IN" : "OUT");
      } else {
        r.msg("Expander Phy Err Thresh Exceeded, Port=%c%c Box=%u Exp=%u Phy=%u", r.pc(10),
              r.pc(11), r.at(13), r.at(14), r.at(15));
      }
      return;
    }
    case 8: {
      const u8 n = board_get_external_connector_count();
      for (u8 i = 0; i < n; ++i) {
        if (a3 < 32 && (board_get_external_connector_logical_phy_map(i) & (1u << a3))) {
          const board_connector* bc = board_get_connector_name(i, 1);
          qx_chars(bc ? bc->name : nullptr, c);
          break;
        }
      }
      r.chars(10, c);
      r.b(34, DEV_TYPE_CONTROLLER);
      r.b(35, 0xFF);
      r.b(37, 2);
      r.b(38, 0xFF);
      r.b(50, DEV_TYPE_EXPANDER);
      r.b(51, 1);
      r.b(55, 2);
      r.b(56, 0xFF);
      r.msg("Controller to Switch Expander Phy Err Thresh Exceeded; Port=%c%c Phy=%u", r.pc(10),
            r.pc(11), r.at(15));
      return;
    }
    case 10:
    case 11: {
      device_connector(static_cast<u32>(a2), ACTIVE_PATH, c);
      r.chars(10, c);
      r.b(12, a2 <= DRIVE_INDEX_MAX ? drive_box_index(static_cast<u32>(a2))
                                    : (a1 > MAX_BOX ? 0xFF : a1));
      expander_block(r, a1, a2, a3);
      const pal_exp_info* x = a2 <= MAX_DEVICE ? PALMGR.PALExpInfo[a2] : nullptr;
      r.b(38, (x && a3 < PAL_MAX_EXP_PHYS) ? x->phy_desc[a3].bay : 0);
      r.msg("%s, Port=%c%c Box=%u Exp=%u Phy=%u Port on module=%u",
            d == 10 ? "Expander Link Down" : "Expander Link Up", r.pc(10), r.pc(11), r.at(13),
            r.at(14), r.at(15), r.at(38));
      return;
    }
    case 12:
      r.b(10, a5 >> 8);
      r.b(11, a5);
      r.b(13, a4);
      r.b(12, drive_box_index(static_cast<u32>(a2)));
      expander_block(r, a1, a2, a3);
      r.msg("%s, Port=%c%c Box=%u Device=%u Phy=%u", "Expander Phy Disabled: Excessive Link Errors",
            r.pc(10), r.pc(11), a4, static_cast<u32>(a2), a3);
      return;
    case 13: {
      if (a1 > DRIVE_INDEX_MAX || a2 > MAX_PATH) {
        sob_error("%s detected input parameter error: dev_index = %u path = %u event = 0x%08x\n",
                  "generic_phy_fill_detail", static_cast<u32>(a1), static_cast<u32>(a2),
                  (2u << 16) | (6u << 8) | 13u);
        return;
      }
      const pal_device_info* e = device_entry(static_cast<u32>(a1));
      const u8 type = !e ? 0 : (e->Flags & DEV_FLAG_SWITCH) ? DEV_TYPE_SWITCH : e->DeviceType;
      r.b(10, type);
      r.b(15, DEV_TYPE_NONE);
      if (type == 1 || type == 2 || type == DEV_TYPE_EXPANDER || type == DEV_TYPE_SWITCH) {
        if (type == 1 || type == 2) r.b(14, drive_bay(static_cast<u32>(a1)));
        r.b(13, device_box_number(static_cast<u32>(a1), static_cast<u32>(a2)));
        device_connector(static_cast<u32>(a1), static_cast<u32>(a2), c);
      } else {
        sob_error("%s - Unsupported device type = 0x%x\n", "generic_phy_fill_detail", type);
        return;
      }
      r.chars(11, c);
      r.msg("Phy Err Thresh Exceeded, DeviceType=%u Port=%c%c Box=%u Bay=%u", r.at(10), r.pc(11),
            r.pc(12), r.at(13), r.at(14));
      return;
    }
    default:
      return;
  }
}

void class2(record& r, u16 s, u16 d, u64 a1, u64 a2, u32 a3, u32 a4, u32 a5) {
  char c[2] = {'?', '?'};
  char serial[SERIAL_TEXT_SIZE];
  switch (s) {
    case 0: {
      static constexpr const char* texts[] = {
          "is not an authentic QX cable", "mgmt interface has failed", "is reporting link errors",
          "configuration has failed"};
      if (d >= std::size(texts)) {
        sob_error("Invalid Managed Cable async host event (detail=%u)\n", d);
        return;
      }
      // The managed-cable module's fields: the connector index and its characters.
      r.w(10, a1);
      const board_connector* bc = board_get_connector_name(static_cast<u32>(a1), 1);
      qx_chars(bc ? bc->name : nullptr, c);
      r.chars(12, c);
      r.msg("The cable attached to P%2.2s %s", reinterpret_cast<const char*>(r.r + 12), texts[d]);
      return;
    }
    case 1:
      r.msg("Controller memory ECC error limit exceeded");
      return;
    case 2: {
      static constexpr const char* texts[] = {"Fan failure", "Fan degraded",
                                              "Fan is now operational"};
      r.w(10, a1);
      r.w(12, a2);
      r.w(14, a3 & 0xFF);
      r.b(19, a4);
      if (a3 <= MAX_BOX) {
        box_connector(a3, c);
        r.b(18, box_number(a3));
      }
      r.chars(16, c);
      serial[0] = 0;
      if (a3 <= 15) box_serial(a3, serial);
      r.msg("%s, Port=%c%c, storage system %u - %s", d < std::size(texts) ? texts[d] : "", r.pc(16),
            r.pc(17), r.at(18), serial);
      return;
    }
    case 4:
      r.w(10, a1);
      r.d(12, a2);
      switch (d) {
        case 0:
          r.msg("Cache disabled, disable_code=0x%04X status=0x%08X", static_cast<u16>(a1),
                static_cast<u32>(a2));
          break;
        case 1:
          r.msg("Cache enabled, status=0x%08X", static_cast<u32>(a2));
          break;
        case 2:
          r.msg("Cache battery/Super cap is missing");
          break;
        case 4:
          r.msg("Cache module is missing");
          break;
        case 5:
          r.msg("Cache module flash memory is missing (but Super cap is attached)");
          break;
        case 6:
          r.msg("Cache module is incompatible with controller");
          break;
        default:
          break;
      }
      return;
    case 5:
      r.w(10, a1);
      r.w(12, a2);
      r.w(14, a3 & 0xFF);
      if (a3 <= MAX_BOX) {
        box_connector(a3, c);
        r.chars(16, c);
        r.b(18, box_number(a3));
      }
      if (d == 0) r.msg("SCSI bus speed downshifted, SCSI port %u", static_cast<u32>(a1 + 1));
      return;
    case 6:
      phy_errors(r, d, a1, a2, a3, a4, a5);
      return;
    case 7:
      if (d != 0) return;
      r.b(10, a1);
      r.b(12, a2 >> 8);
      r.b(13, a2);
      r.b(14, a3);
      if (a1 > MAX_BOX) {
        r.msg("Unsupported Redundant Cabling detected, Port=%c%c", r.pc(12), r.pc(13));
      } else {
        r.b(11, box_number(static_cast<u32>(a1)));
        r.msg("Unsupported Redundant Cabling detected, Port=%c%c Box=%u", r.pc(12), r.pc(13),
              r.at(11));
      }
      return;
    case 8:
      if (d != 0) return;
      r.d(10, a1);
      r.d(14, a2);
      r.msg("PCI-E LL correctable errors, count=%u, LLErrStatus=0x%08X", static_cast<u32>(a1),
            static_cast<u32>(a2));
      return;
    case 9: {
      if (d > 2) {
        sob_error("Invalid hardware event Sub:%u Det:%u Drv:%u\n", 9u, d, static_cast<u32>(a1));
        return;
      }
      device_connector(static_cast<u32>(a1), ACTIVE_PATH, c);
      r.chars(16, c);
      const u8 box = device_box_number(static_cast<u32>(a1));
      r.w(14, box);
      if (d == 2)
        r.msg("Enclosure IO management failure - no management Box=%u", box);
      else
        r.msg(d == 1
                  ? "Enclosure IO management module failure Device=%u Port=%c%c Box=%u"
                  : "Enclosure IO management module is now operational Device=%u Port=%c%c Box=%u",
              static_cast<u32>(a1), r.pc(16), r.pc(17), box);
      return;
    }
    case 10:
      r.msg("%s", d == 0 ? "Encryption Self-Test failed" : "");
      return;
    default:
      return;
  }
}

// ---- class 3 --------------------------------------------------------------------------------

void class3(record& r, u16 s, u16 d, u64 a1, u64 a2, u32 a3, u32 a4, u32 a5) {
  if (s == 4 || (s == 5 && (d == 1 || d == 2))) {
    static constexpr const char* t4[] = {"Controller temperature limit reached",
                                         "Controller temperature warning",
                                         "Controller temperature now within normal range"};
    const char* text = s == 4 ? (d < 3 ? t4[d] : "Invalid Detail")
                              : (d == 1 ? "Controller is throttling power"
                                        : "Controller returned to normal power levels");
    r.w(10, a1);
    r.w(12, a2);
    r.b(14, a3);
    r.b(15, a4);
    r.b(16, a5);
    r.msg("%s, Controller=%u Sensor=%u:%u Temp=%u Limit=%u", text, zbytes::le16(r.r + 10),
          zbytes::le16(r.r + 12), r.at(14), r.at(15), r.at(16));
    return;
  }
  if (s == 5) {
    if (d != 0) return;
    r.d(10, a1);
    r.d(14, a2);
    r.d(18, a3);
    r.d(22, a4);
    r.b(26, a5);
    r.msg("Current Power Mode:%u Next Mode:%u Warning:%u D-State:%u P-Rate:%u",
          static_cast<u32>(a1), static_cast<u32>(a2), a3, a4, a5 & 0xFF);
    return;
  }
  static constexpr const char* temperature[] = {"Temperature limit reached", "Temperature warning",
                                                "Temperature now within normal range"};
  const char* text = "Door is now OK (closed)";
  if (s == 0)
    text = d < 3 ? temperature[d] : "Invalid Detail";
  else if (s == 1)
    text = d == 0 ? "Power supply fault" : "Power supply now operational";
  else if (s == 2 && d == 0)
    text = "Door open";
  r.w(10, a1 & 0xFF);
  r.w(12, a2 & 0xFF);
  r.w(14, a3 & 0xFF);
  char c[2] = {'?', '?'};
  char serial[SERIAL_TEXT_SIZE] = {};
  if (a3 <= MAX_BOX) {
    box_connector(a3, c);
    r.b(18, box_number(a3));
    box_serial(a3, serial);
  }
  r.chars(16, c);
  r.msg("%s, Port=%c%c, storage system %u - %s", text, r.pc(16), r.pc(17), r.at(18), serial);
}

// ---- class 4 --------------------------------------------------------------------------------

void drive_failure_fields(record& r, u64 a1, u64 a2, u32 a3, u32 a4, u32 a5, bool unknown_bay) {
  if (unknown_bay && a5 == BAY_UNKNOWN) a5 = static_cast<u32>(a1 + 0xFF01);
  r.w(10, a1);
  r.b(12, a2);
  r.b(13, a3);
  r.b(14, a4);
  r.b(15, capped(a1));
  r.b(16, a5);
  r.b(17, a5 >> 8);
  char c[2];
  device_connector(static_cast<u32>(a1), ACTIVE_PATH, c);
  r.chars(18, c);
  r.b(20, device_box_number(static_cast<u32>(a1)));
}

void class4(record& r, u16 s, u16 d, u64 a1, u64 a2, u32 a3, u32 a4, u32 a5, bool from_ris) {
  char c[2];
  if (s == 0) {
    static constexpr const char* texts[] = {"Physical drive failure", "Drive failure imminent",
                                            "Drive is offline/disabled", "Drive is re-enabled",
                                            "SSD Drive is reporting wear-out conditions"};
    drive_failure_fields(r, a1, a2, a3, a4, a5, true);
    r.msg("%s, Port=%c%c Box=%u Bay=%u", d < std::size(texts) ? texts[d] : "", r.pc(18), r.pc(19),
          r.at(20), r.at(16));
    if (d <= 2) r.remsg("%s reason=0x%02X", r.at(12));
    return;
  }
  if (s == 1 && d == 0) {
    r.w(10, a1);
    r.b(16, a4);
    r.b(17, a4 >> 8);
    device_connector(static_cast<u32>(a1), ACTIVE_PATH, c);
    r.chars(18, c);
    r.b(20, device_box_number(static_cast<u32>(a1)));
    r.msg("Drive error log updated, Port=%c%c Box=%u Bay=%u", r.pc(18), r.pc(19), r.at(20),
          r.at(16));
    return;
  }
  if (s == 1 && d == 1) {
    // a1 and a2 point at the model and version texts; a record rebuilt from the configuration
    // record's log holds only their low 32 bits, which are not followed.
    if (from_ris) return;
    const char* model = reinterpret_cast<const char*>(static_cast<uintptr_t>(a1));
    const char* version = reinterpret_cast<const char*>(static_cast<uintptr_t>(a2));
    constexpr u32 MODEL_MAX = 16, VERSION_LEN = 4;
    char m[MODEL_MAX + 1] = {}, v[VERSION_LEN + 1] = {};
    if (model) std::strncpy(m, model, MODEL_MAX);
    if (version) std::memcpy(v, version, VERSION_LEN);
    std::memcpy(r.r + 10, m, std::strlen(m));
    std::memcpy(r.r + 26, v, VERSION_LEN);
    r.msg("Drive firmware update req., model %s (min. ver=%s)", m, v);
    return;
  }
  if (s == 1 && d == 3) {
    if (a4 == BAY_UNKNOWN) a4 = static_cast<u32>(0xFF00 | ((a1 + 1) & 0xFF));
    r.w(10, a1);
    r.b(12, a4);
    r.b(13, a4 >> 8);
    device_connector(static_cast<u32>(a1), ACTIVE_PATH, c);
    r.chars(14, c);
    r.b(16, device_box_number(static_cast<u32>(a1)));
    r.b(17, a2);
    r.b(18, a3);
    r.msg("SSD Wear Status: %u %s threshold passed, Port=%c%c Box=%u Bay=%u",
          static_cast<u32>(a2 & 0xFF), a3 ? "percent" : "days", r.pc(14), r.pc(15), r.at(16),
          r.at(12));
    return;
  }
  if (s == 2) {
    drive_failure_fields(r, a1, a2, a3, a4, a5, false);
    r.msg("%s, Port=%c%c Box=%u Bay=%u", "Drive could not be authenticated", r.pc(18), r.pc(19),
          r.at(20), r.at(16));
  }
}

// ---- class 5 --------------------------------------------------------------------------------

// Where a drive of a class-5 event sits: its bay, box index and, in a box, the box's number and
// connector characters ("??" when not found).
void drive_location(record& r, u64 drive, u32 bay_at, u32 box_at, u32 number_at, u32 conn_at) {
  char c[2] = {'?', '?'};
  if (drive <= DRIVE_INDEX_MAX) {
    r.b(bay_at, drive_bay(static_cast<u32>(drive)));
    const u8 box = drive_box_index(static_cast<u32>(drive));
    r.b(box_at, box);
    if (box <= MAX_BOX) {
      r.b(number_at, box_number(box));
      box_connector(box, c);
    }
  }
  r.chars(conn_at, c);
}

void lba_range(record& r, const char* fmt, u64 a1, u64 a2, u32 a3, u32 a4) {
  const u64 first = (static_cast<u64>(static_cast<u32>(a2)) << 32) | a3;
  r.msg(fmt, static_cast<u32>(a1), static_cast<u32>(a2), a3,
        static_cast<unsigned long long>(first + a4 - 1));
}

void class5(record& r, u16 s, u16 d, u64 a1, u64 a2, u32 a3, u32 a4, u32 a5) {
  r.w(10, a1);
  const u32 unit = static_cast<u32>(a1);
  if (s == 0) {
    if (d == 0) {
      r.b(12, a2);
      r.b(13, a3);
      r.b(14, a4);
      r.b(15, a5);
      r.msg("State change, logical drive %u, new state=%s", unit, volume_state_ascii(a3));
    } else if (d == 1) {
      r.msg("Media exchanged detected, logical drive %u", unit);
    } else if (d == 2 || d == 3) {
      r.b(12, capped(a2));
      r.b(14, capped(a2));
      r.b(13, capped(a3));
      r.b(15, capped(a3));
      drive_location(r, a2, 20, 21, 22, 23);
      drive_location(r, a3, 25, 26, 27, 28);
      r.msg(d == 2 ? "Rebuild abort - read err, LDrv=%u Port=%c%c Box=%u Bay=%u"
                   : "Rebuild abort - write err, LDrv=%u Port=%c%c Box=%u Bay=%u",
            unit, r.pc(23), r.pc(24), r.at(22), r.at(20));
    }
    return;
  }
  if (s == 1) {
    if (d == 0) {
      r.d(12, a4);
      r.w(16, a5 & 0xFFFF);
      r.b(18, a5 >> 24);
      r.b(19, 0);
      r.b(20, a2 <= DRIVE_INDEX_MAX ? a2 : 0xFF);
      r.d(21, a4);
      r.d(25, a3);
      drive_location(r, a2, 33, 29, 30, 31);
      r.msg("Fatal drive error, Port=%c%c Box=%u Bay=%u", r.pc(31), r.pc(32), r.at(30), r.at(33));
    } else if (d == 1) {
      r.d(12, a3);
      r.d(16, a2);
      r.d(20, a4);
      lba_range(r, "Rebuild URE, LDrv=%u LBA=0x%X%08X-0x%09llX", a1, a2, a3, a4);
    }
    return;
  }
  if (s == 2) {
    r.d(12, a3);
    r.d(16, a2);
    r.d(20, a4);
    r.w(24, a5);
    if (global_ris && unit < RIS_UNITS) {
      const u8* ld = get_logical_data(unit);
      if (ld) r.b(31, ld[LD_FAULT_TOLERANCE_MODE]);
    }
    if (a5 <= DRIVE_INDEX_MAX && drive_params[a5].drive_present)
      drive_location(r, a5, 26, 27, 28, 29);
    switch (d) {
      case 0:
        r.msg("Parity/consistency initialization complete, logical drive %u", unit);
        break;
      case 1:
        lba_range(r, "Surface Scan URE, LDrv=%u LBA=0x%X%08X-0x%09llX", a1, a2, a3, a4);
        break;
      case 2:
        r.msg("Surface Scan completed successful pass, logical drive %u", unit);
        break;
      case 3:
        lba_range(r, "Inconsistent stripe, LDrv=%u LBA=0x%X%08X-0x%09llX", a1, a2, a3, a4);
        break;
      case 4:
        r.msg("Fixed inconsistent data drive, Port=%c%c Box=%u Bay=%u", r.pc(29), r.pc(30),
              r.at(28), r.at(26));
        break;
      case 5:
        lba_range(r, "Fixed inconsistent parity, LDrv=%u LBA=0x%X%08X-0x%09llX", a1, a2, a3, a4);
        break;
      case 6:
        r.msg("Parity/consistency initialization FORCED complete, logical drive %u", unit);
        break;
      case 7:
        r.d(12, a2);
        r.msg("Surface Analysis Pass Information, LDrv=%u Number of passes=%u", unit,
              static_cast<u32>(a2));
        break;
      default:
        break;
    }
    return;
  }
  if (s == 5) {
    r.w(12, a2);
    r.msg("Brimcache metadata restore failure primary volume %u cache volume %u", unit,
          static_cast<u32>(a2));
  }
}

// ---- classes 6 to 15 ------------------------------------------------------------------------

// Class 14 texts by subclass, detail.
constexpr const char* const encryption_0[] = {
    "Encryption has been configured for local key management mode",
    "Encryption has been configured for remote key management mode",
    "Encryption has been disabled",
    "Plaintext logical drives can be created while encryption is enabled",
    "Plaintext logical drives cannot be created while encryption is enabled",
    "Local controller caching of drive keys has been enabled",
    "Local controller caching of drive keys has been disabled",
    "Encryption has been enabled"};
constexpr const char* const encryption_1[] = {
    "The encryption master key has been set",
    "The encryption master key has been changed",
    "The crypto officer password has been set",
    "The crypto officer password recovery question and answer have been set",
    "The user password has been set",
    "The crypto officer password has been reset using the recovery parameters",
    "The controller password has been set",
    "The controller password has been cleared",
    "The controller password has been temporarily disabled",
    "The controller password has been re-enabled",
    "The encryption role permissions have been changed",
    "The encryption role permissions have been reset"};
constexpr const char* const encryption_2[] = {
    "An attempt to change the crypto officer password was rejected",
    "The crypto officer password reset is disabled due to many failed attempts",
    "The crypto officer password reset has been enabled",
    "A failed attempt to enter the controller password has been detected",
    "The controller is locked due to many failed controller password attempts",
    "A failed attempt to login as the crypto officer has been detected",
    "Crypto officer login is temporarily disabled due to many failed login attempts",
    "Crypto officer login is re-enabled",
    "A failed attempt to login as the user has been detected",
    "User login is temporarily disabled due to many failed login attempts",
    "User login is re-enabled"};
constexpr const char* const encryption_3[] = {
    "Critical security parameters have been zeroized per request",
    "Critical security parameters have been zeroized because of a corrupted NVRAM"};
constexpr const char* const encryption_4[] = {
    "A communication failure with oVK has occurred",
    "A communication failure with the remote key manager has occurred",
    "Locally cached drive keys cleared per security settings"};
constexpr const char* const encryption_5[] = {
    "A master key needed by this controller was missing on the remote key manager",
    "An incorrect master key was present in the remote key manager",
    "Drive keys needed by this controller are missing on the remote key manager",
    "Incorrect drive keys were present in the remote key manager"};
constexpr const char* const encryption_6[] = {
    "Encrypted logical drives are offline because encryption is not enabled",
    "Encrypted logical drives are offline because of an encryption mode mismatch",
    "Encrypted logical drives are offline because encryption is not supported",
    "Encrypted logical drives are offline because of a local master key mismatch"};
constexpr const char* const encryption_7[] = {
    "oVK is set to operate with a redundant remote key manager configuration",
    "oVK is set to operate with a non-redundant remote key manager configuration",
    "Remote key manager configuration is no longer redundant",
    "Remote key manager redundancy has been re-established"};
constexpr const char* const encryption_8[] = {
    "Logical drive U%02u with a different local master key has been imported"};

struct text_list {
  const char* const* texts;
  u32 count;
};
template <size_t N>
constexpr text_list list(const char* const (&t)[N]) {
  return {t, N};
}
constexpr text_list encryption_texts[] = {
    list(encryption_0), list(encryption_1), list(encryption_2),
    list(encryption_3), list(encryption_4), list(encryption_5),
    list(encryption_6), list(encryption_7), list(encryption_8)};

constexpr const char* const broadcast_texts[] = {
    "Broadcast Change",     "Broadcast Reserved Change 0", "Broadcast Reserved Change 1",
    "Broadcast SES",        "Broadcast Expander",          "Broadcast Asynchronous Event",
    "Broadcast Reserved 3", "Broadcast Reserved 4"};

}  // namespace

void fill_detail(u8* rec, u16 c, u16 s, u16 d, u64 a1, u64 a2, u32 a3, u32 a4, u32 a5,
                 bool from_ris) {
  if (!rec) return;
  record r{rec};
  switch (c) {
    case 0:
      class0(r, s, d);
      return;
    case 1:
      class1(r, s, d, a1, a2, a3, a4, a5, from_ris);
      return;
    case 2:
      class2(r, s, d, a1, a2, a3, a4, a5);
      return;
    case 3:
      class3(r, s, d, a1, a2, a3, a4, a5);
      return;
    case 4:
      class4(r, s, d, a1, a2, a3, a4, a5, from_ris);
      return;
    case 5:
      class5(r, s, d, a1, a2, a3, a4, a5);
      return;
    case 6:
      if (s == 0 && d == 0) {
        r.d(10, a1);
        r.d(14, a2);
        r.msg("Redundant controller status change");
      }
      return;
    case 11: {
      // a1 points at the text and a2 is its width; from the record's log the pointer is not
      // followed.
      if (from_ris || !a1) return;
      const char* text = reinterpret_cast<const char*>(static_cast<uintptr_t>(a1));
      const int width = static_cast<int>(a2 > EVR_MESSAGE_SIZE - 1 ? EVR_MESSAGE_SIZE - 1 : a2);
      r.msg("%*.*s", width, width, text);
      return;
    }
    case 12:
      if (s == 0 && d == 0) {
        r.b(10, a1);
        r.d(11, a2);
        r.msg("Previous Firmware Lockup Detected, Lockup Code=%u Detail=0x%08X",
              static_cast<u32>(a1 & 0xFF), static_cast<u32>(a2));
      }
      return;
    case 13:
      r.msg("%s", s == 0 && d == 1
                      ? "Firmware has been locked and may not be flashed to another version"
                  : s == 0 && d == 2 ? "Firmware has been unlocked and may now be flashed"
                                     : "");
      return;
    case 14:
      if (s < std::size(encryption_texts)) {
        const text_list& t = encryption_texts[s];
        if (d >= t.count)
          r.msg("%s", "");
        else if (s == 8)
          r.msg(t.texts[d], static_cast<u32>(a1));
        else
          r.msg("%s", t.texts[d]);
      }
      return;
    case 15:
      if (s == 0) r.msg("%s", d < std::size(broadcast_texts) ? broadcast_texts[d] : "");
      return;
    default:
      if (c > 15) sob_error("invalid event C/S/D: %u/%u/%u\n", c, s, d);
      return;
  }
}

void fill_attached_phy_error_info(u8* rec, u32 attached, u32 reporting) {
  record r{rec};
  const pal_device_info* a = device_entry(attached);
  const pal_device_info* p = device_entry(reporting);
  u32 b = PAL_MAX_PATHS;
  if (a && p)
    for (u32 i = 0; i < PAL_MAX_PATHS; ++i)
      if (a->Path[i].CtlrPhyMap == p->Path[i].CtlrPhyMap) {
        b = i;
        break;
      }
  if (b == PAL_MAX_PATHS) {
    UART_Print(0, "fill_attached_phy_error_info: attached device path invalid (%03u, %03u)\n",
               attached, reporting);
    return;
  }
  std::memcpy(r.r + 42, a->Path[b].WWN, sizeof a->Path[b].WWN);
  r.w(16, attached);
  r.b(50, a->DeviceType);
  r.b(51, attached <= MAX_EXPANDER_DEVICE ? expander_kind(*a) : 0xFF);
  r.b(55, attached <= MAX_EXPANDER_DEVICE ? attachment_kind(*a) : 0xFF);
  r.b(56, (a->DeviceType == 1 || a->DeviceType == 2) ? drive_bay(attached) : 0xFF);
  const u8 box = drive_box_index(attached);
  r.b(52, box);
  if (box > ATTACHED_BOX_MAX) {
    r.b(53, 0);
    r.b(54, 0xFF);
    return;
  }
  u8 number = r.at(13);
  if (box != drive_box_index(reporting)) {
    if (a->Path[b].NumHops > p->Path[0].NumHops)
      ++number;
    else if (a->Path[b].NumHops < p->Path[0].NumHops)
      --number;
  }
  r.b(53, number);
}
