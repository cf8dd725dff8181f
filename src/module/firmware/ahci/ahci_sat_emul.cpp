// SCSI-to-ATA translation of the answers a SATA drive cannot give itself: INQUIRY with the VPD
// pages, READ CAPACITY (10) and (16), MODE SENSE (6) of the caching and control pages, LOG SENSE,
// and the task-file error to sense mapping.
#include <algorithm>
#include <array>
#include <cstring>

#include "firmware/ahci/ahci.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/scsi_sense.h"
#include "firmware/hal/hal_upcalls.h"
#include "interface/byteorder.h"
#include "kernel/dma.h"

using namespace hw;

namespace {

u16 word(const u8* id, u32 w) { return zbytes::le16(id + 2 * w); }

// An ATA string: two characters per word, the first in the high byte.
void ata_string(const u8* id, u32 first_word, u32 chars, u8* out) {
  for (u32 i = 0; i < chars; ++i) {
    const u16 w = word(id, first_word + i / 2);
    out[i] = static_cast<u8>((i & 1) ? w : w >> 8);
  }
}

u64 capacity(const u8* id) {
  if (word(id, ATA_ID_CFS_ENABLE_2) & ATA_ID_CS2_LBA48) {
    u64 c = 0;
    for (u32 i = 4; i-- > 0;) c = c << 16 | word(id, ATA_ID_LBA48_CAPACITY + i);
    return c;
  }
  return static_cast<u64>(word(id, ATA_ID_LBA_CAPACITY + 1)) << 16 | word(id, ATA_ID_LBA_CAPACITY);
}

using zbytes::put_be32;

u32 buffer_length(const physical_request* r) {
  return r->physical_transfer.sg_count ? r->physical_transfer.sg_array[0].length : 0;
}

void good(physical_request* r) { r->iop_scsi_status = SCSI_STATUS_GOOD; }

void copy_out(physical_request* r, const u8* src, u32 n) {
  u8* dst = GetVirtualAddressOfDataBuffer(r);
  if (dst && n) std::memcpy(dst, src, n);
}

// A refusal of an INQUIRY page: sense byte 16 (field pointer) names CDB byte 2.
void refuse_page(physical_request* r) {
  AHCI_BREAK();
  sat_refuse(r);
  ahci_sense(r)[16] = 2;
}

// The ATA error register to sense, in the order the bits are tested.
struct sense_rule {
  bool any;  // matches whatever the error register holds: the last row
  u8 mask;
  sense_code code;
};

// First match wins; a clear ERR bit (checked before the table) is NO SENSE.
constexpr std::array<sense_rule, 8> error_rules{{
    {false, ATA_ERR_NM, {SK_NOT_READY, ASC_MEDIUM_NOT_PRESENT, 0}},
    {false, ATA_ERR_UNC, {SK_MEDIUM_ERROR, ASC_UNRECOVERED_READ, 0}},
    {false, ATA_ERR_IDNF, {SK_MEDIUM_ERROR, ASC_ID_NOT_FOUND, 0}},
    {false, ATA_ERR_ABRT, {SK_ABORTED_COMMAND, ASC_NO_ADDITIONAL_SENSE, 0}},
    {false, ATA_ERR_MC, {SK_UNIT_ATTENTION, ASC_MEDIUM_CHANGED, 0}},
    {false, ATA_ERR_MCR, {SK_UNIT_ATTENTION, ASC_OPERATOR_REQUEST, ASCQ_MEDIUM_REMOVAL_REQUEST}},
    {false, ATA_ERR_ICRC, {SK_ABORTED_COMMAND, ASC_NO_ADDITIONAL_SENSE, 0}},
    {true, 0, {SK_NO_SENSE, ASC_NO_ADDITIONAL_SENSE, 0}},
}};

}  // namespace

namespace {
constexpr u32 XFER_FLAG_DATA_OUT = 0x1;  // physical_transfer.flags: data to the device
}  // namespace

