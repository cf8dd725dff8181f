// SCSI SANITIZE to the drive's SANITIZE DEVICE feature set, and the answers a SATA drive gives
// while it sanitizes. The drive refuses media access meanwhile (ABRT); the port remembers what
// it learned of the drive's sanitize state:
//  - unknown: the drive has the feature set and nothing has been asked yet (it may have been
//    sanitizing since before the power was lost);
//  - running: a sanitize was started or the drive said it runs one;
//  - failed: the drive reported its last sanitize failed and keeps refusing media access until
//    told to leave the failure state.
// While the state is unknown, running or failed, TEST UNIT READY and the firmware's own REQUEST
// SENSE ask the drive (SANITIZE STATUS EXT) instead of the power mode: running answers NOT READY,
// SANITIZE IN PROGRESS (02/04/1B) with the progress in the sense-key specific bytes; failed
// answers MEDIUM ERROR, SANITIZE COMMAND FAILED (03/31/03); anything else clears the state. A
// command the drive aborts while the state is running or failed gets the same answer.
#include <cstring>

#include "firmware/ahci/ahci.h"
#include "firmware/runtime/scsi_sense.h"
#include "hw/scsi.h"
#include "interface/byteorder.h"

using namespace hw;

namespace {

constexpr u8 SERVICE_ACTION_MASK = 0x1F;

// The overwrite parameter list: byte 0 (bit 7 invert, bits 0-4 passes), bytes 2-3 the pattern
// length, then the pattern; the drive takes a four-byte pattern.
constexpr u32 OW_HEADER = 4;
constexpr u32 OW_PATTERN = 4;
constexpr u8 OW_INVERT = 0x80;
constexpr u8 OW_PASSES = 0x1F;
constexpr u8 ATA_OW_INVERT = 0x80;  // count bit 7
constexpr u8 ATA_OW_PASSES = 0x0F;  // count bits 0-3 (0: sixteen)

constexpr u32 FIXED_SENSE_BYTES = 18;
constexpr u8 SKSV = 0x80;

constexpr sense_code RUNNING_SENSE{SK_NOT_READY, ASC_NOT_READY, ASCQ_SANITIZE_IN_PROGRESS};
constexpr sense_code FAILED_SENSE{SK_MEDIUM_ERROR, ASC_MEDIUM_FORMAT_CORRUPTED, ASCQ_SANITIZE_FAILED};

u8* fis(AhciCmdSlot* s) { return s->pAhciCmd; }

// Changed under the port lock (taken here unless the caller holds it: the error paths); read
// without it where a command is translated, so stored and loaded atomically.
void set_state(AhciPortInfo* p, u8 state, bool lock_held = false) {
  if (!lock_held) AhciBeginCriticalSection(p);
  __atomic_store_n(&p->state.sanitize, state, __ATOMIC_RELAXED);
  if (!lock_held) AhciEndCriticalSection(p);
}
u8 state_of(const AhciPortInfo* p) { return __atomic_load_n(&p->state.sanitize, __ATOMIC_RELAXED); }

void sanitize_fis(AhciCmdSlot* s, u16 action, u16 count, u64 lba) {
  u8* f = fis(s);
  std::memset(f, 0, FIS_H2D_LEN);
  f[H2D_TYPE] = FIS_TYPE_REG_H2D;
  f[H2D_FLAGS] = FIS_H2D_C;
  f[H2D_COMMAND] = ATA_CMD_SANITIZE;
  f[H2D_DEVICE] = ATA_DEV_LBA;
  f[H2D_FEATURES] = static_cast<u8>(action);
  f[H2D_FEATURES_EXP] = static_cast<u8>(action >> 8);
  f[H2D_COUNT] = static_cast<u8>(count);
  f[H2D_COUNT_EXP] = static_cast<u8>(count >> 8);
  sat_fis_lba(s, lba);
}

// The command goes out alone on the port, so that the received register FIS is its own.
u32 bind_alone(physical_request* r, AhciCmdSlot* s) {
  sat_bind(s, r, false, AHCI_PORT_FLAG_NON_QUEUED_WAIT);
  sat_header(s, 0, false);
  return 1;
}

void check_condition(AhciPortInfo* p, physical_request* r, sense_code code, const u16* progress) {
  r->driver_status = DRIVER_STATUS_FAILED;
  r->iop_error = IOP_ERR_CHECK;
  r->iop_scsi_status = SCSI_STATUS_CHECK_CONDITION;
  u8* sense = ahci_sense(r);
  const bool descriptor = (p->Flags & PORT_FLAG_DESC_SENSE) != 0;
  (void)sense_build(sense, PREQ_SENSE_SIZE,
                    descriptor ? sense_format::descriptor : sense_format::fixed, code, nullptr);
  if (progress && !descriptor) {
    sense[15] = SKSV;
    zbytes::put_be16(sense + 16, *progress);
  }
}

// REQUEST SENSE answers with the sense as its data, the command itself good.
void sense_as_data(physical_request* r, sense_code code, const u16* progress) {
  u8 d[FIXED_SENSE_BYTES] = {};
  (void)sense_build(d, sizeof d, sense_format::fixed, code, nullptr);
  if (progress) {
    d[15] = SKSV;
    zbytes::put_be16(d + 16, *progress);
  }
  if (r->physical_transfer.sg_count == 0) {
    r->driver_status = DRIVER_STATUS_GOOD;
    r->iop_error = IOP_ERR_DONE;
    r->iop_scsi_status = SCSI_STATUS_GOOD;
    return;
  }
  CopyDataAndSetStatus(r, sizeof d, d);
}

}  // namespace

