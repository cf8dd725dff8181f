// SCSI-to-ATA translation of the commands that move data or control the drive: the 256-row
// opcode table, the FIS builders (READ, WRITE, VERIFY, SYNCHRONIZE CACHE, TEST UNIT READY, START
// STOP UNIT, REQUEST SENSE, WRITE LONG, WRITE BUFFER, MODE SELECT, ATA PASS-THROUGH), the ATAPI
// path, and the completion dispatch by opcode.
#include <array>
#include <cstring>

#include "firmware/ahci/ahci.h"
#include "firmware/pal/drive_params.h"
#include "firmware/pal/pal.h"
#include "firmware/runtime/print.h"
#include "hw/scsi.h"
#include "hw/scsi_cdb.h"
#include "interface/byteorder.h"

using namespace hw;

namespace {

constexpr u16 SUPPORT_FLAG_DEFERRED_MICROCODE = 0x100;

using zbytes::be16;
using zbytes::be32;

u8* fis(AhciCmdSlot* s) { return s->pAhciCmd; }

void fis_start(AhciCmdSlot* s, u8 command, u8 device = 0) {
  u8* f = fis(s);
  f[H2D_TYPE] = FIS_TYPE_REG_H2D;
  f[H2D_FLAGS] = FIS_H2D_C;
  f[H2D_COMMAND] = command;
  f[H2D_DEVICE] = device;
}

void fis_lba(AhciCmdSlot* s, u64 lba) { sat_fis_lba(s, lba); }

void fis_count(AhciCmdSlot* s, u32 count) {
  fis(s)[H2D_COUNT] = static_cast<u8>(count);
  fis(s)[H2D_COUNT_EXP] = static_cast<u8>(count >> 8);
}

bool writes(const physical_request* r) { return (r->physical_transfer.flags & 1) != 0; }

// A builder whose PRD table could not be built: the request fails without reaching the device.
u32 prd_failure(physical_request* r) {
  r->driver_status = DRIVER_STATUS_FAILED;
  return 0;
}

// Builds the PRD table, the header and binds the slot; 0 on a PRD failure.
u32 with_data(AhciPortInfo* p, physical_request* r, AhciCmdSlot* s, bool queued, bool write_bit) {
  const u32 n = SetPRDT(p->adapter, s->pAhciCmd, r);
  if (n == 0) {
    AHCI_BREAK();
    return prd_failure(r);
  }
  sat_bind(s, r, queued, 0);
  sat_header(s, n, write_bit);
  return 1;
}

u32 no_data(physical_request* r, AhciCmdSlot* s, u8 port_flag_bits = 0) {
  sat_bind(s, r, false, port_flag_bits);
  sat_header(s, 0, writes(r));
  return 1;
}

void unable(physical_request* r) {
  QxDebugPrint(0, "%s:  Unable to create ATA command.\n", AHCI_MODULE_NAME);
  AHCI_BREAK();
  sat_refuse(r);
}

// ---- builders
// ----------------------------------------------------------------------------------------

// READ, WRITE and VERIFY (10) and (16): the block range the request carries, or false when the
// ATA commands cannot say it (48-bit addresses, 16-bit counts).
bool rw_range(const physical_request* r, u64* lba, u32* length) {
  if (r->block >> 48 || r->block_count >> 16) return false;
  *length = r->block_count;
  *lba = r->block;
  return true;
}

u32 read_write(AhciPortInfo* p, physical_request* r, AhciCmdSlot* s, bool queue_ok, bool write) {
  if (r->cdb[1] & SCSI_CDB_FUA) {
    sat_refuse(r);
    return 0;
  }
  u64 lba = 0;
  u32 length = 0;
  if (!rw_range(r, &lba, &length) || length == 0) {
    unable(r);
    return 0;
  }
  fis_start(s, 0, ATA_DEV_LBA);
  fis_lba(s, lba);
  u8* f = fis(s);
  if (queue_ok) {
    f[H2D_COMMAND] = write ? ATA_CMD_WRITE_FPDMA_QUEUED : ATA_CMD_READ_FPDMA_QUEUED;
    f[H2D_COUNT] = static_cast<u8>(s->slot_number * 8);
    f[H2D_FEATURES] = static_cast<u8>(length);
    f[H2D_FEATURES_EXP] = static_cast<u8>(length >> 8);
  } else {
    f[H2D_COMMAND] = write ? ATA_CMD_WRITE_DMA_EXT : ATA_CMD_READ_DMA_EXT;
    fis_count(s, length);
  }
  AHCI_CHECK(!s->bActive && !s->pCommand && !s->pOriginalCmd);
  const bool w = (queue_ok && write) || (!queue_ok && writes(r));
  if (!with_data(p, r, s, queue_ok, w)) return 0;
  if (!write) AHCI_CHECK_TEXT(!w, "!(pCommandHeader->W)");
  if (write) AHCI_CHECK_TEXT(w, "pCommandHeader->W");
  return 1;
}

u32 AhciHandleRead(AhciPortInfo* p, physical_request* r, AhciCmdSlot* s, bool q) {
  return read_write(p, r, s, q, false);
}
u32 AhciHandleWrite(AhciPortInfo* p, physical_request* r, AhciCmdSlot* s, bool q) {
  return read_write(p, r, s, q, true);
}

u32 SubmitATAReadVerifySectors(AhciPortInfo*, physical_request* r, AhciCmdSlot* s, bool) {
  u64 lba = 0;
  u32 length = 0;
  if (!rw_range(r, &lba, &length) || length == 0) {
    sat_refuse(r);
    return 0;
  }
  fis_start(s, ATA_CMD_READ_VERIFY_EXT, ATA_DEV_LBA);
  fis_lba(s, lba);
  fis_count(s, length);
  return no_data(r, s);
}

u32 SubmitATAFlush(AhciPortInfo*, physical_request* r, AhciCmdSlot* s, bool) {
  fis_start(s, ATA_CMD_FLUSH_CACHE_EXT);
  return no_data(r, s);
}

u32 SubmitATACheckPowerMode(AhciPortInfo* p, physical_request* r, AhciCmdSlot* s, bool) {
  if (sat_sanitize_status_due(p)) return sat_sanitize_status(p, r, s);
  fis_start(s, ATA_CMD_CHECK_POWER_MODE);
  return no_data(r, s);
}

// START STOP UNIT: a stop (START and LOEJ clear, no power condition) puts the drive into standby;
// a start needs no command, since the drive spins up for its next access.
u32 start_stop_unit(AhciPortInfo*, physical_request* r, AhciCmdSlot* s, bool) {
  if (r->cdb[4] & (SCSI_SSU_START | SCSI_SSU_LOEJ | SCSI_SSU_POWER_CONDITION)) return 0;
  fis_start(s, ATA_CMD_STANDBY_IMMEDIATE);
  return no_data(r, s);
}

u32 request_sense(AhciPortInfo* p, physical_request* r, AhciCmdSlot* s, bool) {
  if (r->originator_code != ORIG_INTERNAL_COMMAND) {
    sat_refuse(r);
    return 0;
  }
  if (sat_sanitize_status_due(p)) return sat_sanitize_status(p, r, s);
  return 0;
}

u32 SubmitATAWriteUncorrectableExt(physical_request* r, AhciCmdSlot* s, u64 lba) {
  fis_start(s, ATA_CMD_WRITE_UNCORRECTABLE_EXT, ATA_DEV_LBA);
  fis_count(s, 1);
  fis(s)[H2D_FEATURES] = (r->cdb[1] & 0x80) ? 0xAA : 0x55;
  fis_lba(s, lba);
  return no_data(r, s);
}

bool wr_uncor(u8 b1) { return ((b1 >> 5) & 0x3) == 0x2; }  // WR_UNCOR set, PBLOCK clear

u32 AhciHandleWriteLong(AhciPortInfo*, physical_request* r, AhciCmdSlot* s, bool) {
  if (!wr_uncor(r->cdb[1]) || be16(r->cdb + 7) != 0) {
    sat_refuse(r);
    return 0;
  }
  return SubmitATAWriteUncorrectableExt(r, s, be32(r->cdb + 2));
}

u32 AhciHandleServiceActionOut(AhciPortInfo*, physical_request* r, AhciCmdSlot* s, bool) {
  const u8* c = r->cdb;
  if ((c[1] & 0x1F) != 0x11 || !wr_uncor(c[1]) || c[10] || c[11] || c[12] || c[13]) {
    sat_refuse(r);
    return 0;
  }
  if (c[2] || c[3]) {
    AHCI_BREAK();
    sat_refuse(r);
    return 0;
  }
  return SubmitATAWriteUncorrectableExt(r, s, static_cast<u64>(be16(c + 4)) << 32 | be32(c + 6));
}

u32 AhciHandleATADownloadMicrocode(AhciPortInfo* p, physical_request* r, AhciCmdSlot* s, bool) {
  const u8* c = r->cdb;
  const u32 length = static_cast<u32>(c[6]) << 16 | be16(c + 7);
  if (c[2] != 0 || (length % 512) != 0) {
    UART_Print(0, "HandleATADownloadMicrocode: Error: buff_id[0x%x] len[0x%x]\n", c[2], length);
    sat_refuse(r);
    return 0;
  }
  const u8 mode = c[1] & 0x1F;
  const u32 drive = r->actual_drive;
  const u16 support = drive < 32 ? drive_params[drive].support_flags : 0;
  const bool ok = mode == 5 || mode == 7 || mode == 15 ||
                  (mode == 14 && (support & SUPPORT_FLAG_DEFERRED_MICROCODE));
  if (!ok) {
    UART_Print(0, "HandleATADownloadMicrocode: Not supported.  Mode[0x%x], support_flags[0x%x]\n",
               mode, support);
    sat_refuse(r);
    return 0;
  }
  u32 offset = 0;
  if (mode == 7 || mode == 14) {
    const u32 bytes = static_cast<u32>(c[3]) << 16 | be16(c + 4);
    if (bytes % 512) {
      UART_Print(0, "HandleATADownloadMicrocode: Invalid buffer offset [0x%x]\n", bytes);
      sat_refuse(r);
      return 0;
    }
    offset = bytes / 512;
  }
  const u32 blocks = length / 512;
  if (offset == 0)
    UART_Print(0, "ATA DL Microcode: drive[%d] mode[%x] offset[%x] nsect[%x]\n",
               static_cast<int>(drive), mode, offset, blocks);
  fis_start(s, ATA_CMD_DOWNLOAD_MICROCODE, 0);
  u8* f = fis(s);
  f[H2D_FEATURES] = mode == 5    ? ATA_DM_IMMEDIATE
                    : mode == 7  ? ATA_DM_OFFSETS_IMMEDIATE
                    : mode == 14 ? ATA_DM_OFFSETS_DEFERRED
                                 : ATA_DM_ACTIVATE;
  if (mode != 15) {
    f[H2D_COUNT] = static_cast<u8>(blocks);
    f[H2D_LBA0] = static_cast<u8>(blocks >> 8);
    if (mode != 5) {
      f[H2D_LBA1] = static_cast<u8>(offset);
      f[H2D_LBA2] = static_cast<u8>(offset >> 8);
    }
    const u32 n = SetPRDT(p->adapter, s->pAhciCmd, r);
    if (n == 0) {
      UART_Print(0, "SubmitATADownloadMicrocode: Unable to create PRDT entry.\n");
      AHCI_BREAK();
      return prd_failure(r);
    }
    sat_bind(s, r, false, 0);
    sat_header(s, n, writes(r));
    return 1;
  }
  return no_data(r, s);
}

u32 AhciHandleModeSelect(AhciPortInfo* p, physical_request* r, AhciCmdSlot* s, bool) {
  const u8* c = r->cdb;
  const u32 list = c[4];
  const physical_transfer& t = r->physical_transfer;
  u8* data = (t.sg_count >= 1) ? GetVirtualAddressOfDataBuffer(r) : nullptr;
  const u32 buffer = t.sg_count >= 1 ? t.sg_array[0].length : 0;
  // The page sits behind a 4-byte header and one block descriptor; its code, length and the
  // byte read below must lie inside both the parameter list and the buffer.
  constexpr u32 PAGE = 12;
  if (!(c[1] & 0x10) || list == 0 || !data || list < PAGE + 2 || buffer < PAGE + 2 ||
      data[1] != 0) {
    sat_refuse(r);
    return 0;
  }
  const u8 code = data[PAGE] & 0x3F;
  const u32 need = PAGE + 2 + data[PAGE + 1];
  if (list < need || buffer < need || data[PAGE + 1] < 1) {
    sat_refuse(r);
    return 0;
  }
  const bool bit = (data[PAGE + 2] & 0x04) != 0;
  if (code == 0x08) {
    fis_start(s, ATA_CMD_SET_FEATURES);
    fis(s)[H2D_FEATURES] = bit ? ATA_SF_ENABLE_WCACHE : ATA_SF_DISABLE_WCACHE;
    return no_data(r, s);
  }
  if (code == 0x0A) {
    if (bit) AhciChangePortFlags(p, PORT_FLAG_DESC_SENSE, 0);
    return 0;
  }
  sat_refuse(r);
  return 0;
}

// The data of a pass-through: PRD table, non-queued slot, W from the transfer direction.
bool passthru_data(AhciPortInfo* p, physical_request* r, AhciCmdSlot* s) {
  const u32 n = SetPRDT(p->adapter, s->pAhciCmd, r);
  if (n == 0) return false;
  sat_bind(s, r, false, 0);
  sat_header(s, n, writes(r));
  return true;
}

u32 AhciHandleAtaPassthru12(AhciPortInfo* p, physical_request* r, AhciCmdSlot* s, bool) {
  const u8* c = r->cdb;
  const bool ok =
      (c[1] == 0x08 && (c[2] == 0x0E || c[2] == 0x06)) || (c[1] == 0x0A && c[2] == 0x06);
  if (!ok) {
    unable(r);
    return 0;
  }
  fis_start(s, c[9], c[8]);
  u8* f = fis(s);
  f[H2D_FEATURES] = c[3];
  f[H2D_COUNT] = c[4];
  f[H2D_LBA0] = c[5];
  f[H2D_LBA1] = c[6];
  f[H2D_LBA2] = c[7];
  if (!passthru_data(p, r, s)) {
    AHCI_BREAK();
    sat_refuse(r);
    return 0;
  }
  AHCI_CHECK_TEXT(!writes(r) || c[1] == 0x0A, "!(pCommandHeader->W)");
  return 1;
}

u32 passthru16_failures = 0;

u32 AhciHandleAtaPassthru16(AhciPortInfo* p, physical_request* r, AhciCmdSlot* s, bool) {
  const u8* c = r->cdb;
  const u8 protocol = (c[1] >> 1) & 0xF;
  const bool ok = (c[1] >> 5) == 0 && (protocol == 4 || protocol == 5) && (c[2] & 0x08) &&
                  !(c[2] & 0x20) && (c[2] & 0x03) == 2;
  auto fail = [&] {
    QxDebugPrint(0, "%s:  Unable to create ATA command.\n", AHCI_MODULE_NAME);
    ++passthru16_failures;
    if (passthru16_failures <= 9)
      UART_Print(0, "Unable to submit ATA Passthru16 (0x85). Byte1=0x%x, Byte2=0x%x. Num=%d\n",
                 c[1], c[2], static_cast<int>(passthru16_failures));
    AHCI_BREAK();
    sat_refuse(r);
    return 0u;
  };
  if (!ok) return fail();
  if (protocol == 5) AHCI_CHECK_TEXT(false, "pPassthru->Protocol == PROTOCOL_PIO_IN");
  std::memset(fis(s), 0, FIS_H2D_LEN);
  fis_start(s, c[14], c[13]);
  u8* f = fis(s);
  f[H2D_FEATURES_EXP] = c[3];
  f[H2D_FEATURES] = c[4];
  f[H2D_COUNT_EXP] = c[5];
  f[H2D_COUNT] = c[6];
  f[H2D_LBA3] = c[7];
  f[H2D_LBA0] = c[8];
  f[H2D_LBA4] = c[9];
  f[H2D_LBA1] = c[10];
  f[H2D_LBA5] = c[11];
  f[H2D_LBA2] = c[12];
  return passthru_data(p, r, s) ? 1 : fail();
}

// ---- the table
// ---------------------------------------------------------------------------------------

using sat_completion = void (*)(AhciPortInfo* p, physical_request* r, u8* table);

void complete_good(AhciPortInfo*, physical_request* r, u8*) {
  r->iop_error = IOP_ERR_DONE;
  r->iop_scsi_status = SCSI_STATUS_GOOD;
}
// TEST UNIT READY and REQUEST SENSE went out as the power mode or the sanitize status question.
void complete_asked(AhciPortInfo* p, physical_request* r, u8* t) {
  if (t[H2D_COMMAND] == ATA_CMD_SANITIZE) return sat_sanitize_complete(p, r, t);
  complete_good(p, r, t);
}
void complete_inquiry(AhciPortInfo* p, physical_request* r, u8* t) {
  CompleteATAInquiry(p, t + AHCI_DATA_AREA, r);
}
void complete_mode_sense(AhciPortInfo*, physical_request* r, u8* t) {
  CompleteATAModeSense(t + AHCI_DATA_AREA, r);
}
void complete_capacity(AhciPortInfo*, physical_request* r, u8* t) {
  CompleteATAReadCapacity(t + AHCI_DATA_AREA, r);
}
void complete_capacity16(AhciPortInfo*, physical_request* r, u8* t) {
  CompleteATAReadCapacity16(t + AHCI_DATA_AREA, r);
}
void complete_log_sense(AhciPortInfo* p, physical_request* r, u8*) { CompleteLogSense(r, p); }

constexpr u8 ATA_ANY = 0;  // no ATA command is checked at completion

struct sat_row {
  sat_builder submit;
  sat_completion complete;
  u8 ata;  // the ATA command the completion expects in the FIS
  u8 ata_alt;
  const char* name;
};

constexpr std::array<sat_row, 256> make_table() {
  std::array<sat_row, 256> t{};
  t[SCSI_TEST_UNIT_READY] = {SubmitATACheckPowerMode, complete_asked, ATA_CMD_CHECK_POWER_MODE,
                             ATA_CMD_SANITIZE, "TEST UNIT READY"};
  t[SCSI_REQUEST_SENSE] = {request_sense, sat_sanitize_complete, ATA_CMD_SANITIZE, 0,
                           "REQUEST SENSE"};
  t[SCSI_SANITIZE] = {sat_sanitize, sat_sanitize_complete, ATA_CMD_SANITIZE, 0, "SANITIZE"};
  t[SCSI_INQUIRY] = {[](AhciPortInfo* p, physical_request* r, AhciCmdSlot* s, bool) {
                       return sat_identify(p, r, s);
                     },
                     complete_inquiry, ATA_CMD_IDENTIFY, ATA_CMD_IDENTIFY_PACKET, "INQUIRY"};
  t[SCSI_MODE_SELECT_6] = {AhciHandleModeSelect, complete_good, ATA_CMD_SET_FEATURES, 0,
                           "MODE SELECT(6)"};
  t[SCSI_MODE_SENSE_6] = {AhciHandleModeSense, complete_mode_sense, ATA_CMD_IDENTIFY, 0,
                          "MODE SENSE(6)"};
  t[SCSI_START_STOP_UNIT] = {start_stop_unit, complete_good, ATA_CMD_STANDBY_IMMEDIATE, 0,
                             "START STOP UNIT"};
  t[SCSI_READ_CAPACITY_10] = {AhciHandleReadCapacity10, complete_capacity, ATA_CMD_IDENTIFY, 0,
                              "READ CAPACITY(10)"};
  t[SCSI_READ_10] = {AhciHandleRead, complete_good, ATA_ANY, 0, "READ(10)"};
  t[SCSI_READ_16] = {AhciHandleRead, complete_good, ATA_ANY, 0, "READ(16)"};
  t[SCSI_WRITE_10] = {AhciHandleWrite, complete_good, ATA_ANY, 0, "WRITE(10)"};
  t[SCSI_WRITE_16] = {AhciHandleWrite, complete_good, ATA_ANY, 0, "WRITE(16)"};
  t[SCSI_VERIFY_10] = {SubmitATAReadVerifySectors, complete_good, ATA_CMD_READ_VERIFY_EXT, 0,
                       "VERIFY(10)"};
  t[SCSI_VERIFY_16] = {SubmitATAReadVerifySectors, complete_good, ATA_CMD_READ_VERIFY_EXT, 0,
                       "VERIFY(16)"};
  t[SCSI_SYNCHRONIZE_CACHE_10] = {SubmitATAFlush, complete_good, ATA_CMD_FLUSH_CACHE_EXT, 0,
                                  "SYNCHRONIZE CACHE(10)"};
  t[SCSI_SYNCHRONIZE_CACHE_16] = {SubmitATAFlush, complete_good, ATA_CMD_FLUSH_CACHE_EXT, 0,
                                  "SYNCHRONIZE CACHE(16)"};
  t[SCSI_WRITE_BUFFER] = {AhciHandleATADownloadMicrocode, complete_good, ATA_ANY, 0,
                          "WRITE BUFFER"};
  t[SCSI_WRITE_LONG_10] = {AhciHandleWriteLong, complete_good, ATA_CMD_WRITE_UNCORRECTABLE_EXT, 0,
                           "WRITE LONG(10)"};
  t[SCSI_LOG_SENSE] = {AhciHandleLogSense, complete_log_sense, ATA_CMD_SMART, 0, "LOG SENSE"};
  t[SCSI_ATA_PASS_THROUGH_16] = {AhciHandleAtaPassthru16, complete_good, ATA_ANY, 0,
                                 "ATA PASS-THROUGH(16)"};
  t[SCSI_SERVICE_ACTION_IN_16] = {AhciHandleReadCapacity16, complete_capacity16, ATA_CMD_IDENTIFY,
                                  0, "SERVICE ACTION IN(16)"};
  t[SCSI_SERVICE_ACTION_OUT_16] = {AhciHandleServiceActionOut, complete_good,
                                   ATA_CMD_WRITE_UNCORRECTABLE_EXT, 0, "SERVICE ACTION OUT(16)"};
  t[SCSI_ATA_PASS_THROUGH_12] = {AhciHandleAtaPassthru12, complete_good, ATA_ANY, 0,
                                 "ATA PASS-THROUGH(12)"};
  return t;
}

constexpr std::array<sat_row, 256> sat_table = make_table();
// Rows that must exist, and the end of the translated range.
static_assert(sat_table[SCSI_READ_10].name && sat_table[SCSI_WRITE_16].name &&
              sat_table[SCSI_SERVICE_ACTION_IN_16].name);
static_assert(!sat_table[0xA2].name && !sat_table[SCSI_MODE_SENSE_10].name);

}  // namespace

