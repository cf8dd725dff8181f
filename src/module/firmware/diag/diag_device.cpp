// The device interface of the diagnostic pass-through: the search of the PAL device table, a
// device's stored INQUIRY data and world-wide id, and the interface's revision. The enclosure
// operations (buffers, elements, maps, I/O modules) are not offered yet.
#include <algorithm>
#include <cstring>

#include "firmware/diag/diag_tests.h"
#include "firmware/pal/drive_params.h"
#include "firmware/pal/pal.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/standin.h"

namespace {

constexpr u8 SUB_FIND_NEXT = 0x00;
constexpr u8 SUB_INQUIRY = 0x01;
constexpr u8 SUB_WWID = 0x02;
constexpr u8 SUB_REVISION = 0xFF;

constexpr u16 ApiRevNumber = 2;
constexpr u32 LAST_DIAG_DEVICE = 31;
constexpr u16 NO_DEVICE = 0xFFFF;
constexpr u8 ANY_TYPE = 0xFF;

constexpr u32 FIND_PRESENT_IN_PAL = 0x400;
constexpr u32 FIND_DRIVE_PRESENT = 0x800;
constexpr u32 FIND_NON_DISK_PRESENT = 0x200;
constexpr u32 FIND_SES_SEP = 0x1000;
constexpr u32 FIND_WITH_FLAG = 0x2000;
constexpr u32 FIND_WITHOUT_FLAG = 0x4000;

u16 le16_at(const logical_request* L, u32 at) {
  return static_cast<u16>(L->cdb[at] | L->cdb[at + 1] << 8);
}

void reply(logical_request* L, const void* data, u32 length) { diag_send_to_host(L, data, length); }

// The searches by box (SEPs of SES boxes) and by the device flag 0x40 need the box records and
// are not offered: they find nothing.
u16 FindNextDevice(u16 start, u32 flags) {
  if (flags & (FIND_SES_SEP | FIND_WITH_FLAG | FIND_WITHOUT_FLAG)) return NO_DEVICE;
  const u8 type = static_cast<u8>(flags);
  const u32 first = start == NO_DEVICE ? 0 : static_cast<u32>(start) + 1;
  for (u32 d = first; d <= LAST_DIAG_DEVICE; ++d) {
    const pal_device_info* e = pal_entry(d);
    const drive_parms* p = drive_record(d);
    if (!e || !p) continue;
    if (type != ANY_TYPE && e->DeviceType != type) continue;
    if ((flags & FIND_PRESENT_IN_PAL) && !pal_present(e)) continue;
    if ((flags & FIND_DRIVE_PRESENT) && !p->drive_present) continue;
    if ((flags & FIND_NON_DISK_PRESENT) && !p->non_disk_device_present) continue;
    return static_cast<u16>(d);
  }
  return NO_DEVICE;
}

}  // namespace

void DiagDeviceApi(logical_request* L) {
  const u8 sub = L->cdb[9];
  const u16 device = le16_at(L, 2);
  const u16 parameter = le16_at(L, 4);
  if (sub == SUB_FIND_NEXT) {
    const u32 flags = (static_cast<u32>(parameter >> 8) << 8 | (parameter & 0xFF)) |
                      FIND_PRESENT_IN_PAL;
    const u16 next = FindNextDevice(device, flags);
    const u8 r[2] = {static_cast<u8>(next), static_cast<u8>(next >> 8)};
    reply(L, r, sizeof r);
    return;
  }
  if (device > LAST_DIAG_DEVICE) {
    UART_Print(0, "BAD device number\n");
    L->status = LREQ_STATUS_INVALID;
    return;
  }
  switch (sub) {
    case SUB_INQUIRY: {
      const drive_parms* p = drive_record(device);
      reply(L, p->inquiry_data, DRIVE_INQUIRY_LENGTH);
      break;
    }
    case SUB_WWID: {
      const pal_device_info* e = pal_entry(device);
      u8 wwid[8] = {};
      if (e) std::memcpy(wwid, e->Path[e->ActivePath % PAL_MAX_PATHS].WWN, sizeof wwid);
      zprintbuf("Returning WWID", wwid, sizeof wwid);
      reply(L, wwid, sizeof wwid);
      break;
    }
    case SUB_REVISION: {
      const u8 r[2] = {static_cast<u8>(ApiRevNumber), static_cast<u8>(ApiRevNumber >> 8)};
      reply(L, r, sizeof r);
      break;
    }
    default:
      diag_device_operation_not_offered(L);
      break;
  }
}

// The element control of SES enclosure processors needs the box records and their page
// copies, which are not kept yet: no enclosure processor gets the value.
ZORVA_PLACEHOLDER void diag_ses_apply_to_all(u8, const u8*, const u8*) {}

ZORVA_PLACEHOLDER void diag_device_operation_not_offered(logical_request* L) {
  L->status = LREQ_STATUS_INVALID;
}

ZORVA_PLACEHOLDER void diag_interface_not_offered(logical_request* L) {
  UART_Print(0, "Diagnostic interface 0x%02X not offered\n", L->cdb[8]);
  L->status = LREQ_STATUS_INVALID;
}