void sat_sanitize_learn(AhciPortInfo* p, const u8* id) {
  const u16 w59 = zbytes::le16(id + 2 * ATA_ID_MULTIPLE_SANITIZE);
  if (!(w59 & ATA_ID_SANITIZE_SUPPORTED)) {
    set_state(p, PORT_SANITIZE_NONE);
    return;
  }
  AhciBeginCriticalSection(p);
  if (state_of(p) == PORT_SANITIZE_NONE)
    __atomic_store_n(&p->state.sanitize, PORT_SANITIZE_UNKNOWN, __ATOMIC_RELAXED);
  AhciEndCriticalSection(p);
}

bool sat_sanitize_status_due(const AhciPortInfo* p) {
  return state_of(p) != PORT_SANITIZE_NONE;
}

u32 sat_sanitize_status(AhciPortInfo*, physical_request* r, AhciCmdSlot* s) {
  sanitize_fis(s, ATA_SANITIZE_STATUS_EXT, 0, 0);
  return bind_alone(r, s);
}

u32 sat_sanitize(AhciPortInfo*, physical_request* r, AhciCmdSlot* s, bool) {
  const u8* c = r->cdb;
  switch (c[1] & SERVICE_ACTION_MASK) {
    case SCSI_SANITIZE_BLOCK_ERASE:
      sanitize_fis(s, ATA_SANITIZE_BLOCK_ERASE_EXT, 0, ATA_SANITIZE_KEY_BLOCK);
      return bind_alone(r, s);
    case SCSI_SANITIZE_CRYPTO_ERASE:
      sanitize_fis(s, ATA_SANITIZE_CRYPTO_SCRAMBLE_EXT, 0, ATA_SANITIZE_KEY_CRYPTO);
      return bind_alone(r, s);
    case SCSI_SANITIZE_EXIT_FAILURE_MODE:
      sanitize_fis(s, ATA_SANITIZE_STATUS_EXT, ATA_SANITIZE_CLEAR_FAILED, 0);
      return bind_alone(r, s);
    case SCSI_SANITIZE_OVERWRITE: {
      // The parameter list must lie within both the CDB's length and the buffer it came in.
      const u32 list = zbytes::be16(c + 7);
      const physical_transfer& t = r->physical_transfer;
      const u32 room = t.sg_count >= 1 ? t.sg_array[0].length : 0;
      const u8* data = t.sg_count >= 1 ? GetVirtualAddressOfDataBuffer(r) : nullptr;
      if (!data || list < OW_HEADER + OW_PATTERN || room < OW_HEADER + OW_PATTERN ||
          zbytes::be16(data + 2) != OW_PATTERN || (data[0] & OW_PASSES) == 0) {
        sat_refuse(r);
        return 0;
      }
      const u32 passes = data[0] & OW_PASSES;
      if (passes > 16) {
        sat_refuse(r);
        return 0;
      }
      const u16 count = static_cast<u16>((passes & ATA_OW_PASSES) |
                                         ((data[0] & OW_INVERT) ? ATA_OW_INVERT : 0));
      const u64 lba = static_cast<u64>(ATA_SANITIZE_KEY_OVERWRITE) << 32 |
                      zbytes::be32(data + OW_HEADER);
      sanitize_fis(s, ATA_SANITIZE_OVERWRITE_EXT, count, lba);
      return bind_alone(r, s);
    }
    default:
      sat_refuse(r);
      return 0;
  }
}