// ---- shared pieces
// ----------------------------------------------------------------------------------

void sat_fis_lba(AhciCmdSlot* s, u64 lba) {
  u8* f = s->pAhciCmd;
  f[H2D_LBA0] = static_cast<u8>(lba);
  f[H2D_LBA1] = static_cast<u8>(lba >> 8);
  f[H2D_LBA2] = static_cast<u8>(lba >> 16);
  f[H2D_LBA3] = static_cast<u8>(lba >> 24);
  f[H2D_LBA4] = static_cast<u8>(lba >> 32);
  f[H2D_LBA5] = static_cast<u8>(lba >> 40);
}

void sat_refuse(physical_request* r, u8 ascq) {
  r->driver_status = DRIVER_STATUS_FAILED;
  r->iop_error = IOP_ERR_CHECK;
  r->iop_scsi_status = SCSI_STATUS_CHECK_CONDITION;
  (void)sense_build(ahci_sense(r), PREQ_SENSE_SIZE, sense_format::fixed,
                    {SK_ILLEGAL_REQUEST, ASC_INVALID_FIELD_IN_CDB, ascq});
}

void sat_header(AhciCmdSlot* s, u32 prdtl, bool write, bool atapi) {
  std::memset(s->header, 0, CMD_HEADER_SIZE);
  const u32 dw0 = 5u | (atapi ? CMDH_A : 0) | (write ? CMDH_W : 0) | (prdtl << CMDH_PRDTL_SHIFT);
  zbytes::put_le32(s->header + CMDH_DW0, dw0);
  zbytes::put_le32(s->header + CMDH_CTBA, static_cast<u32>(s->AhciCmdPhysicalAddress));
  zbytes::put_le32(s->header + CMDH_CTBAU, static_cast<u32>(s->AhciCmdPhysicalAddress >> 32));
}

