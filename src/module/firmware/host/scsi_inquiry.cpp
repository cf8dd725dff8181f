// INQUIRY: standard data and the vital product data pages of the volumes and the controller LUN.
#include <cstring>

#include "firmware/board/board.h"
#include "firmware/host/ciss_host.h"
#include "firmware/host/scsi_targets.h"
#include "firmware/io/host_transport.h"
#include "firmware/io/io_exec.h"
#include "firmware/io/io_path.h"
#include "firmware/nvram/mfg_data.h"
#include "firmware/ris/accel_offload.h"
#include "firmware/ris/record/ris.h"
#include "firmware/ris/unit_status.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/run_state.h"
#include "firmware/runtime/utils.h"

using namespace hw;

namespace {

// Sized for the longest replies, the 64-byte pages 0xB0 and 0xB1. The builders write without
// bounds checks, so a longer page needs a larger buffer.
constexpr u32 INQUIRY_BUFFER = 64;
constexpr u32 STANDARD_LENGTH = 56;
// Position of CDB byte 2, the page code, within the host command; refuse reports it as the
// offending byte.
constexpr u8 OFFENSE_CDB_PAGE = CL_CDB + 2;
constexpr u32 FIRMWARE_REVISION_SIZE = 4;

struct inquiry_cdb {
  bool evpd;
  u8 page;
  u16 allocation;
};

// Both INQUIRY handlers decode through here: bit 0 of byte 1 asks for a vital product data page,
// and the allocation length is big-endian.
inquiry_cdb decode(const logical_request* L) {
  return {(L->cdb[1] & 0x01) != 0, L->cdb[2], zbytes::be16(L->cdb + 3)};
}

// Fills only what volumes and controller share. The caller supplies a zeroed buffer and adds the
// vendor and product texts itself.
void common_standard(u8* r, u8 peripheral, u8 version) {
  r[0] = peripheral;
  r[2] = version;
  // Response data format 2 in the low four bits, with the hierarchical addressing bit above them.
  r[3] = 0x12;
  // The additional length counts the bytes after byte 4: 56 - 5 = 51.
  r[4] = STANDARD_LENGTH - 5;
  r[7] = 0x02;  // command queuing
  std::memcpy(r + SCSI_INQ_REVISION, fw_version_string, FIRMWARE_REVISION_SIZE);
}

// Bytes 4-18 the board serial number, byte 19 zero.
void serial_page(u8* r, u8 byte0) {
  r[0] = byte0;
  r[1] = 0x80;
  // The page length omits the 4-byte header, hence the 20 bytes both callers send.
  r[3] = 16;
  std::memcpy(r + 4, get_board_serial_number(), MFG_SERIAL_SIZE);
}

u32 refuse(logical_request* L, u8 page) {
  L->status = LREQ_STATUS_INVALID;
  // The parent is a CISS list buffer only under the CISS transport, so the cast depends on this
  // test. Other transports get the sense data alone.
  if (host_transport_id() == HOST_TRANSPORT_CISS && L->host.parent)
    BuildInvalidCISSCmdInfo(nullptr, static_cast<ciss_list_buffer*>(L->host.parent),
                            OFFENSE_CDB_PAGE, 1, page);
  scsi_check_condition(L, SK_ILLEGAL_REQUEST, ASC_INVALID_FIELD_IN_CDB, 0);
  return 1;
}

// Common exit of the handlers. A request already marked invalid gets no data, so its error is not
// followed by a reply.
u32 send(logical_request* L, const u8* reply, u32 length, u16 allocation) {
  if (!(L->status & LREQ_STATUS_INVALID)) scsi_send_reply(L, reply, length, allocation);
  return 1;
}

void volume_standard(u8* r, u8 unit, const u8* ld) {
  u8 peripheral = SCSI_PERIPHERAL_DISK;
  // A unit number outside the range and a unit without data are told apart by the peripheral byte;
  // neither is answered with an error.
  if (unit >= RIS_UNITS) {
    peripheral = SCSI_PERIPHERAL_NO_LUN;
  } else if (!ld) {
    peripheral = SCSI_PERIPHERAL_NOT_CONNECTED;
  } else {
    // These states make the volume look disconnected; any other state presents it as a normal
    // disk.
    switch (ld_byte(ld, LD_VOLUME_STATE)) {
      case 1:
      case 2:
      case 6:
      case 7:
      case 11:
        peripheral = SCSI_PERIPHERAL_NOT_CONNECTED;
        break;
      default:
        break;
    }
  }
  common_standard(r, peripheral, 5);
  if (ld && (ld[LD_BIOS_DISABLE] & BIOS_DISABLE_REMOVABLE)) r[1] = 0x80;
  // The text fields have fixed widths and no terminator, so the helper pads them with spaces.
  scsi_strncpy(r + 8, "QX", 8);
  scsi_strncpy(r + 16, "LOGICAL VOLUME", 16);
}

// Builds a volume page; 0 for a page the volume does not have.
u32 volume_page(u8* r, u8 page, u8 unit, const u8* ld) {
  switch (page) {
    case 0x00: {
      // This list has to agree with the cases of the switch: a page missing here would be served
      // but not announced.
      static constexpr u8 pages[] = {0x00, 0x80, 0x83, 0xB0, 0xB1, 0xC1, 0xC2, 0xC3};
      // Eight codes after a 4-byte header make the 12 bytes returned.
      r[3] = sizeof pages;
      std::memcpy(r + 4, pages, sizeof pages);
      return 12;
    }
    case 0x80:
      serial_page(r, 0);
      return 20;
    case 0x83:
      r[1] = 0x83;
      r[3] = 28;
      r[4] = 0x01;  // binary
      r[5] = 0x03;  // NAA
      r[7] = LD_PAGE_83_SIZE;
      std::memcpy(r + 8, ld + LD_PAGE_83_DATA, LD_PAGE_83_SIZE);
      // Second designator. The first takes bytes 4 to 23, a 4-byte header and 16 bytes of data;
      // this one adds 4 + 4, which gives the page length of 28.
      r[24] = 0x01;
      r[25] = 0x00;  // vendor specific
      r[27] = 4;
      zbytes::put_le32(r + 28, unit);
      return 32;
    case 0xB0:
      r[1] = 0xB0;
      r[3] = 60;
      // The record is little-endian and the page big-endian, so the value is converted, not
      // copied.
      zbytes::put_be16(r + 6, zbytes::le16(ld + LD_DISTRIBUTION_FACTOR));
      // Maximum transfer length of 65,535 blocks.
      zbytes::put_be32(r + 8, 0x0000FFFF);
      zbytes::put_be32(r + 12, zbytes::le32(ld + LD_BLOCKS_PER_ROW));
      return 64;
    case 0xB1: {
      r[1] = 0xB1;
      r[3] = 60;
      const u8 mix = ld[LD_DRIVE_TYPE_MIX_ALLOWANCE];
      // For other values the rotation rate stays 0, which means not reported.
      if (mix >= 4 && mix <= 6) zbytes::put_be16(r + 4, 0x0001);  // non-rotating
      return 64;
    }
    case 0xC1:
      r[1] = 0xC1;
      r[3] = 8;
      zbytes::put_be16(r + 4, zbytes::le16(ld + LD_DPT_CYLINDERS_SHUFFLED));
      r[6] = ld[LD_DPT_HEADS];
      r[7] = ld[LD_DPT_SECTORS_PER_TRACK];
      r[8] = ld[LD_FAULT_TOLERANCE_MODE];
      return 12;
    case 0xC2:
      r[1] = 0xC2;
      r[3] = 4;
      // The two bits are independent: 0x03 means configured and enabled, 0x01 configured only.
      if (is_raid_offload_configured(unit)) r[4] |= 0x01;
      if (is_vol_accel_io_path_enabled(unit)) r[4] |= 0x02;
      return 8;
    case 0xC3: {
      r[1] = 0xC3;
      r[3] = 8;
      u8 status = 0;
      u32 extra = 0;
      // When the status cannot be had, the page still goes out at full length with both fields
      // zero.
      if (get_unit_status(unit, &status, nullptr, &extra, ld) == UNIT_STATUS_OK) {
        r[4] = status;
        zbytes::put_be32(r + 8, extra);
      }
      return 12;
    }
    default:
      return 0;
  }
}

}  // namespace

