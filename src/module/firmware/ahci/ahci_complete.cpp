// AHCI interrupt, completion and NCQ error recovery: the controller interrupt, the per-port
// completion scan, task-file errors of non-queued commands, NCQ errors recovered through log 10h,
// fatal and overflow errors, and failing every command of a port.
#include <cstring>

#include "firmware/ahci/ahci.h"
#include "firmware/pal/pal.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/scsi_sense.h"

using namespace hw;

void AhciQueueCompletion(AhciPalInfo* a, physical_request* r) {
  pal_root* root = r->PALPhyReq.PALRootPtr ? r->PALPhyReq.PALRootPtr : a->PalRootPtr;
  if (ahci_under_vpal()) {
    AHCI_CHECK_TEXT(r->actual_drive < MAX_PORTS_TOTAL_QX, "actual_drive < MAX_PORTS_TOTAL_QX");
    if (r->sg_mapping_flag) AHCI_OS_FreeScatterGatherList(root, &r->PALPhyReq);
  }
  a->outstanding.fetch_sub(1);
  if (root && root->vcallout.pal_hisr) (void)root->vcallout.pal_hisr(root, &r->PALPhyReq);
}

void AhciEmptyCommandSlot(AhciPortInfo* p, u32 slot) {
  AHCI_CHECK_TEXT(p->AHCI_SPINLOCK_HELD, "AHCI_SPINLOCK_HELD");
  AhciCmdSlot* s = &p->slots[slot];
  s->pOriginalCmd = nullptr;
  s->pCommand = nullptr;
  s->bActive = 0;
  p->PendingCompletion &= ~(1u << slot);
}

u8 AhciSatHandleError(AhciPortInfo* p, u32 tfd, physical_request* r, const u8* rfis,
                      const u8* ncq_log) {
  if (const int key = sat_sanitize_error(p, r, tfd, rfis); key >= 0) return static_cast<u8>(key);
  r->driver_status = DRIVER_STATUS_FAILED;
  r->iop_error = IOP_ERR_CHECK;
  r->iop_scsi_status = SCSI_STATUS_CHECK_CONDITION;
  // Both sources carry the LBA at the same byte offsets (4, 5, 6 and 8, 9, 10).
  const u8* src = rfis ? rfis : ncq_log;
  u64 lba = 0;
  if (src) {
    lba = static_cast<u64>(src[D2H_LBA0]) | static_cast<u64>(src[D2H_LBA1]) << 8 |
          static_cast<u64>(src[D2H_LBA2]) << 16 | static_cast<u64>(src[D2H_LBA3]) << 24 |
          static_cast<u64>(src[D2H_LBA4]) << 32 | static_cast<u64>(src[D2H_LBA5]) << 40;
  }
  const bool descriptor = (p->Flags & PORT_FLAG_DESC_SENSE) != 0;
  if (!descriptor) {
    // A fixed-format answer cannot hold a wider LBA: the builder then leaves VALID clear.
    if (rfis) {
      AHCI_CHECK_TEXT(lba >> 32 == 0, "!pFIS->LBAHighExp && !pFIS->LBAMidExp");
    } else if (ncq_log) {
      AHCI_CHECK_TEXT(lba >> 32 == 0, "!pNcqErrorLog->LBA_39_32 && !pNcqErrorLog->LBA_47_40");
    }
  }
  const sense_code code = sat_sense_code(tfd);
  u8* sense = ahci_sense(r);
  (void)sense_build(sense, PREQ_SENSE_SIZE,
                    descriptor ? sense_format::descriptor : sense_format::fixed, code,
                    src ? &lba : nullptr);
  // This layer marks its descriptor sense with bit 7 too (F2h), as it marks fixed sense VALID;
  // every decoder masks the bit.
  if (descriptor) sense[0] |= SENSE_VALID;
  return code.key;
}

// ---- failing a port
// ----------------------------------------------------------------------------------