u8* GetVirtualAddressOfDataBuffer(physical_request* r) {
  const physical_transfer& t = r->physical_transfer;
  AHCI_CHECK_TEXT(t.sg_count == 1, "pPhysical->transfer.sg_count == 1");
  if (t.sg_count == 0) return nullptr;
  const sg_descriptor& e = t.sg_array[0];
  // A host element is a bus address: the answer goes to the host memory behind it, and only
  // when the host mapped the whole element for this direction (else nothing is written).
  if (t.host_sg_flags & 1u) {
    const dma_data_direction dir = (t.flags & XFER_FLAG_DATA_OUT) ? DMA_TO_DEVICE : DMA_FROM_DEVICE;
    return static_cast<u8*>(dma_bus_to_host(e.address, e.length, dir));
  }
  return reinterpret_cast<u8*>(e.address);
}

void CopyDataAndSetStatus(physical_request* r, u32 length, const u8* source) {
  const u32 l = buffer_length(r);
  copy_out(r, source, std::min(length, l));
  good(r);
  if (length == l) {
    r->driver_status = DRIVER_STATUS_GOOD;
    r->iop_error = IOP_ERR_DONE;
  } else if (length > l) {
    r->driver_status = DRIVER_STATUS_DATA;
    r->iop_error = IOP_ERR_DATA_CUT;
  } else {
    r->driver_status = DRIVER_STATUS_DATA;
    r->iop_error = IOP_ERR_DATA_SHORT;
    r->iop_residual = l - length;
  }
}

// ---- INQUIRY
// --------------------------------------------------------------------------------------

namespace {

void standard_inquiry(AhciPortInfo* p, const u8* id, physical_request* r) {
  if (r->cdb[2] != 0) {
    sat_refuse(r);
    return;
  }
  const bool log_dma = (word(id, ATA_ID_COMMAND_SET_3) & ATA_ID_CS3_READ_LOG_DMA) &&
                       (word(id, ATA_ID_SATA_CAPABILITY) & ATA_ID_SATA_READ_LOG_DMA);
  const bool ncq = (word(id, ATA_ID_SATA_CAPABILITY) & ATA_ID_SATA_NCQ) != 0;
  const u16 set =
      static_cast<u16>((log_dma ? PORT_FLAG_READ_LOG_DMA : 0) | (ncq ? PORT_FLAG_NCQ : 0));
  AhciChangePortFlags(p, set, static_cast<u16>((PORT_FLAG_READ_LOG_DMA | PORT_FLAG_NCQ) & ~set));
  u8 d[36] = {};
  d[2] = 5;
  d[3] = 2;
  d[4] = 0x38;
  std::memcpy(d + 8, "ATA     ", 8);
  ata_string(id, ATA_ID_MODEL, 16, d + 16);
  u8 fw[8];
  ata_string(id, ATA_ID_FW_REV, 8, fw);
  if (std::memcmp(fw + 4, "    ", 4) == 0) {
    std::memcpy(d + 32, fw, 4);
  } else {
    std::memcpy(d + 32, fw + 4, 4);
  }
  const u32 l = buffer_length(r);
  good(r);
  if (l == 0) {
    r->iop_error = IOP_ERR_DATA_CUT;
    return;
  }
  copy_out(r, d, std::min<u32>(36, l));
  if (l > 36) {
    r->iop_error = IOP_ERR_DATA_SHORT;
    r->iop_residual = l - 36;
  } else {
    r->iop_error = l < 36 ? IOP_ERR_DATA_CUT : IOP_ERR_DONE;
  }
}

}  // namespace

