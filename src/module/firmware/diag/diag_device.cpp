// The device interface of the diagnostic pass-through: the search of the PAL device table, a
// device's stored INQUIRY data and world-wide id, the box of an enclosure processor (its drive
// map, expanders and I/O modules), an expander's drive and rate maps, and the interface's
// revision, a device's buffer read or written in pieces, and the elements of one SES element type
// of an enclosure processor's box: their count, their status words and their control.
#include <algorithm>
#include <cstring>

#include "firmware/diag/diag_tests.h"
#include "firmware/board/board_config.h"
#include "firmware/drive/core/internal_command.h"
#include "firmware/io/sg_list.h"
#include "firmware/nvram/nv_buffer.h"
#include "firmware/pal/drive_params.h"
#include "firmware/pal/encl_services.h"
#include "firmware/pal/pal.h"
#include "firmware/runtime/logical_pool.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/xrram.h"
#include "hw/scsi.h"

namespace {

constexpr u8 SUB_FIND_NEXT = 0x00;
constexpr u8 SUB_INQUIRY = 0x01;
constexpr u8 SUB_WWID = 0x02;
constexpr u8 SUB_ENCLOSURE_BUFFER = 0x10;
constexpr u8 SUB_ELEMENT_COUNT = 0x11;
constexpr u8 SUB_ELEMENT_STATUS = 0x12;
constexpr u8 SUB_ELEMENT_CONTROL = 0x13;
constexpr u8 SUB_BOX_DRIVE_MAP = 0x14;
constexpr u8 SUB_BOX_EXPANDERS = 0x15;
constexpr u8 SUB_EXPANDER_DRIVE_MAP = 0x16;
constexpr u8 SUB_EXPANDER_RATE_MAP = 0x17;
constexpr u8 SUB_EXPANDER_RATE_CHECK = 0x18;
constexpr u8 SUB_IO_MODULES = 0x20;
constexpr u8 SUB_REVISION = 0xFF;
constexpr u8 RATE_CODE_BASE = 8;  // SAS rate codes from 1.5 Gb/s
constexpr u8 RATE_CODE_ANY = 247;
constexpr u32 MAP_PHYS = 64;      // the maps' width
constexpr u32 BUFFER_PIECE = 8192;
constexpr u32 BUFFER_SLACK = 1024;
constexpr u32 BUFFER_SECTOR = 512;
constexpr u8 BUFFER_MODE_DATA = 2;
constexpr u64 BUFFER_OFFSET_LIMIT = 1u << 24;
constexpr u8 BMIC_WRITE = 0x27;
constexpr u32 ELEMENT_WORD = 4;
constexpr u8 ELEMENT_COUNT_MAX = 0xFF;  // the count's reply byte

constexpr u16 ApiRevNumber = 2;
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

// The SES box record index whose enclosure processor the device is, or SAS_ENCLOSURE_RECORDS.
u32 ses_box_index(u32 device) {
  const pal_device_info* e = pal_entry(device);
  const drive_parms* p = drive_record(device);
  if (!e || !p || e->DeviceType != PAL_DEV_SEP) return SAS_ENCLOSURE_RECORDS;
  const u8 box = __atomic_load_n(&p->box_index, __ATOMIC_RELAXED);
  if (box >= SAS_ENCLOSURE_RECORDS) return SAS_ENCLOSURE_RECORDS;
  const SAS_ENCLOSURE_DATA& b = sas_enclosure[box];
  return b.present && b.protocol == BOX_PROTOCOL_SES ? box : SAS_ENCLOSURE_RECORDS;
}

// The SES box whose enclosure processor the device is, or null.
const SAS_ENCLOSURE_DATA* ses_box_of(u32 device) {
  const u32 box = ses_box_index(device);
  return box < SAS_ENCLOSURE_RECORDS ? &sas_enclosure[box] : nullptr;
}

// The on-board-expander flag of a device: an expander's own, else its parent's.
bool onboard_flag(const pal_device_info* e) {
  if (e->DeviceType == PAL_DEV_EXPANDER) return e->Flags & DEVFLAG_ONBOARD_EXP;
  const pal_device_info* parent = pal_entry(e->Path[e->ActivePath % PAL_MAX_PATHS].ParentDevIndex);
  return parent && (parent->Flags & DEVFLAG_ONBOARD_EXP);
}

}  // namespace