void sat_bind(AhciCmdSlot* s, physical_request* r, bool queued, u8 port_flag_bits) {
  s->pCommand = s->pAhciCmd;
  s->pOriginalCmd = r;
  s->queued = queued ? 1 : 0;
  s->port_flag_bits = port_flag_bits;
}

u32 sat_identify(AhciPortInfo*, physical_request* r, AhciCmdSlot* s) {
  fis_start(s, ATA_CMD_IDENTIFY, 0x20);
  const u64 data = PAL_API_GetPhysicalAddress(0, s->pAhciCmd + AHCI_DATA_AREA, 0);
  if (data & 1) {
    QxDebugPrint(0, "%s:  Unable to create PRDT entry.\n", AHCI_MODULE_NAME);
    AHCI_BREAK();
    return prd_failure(r);
  }
  u8* prd = s->pAhciCmd + CMDT_PRDT;
  zbytes::put_le32(prd + PRD_DBA, static_cast<u32>(data));
  zbytes::put_le32(prd + PRD_DBAU, static_cast<u32>(data >> 32));
  zbytes::put_le32(prd + PRD_DW3, AHCI_DATA_AREA_SIZE - 1);
  sat_bind(s, r, false, 0);
  sat_header(s, 1, writes(r));
  return 1;
}

u32 AhciTranslate(AhciPortInfo* p, physical_request* r, AhciCmdSlot* s, bool queue_ok) {
  const sat_row& row = sat_table[r->cdb[0]];
  if (!row.submit) {
    QxDebugPrint(0, "%s:  Unrecognized SCSI cmd received in SAT layer. Opcode: %x.\n",
                 AHCI_MODULE_NAME, r->cdb[0]);
    sat_refuse(r);
    return 0;
  }
  return row.submit(p, r, s, queue_ok);
}