void CompleteATAInquiry(AhciPortInfo* p, const u8* id, physical_request* r) {
  sat_sanitize_learn(p, id);
  if (r->cdb[1] == 0) {
    standard_inquiry(p, id, r);
    return;
  }
  switch (r->cdb[2]) {
    case 0x00: {
      static constexpr u8 pages[8] = {0x00, 0x00, 0x00, 0x04, 0x00, 0x80, 0x83, 0x89};
      CopyDataAndSetStatus(r, sizeof pages, pages);
      return;
    }
    case 0x80: {
      u8 d[24] = {0x00, 0x80, 0x00, 0x14};
      ata_string(id, ATA_ID_SERIAL, 20, d + 4);
      CopyDataAndSetStatus(r, sizeof d, d);
      return;
    }
    case 0x83: {
      if (!(word(id, ATA_ID_CFSSE) & ATA_ID_CSX_WWN) ||
          !(word(id, ATA_ID_CSF_DEFAULT) & ATA_ID_CSX_WWN)) {
        QxDebugPrint(0,
                     "%s:  Unhandled version of HandleInquiryDeviceIdPg83. WWN not supported on "
                     "this drive.\n",
                     AHCI_MODULE_NAME);
        refuse_page(r);
        return;
      }
      u8 d[32] = {0x00, 0x83, 0x00, 0x1C, 0x01, 0x03, 0x00, 0x08};
      for (u32 i = 0; i < 4; ++i) {
        const u16 w = word(id, ATA_ID_WWN + i);
        d[8 + 2 * i] = static_cast<u8>(w >> 8);
        d[9 + 2 * i] = static_cast<u8>(w);
      }
      CopyDataAndSetStatus(r, sizeof d, d);
      return;
    }
    case 0x89: {
      u8 d[572] = {0x00, 0x89, 0x02, 0x38};
      std::memcpy(d + 8, "QX", 2);
      std::memcpy(d + 16, "AHCI LM", 7);
      std::memcpy(d + 32, "1.0", 3);
      std::memcpy(d + 36, p->signature_fis, sizeof p->signature_fis);  // the device signature
      d[56] = ATA_CMD_IDENTIFY;
      std::memcpy(d + 60, id, 512);
      CopyDataAndSetStatus(r, sizeof d, d);
      return;
    }
    default:
      QxDebugPrint(0, "%s:  Unhandled Inquiry Page Code 0x%x in Scsi to ATA Translation layer.\n",
                   AHCI_MODULE_NAME, r->cdb[2]);
      refuse_page(r);
  }
}

// ---- READ CAPACITY
// -----------------------------------------------------------------------------------

u32 AhciHandleReadCapacity10(AhciPortInfo* p, physical_request* r, AhciCmdSlot* s, bool) {
  const u8* c = r->cdb;
  if (c[2] || c[3] || c[4] || c[5] || (c[8] & 1)) {
    sat_refuse(r);
    return 0;
  }
  return sat_identify(p, r, s);
}

u32 AhciHandleReadCapacity16(AhciPortInfo* p, physical_request* r, AhciCmdSlot* s, bool) {
  const u8* c = r->cdb;
  bool ok = (c[1] & 0x1F) == 0x10 && !(c[14] & 1);
  for (u32 i = 2; i <= 9; ++i) ok = ok && c[i] == 0;
  if (!ok) {
    sat_refuse(r);
    return 0;
  }
  return sat_identify(p, r, s);
}

void CompleteATAReadCapacity(const u8* id, physical_request* r) {
  const u32 l = buffer_length(r);
  if (l < 8) {
    r->driver_status = DRIVER_STATUS_FAILED;
    r->iop_error = IOP_ERR_DATA_CUT;
    return;
  }
  u8 d[8];
  const bool big = word(id, ATA_ID_LBA48_CAPACITY + 2) || word(id, ATA_ID_LBA48_CAPACITY + 3);
  put_be32(d, big ? 0xFFFFFFFFu : static_cast<u32>(capacity(id) - 1));
  put_be32(d + 4, 512);
  copy_out(r, d, 8);
  good(r);
  if (l > 8) {
    r->iop_error = IOP_ERR_DATA_SHORT;
    r->iop_residual = l - 8;
  } else {
    r->iop_error = IOP_ERR_DONE;
  }
}