u16 FindNextDevice(u16 start, u32 flags) {
  const u8 type = static_cast<u8>(flags);
  const u32 first = start == DIAG_NO_DEVICE ? 0 : static_cast<u32>(start) + 1;
  for (u32 d = first; d <= LAST_DIAG_DEVICE; ++d) {
    const pal_device_info* e = pal_entry(d);
    const drive_parms* p = drive_record(d);
    if (!e || !p) continue;
    if (flags & FIND_SES_SEP) {
      const SAS_ENCLOSURE_DATA* b = ses_box_of(d);
      if (!b || ((flags & FIND_PRESENT_IN_PAL) && b->active_io_module > 1)) continue;
      return static_cast<u16>(d);
    }
    if (flags & (FIND_WITH_FLAG | FIND_WITHOUT_FLAG)) {
      if (e->DeviceType != type) continue;
      if (onboard_flag(e) == ((flags & FIND_WITH_FLAG) != 0)) return static_cast<u16>(d);
      continue;
    }
    if (type != ANY_TYPE && e->DeviceType != type) continue;
    if ((flags & FIND_PRESENT_IN_PAL) && !pal_present(e)) continue;
    if ((flags & FIND_DRIVE_PRESENT) && !p->drive_present) continue;
    if ((flags & FIND_NON_DISK_PRESENT) && !p->non_disk_device_present) continue;
    return static_cast<u16>(d);
  }
  return DIAG_NO_DEVICE;
}

