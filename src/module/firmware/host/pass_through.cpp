// The host's roads below the RAID layer that BMIC carries: CSMI_PASS_THRU (0x68: the CSMI SAS
// requests about the controller's phys and what is attached to them), PAL_PASS_THRU (0x6B: a
// command block sent as it is to a physical-layer root) and I2C_NVRAM_PASSTHRU (0x46: a window
// of one of the controller's NV devices or of a backplane or cable EEPROM).
//
// Everything the host hands in is bounded before use: the CSMI buffer is at least the size its
// control code needs and at most what the host's buffer holds; phy numbers are checked against
// the board's phy count and the tables they index; the physical-layer root index against the
// roots that exist; the I2C device id, offset and length against the device's size. Nothing is
// read from or written to the host beyond its buffer (the host copy stops at its end).
#include <algorithm>
#include <bit>
#include <cstring>

#include "firmware/board/board.h"
#include "firmware/host/bmic.h"
#include "firmware/host/ciss_host.h"
#include "firmware/host/direct_access.h"
#include "firmware/host/scsi_targets.h"
#include "firmware/io/host_transport.h"
#include "firmware/io/map_request.h"
#include "firmware/nvram/mfg_data.h"
#include "firmware/pal/encl_services.h"
#include "firmware/pal/io_engine.h"
#include "firmware/pal/pal.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/logical_pool.h"
#include "firmware/runtime/mem_alloc.h"
#include "firmware/runtime/physical_request.h"
#include "firmware/runtime/print.h"
#include "hw/ahci_regs.h"
#include "hw/scsi.h"
#include "interface/byteorder.h"
#include "interface/ciss.h"

using zbytes::be64;
using zbytes::put_be64;
using zbytes::put_le32;