void AhciFailAllRequests(AhciPortInfo* p, u8 code) {
  AhciPalInfo* a = p->adapter;
  AHCI_CHECK_TEXT(p->AHCI_SPINLOCK_HELD, "AHCI_SPINLOCK_HELD");
  QxDebugPrint(
      0, "%s:  AhciFailAllRequests(Err=0x%x) on Port %s. Total Outstanding Cmds Before=%d...\n",
      AHCI_MODULE_NAME, code, p->name, static_cast<int>(a->outstanding.load()));
  const bool borrowed_free_slot0 =
      (p->state.ulAhciPortFlags & AHCI_PORT_FLAG_READ_LOG) && !p->state.slot0_was_claimed;
  if (borrowed_free_slot0) {
    // Slot 0's header was rewritten for the log read: give the slot back as it was.
    std::memcpy(p->slots[0].header, p->state.saved_header, CMD_HEADER_SIZE);
    p->slots[0].claim = 0;
    p->PendingCompletion &= ~1u;
  }
  std::memset(&p->state, 0, sizeof p->state);
  physical_request* list[AHCI_SLOTS];
  u32 count = 0;
  for (u32 i = 0; i < AHCI_SLOTS; ++i) {
    AhciCmdSlot* s = &p->slots[i];
    if (!s->bActive) continue;
    physical_request* r = s->pOriginalCmd;
    AhciEmptyCommandSlot(p, i);
    s->queued = 0;
    s->port_flag_bits = 0;
    if (r) {
      r->driver_status = DRIVER_STATUS_FAILED;
      r->iop_error = code;
      list[count++] = r;
    }
    s->claim = 0;
  }
  AhciEndCriticalSection(p);
  QxDebugPrint(0, "%s:  ...Done on Port %s: CountOnPort=%d. Total Outstanding Cmds After=%d\n",
               AHCI_MODULE_NAME, p->name, static_cast<int>(count),
               static_cast<int>(a->outstanding.load() - count));
  if (count) {
    UART_Print(0, "Failing %d cmds on Port %s. Total Cmds=%d\n", static_cast<int>(count), p->name,
               static_cast<int>(a->outstanding.load()));
    for (u32 i = count; i-- > 0;) {
      AHCI_CHECK_TEXT(list[i], "pPhysical");
      AhciQueueCompletion(a, list[i]);
    }
  }
  AhciBeginCriticalSection(p);
}

// ---- NCQ recovery
// ---------------------------------------------------------------------------------------

void NCQ_ErrSubmitReadLog(AhciPortInfo* p) {
  u8* t = p->recovery_table;
  std::memset(t, 0, AHCI_CMD_TABLE_SIZE);
  t[H2D_TYPE] = FIS_TYPE_REG_H2D;
  t[H2D_FLAGS] = FIS_H2D_C;
  t[H2D_COMMAND] =
      (p->Flags & PORT_FLAG_READ_LOG_DMA) ? ATA_CMD_READ_LOG_DMA_EXT : ATA_CMD_READ_LOG_EXT;
  t[H2D_LBA0] = ATA_LOG_NCQ_ERROR;
  t[H2D_COUNT] = 1;
  const u64 table_phys = PAL_API_GetPhysicalAddress(0, t, 0);
  const u64 data_phys = PAL_API_GetPhysicalAddress(0, t + AHCI_DATA_AREA, 0);
  u8* prd = t + CMDT_PRDT;
  zbytes::put_le32(prd + PRD_DBA, static_cast<u32>(data_phys));
  zbytes::put_le32(prd + PRD_DBAU, static_cast<u32>(data_phys >> 32));
  zbytes::put_le32(prd + PRD_DW3, AHCI_DATA_AREA_SIZE - 1);
  AHCI_CHECK_TEXT(!(data_phys & 1), "data area word aligned");
  AHCI_CHECK_TEXT(!(table_phys & (AHCI_TABLE_ALIGN - 1)), "recovery table 128-byte aligned");
  if ((data_phys & 1) || (table_phys & (AHCI_TABLE_ALIGN - 1))) return;
  PortInfoState& st = p->state;
  st.ulAhciPortFlags |= AHCI_PORT_FLAG_READ_LOG;
  AhciCmdSlot* s0 = &p->slots[ERROR_RECOVERY_SLOT];
  st.slot0_was_claimed = AhciAttemptToTakeSlot(&s0->claim) != 0 ? 1 : 0;
  std::memcpy(st.saved_header, s0->header, CMD_HEADER_SIZE);
  std::memset(s0->header, 0, CMD_HEADER_SIZE);
  zbytes::put_le32(s0->header + CMDH_DW0, 5u | (1u << CMDH_PRDTL_SHIFT));
  zbytes::put_le32(s0->header + CMDH_CTBA, static_cast<u32>(table_phys));
  zbytes::put_le32(s0->header + CMDH_CTBAU, static_cast<u32>(table_phys >> 32));
  p->PendingCompletion |= 1u;
  ahci_wr(p, REG_CI, 1u);
}