void AhciCompleteTranslated(AhciPortInfo* p, physical_request* r, u8* table) {
  const sat_row& row = sat_table[r->cdb[0]];
  if (!row.complete) {
    QxDebugPrint(0, "%s:  Unhandled SCSI cmd received in AhciCompleteRequest.\n", AHCI_MODULE_NAME);
    AHCI_BREAK();
    sat_refuse(r);
    return;
  }
  if (row.ata != ATA_ANY)
    AHCI_CHECK_TEXT(
        table[H2D_COMMAND] == row.ata || (row.ata_alt && table[H2D_COMMAND] == row.ata_alt),
        "FIS command matches the translation");
  row.complete(p, r, table);
}

// ---- ATAPI
// ---------------------------------------------------------------------------------------------

u32 SubmitATAPIRequest(AhciPortInfo* p, physical_request* r, AhciCmdSlot* s, bool) {
  std::memset(s->pAhciCmd, 0, AHCI_CMD_TABLE_SIZE);
  fis_start(s, ATA_CMD_PACKET);
  std::memcpy(s->pAhciCmd + CMDT_ACMD, r->cdb, 16);
  // Without data no PRD is announced: a zeroed entry would describe one byte, an odd count the
  // controller refuses (host bus data error) before the packet is sent.
  u32 prdtl = 0;
  if (r->physical_transfer.sg_count) {
    prdtl = SetPRDT(p->adapter, s->pAhciCmd, r);
    if (prdtl == 0) {
      QxDebugPrint(0, "%s:  Rejecting BAD ATAPI request 0x%x.\n", AHCI_MODULE_NAME, r->cdb[0]);
      sat_refuse(r, 0);
      return 0;
    }
    const u32 bytes = r->physical_transfer.bytes_to_transfer;
    if (bytes) {
      fis(s)[H2D_FEATURES] = 1;
      fis(s)[H2D_LBA1] = static_cast<u8>(bytes);
      fis(s)[H2D_LBA2] = static_cast<u8>(bytes >> 8);
    }
  }
  sat_bind(s, r, false, AHCI_PORT_FLAG_NON_QUEUED_WAIT);  // runs alone on the port
  sat_header(s, prdtl, writes(r), true);
  return 1;
}