u32 scsi_Inquiry(logical_request* L) {
  return scsi_is_controller_lun(L) ? scsi_ControllerInquiry(L) : scsi_VolumeInquiry(L);
}

u32 scsi_VolumeInquiry(logical_request* L) {
  u8 r[INQUIRY_BUFFER] = {};
  const inquiry_cdb c = decode(L);
  const u8 unit = L->unit;
  // Without a valid unit or a loaded configuration even a page request gets standard data, and its
  // peripheral byte tells the host that no disk is there.
  if (unit >= RIS_UNITS || !ris_loaded()) {
    volume_standard(r, unit, nullptr);
    return send(L, r, STANDARD_LENGTH, c.allocation);
  }
  // While an expansion is pending, the host is shown the volume as described by its old data.
  const u8* ld = ris_expand_pending(unit) ? get_old_logical_data(unit) : get_logical_data(unit);
  // An unused volume also answers page requests with standard data. For the rest, standard data
  // needs both the page bit clear and a zero page code.
  if (ld_byte(ld, LD_VOLUME_STATE) == VOLUME_STATE_UNUSED || (!c.evpd && c.page == 0)) {
    volume_standard(r, unit, ld);
    return send(L, r, STANDARD_LENGTH, c.allocation);
  }
  // A page code without the page bit is an invalid combination.
  if (!c.evpd) return refuse(L, c.page);
  const u32 n = volume_page(r, c.page, unit, ld);
  if (n == 0) return refuse(L, c.page);
  return send(L, r, n, c.allocation);
}