void NCQ_ErrCompleteReadLog(AhciPortInfo* p, u8* table) {
  AhciPalInfo* a = p->adapter;
  PortInfoState& st = p->state;
  const u8* log = table + AHCI_DATA_AREA;
  physical_request* failed = nullptr;
  u32 tag = ERROR_RECOVERY_SLOT;
  if (log[0] & ATA_NCQ_LOG_NQ) {
    AHCI_CHECK_TEXT(false, "!(pNcqErrorLog->NQ)");
  } else {
    tag = log[0] & ATA_NCQ_LOG_TAG_MASK;
    AhciCmdSlot* s = &p->slots[tag];
    if (s->bActive && s->pOriginalCmd) {
      failed = s->pOriginalCmd;
      (void)AhciSatHandleError(p, u32{zbytes::le16(log + 2)}, failed, nullptr, log);
      st.pending &= ~(1u << tag);
      AhciEmptyCommandSlot(p, tag);
      s->queued = 0;
      s->port_flag_bits = 0;
    }
  }
  AhciCmdSlot* s0 = &p->slots[ERROR_RECOVERY_SLOT];
  std::memcpy(s0->header, st.saved_header, CMD_HEADER_SIZE);
  std::memset(st.saved_header, 0, CMD_HEADER_SIZE);
  // Slot 0 keeps its PendingCompletion bit when it holds one of the commands being re-issued.
  if (!s0->bActive || (failed && tag == 0)) p->PendingCompletion &= ~1u;
  if (!st.slot0_was_claimed) {
    AHCI_CHECK_TEXT(!failed || tag != ERROR_RECOVERY_SLOT, "ulFailedSlot != ERROR_RECOVERY_SLOT");
    s0->claim = 0;
  } else if (failed && tag != 0) {
    AHCI_CHECK_TEXT(s0->bActive, "pErrorSlot->bActive");
  }
  st.ulAhciPortFlags &= ~(AHCI_PORT_FLAG_NCQ_ERR_RECOVERY | AHCI_PORT_FLAG_READ_LOG);
  st.slot0_was_claimed = 0;
  if (failed) {
    p->slots[tag].claim = 0;
    AhciEndCriticalSection(p);
    AhciQueueCompletion(a, failed);
    AhciBeginCriticalSection(p);
  }
  // Commands issued before the error still sit in PendingCompletion; they go out again now.
  p->PendingCompletion &= ~st.pending;
  if (ahci_rd(p, REG_CMD) & PORT_CMD_ST) SubmitPendingRequests(p);
}