void CompleteATAReadCapacity16(const u8* id, physical_request* r) {
  const u32 l = buffer_length(r);
  if (l < 32) {
    r->driver_status = DRIVER_STATUS_FAILED;
    r->iop_error = IOP_ERR_DATA_CUT;
    return;
  }
  u8 d[32] = {};
  const u64 last = capacity(id) - 1;
  put_be32(d, static_cast<u32>(last >> 32));
  put_be32(d + 4, static_cast<u32>(last));
  const u32 words = static_cast<u32>(word(id, ATA_ID_LOGICAL_SECTOR_SIZE + 1)) << 16 |
                    word(id, ATA_ID_LOGICAL_SECTOR_SIZE);
  put_be32(d + 8, words ? words * 2 : 512);
  const u32 x = word(id, ATA_ID_SECTOR_SIZE) & ATA_ID_SECTOR_EXP_MASK;
  d[13] = static_cast<u8>(x);
  const u32 offset = word(id, ATA_ID_SECTOR_OFFSET) & 0x3FFF;
  const u32 aligned = offset ? ((1u << x) - (offset % (1u << x))) & 0x3FFF : 0;
  d[14] = static_cast<u8>(aligned >> 8);
  d[15] = static_cast<u8>(aligned);
  copy_out(r, d, 32);
  good(r);
  if (l > 32) {
    r->iop_error = IOP_ERR_DATA_SHORT;
    r->iop_residual = l - 32;
  } else {
    r->iop_error = IOP_ERR_DONE;
  }
}

// ---- MODE SENSE
// ------------------------------------------------------------------------------------

u32 AhciHandleModeSense(AhciPortInfo* p, physical_request* r, AhciCmdSlot* s, bool) {
  const bool dbd = (r->cdb[1] & 0x08) != 0;
  if (r->cdb[2] == 0x08 && !dbd) return sat_identify(p, r, s);
  if (r->cdb[2] == 0x0A && !dbd) return AhciHandleModeSenseControlPage(p, r);
  sat_refuse(r);
  return 0;
}

u32 AhciHandleModeSenseControlPage(AhciPortInfo* p, physical_request* r) {
  const u32 l = buffer_length(r);
  if (r->physical_transfer.sg_count != 1 || !GetVirtualAddressOfDataBuffer(r) || l > 66) {
    AHCI_BREAK();
    sat_refuse(r);
    return 0;
  }
  u8 d[24] = {};
  d[0] = 23;
  d[3] = 8;
  d[12] = 0x0A;
  d[13] = 0x0A;
  d[14] = (p->Flags & PORT_FLAG_DESC_SENSE) ? 0x04 : 0;
  copy_out(r, d, std::min<u32>(24, l));
  r->iop_error = IOP_ERR_DONE;
  good(r);
  return 0;
}

void CompleteATAModeSense(const u8* id, physical_request* r) {
  AHCI_CHECK_TEXT(r->physical_transfer.sg_count == 1, "pPhysical->transfer.sg_count == 1");
  const u32 l = buffer_length(r);
  AHCI_CHECK_TEXT(l >= 14, "length >= 14");
  u8* dst = GetVirtualAddressOfDataBuffer(r);
  if (dst) std::memset(dst, 0, l);
  if (l < 14 || !dst) {
    r->driver_status = DRIVER_STATUS_FAILED;
    r->iop_error = IOP_ERR_DATA_CUT;
    return;
  }
  dst[0] = 0x41;
  dst[3] = 8;
  dst[10] = 0x02;  // block length 512 in bytes 9-11
  dst[12] = 0x08;
  dst[13] = 0x12;
  if (l >= 32 && (word(id, ATA_ID_CFS_ENABLE_1) & ATA_ID_CS1_WCACHE)) dst[14] = 0x04;
  r->iop_error = IOP_ERR_DONE;
  good(r);
}

// ---- LOG SENSE
// ----------------------------------------------------------------------------------------