u32 scsi_ControllerInquiry(logical_request* L) {
  u8 r[INQUIRY_BUFFER] = {};
  const inquiry_cdb c = decode(L);
  u32 n = 0;
  if (!c.evpd) {
    if (c.page != 0) return refuse(L, c.page);
    // The version reported drops from 5 to 2 while fixed_drive_timeout is 1.
    common_standard(r, SCSI_PERIPHERAL_RAID,
                    load_relaxed(IoPathVars.fixed_drive_timeout) == 1 ? 2 : 5);
    r[6] = 0x10;
    scsi_strncpy(r + 8, board_vendor_id(), 8);
    scsi_strncpy(r + 16, board_product_id(), 16);
    // Turns the chip revision number into a letter: 0 gives A, 2 gives C.
    r[36] = static_cast<u8>('A' + asic_version);
    n = STANDARD_LENGTH;
  } else if (c.page == 0x00) {
    r[0] = SCSI_PERIPHERAL_RAID;
    r[3] = 3;
    // Three page codes follow, so the reply is 4 + 3 = 7 bytes.
    r[4] = 0x00;
    r[5] = 0x80;
    r[6] = 0x83;
    n = 7;
  } else if (c.page == 0x80) {
    serial_page(r, SCSI_PERIPHERAL_RAID);
    n = 20;
  } else if (c.page == 0x83) {
    r[1] = 0x83;
    r[3] = 28;
    r[4] = 0x02;  // ASCII
    r[5] = 0x00;  // vendor specific
    r[7] = 16;
    std::memcpy(r + 8, get_board_serial_number(), MFG_SERIAL_SIZE);
    // Second designator, laid out as in the volume's page. Its four data bytes stay zero where a
    // volume puts its unit number.
    r[24] = 0x01;
    r[27] = 4;
    n = 32;
  } else {
    return refuse(L, c.page);
  }
  return send(L, r, n, c.allocation);
}