namespace {

void ncq_error(AhciPortInfo* p) {
  AhciPalInfo* a = p->adapter;
  PortInfoState& st = p->state;
  st.ulAhciPortFlags |= AHCI_PORT_FLAG_NCQ_ERR_RECOVERY;
  const u32 sact = ahci_rd(p, REG_SACT);
  const u32 ci = ahci_rd(p, REG_CI);
  st.ulAhciPortFlags &= ~AHCI_PORT_FLAG_NON_QUEUED_WAIT;
  st.ncq_outstanding = 0;
  st.pending |= sact | ci;
  ahci_wr(p, REG_CMD, ahci_rd(p, REG_CMD) & ~PORT_CMD_ST);
  u32 cycles = 0;
  while (cycles < AHCI_CR_POLLS_MAX && (ahci_rd(p, REG_CMD) & PORT_CMD_CR)) ++cycles;
  if (cycles)
    QxDebugPrint(0, "%s:  CR went to 0 after %d cycles\n", AHCI_MODULE_NAME,
                 static_cast<int>(cycles));
  StartCommandListProcessing(a, p);
  if (ahci_rd(p, REG_CMD) & PORT_CMD_ST) {
    NCQ_ErrSubmitReadLog(p);
  } else if (st.restart_wait) {
    st.read_log_deferred = 1;
  }
}

// The end of a failed command whose slot was emptied: the slot's claim is released and the request
// completes outside the critical section.
void complete_failed_slot(AhciPortInfo* p, AhciCmdSlot* s, physical_request* r) {
  AhciPalInfo* a = p->adapter;
  s->queued = 0;
  s->port_flag_bits = 0;
  s->claim = 0;
  AhciEndCriticalSection(p);
  AhciQueueCompletion(a, r);
  AhciBeginCriticalSection(p);
}

void non_queued_error(AhciPortInfo* p) {
  AhciPalInfo* a = p->adapter;
  PortInfoState& st = p->state;
  // Queued commands the drive had taken (PxSACT) were aborted with the failed one (a non-queued
  // command met queued ones in the drive): they go out again with those never sent, or stopping
  // the port would clear their bits and leave them to end as done without their data.
  u32 held = ahci_rd(p, REG_CI) | ahci_rd(p, REG_SACT);
  const u32 cmd = ahci_rd(p, REG_CMD);
  const u32 tfd = ahci_rd(p, REG_TFD);
  const u32 slot = (cmd & PORT_CMD_CCS_MASK) >> PORT_CMD_CCS_SHIFT;
  AhciCmdSlot* s = &p->slots[slot];
  physical_request* r = nullptr;
  const u8* rfis = p->Memory.pReceiveFIS + RFIS_RFIS;
  if (s->bActive) {
    r = s->pOriginalCmd;
    AhciEmptyCommandSlot(p, slot);
    if (r) {
      if (p->Flags & PORT_FLAG_ATAPI) {
        if (st.ulAhciPortFlags & AHCI_PORT_FLAG_ATAPI_SENSE) {
          (void)AhciSatHandleError(p, tfd, r, rfis, nullptr);
          st.ulAhciPortFlags &= ~AHCI_PORT_FLAG_ATAPI_SENSE;
        } else {
          st.ulAhciPortFlags |= AHCI_PORT_FLAG_ATAPI_SENSE;
        }
      } else {
        if (rfis[D2H_LBA1] == 0x14 && rfis[D2H_LBA2] == 0xEB) p->Flags |= PORT_FLAG_ATAPI;
        (void)AhciSatHandleError(p, tfd, r, rfis, nullptr);
      }
    }
    held &= ~(1u << slot);
  }
  ahci_wr(p, REG_CMD, ahci_rd(p, REG_CMD) & ~PORT_CMD_ST);
  st.ulAhciPortFlags &= ~AHCI_PORT_FLAG_NON_QUEUED_WAIT;
  st.pending |= held;
  p->PendingCompletion &= ~held;
  st.ncq_outstanding = 0;
  if ((st.ulAhciPortFlags & AHCI_PORT_FLAG_ATAPI_SENSE) && r) {
    if (SubmitATAPISense(p, r, s)) {
      // The REQUEST SENSE goes out alone, before the commands re-queued above.
      s->bActive = 1;
      p->PendingCompletion |= 1u << slot;
      const u32 pending = st.pending;
      st.pending = 0;
      StartCommandListProcessing(a, p);
      st.pending = pending;
      if (ahci_rd(p, REG_CMD) & PORT_CMD_ST) ahci_wr(p, REG_CI, 1u << slot);
      return;
    }
    // No REQUEST SENSE could be built: the request ends now, failed, with the task file's sense.
    st.ulAhciPortFlags &= ~AHCI_PORT_FLAG_ATAPI_SENSE;
    (void)AhciSatHandleError(p, tfd, r, rfis, nullptr);
  }
  StartCommandListProcessing(a, p);
  if (r) complete_failed_slot(p, s, r);
}

// A host bus error (HBFS, HBDS) is the controller's own, met while it moved the command in
// PxCMD.CCS to or from host memory: the device knows nothing of it, so its NCQ error log names
// no command, and recovery through the log would issue the same transfer again for ever. That
// command ends failed (ABORTED COMMAND, which a retry may clear); every other command the port
// held goes out again.
void host_bus_error(AhciPortInfo* p, u32 slot) {
  AhciPalInfo* a = p->adapter;
  PortInfoState& st = p->state;
  const u32 held = (ahci_rd(p, REG_SACT) | ahci_rd(p, REG_CI)) & ~(1u << slot);
  AhciCmdSlot* s = &p->slots[slot];
  physical_request* r = s->pOriginalCmd;
  AhciEmptyCommandSlot(p, slot);
  if (r) {
    r->driver_status = DRIVER_STATUS_FAILED;
    r->iop_error = IOP_ERR_CHECK;
    r->iop_scsi_status = SCSI_STATUS_CHECK_CONDITION;
    const bool descriptor = (p->Flags & PORT_FLAG_DESC_SENSE) != 0;
    (void)sense_build(ahci_sense(r), PREQ_SENSE_SIZE,
                      descriptor ? sense_format::descriptor : sense_format::fixed,
                      {SK_ABORTED_COMMAND, ASC_NO_ADDITIONAL_SENSE, 0}, nullptr);
  }
  ahci_wr(p, REG_CMD, ahci_rd(p, REG_CMD) & ~PORT_CMD_ST);
  st.ulAhciPortFlags &= ~AHCI_PORT_FLAG_NON_QUEUED_WAIT;
  st.pending |= held;
  p->PendingCompletion &= ~held;
  st.ncq_outstanding = 0;
  StartCommandListProcessing(a, p);
  if (r) complete_failed_slot(p, s, r);
}

// Completes every command the controller has finished (its PxCI and PxSACT bits clear, not held
// pending); port lock held, dropped while the requests complete.
void complete_finished_slots(AhciPortInfo* p) {
  AhciPalInfo* a = p->adapter;
  PortInfoState& st = p->state;
  const u32 busy = ahci_rd(p, REG_CI) | ahci_rd(p, REG_SACT);
  const u32 done = p->PendingCompletion & ~busy & ~st.pending;
  u32 list[AHCI_SLOTS];
  u32 count = 0;
  for (u32 i = 0; i < AHCI_SLOTS; ++i) {
    if (!(done & (1u << i))) continue;
    AhciCmdSlot* s = &p->slots[i];
    if (!s->bActive) {
      UART_Print(0, "Were all requests just failed??\n");
      UART_Print(0, "Ahci completion error! Port=%s, cmd=%p, phys=%p, ncq=%d\n", p->name,
                 static_cast<void*>(s->pCommand), static_cast<void*>(s->pOriginalCmd),
                 static_cast<int>(st.ncq_outstanding));
    }
    AHCI_CHECK_TEXT(s->pCommand, "pCmdSlotInfo->pCommand");
    AHCI_CHECK_TEXT(s->pOriginalCmd, "pCmdSlotInfo->pOriginalCmd");
    s->bActive = 0;
    if (s->queued && st.ncq_outstanding) --st.ncq_outstanding;
    p->PendingCompletion &= ~(1u << i);
    list[count++] = i;
  }
  AhciEndCriticalSection(p);
  // Every finished slot is translated first; then their claims are given back together, in one
  // pass under the lock (the lock is taken once per interrupt, not once per command, which keeps
  // the sending side from waiting on it); then each request completes, after its slot is free.
  physical_request* finished[AHCI_SLOTS];
  u32 released[AHCI_SLOTS];
  u32 n_finished = 0;
  for (u32 k = 0; k < count; ++k) {
    AhciCmdSlot* s = &p->slots[list[k]];
    u8* table = s->pCommand;
    physical_request* r = s->pOriginalCmd;
    s->pCommand = nullptr;
    s->pOriginalCmd = nullptr;
    if (!table || !r) {
      UART_Print(0, "Ahci completion error! Port=%s, cmd=%p, phys=%p, ncq=%d\n", p->name,
                 static_cast<void*>(table), static_cast<void*>(r),
                 static_cast<int>(st.ncq_outstanding));
      UART_Print(0, "  Slot=%d (0x%x), Active=%d, Queued=%d\n", static_cast<int>(list[k]),
                 1u << list[k], s->bActive, s->queued);
      continue;
    }
    if (s->queued)
      AHCI_CHECK_TEXT((table[H2D_COUNT] >> 3) == list[k],
                      "pAhciCmd->CommandTable.CFIS.TagDetail.Tag == slot");
    if (p->Flags & PORT_FLAG_ATAPI) {
      if (st.ulAhciPortFlags & AHCI_PORT_FLAG_ATAPI_SENSE) {
        CompleteATAPISense(r, table);
        AhciBeginCriticalSection(p);
        st.ulAhciPortFlags &= ~AHCI_PORT_FLAG_ATAPI_SENSE;
        AhciEndCriticalSection(p);
      } else {
        CompleteATAPIRequest(r);
      }
    } else {
      AhciCompleteTranslated(p, r, table);
    }
    s->queued = 0;
    s->port_flag_bits = 0;
    released[n_finished] = list[k];
    finished[n_finished++] = r;
  }
  AhciBeginCriticalSection(p);
  if (n_finished == 0) return;
  for (u32 k = 0; k < n_finished; ++k) AhciReleaseSlot(p, &p->slots[released[k]], 0);
  AhciEndCriticalSection(p);
  for (u32 k = 0; k < n_finished; ++k) AhciQueueCompletion(a, finished[k]);
  AhciBeginCriticalSection(p);
}

void completion_scan(AhciPortInfo* p) {
  AhciPalInfo* a = p->adapter;
  PortInfoState& st = p->state;
  if (st.ulAhciPortFlags & AHCI_PORT_FLAG_READ_LOG) {
    if (!(ahci_rd(p, REG_CI) & 1u)) {
      const u8 c = p->recovery_table[H2D_COMMAND];
      AHCI_CHECK_TEXT(c == ATA_CMD_READ_LOG_EXT || c == ATA_CMD_READ_LOG_DMA_EXT,
                      "READ LOG command");
      AHCI_CHECK_TEXT(st.ulAhciPortFlags & AHCI_PORT_FLAG_NCQ_ERR_RECOVERY, "NCQ recovery");
      NCQ_ErrCompleteReadLog(p, p->recovery_table);
    }
  } else {
    complete_finished_slots(p);
  }
  if (st.ncq_outstanding == 0) st.ulAhciPortFlags &= ~AHCI_PORT_FLAG_NON_QUEUED_WAIT;
  if (!(st.ulAhciPortFlags & AHCI_PORT_FLAGS_HOLD) && st.pending) {
    if (ahci_rd(p, REG_CMD) & PORT_CMD_ST) {
      SubmitPendingRequests(p);
    } else {
      StartCommandListProcessing(a, p);
    }
  }
}

}  // namespace