namespace {

// ---- CSMI ------------------------------------------------------------------------------------

// The I/O-control header and the structures of the codes served, as the CSMI SAS interface lays
// them out.
namespace csmi {
constexpr u32 RETURN_CODE = 20;
constexpr u32 HEADER = CSMI_HEADER_BYTES;
constexpr u32 BUFFER_MAX = 0x10000;  // no CSMI structure is larger; the host's own limit too

constexpr u32 GET_PHY_INFO = 20, SET_PHY_INFO = 21, GET_LINK_ERRORS = 22, SMP_PASSTHRU = 23,
              SSP_PASSTHRU = 24, STP_PASSTHRU = 25, GET_SATA_SIGNATURE = 26;
constexpr u32 SECOND_FORM = 0xCC770000;
constexpr u32 SECOND_FORM_MASK = 0xFFFF0000;

constexpr u32 RC_SUCCESS = 0, RC_BAD_CONTROL_CODE = 2, RC_NO_SUCH_PHY = 2002,
              RC_NO_SATA_DEVICE = 2009, RC_NO_SATA_SIGNATURE = 2010;

// GET_PHY_INFO: the phy count, then 32 phy entries of 64 bytes.
constexpr u32 PHY_COUNT = 28, PHY_ENTRIES = 32, PHY_ENTRY_SIZE = 64, MAX_PHYS = 32;
constexpr u32 PHY_INFO_SIZE = PHY_ENTRIES + MAX_PHYS * PHY_ENTRY_SIZE;
static_assert(PHY_INFO_SIZE == 2080);
// A phy entry: its own identity, the port and link fields, the attached identity.
constexpr u32 IDENTIFY = 0, PORT_ID = 28, NEG_RATE = 29, MIN_RATE = 30, MAX_RATE = 31,
              CHANGE_COUNT = 32, AUTO_DISCOVER = 33, ATTACHED = 36;
static_assert(ATTACHED + 28 == PHY_ENTRY_SIZE);
// An identity (28 bytes).
constexpr u32 ID_DEVICE_TYPE = 0, ID_INITIATOR = 2, ID_TARGET = 3, ID_SAS_ADDRESS = 12, ID_PHY = 20;
constexpr u8 END_DEVICE = 0x10, EDGE_EXPANDER = 0x20;
constexpr u8 PROTOCOLS_ALL_INITIATOR = 0x0F;
constexpr u8 TARGET_SSP = 0x08, TARGET_SATA_STP = 0x05, TARGET_SMP = 0x02;
constexpr u8 AUTO_DISCOVER_ON = 3;

// GET_LINK_ERRORS: the phy, then the counters up to byte 47.
constexpr u32 LINK_PHY = 28, LINK_ERRORS_SIZE = 48;
// GET_SATA_SIGNATURE: the phy, then the 20-byte signature FIS at 32.
constexpr u32 SIG_PHY = 28, SIG_FIS = 32, SIG_SIZE = 52;
constexpr u32 SIG_FIS_SIZE = sizeof(sata_signature_fis);
static_assert(SIG_FIS + SIG_FIS_SIZE == SIG_SIZE);
constexpr u32 SIGNATURE_SEARCH_LAST = PAL_LAST_DEVICE_INDEX;
}  // namespace csmi

// The code in its first numbering (20 ..), or the code itself when it has no second form.
u32 csmi_code(u64 block) {
  const u32 code = static_cast<u32>(block);
  if (block > 0xFFFFFFFFull) return 0;
  if ((code & csmi::SECOND_FORM_MASK) != csmi::SECOND_FORM) return code;
  const u32 low = code & 0xFFFF;
  // The second forms count in decimal digits of hex: 0x14 .. 0x19 and 0x20.
  if (low >= 0x14 && low <= 0x19) return low;
  if (low == 0x20) return csmi::GET_SATA_SIGNATURE;
  return code;
}

// The smallest buffer the code works on; 0 for codes that read no buffer.
u32 csmi_minimum(u32 code) {
  switch (code) {
    case csmi::GET_PHY_INFO:
      return csmi::PHY_INFO_SIZE;
    case csmi::GET_LINK_ERRORS:
      return csmi::LINK_ERRORS_SIZE;
    case csmi::GET_SATA_SIGNATURE:
      return csmi::SIG_SIZE;
    case csmi::SET_PHY_INFO:
    case csmi::SMP_PASSTHRU:
    case csmi::SSP_PASSTHRU:
    case csmi::STP_PASSTHRU:
      return 0;
    default:
      return csmi::HEADER;
  }
}

u32 board_phys() { return std::min<u32>(board_get_number_of_phys(), csmi::MAX_PHYS); }

// The n-th set bit of a map (n from 0), or 0 when it has fewer.
u8 nth_set_bit(u32 map, u32 n) {
  for (u32 bit = 0; bit < 32; ++bit)
    if ((map & (1u << bit)) && n-- == 0) return static_cast<u8>(bit);
  return 0;
}

// The attached half of phy i's entry: the first present, directly attached device whose path
// uses the phy.
void attached_identity(u8* entry, u32 i) {
  u8* a = entry + csmi::ATTACHED;
  for (u32 d = 0; d < PAL_MAX_DEVICES; ++d) {
    const pal_device_info* e = pal_entry(d);
    if (!pal_present(e)) continue;
    const pal_dev_path_info& path = e->Path[e->ActivePath & 3];
    if (path.NumHops != 1 || !(path.CtlrPhyMap & (1u << i))) continue;
    const u32 rank = static_cast<u32>(std::popcount(path.CtlrPhyMap & ((1u << i) - 1)));
    switch (e->DeviceType) {
      case PAL_DEV_SAS:
        a[csmi::ID_DEVICE_TYPE] = csmi::END_DEVICE;
        a[csmi::ID_TARGET] = csmi::TARGET_SSP;
        a[csmi::ID_PHY] = nth_set_bit(path.ParentPhyMap[0], rank);
        break;
      case PAL_DEV_SATA:
        a[csmi::ID_DEVICE_TYPE] = csmi::END_DEVICE;
        a[csmi::ID_TARGET] = csmi::TARGET_SATA_STP;
        a[csmi::ID_PHY] = 0;
        break;
      case PAL_DEV_EXPANDER:
        a[csmi::ID_DEVICE_TYPE] = csmi::EDGE_EXPANDER;
        a[csmi::ID_TARGET] = csmi::TARGET_SMP;
        a[csmi::ID_PHY] = nth_set_bit(path.ParentPhyMap[0], rank);
        break;
      default:
        break;
    }
    std::memcpy(a + csmi::ID_SAS_ADDRESS, path.WWN, 8);
    return;
  }
}

void csmi_get_phy_info(u8* buf) {
  const u32 phys = board_phys();
  buf[csmi::PHY_COUNT] = static_cast<u8>(phys);
  const pal_root* root0 = pal_root_at(0);
  const u8 min_rate = root0 ? root0->MinSupportedLinkRate & 0xF : 0;
  const u8 max_rate = root0 ? root0->MaxSupportedLinkRate & 0xF : 0;
  const mfg_data* wwid = get_board_wwid();
  const u64 board_address = wwid ? be64(wwid->bytes + mfg::wwid) : 0;
  for (u32 i = 0; i < phys; ++i) {
    u8* entry = buf + csmi::PHY_ENTRIES + i * csmi::PHY_ENTRY_SIZE;
    entry[csmi::IDENTIFY + csmi::ID_DEVICE_TYPE] = csmi::END_DEVICE;
    entry[csmi::IDENTIFY + csmi::ID_INITIATOR] = csmi::PROTOCOLS_ALL_INITIATOR;
    entry[csmi::IDENTIFY + csmi::ID_TARGET] = 0;
    // Each root's address is the board's plus its number (24 phys a root).
    put_be64(entry + csmi::IDENTIFY + csmi::ID_SAS_ADDRESS, board_address + i / PAL_CTLR_PHYS);
    entry[csmi::IDENTIFY + csmi::ID_PHY] = static_cast<u8>(i);
    entry[csmi::MIN_RATE] = static_cast<u8>(min_rate << 4 | min_rate);
    entry[csmi::MAX_RATE] = static_cast<u8>(max_rate << 4 | max_rate);
    entry[csmi::NEG_RATE] = i < PAL_PHY_TABLE_SIZE ? PALMGR.PhyNegLinkRate[i] : 0;
    entry[csmi::CHANGE_COUNT] = 0;
    entry[csmi::AUTO_DISCOVER] = csmi::AUTO_DISCOVER_ON;
    attached_identity(entry, i);
    // Phys that reach one neighbour form one port.
    entry[csmi::PORT_ID] = static_cast<u8>(i);
    if (i > 0) {
      const u8* prev = entry - csmi::PHY_ENTRY_SIZE;
      const u8* here = entry + csmi::ATTACHED + csmi::ID_SAS_ADDRESS;
      static const u8 zero[8] = {};
      if (std::memcmp(here, zero, 8) != 0 &&
          std::memcmp(here, prev + csmi::ATTACHED + csmi::ID_SAS_ADDRESS, 8) == 0)
        entry[csmi::PORT_ID] = prev[csmi::PORT_ID];
    }
  }
  put_le32(buf + csmi::RETURN_CODE, csmi::RC_SUCCESS);
}

// The physical phy of a logical phy, or 32 when it has none the tables can hold.
u32 physical_phy(u32 logical) {
  const u32 p = board_logical_to_physical_phy(static_cast<u8>(logical));
  return p < PAL_PHY_TABLE_SIZE ? p : 32;
}

void csmi_get_link_errors(u8* buf) {
  const u8 phy = buf[csmi::LINK_PHY];
  if (phy >= board_phys()) {
    put_le32(buf + csmi::RETURN_CODE, csmi::RC_NO_SUCH_PHY);
    return;
  }
  const u32 p = physical_phy(phy);
  pal_root* root = pal_root_at(phy / PAL_CTLR_PHYS);
  if (p >= 32 || !(PALMGR.CtlrPhyActiveMap & (1u << p)) || !root ||
      !root->CallIn.csmi_get_link_errors) {
    std::memset(buf + csmi::LINK_PHY + 1, 0, csmi::LINK_ERRORS_SIZE - csmi::LINK_PHY - 1);
  } else {
    buf[csmi::LINK_PHY] = static_cast<u8>(p);
    (void)root->CallIn.csmi_get_link_errors(root->RootIndex, p, buf);
    buf[csmi::LINK_PHY] = phy;
  }
  put_le32(buf + csmi::RETURN_CODE, csmi::RC_SUCCESS);
}

void csmi_get_sata_signature(u8* buf) {
  const u8 phy = buf[csmi::SIG_PHY];
  if (phy >= board_phys()) {
    put_le32(buf + csmi::RETURN_CODE, csmi::RC_NO_SUCH_PHY);
    return;
  }
  const u32 p = physical_phy(phy);
  for (u32 d = 0; p < 32 && d <= csmi::SIGNATURE_SEARCH_LAST; ++d) {
    const pal_device_info* e = pal_entry(d);
    if (!pal_present(e) || !(e->Path[e->ActivePath & 3].CtlrPhyMap & (1u << p))) continue;
    if (!(e->Flags & DEVFLAG_DIRECT_END_DEVICE) || e->DeviceType != PAL_DEV_SATA) continue;
    std::memcpy(buf + csmi::SIG_FIS, &e->SATA_Signature, csmi::SIG_FIS_SIZE);
    put_le32(buf + csmi::RETURN_CODE, buf[csmi::SIG_FIS] == hw::FIS_TYPE_REG_D2H
                                          ? csmi::RC_SUCCESS
                                          : csmi::RC_NO_SATA_SIGNATURE);
    return;
  }
  put_le32(buf + csmi::RETURN_CODE, csmi::RC_NO_SATA_DEVICE);
}

// ---- PAL pass-through ------------------------------------------------------------------------

// Opcodes whose direction the firmware sets itself: no data, and data to the controller.
constexpr u8 PAL_PT_OPCODE_NO_DATA = 0x26;
constexpr u8 PAL_PT_OPCODE_WRITE = 0x27;
constexpr u8 PT_PRIORITY_HEAD_OF_QUEUE = 5;
constexpr u8 PT_PRIORITY_ORDERED = 6;

// ---- I2C NVRAM -------------------------------------------------------------------------------

namespace i2c {
constexpr u32 OFFSET_MASK = 0xFFFF;
constexpr u32 WRITE_BIT = 1u << 16;
constexpr u32 ID_SHIFT = 24;
constexpr u32 LENGTH_MASK = 0xFFFF;
constexpr u32 BOARD_IDS = 4;
constexpr u32 BACKPLANE_FIRST = 4, BACKPLANE_LAST = 7;
constexpr u32 BACKPLANE_WINDOW = BP_NVRAM_SIZE;  // backplane and cable EEPROM windows
constexpr u32 board_handle[BOARD_IDS] = {NV_HANDLE_LOCAL_NVRAM, NV_HANDLE_MANUFACTURING,
                                         NV_HANDLE_CACHE_NVRAM, NV_HANDLE_BOOTSTRAP};
constexpr u8 STATUS_SHORT = 12;
}  // namespace i2c

enum class nv_kind { board, backplane, cable };
struct nv_target {
  nv_kind kind;
  u32 handle;  // board: the NV handle; backplane: its NVRAM handle; cable: the connector
};

// The signal group of a backplane id names an existing cage: internal groups come first, then
// one group per external connector.
bool backplane_target(u32 group, nv_target* t) {
  const u32 internal = board_get_internal_signal_group_count();
  const u32 external = board_get_external_connector_count();
  if (group < internal) {
    *t = {nv_kind::backplane, encl_pal.get_i2c_handle_bp_nvram_by_group(group)};
    return true;
  }
  if (external == 0 || group - internal >= external) return false;
  *t = {nv_kind::cable, group - internal};
  return true;
}

s32 nv_transfer(const nv_target& t, bool write, u32 offset, u8* buf, u32 length) {
  switch (t.kind) {
    case nv_kind::board:
      return static_cast<s32>(write ? board_write_i2c_device(t.handle, buf, offset, length)
                                    : board_read_i2c_device(t.handle, buf, offset, length));
    case nv_kind::backplane:
      return write ? encl_pal.i2c_backplane_write_device(t.handle, offset, length, buf)
                   : encl_pal.i2c_backplane_read_device(t.handle, offset, length, buf);
    case nv_kind::cable:
      return write ? encl_pal.managed_cable_write_device(t.handle, offset, length, buf)
                   : encl_pal.managed_cable_read_device(t.handle, offset, length, buf);
  }
  return -1;
}

}  // namespace