namespace {

void put64(u8* p, u64 v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<u8>(v >> (8 * i));
}
void reply64(logical_request* L, u64 v) {
  u8 r[8];
  put64(r, v);
  reply(L, r, sizeof r);
}

struct expander_maps {
  u64 drives = 0;
  u64 rates = 0;
};

// The drive map (phys with a drive attached) and the rate map (phys whose attachment other than
// an enclosure processor links within the active path's rate limits; `rate` a code to match, or
// RATE_CODE_ANY) of an expander. Maps of a device that is no expander are 0.
expander_maps expander_maps_of(u32 device, u8 rate) {
  expander_maps m;
  const pal_device_info* x = pal_entry(device);
  if (!pal_present(x) || x->DeviceType != PAL_DEV_EXPANDER) return m;
  const u32 phys = std::min<u32>({x->NumPhys, PAL_MAX_EXP_PHYS, MAP_PHYS});
  UART_Print(0, "Expander %u PHY RATE (%u phys)\n", device, static_cast<u32>(x->NumPhys));
  const pal_root* root = x->Path[x->ActivePath % PAL_MAX_PATHS].PALRootPtr;
  const u8 min_rate = root ? root->MinSupportedLinkRate : RATE_CODE_BASE;
  const u8 max_rate = root ? root->MaxSupportedLinkRate : 0xFF;
  for (u32 i = 0; i < phys; ++i) {
    const u16 attached = x->PhytoIndex[i];
    if (attached == PAL_PHY_NONE) continue;
    const pal_device_info* a = attached <= LAST_DIAG_DEVICE ? pal_entry(attached) : nullptr;
    const u8 type = a ? a->DeviceType : 0;
    if (a && (type == PAL_DEV_SATA || type == PAL_DEV_SAS)) m.drives |= 1ull << i;
    if (a && (type == PAL_DEV_SEP || type == PAL_DEV_CLEARED)) continue;
    const u8 link = x->NegLinkRate[i];
    if (link < min_rate || link > max_rate) continue;
    if (rate == RATE_CODE_ANY || link == rate) m.rates |= 1ull << i;
  }
  UART_Print(0, "RATE MAP  = 0x%016llX\n", static_cast<unsigned long long>(m.rates));
  UART_Print(0, "DRIVE MAP = 0x%016llX\n", static_cast<unsigned long long>(m.drives));
  return m;
}

void box_expanders(logical_request* L, u16 sep) {
  u8 r[2 + 2 * (LAST_DIAG_DEVICE + 1)] = {};
  u16 n = 0;
  const drive_parms* sp = drive_record(sep);
  if (ses_box_of(sep) && sp) {
    const u8 box = __atomic_load_n(&sp->box_index, __ATOMIC_RELAXED);
    for (u16 d = FindNextDevice(DIAG_NO_DEVICE, PAL_DEV_EXPANDER); d != DIAG_NO_DEVICE;
         d = FindNextDevice(d, PAL_DEV_EXPANDER)) {
      const drive_parms* p = drive_record(d);
      if (!p || __atomic_load_n(&p->box_index, __ATOMIC_RELAXED) != box) continue;
      r[2 + 2 * n] = static_cast<u8>(d);
      r[3 + 2 * n] = static_cast<u8>(d >> 8);
      ++n;
    }
    UART_Print(0, "NUMBER OF EXPANDERS for SEP %u = %u\n", sep, n);
  }
  r[0] = static_cast<u8>(n);
  r[1] = static_cast<u8>(n >> 8);
  reply(L, r, 2 + 2u * n);
}

void io_modules(logical_request* L, u16 sep) {
  u8 r[6] = {0, 0, ' ', ' ', ' ', ' '};
  if (const SAS_ENCLOSURE_DATA* b = ses_box_of(sep)) {
    r[0] = b->num_io_module;
    r[1] = b->io_module_present_map;
    for (u32 m = 0; m < 2 && m < b->num_io_module; ++m) {
      const SAS_ENCLOSURE_DATA* mb = ses_box_of(b->io_module[m].sep_index);
      if (mb) board_connector_name_to_qx_format(reinterpret_cast<char*>(r + 2 + 2 * m), mb->connector_name);
    }
  }
  reply(L, r, sizeof r);
}

// READ BUFFER or WRITE BUFFER of the host's whole data length to a device, in pieces of at most
// 8 KiB: the buffer id is the parameter's low byte, the offset starts at command bytes 10-11 and
// grows by each piece. The request's status is the last command's.
void EnclosureReadWrite(logical_request* L, u16 device, u16 parameter) {
  const u32 length = diag_data_transfer_length(L);
  const bool write = L->cdb[0] == BMIC_WRITE;
  // The offset field of the buffer commands has 24 bits: a transfer that would run past it is
  // refused rather than reaching into another buffer id.
  if (u64{le16_at(L, 10)} + length > BUFFER_OFFSET_LIMIT) {
    L->status = LREQ_STATUS_INVALID;
    return;
  }
  mem_block_desc* desc = nullptr;
  const u64 bytes = u64{length} + BUFFER_SLACK;
  u8* buffer = static_cast<u8*>(
      XRRAM_Alloc_No_Wait(static_cast<u32>((bytes + BUFFER_SECTOR - 1) / BUFFER_SECTOR), &desc, 1));
  if (!buffer) {
    L->status = LREQ_STATUS_INVALID;
    return;
  }
  std::memset(buffer, 0, length);
  if (write && length)
    (void)MEM_SGHostCopy(L, reinterpret_cast<u64>(buffer), length, 0, SGCOPY_BRIDGE, nullptr);
  logical_request* ic = alloc_logical_request();
  physical_request* p = get_physical_from_logical(ic);
  u32 offset = le16_at(L, 10);
  u8 status = 0;
  for (u32 done = 0; done < length;) {
    const u32 piece = std::min(BUFFER_PIECE, length - done);
    const u64 where = (u64{static_cast<u8>(parameter)} << 24) + offset;
    status = ic_wait_command(device, ic, p, write ? hw::SCSI_WRITE_BUFFER : hw::SCSI_READ_BUFFER,
                             BUFFER_MODE_DATA, buffer + done, piece, where);
    done += piece;
    offset += piece;
  }
  finished_with_physical(ic);
  free_logical_request(ic);
  if (!write) diag_send_to_host(L, buffer, length);
  XRRAM_Free(desc);
  L->status = status;
}

// The status words of the element type (the parameter's low byte) from a fresh status page, as
// many as the host's buffer holds.
void element_status(logical_request* L, u16 device, u16 parameter) {
  UART_Print(0, "Get page status of ElementType 0x%04X\n", parameter);
  const u32 box = ses_box_index(device);
  if (box >= SAS_ENCLOSURE_RECORDS) return;
  const u8 type = static_cast<u8>(parameter);
  const u32 bytes = std::min(ELEMENT_WORD * GetTotalNumberOfElements(device, type),
                             diag_data_transfer_length(L));
  if (bytes == 0) return;
  nv_buffer words(bytes);
  if (!words.data()) return;
  u32 length = 0;
  const u32 status = encl_pal.ses_element_status(box, type, words.data(), bytes, &length);
  if (status == SES_ELEMENTS_NO_PAGES) {
    UART_Print(0, "pstatus_page error\n");
    return;
  }
  if (status > 3) {
    UART_Print(0, "STATUS NOT OK\n");
    return;
  }
  reply(L, words.data(), length);
}

// The host's element words for the type, then optionally the 32-bit mask after them (all ones
// when the data end before it). Only what the words and the mask need of the host's data is
// taken in, so the host's length never sizes more than the elements held.
void element_control(logical_request* L, u16 device, u16 parameter) {
  const u8 type = static_cast<u8>(parameter);
  UART_Print(0, "Setting Element type 0x%02X\n", type);
  if (ses_box_index(device) >= SAS_ENCLOSURE_RECORDS) return;
  const u32 words = ELEMENT_WORD * GetTotalNumberOfElements(device, type);
  const u32 length = std::min(diag_data_transfer_length(L), words + ELEMENT_WORD);
  if (length == 0) return;
  nv_buffer data(length);
  if (!data.data()) return;
  (void)MEM_SGHostCopy(L, reinterpret_cast<u64>(data.data()), length, 0, SGCOPY_BRIDGE, nullptr);
  u8 mask[ELEMENT_WORD] = {0xFF, 0xFF, 0xFF, 0xFF};
  if (length == words + ELEMENT_WORD) std::memcpy(mask, data.data() + words, sizeof mask);
  (void)SetSelectedEnclosureControl(device, type, data.data(), std::min(length, words), mask);
}

}  // namespace