// ---- the interrupt
// --------------------------------------------------------------------------------------

std::atomic<u32> ahci_interrupts_running{0};

bool ahci_quiesce_interrupts() {
  for (u32 i = 0; i < AHCI_QUIESCE_POLLS_MAX; ++i) {
    if (ahci_interrupts_running.load() == 0) return true;
    PAL_API_StallExecution(AHCI_QUIESCE_POLL_US);
  }
  return ahci_interrupts_running.load() == 0;
}

namespace {

struct interrupt_entry {
  interrupt_entry() { ahci_interrupts_running.fetch_add(1); }
  ~interrupt_entry() { ahci_interrupts_running.fetch_sub(1); }
  interrupt_entry(const interrupt_entry&) = delete;
  interrupt_entry& operator=(const interrupt_entry&) = delete;
};

}  // namespace

u32 PAL_AHCI_HwInterrupt(pal_root* root, u32) {
  // Counted before the adapter is looked up: shutdown clears the pointer, then waits for us.
  interrupt_entry entry;
  AhciPalInfo* a = ahci_adapter(root);
  // After shutdown a shared or legacy line may still call: nothing here is ours any more.
  if (!a || !a->IS) return 0;
  const u32 is = PAL_API_ReadRegisterDword(a->IS);
  if (is == 0) return 0;
  // Each port is served in its own critical section: a submission to another port goes on
  // meanwhile, and one to this port waits only while this port's state is worked on.
  for (u32 i = 0; i < MAX_PORTS_PER_HBA_QX; ++i) {
    if (!(is & (1u << i))) continue;
    AhciPortInfo* p = &a->ports[i];
    AhciBeginCriticalSection(p);
    if (p->Flags & PORT_FLAG_IMPLEMENTED) AhciPalPortCompleteCommand(p, i);
    AhciEndCriticalSection(p);
  }
  return 1;
}