u32 SubmitATAPISense(AhciPortInfo*, physical_request* r, AhciCmdSlot* s) {
  std::memset(s->pAhciCmd, 0, AHCI_CMD_TABLE_SIZE);
  fis_start(s, ATA_CMD_PACKET);
  fis(s)[H2D_FEATURES] = 1;
  fis(s)[H2D_LBA1] = 0x40;
  r->cdb_length = 6;
  u8* acmd = s->pAhciCmd + CMDT_ACMD;
  acmd[0] = SCSI_REQUEST_SENSE;
  acmd[4] = 0x40;
  const u64 data = PAL_API_GetPhysicalAddress(0, s->pAhciCmd + AHCI_DATA_AREA, 0);
  if (data & 1) {
    QxDebugPrint(0, "%s:  Unable to create PRDT entry.\n", AHCI_MODULE_NAME);
    AHCI_BREAK();
    return prd_failure(r);
  }
  u8* prd = s->pAhciCmd + CMDT_PRDT;
  zbytes::put_le32(prd + PRD_DBA, static_cast<u32>(data));
  zbytes::put_le32(prd + PRD_DBAU, static_cast<u32>(data >> 32));
  zbytes::put_le32(prd + PRD_DW3, AHCI_DATA_AREA_SIZE - 1);
  sat_bind(s, r, false, 0);
  sat_header(s, 1, false, true);
  return 1;
}

void CompleteATAPIRequest(physical_request* r) {
  r->iop_error = IOP_ERR_DONE;
  r->iop_scsi_status = SCSI_STATUS_GOOD;
}

void CompleteATAPISense(physical_request* r, const u8* table) {
  r->driver_status = DRIVER_STATUS_FAILED;
  r->iop_error = IOP_ERR_CHECK;
  r->iop_scsi_status = SCSI_STATUS_CHECK_CONDITION;
  std::memcpy(ahci_sense(r), table + AHCI_DATA_AREA, 18);
}