u32 AhciHandleLogSense(AhciPortInfo*, physical_request* r, AhciCmdSlot* s, bool) {
  if (r->cdb[2] == 0x40) {
    u8 d[260] = {0x00, 0x00, 0x00, 0x01, 0x2F};
    copy_out(r, d, std::min<u32>(buffer_length(r), sizeof d));
    r->driver_status = DRIVER_STATUS_GOOD;
    r->iop_error = IOP_ERR_DONE;
    good(r);
    return 0;
  }
  if (r->cdb[2] == 0x6F) {
    u8* f = s->pAhciCmd;
    f[H2D_TYPE] = FIS_TYPE_REG_H2D;
    f[H2D_FLAGS] = FIS_H2D_C;
    f[H2D_COMMAND] = ATA_CMD_SMART;
    f[H2D_FEATURES] = ATA_SMART_RETURN_STATUS;
    f[H2D_LBA1] = ATA_SMART_LBA_MID;
    f[H2D_LBA2] = ATA_SMART_LBA_HIGH;
    sat_bind(s, r, false, AHCI_PORT_FLAG_SMART_STATUS);
    sat_header(s, 0, false);
    return 1;
  }
  sat_refuse(r);
  return 0;
}

void CompleteLogSense(physical_request* r, AhciPortInfo* p) {
  const u8* rfis = p->Memory.pReceiveFIS + RFIS_RFIS;
  u8 asc = 0;
  u8 ascq = 0;
  if (rfis[D2H_LBA1] == ATA_SMART_LBA_MID && rfis[D2H_LBA2] == ATA_SMART_LBA_HIGH) {
    r->driver_status = DRIVER_STATUS_GOOD;
    r->iop_error = IOP_ERR_DONE;
    good(r);
  } else if (rfis[D2H_LBA1] == ATA_SMART_TRIP_LBA_MID &&
             rfis[D2H_LBA2] == ATA_SMART_TRIP_LBA_HIGH) {
    asc = 0x5D;
    ascq = 0x10;
    r->driver_status = DRIVER_STATUS_GOOD;
    r->iop_error = IOP_ERR_DONE;
    good(r);
  } else {
    QxDebugPrint(0, "%s:  Complete Log Sense unsupported response in Received FIS.\n",
                 AHCI_MODULE_NAME);
    sat_refuse(r);
  }
  u8 d[24] = {0x2F, 0x00, 0x00, 0x0C};
  d[7] = 8;
  d[8] = asc;
  d[9] = ascq;
  copy_out(r, d, std::min<u32>(buffer_length(r), sizeof d));
  AhciBeginCriticalSection(p);
  p->state.ulAhciPortFlags &= ~AHCI_PORT_FLAG_SMART_STATUS;
  AhciEndCriticalSection(p);
}

// ---- sense from a task-file word
// ----------------------------------------------------------------------

sense_code sat_sense_code(u32 tfd) {
  const u8 status = static_cast<u8>(tfd);
  const u8 error = static_cast<u8>(tfd >> 8);
  if (status & ATA_STS_DF) return {SK_HARDWARE_ERROR, ASC_INTERNAL_TARGET_FAILURE, 0};
  if (!(status & ATA_STS_ERR)) {
    AHCI_BREAK();
    return {SK_NO_SENSE, ASC_NO_ADDITIONAL_SENSE, 0};
  }
  for (const sense_rule& rule : error_rules)
    if (rule.any || (error & rule.mask)) return rule.code;
  return {SK_NO_SENSE, ASC_NO_ADDITIONAL_SENSE, 0};
}

u8 SatSetSense(u32 tfd, physical_request* r) {
  const sense_code code = sat_sense_code(tfd);
  u8* sense = ahci_sense(r);
  // Keeps the format and the information the request's sense already holds.
  sense_decoded held{};
  const bool decoded = sense_decode(sense, PREQ_SENSE_SIZE, &held);
  const u8 marker = sense[0] & SENSE_VALID;
  (void)sense_build(sense, PREQ_SENSE_SIZE, sense_format_of(sense[0]), code,
                    decoded && held.valid ? &held.information : nullptr);
  if (sense_format_of(sense[0]) == sense_format::descriptor) sense[0] |= marker;
  return code.key;
}