void sat_sanitize_complete(AhciPortInfo* p, physical_request* r, u8* table) {
  const u16 action = static_cast<u16>(table[H2D_FEATURES] | table[H2D_FEATURES_EXP] << 8);
  r->iop_error = IOP_ERR_DONE;
  r->iop_scsi_status = SCSI_STATUS_GOOD;
  if (action != ATA_SANITIZE_STATUS_EXT) {
    set_state(p, PORT_SANITIZE_RUNNING);  // started (the drive answers at once and works on)
    return;
  }
  const u8* rfis = p->Memory.pReceiveFIS + RFIS_RFIS;
  const u16 flags = static_cast<u16>(rfis[D2H_COUNT] | rfis[D2H_COUNT_EXP] << 8);
  const u16 progress = static_cast<u16>(rfis[D2H_LBA0] | rfis[D2H_LBA1] << 8);
  const bool running = (flags & ATA_SANITIZE_IN_PROGRESS) != 0;
  set_state(p, running ? PORT_SANITIZE_RUNNING : PORT_SANITIZE_NONE);
  const u8 op = r->cdb[0];
  if (op == SCSI_REQUEST_SENSE) {
    if (running)
      sense_as_data(r, RUNNING_SENSE, &progress);
    else
      sense_as_data(r, {SK_NO_SENSE, ASC_NO_ADDITIONAL_SENSE, 0}, nullptr);
    return;
  }
  if (op == SCSI_TEST_UNIT_READY && running) check_condition(p, r, RUNNING_SENSE, &progress);
}

// Port lock held (the error paths).
int sat_sanitize_error(AhciPortInfo* p, physical_request* r, u32 tfd, const u8* rfis) {
  const u8 error = static_cast<u8>(tfd >> 8);
  if (!(error & ATA_ERR_ABRT)) return -1;
  const u8 state = state_of(p);
  const u8 op = r->cdb[0];
  const bool asked = op == SCSI_TEST_UNIT_READY || op == SCSI_REQUEST_SENSE;
  // The status question aborted with "failed": the drive is in its failure state.
  if (asked && state != PORT_SANITIZE_NONE && rfis && rfis[D2H_LBA0] == ATA_SANITIZE_REASON_FAILED) {
    set_state(p, PORT_SANITIZE_FAILED, true);
    if (op == SCSI_REQUEST_SENSE) {
      sense_as_data(r, FAILED_SENSE, nullptr);
      return FAILED_SENSE.key;
    }
    check_condition(p, r, FAILED_SENSE, nullptr);
    return FAILED_SENSE.key;
  }
  if (asked && state == PORT_SANITIZE_UNKNOWN) {
    set_state(p, PORT_SANITIZE_NONE, true);  // the drive does not answer the question: nothing to remember
    return -1;
  }
  if (op == SCSI_SANITIZE) return -1;
  if (state == PORT_SANITIZE_RUNNING) {
    check_condition(p, r, RUNNING_SENSE, nullptr);
    return RUNNING_SENSE.key;
  }
  if (state == PORT_SANITIZE_FAILED) {
    check_condition(p, r, FAILED_SENSE, nullptr);
    return FAILED_SENSE.key;
  }
  return -1;
}