u32 bmic_csmi_pass_thru(logical_request* L) {
  L->status = BMIC_STATUS_OK;
  const u32 code = csmi_code(L->block);
  if (code == csmi::SMP_PASSTHRU) {
    // The mapper knows an SMP request by its first numbering.
    L->block = csmi::SMP_PASSTHRU;
    return bmic_CissScsiMapper(L);
  }
  if (code == csmi::SET_PHY_INFO) {
    UART_Print(0, "CC_CSMI_SAS_SET_PHY_INFO trapped\n");
    return 1;
  }
  if (code == csmi::SSP_PASSTHRU) {
    sob_alert("CC_CSMI_SAS_SSP_PASSTHRU not supported in 1st release\n");
    UART_Print(0, "SSP passthru supported as standard SCSI passthru\n");
    return 1;
  }
  if (code == csmi::STP_PASSTHRU) {
    sob_alert("CC_CSMI_SAS_STP_PASSTHRU not currently supported, may eventually\n");
    return 1;
  }

  const u32 minimum = csmi_minimum(code);
  u32 size = L->block_count;
  if (size < minimum) {
    UART_Print(0, "WARNING: CSMI buffer size requested not as large as expected (%u, %u)\n",
               minimum, size);
    size = minimum;
  }
  // What the host's buffer cannot take is never built.
  size = std::max(
      minimum, static_cast<u32>(std::min<u64>({size, scsi_host_buffer_size(L), csmi::BUFFER_MAX})));
  auto* buf = static_cast<u8*>(__mem_alloc(MEM_POOL_SHRAM, 0, size));
  if (!buf) {
    L->status = BMIC_STATUS_FAILED;
    return 1;
  }
  std::memset(buf, 0, size);
  (void)bmic_fetch_parse_data(L, buf, size);

  switch (code) {
    case csmi::GET_PHY_INFO:
      csmi_get_phy_info(buf);
      break;
    case csmi::GET_LINK_ERRORS:
      csmi_get_link_errors(buf);
      break;
    case csmi::GET_SATA_SIGNATURE:
      csmi_get_sata_signature(buf);
      break;
    default:
      UART_Print(0, "Unknown CSMI command: 0x%llx\n", static_cast<unsigned long long>(L->block));
      put_le32(buf + csmi::RETURN_CODE, csmi::RC_BAD_CONTROL_CODE);
  }
  bmic_send_reply(L, buf, size);
  __mem_free(MEM_POOL_SHRAM, buf);
  return 1;
}