u32 GetTotalNumberOfElements(u16 device, u8 type) {
  const u32 box = ses_box_index(device);
  return box < SAS_ENCLOSURE_RECORDS ? encl_pal.ses_element_count(box, type) : 0;
}

bool SetSelectedEnclosureControl(u16 device, u8 type, const u8* data, u32 length,
                                 const u8 mask[4]) {
  const u32 box = ses_box_index(device);
  return box < SAS_ENCLOSURE_RECORDS &&
         encl_pal.ses_element_control(box, type, data, length, mask);
}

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
    case SUB_ENCLOSURE_BUFFER:
      EnclosureReadWrite(L, device, parameter);
      break;
    case SUB_ELEMENT_COUNT: {
      if (!ses_box_of(device)) {
        UART_Print(0, "BAD ENCLOSURE HANDLE\n");
        break;
      }
      const u8 type = static_cast<u8>(parameter);
      const u32 count = GetTotalNumberOfElements(device, type);
      UART_Print(0, "Number of elements of type 0x%02X is %u\n", type, count);
      const u8 r = static_cast<u8>(std::min<u32>(count, ELEMENT_COUNT_MAX));
      reply(L, &r, 1);
      break;
    }
    case SUB_ELEMENT_STATUS:
      element_status(L, device, parameter);
      break;
    case SUB_ELEMENT_CONTROL:
      element_control(L, device, parameter);
      break;
    case SUB_BOX_DRIVE_MAP: {
      const SAS_ENCLOSURE_DATA* b = ses_box_of(device);
      reply64(L, b ? b->drive_present_map : 0);
      break;
    }
    case SUB_BOX_EXPANDERS:
      box_expanders(L, device);
      break;
    case SUB_EXPANDER_DRIVE_MAP:
      reply64(L, expander_maps_of(device, RATE_CODE_ANY).drives);
      break;
    case SUB_EXPANDER_RATE_MAP:
      reply64(L, expander_maps_of(device, RATE_CODE_ANY).rates);
      break;
    case SUB_EXPANDER_RATE_CHECK: {
      const u8 code = static_cast<u8>(parameter);
      reply64(L, expander_maps_of(device, code == RATE_CODE_ANY
                                              ? RATE_CODE_ANY
                                              : static_cast<u8>(code + RATE_CODE_BASE))
                     .rates);
      break;
    }
    case SUB_IO_MODULES:
      io_modules(L, device);
      break;
    case SUB_REVISION: {
      const u8 r[2] = {static_cast<u8>(ApiRevNumber), static_cast<u8>(ApiRevNumber >> 8)};
      reply(L, r, sizeof r);
      break;
    }
    default:
      L->status = LREQ_STATUS_INVALID;
      break;
  }
}