void AhciPalPortCompleteCommand(AhciPortInfo* p, u32 port_number) {
  AhciPalInfo* a = p->adapter;
  PortInfoState& st = p->state;
  u32 v = ahci_rd(p, REG_IS);
  if (v & AHCI_IS_ERROR) {
    if (v & AHCI_IS_FATAL) {
      QxDebugPrint(0, "%s: Fatal Error Interrupt Occured Port %s.  Interrupt status: %x.\n",
                   AHCI_MODULE_NAME, p->name, v);
      ahci_wr(p, REG_IS, AHCI_IS_ERROR | AHCI_IS_COMPLETION);
      // Commands that finished before the error (their completion is in this same PxIS) end now:
      // the recovery below re-issues only what PxCI and PxSACT still hold, and no later interrupt
      // need come for the finished ones (a drive left idle would hold them for ever). They end
      // before the recovery resets the NCQ count, so the count keeps matching the queued
      // commands in flight.
      if (!(st.ulAhciPortFlags & AHCI_PORT_FLAG_READ_LOG)) complete_finished_slots(p);
      const u32 ccs = (ahci_rd(p, REG_CMD) & PORT_CMD_CCS_MASK) >> PORT_CMD_CCS_SHIFT;
      const AhciCmdSlot& cur = p->slots[ccs];
      if (st.ulAhciPortFlags & AHCI_PORT_FLAG_READ_LOG) {
        QxDebugPrint(0, "%s:  Read Log EXT failed during NCQ error recover.\n", AHCI_MODULE_NAME);
        AHCI_BREAK();
        ahci_wr(p, REG_CMD, ahci_rd(p, REG_CMD) & ~PORT_CMD_ST);
        AhciFailAllRequests(p, IOP_ERR_SELECTION_TIMEOUT);
      } else if ((v & (PORT_IS_HBFS | PORT_IS_HBDS)) && cur.bActive) {
        host_bus_error(p, ccs);
      } else if (st.ncq_outstanding != 0 && !(cur.bActive && !cur.queued)) {
        ncq_error(p);
      } else {
        non_queued_error(p);
      }
      v &= ~AHCI_IS_COMPLETION;
    } else if (v & PORT_IS_OFS) {
      QxDebugPrint(0, "%s: Non-Fatal Error Interrupt Occured Port %s.  Interrupt status: %x.\n",
                   AHCI_MODULE_NAME, p->name, v);
      ahci_wr(p, REG_IS, AHCI_IS_ERROR | AHCI_IS_COMPLETION);
      st.restart_wait = 1;
      st.forced_reset = 1;
      ahci_wr(p, REG_CMD, ahci_rd(p, REG_CMD) & ~PORT_CMD_ST);
      if (a->CommandListTimer) (void)PAL_API_RequestTimerCall(a->CommandListTimer, AHCI_TIMER_US);
      v &= ~AHCI_IS_COMPLETION;
    } else {
      QxDebugPrint(0, "%s: Non-Fatal Error Interrupt Occured Port %s.  Interrupt status: %x.\n",
                   AHCI_MODULE_NAME, p->name, v);
      ahci_wr(p, REG_IS, AHCI_IS_ERROR);
    }
    v &= 0x827FFFFF;
  }
  if (v & AHCI_IS_COMPLETION) {
    ahci_wr(p, REG_IS, AHCI_IS_COMPLETION);
    completion_scan(p);
    v &= ~AHCI_IS_COMPLETION;
  }
  if (v & AHCI_IS_LINK) {
    AhciLinkChange(p, v);
    v &= 0x7FBFFF1F;
  }
  PAL_API_WriteRegisterDword(a->IS, 1u << port_number);
  AHCI_CHECK_TEXT(!v, "!ulIS");
}