u32 bmic_pal_pass_thru(logical_request* L) {
  const u8* C = pass_through_command_list(L);
  if (!C) {
    UART_Print(0, "%s: only supported with CISS\n", __func__);
    L->status = BMIC_STATUS_INVALID;
    return 1;
  }
  // Byte 11 picks the root; only roots that exist are reachable.
  const u32 root_index = L->cdb[11];
  pal_root* root = root_index < std::min<u32>(PALMGR.PALRootCount, PAL_MAX_ROOTS)
                       ? pal_root_at(root_index)
                       : nullptr;
  if (!root) {
    UART_Print(0, "%s: no physical-layer root %u\n", __func__, root_index);
    L->status = BMIC_STATUS_INVALID;
    return 1;
  }

  L->physical_count = 1;
  physical_request* p = get_physical_from_logical(L);
  pass_through_prepare(p, L, root->DevIndex);
  p->request_type = PREQ_TYPE_ADAPTER;
  // The host's time-out as every pass-through reads it (0: none, not an instant expiry).
  p->timeout_value =
      pass_through_timeout_seconds(zbytes::le16(C + CL_TIMEOUT), TimeoutScaleMode != 0);
  L->wake_id = LREQ_WAKE_NONE;

  // The host's direction, except for the two opcodes whose direction the firmware knows.
  u8 direction = C[CL_TYPE_ATTR_DIR] >> 6;
  if (L->cdb[0] == PAL_PT_OPCODE_NO_DATA)
    direction = CISS_XFER_NONE;
  else if (L->cdb[0] == PAL_PT_OPCODE_WRITE)
    direction = CISS_XFER_WRITE;
  p->physical_transfer.flags = direction == CISS_XFER_WRITE ? XFER_DATA_OUT : XFER_DATA_IN;

  if (!pass_through_host_sg(p, L)) {
    finished_with_physical(L);
    L->physical_count = 0;
    L->status = BMIC_STATUS_INVALID;
    return 1;
  }
  p->cdb_length = std::min<u8>(C[CL_CDB_LENGTH], sizeof p->cdb);
  preq_adopt_cdb(p, L->cdb);
  p->q_type = L->priority == PT_PRIORITY_HEAD_OF_QUEUE ? 1
              : L->priority == PT_PRIORITY_ORDERED     ? 2
                                                       : 0;
  queue_elevator_request(p, 0);
  return 0;
}

u32 bmic_i2c_nvram_passthru(logical_request* L) {
  const u64 block = L->block;
  const u32 id = static_cast<u32>(block >> i2c::ID_SHIFT) & 0xFF;
  const bool write = (block & i2c::WRITE_BIT) != 0;
  const u32 offset = static_cast<u32>(block) & i2c::OFFSET_MASK;
  const u32 requested = L->block_count & i2c::LENGTH_MASK;
  UART_Print(0, "i2c_nvram_passthru: block = 0x%016llx block_count = %u\n",
             static_cast<unsigned long long>(block), L->block_count);
  UART_Print(0, "dev_id  = %u\n", id);
  UART_Print(0, "iswrite = %u\n", write ? 1u : 0u);
  UART_Print(0, "offset  = %u\n", offset);
  UART_Print(0, "length  = %u\n", requested);

  const u32 length = static_cast<u32>(std::min<u64>(requested, scsi_host_buffer_size(L)));
  if (length == 0) {
    L->status = BMIC_STATUS_INVALID;
    return 1;
  }
  nv_target t{};
  u32 window = 0;
  if (id < i2c::BOARD_IDS) {
    t = {nv_kind::board, i2c::board_handle[id]};
    window = board_get_i2c_device_size(t.handle);
  } else if (id <= i2c::BACKPLANE_LAST) {
    if (!backplane_target(id - i2c::BACKPLANE_FIRST, &t)) {
      bmic_set_cmd_error(L, hw::SK_ILLEGAL_REQUEST, hw::ASC_INVALID_FIELD_IN_PARAMETER_LIST, 0);
      return 1;
    }
    window = i2c::BACKPLANE_WINDOW;
  } else {
    L->status = BMIC_STATUS_INVALID;
    return 1;
  }
  if (static_cast<u64>(offset) + length > window) {
    L->status = BMIC_STATUS_INVALID;
    return 1;
  }

  auto* buf = static_cast<u8*>(__mem_alloc(MEM_POOL_SHRAM, 0, length));
  if (!buf) {
    L->status = BMIC_STATUS_FAILED;
    return 1;
  }
  std::memset(buf, 0, length);
  if (write) (void)bmic_fetch_parse_data(L, buf, length);
  const s32 moved = nv_transfer(t, write, offset, buf, length);
  if (moved < 0) {
    L->status = BMIC_STATUS_INVALID;
  } else if (static_cast<u32>(moved) < length) {
    UART_Print(0, write ? "Unable to write to dev_id %u\n" : "Unable to read from dev_id %u\n", id);
    L->status = i2c::STATUS_SHORT;
  } else if (!write) {
    bmic_send_reply(L, buf, length);
  }
  __mem_free(MEM_POOL_SHRAM, buf);
  return 1;
}
