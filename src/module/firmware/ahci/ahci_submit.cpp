// AHCI command slots and submission: the port and adapter locks, slot claim and release, the PRD
// table of a request, issuing queued and non-queued commands or holding them pending, and how
// devices are announced to the PAL manager and forgotten.
#include <atomic>
#include <cstring>

#include "firmware/ahci/ahci.h"
#include "firmware/pal/pal.h"
#include "firmware/runtime/print.h"

using namespace hw;

// ---- the locks
// ------------------------------------------------------------------------------

namespace {

// A section of a lock with its mirror flag for the debug checks (the lock is not recursive).
void enter_section(os_spinlock* lock, u8* held) {
  OS_AcquireSpinLock(lock);
  AHCI_CHECK_TEXT(!*held, "!AHCI_SPINLOCK_HELD");
  *held = 1;
}

void leave_section(os_spinlock* lock, u8* held) {
  AHCI_CHECK_TEXT(*held, "AHCI_SPINLOCK_HELD");
  *held = 0;
  OS_ReleaseSpinLock(lock);
}

}  // namespace

void AhciBeginCriticalSection(AhciPortInfo* p) { enter_section(&p->lock, &p->AHCI_SPINLOCK_HELD); }
void AhciEndCriticalSection(AhciPortInfo* p) { leave_section(&p->lock, &p->AHCI_SPINLOCK_HELD); }
void AhciBeginAdapterSection(AhciPalInfo* a) { enter_section(&a->lock, &a->AHCI_SPINLOCK_HELD); }
void AhciEndAdapterSection(AhciPalInfo* a) { leave_section(&a->lock, &a->AHCI_SPINLOCK_HELD); }

bool AhciScanDone(AhciPalInfo* a) {
  AhciBeginAdapterSection(a);
  const bool done = (a->adapter_flags & ADAPTER_FLAG_SCAN_DONE) != 0;
  AhciEndAdapterSection(a);
  return done;
}

// ---- slots
// -------------------------------------------------------------------------------------------

u32 AhciAttemptToTakeSlot(u32* claim) {
  const u32 previous = *claim;
  if (previous == 0) *claim = SLOT_ALREADY_CLAIMED;
  return previous;
}

void AhciReleaseSlot(AhciPortInfo* p, AhciCmdSlot* s, u8 take_lock) {
  if (take_lock) AhciBeginCriticalSection(p);
  const u32 previous = s->claim;
  s->claim = 0;
  if (take_lock) AhciEndCriticalSection(p);
  AHCI_CHECK_TEXT(previous == SLOT_ALREADY_CLAIMED, "SLOT_ALREADY_CLAIMED == previous");
}

namespace {

enum class slot_search { found, none_free, device_gone };

// The slot search, port lock held; the console line of a failed search is printed by the
// caller once the lock is dropped (report_slot_search).
AhciCmdSlot* search_slot_locked(AhciPortInfo* p, physical_request* r, slot_search* outcome) {
  AhciCmdSlot* found = nullptr;
  u32 look = p->last_slot;
  for (u32 n = 0; n < AHCI_SLOTS; ++n) {
    look = (look + 1) % AHCI_SLOTS;
    AhciCmdSlot* s = &p->slots[look];
    if (s->claim) continue;
    if (s->bActive) {
      AHCI_CHECK_TEXT(false, "!pCmdSlot->bActive");
      continue;
    }
    (void)AhciAttemptToTakeSlot(&s->claim);
    found = s;
    break;
  }
  if (!found) {
    p->last_slot = static_cast<u8>(look);
    r->driver_status = DRIVER_STATUS_FAILED;
    r->iop_error = IOP_ERR_CHECK;
    r->iop_scsi_status = SCSI_STATUS_TASK_SET_FULL;
    *outcome = slot_search::none_free;
    return nullptr;
  }
  AHCI_CHECK_TEXT(found->pAhciCmd, "pCmdSlot->pAhciCmd");
  if (found->pAhciCmd) std::memset(found->pAhciCmd, 0, FIS_H2D_LEN);
  p->last_slot = found->slot_number;
  if (ahci_det(ahci_rd(p, REG_SSTS)) != SSTS_DET_ESTABLISHED) {
    found->claim = 0;
    r->driver_status = DRIVER_STATUS_FAILED;
    r->iop_error = IOP_ERR_SELECTION_TIMEOUT;
    *outcome = slot_search::device_gone;
    return nullptr;
  }
  *outcome = slot_search::found;
  return found;
}

void report_slot_search(slot_search outcome) {
  if (outcome == slot_search::none_free) UART_Print(0, "Ran out of AHCI command slots.\n");
  if (outcome == slot_search::device_gone) UART_Print(0, "Device just disappeared.\n");
}

}  // namespace

AhciCmdSlot* AhciGetNextAvailableCommandSlot(AhciPortInfo* p, physical_request* r) {
  slot_search outcome = slot_search::found;
  AhciBeginCriticalSection(p);
  AhciCmdSlot* s = search_slot_locked(p, r, &outcome);
  AhciEndCriticalSection(p);
  report_slot_search(outcome);
  return s;
}

// ---- PRD table
// ---------------------------------------------------------------------------------------

u32 SetPRDT(AhciPalInfo*, u8* table, physical_request* r) {
  const physical_transfer& t = r->physical_transfer;
  if (t.sg_count == 0 || t.sg_count > AHCI_MAX_PRD || t.sg_count > PREQ_SG_INLINE) {
    QxDebugPrint(0, "%s:  Number of SG Elements provided by StorPort exceeds AHCI limit.\n",
                 AHCI_MODULE_NAME);
    AHCI_BREAK();
    return 0;
  }
  u8* prd = table + CMDT_PRDT;
  for (u32 i = 0; i < t.sg_count; ++i, prd += PRD_SIZE) {
    const sg_descriptor& e = t.sg_array[i];
    AHCI_CHECK_TEXT(static_cast<u32>(e.address) != BIT_BUCKET, "SG address != BIT_BUCKET");
    // A zero-length element or one above the 22-bit byte count would become a 4 MiB PRD or a
    // silently cut transfer: refuse the request instead.
    if (e.length == 0 || e.length > PRD_MAX_BYTES) {
      QxDebugPrint(0, "%s:  SG Element length %u outside the PRD range.\n", AHCI_MODULE_NAME,
                   e.length);
      return 0;
    }
    u64 dba = 0;
    if (t.host_sg_flags) {
      dba = e.address;
      // Host buffers lie wherever the host's memory does, on this host mostly above 40 bits:
      // reported for the first such buffer only, since a line per command would cost the
      // command road more than the command and bury every other line of the log.
      static std::atomic<bool> high_host_address_reported{false};
      if ((dba >> 32) >= 0x100 &&
          !high_host_address_reported.exchange(true, std::memory_order_relaxed))
        AHCI_CHECK_TEXT(false, "host address below 40 bits");
    } else {
      dba = PAL_API_GetPhysicalAddress(0, reinterpret_cast<void*>(e.address), 0);
    }
    if ((dba & 1) || (e.length & 1)) {
      QxDebugPrint(0, "%s:  SG Element not word aligned or Byte count not even.\n",
                   AHCI_MODULE_NAME);
      return 0;
    }
    zbytes::put_le32(prd + PRD_DBA, static_cast<u32>(dba));
    zbytes::put_le32(prd + PRD_DBAU, static_cast<u32>(dba >> 32));
    zbytes::put_le32(prd + 8, 0);
    const u32 dw3 = zbytes::le32(prd + PRD_DW3);
    zbytes::put_le32(prd + PRD_DW3,
                     (dw3 & ~(PRD_DBC_MASK | PRD_I)) | ((e.length - 1) & PRD_DBC_MASK));
  }
  return t.sg_count;
}

// ---- issuing
// -------------------------------------------------------------------------------------------

namespace {

// Issues a built slot or holds it pending; port lock held.
void issue_slot(AhciPalInfo* a, AhciPortInfo* p, AhciCmdSlot* s) {
  PortInfoState& st = p->state;
  const u32 bit = 1u << s->slot_number;
  s->bActive = 1;
  if (st.ulAhciPortFlags & AHCI_PORT_FLAGS_HOLD) {
    st.pending |= bit;
    return;
  }
  if (!(ahci_rd(p, REG_CMD) & PORT_CMD_ST)) {
    st.pending |= bit;
    if (ahci_rd(p, REG_IS) == 0) StartCommandListProcessing(a, p);
    return;
  }
  if (!s->queued && st.ncq_outstanding != 0) {
    st.ulAhciPortFlags |= AHCI_PORT_FLAG_NON_QUEUED_WAIT;
    st.pending |= bit;
    return;
  }
  AHCI_CHECK_TEXT(!(ahci_rd(p, REG_CI) & bit), "slot clear in PxCI");
  AHCI_CHECK_TEXT(!(p->PendingCompletion & bit), "slot clear in PendingCompletion");
  if (s->queued) {
    AHCI_CHECK_TEXT(!(ahci_rd(p, REG_SACT) & bit), "slot clear in PxSACT");
    ahci_wr(p, REG_SACT, bit);
  }
  ahci_wr(p, REG_CI, bit);
  p->PendingCompletion |= bit;
  st.ulAhciPortFlags |= s->port_flag_bits;
  if (s->queued) ++st.ncq_outstanding;
}

}  // namespace

void SubmitPendingRequests(AhciPortInfo* p) {
  PortInfoState& st = p->state;
  u32 sact = 0;
  u32 ci = 0;
  const u32 ccs = (ahci_rd(p, REG_CMD) & PORT_CMD_CCS_MASK) >> PORT_CMD_CCS_SHIFT;
  for (u32 n = 1; n <= AHCI_SLOTS && st.pending && !(st.ulAhciPortFlags & AHCI_PORT_FLAGS_HOLD);
       ++n) {
    const u32 slot = (ccs + n) % AHCI_SLOTS;
    const u32 bit = 1u << slot;
    if (!(st.pending & bit)) continue;
    AhciCmdSlot* s = &p->slots[slot];
    if (s->queued) {
      st.pending &= ~bit;
      sact |= bit;
      ci |= bit;
      st.ulAhciPortFlags |= s->port_flag_bits;
      ++st.ncq_outstanding;
    } else if (st.ncq_outstanding == 0) {
      st.pending &= ~bit;
      ci |= bit;
      st.ulAhciPortFlags |= s->port_flag_bits;
      // A non-queued command goes out alone: a queued one issued beside it could reach the drive
      // first (the controller fetches from its own position, which a restart does not reset
      // with PxCMD.CCS), and a non-queued command meeting queued ones aborts them all.
      break;
    } else {
      st.ulAhciPortFlags |= AHCI_PORT_FLAG_NON_QUEUED_WAIT;
    }
  }
  p->PendingCompletion |= ci;
  if (sact) ahci_wr(p, REG_SACT, sact);
  if (ci) ahci_wr(p, REG_CI, ci);
}

// ---- sending
// ---------------------------------------------------------------------------------------------

u32 PAL_AHCI_SendRequest(pal_root* root, pal_phy_request* pr) {
  auto* r = static_cast<physical_request*>(pr->UserCmdPtr);
  AhciPalInfo* a = ahci_adapter(root);
  if (!a) {
    r->driver_status = DRIVER_STATUS_FAILED;
    r->iop_error = IOP_ERR_SELECTION_TIMEOUT;
    if (root && root->vcallout.pal_hisr) (void)root->vcallout.pal_hisr(root, pr);
    return 0;
  }
  // A drive outside the adapter's map has no port: fail it as a device that is not there.
  const u16 drive = r->actual_drive;
  const u32 port = drive < a->drive_to_port_count ? a->drive_to_port[drive] : MAX_PORTS_PER_HBA_QX;
  a->outstanding.fetch_add(1);
  // Requests are sent from several tasks at once: the peak is raised atomically.
  const u32 now = a->outstanding.load();
  std::atomic_ref<u32> peak(a->peak_outstanding);
  for (u32 seen = peak.load(std::memory_order_relaxed);
       now > seen && !peak.compare_exchange_weak(seen, now, std::memory_order_relaxed);) {
  }
  // The port's flags change under its lock (hot add and removal, on the interrupt side): this
  // command goes by one reading of them, taken under it together with the slot search.
  u16 flags = 0;
  AhciCmdSlot* s = nullptr;
  slot_search outcome = slot_search::found;
  if (port < MAX_PORTS_PER_HBA_QX) {
    AhciPortInfo* target = &a->ports[port];
    AhciBeginCriticalSection(target);
    flags = target->Flags;
    if (flags & PORT_FLAG_IMPLEMENTED) s = search_slot_locked(target, r, &outcome);
    AhciEndCriticalSection(target);
  }
  if (port >= MAX_PORTS_PER_HBA_QX || !(flags & PORT_FLAG_IMPLEMENTED)) {
    AHCI_CHECK_TEXT(false, "local_port < pPalInfo->ulPortsImplemented");
    r->driver_status = DRIVER_STATUS_FAILED;
    r->iop_error = IOP_ERR_SELECTION_TIMEOUT;
    AhciQueueCompletion(a, r);
    return 0;
  }
  report_slot_search(outcome);
  AhciPortInfo* p = &a->ports[port];
  u32 built = 0;
  if (s) {
    AHCI_CHECK_TEXT(s->bActive == 0, "pCmdSlot->bActive == FALSE");
    if (flags & PORT_FLAG_ATAPI) {
      built = SubmitATAPIRequest(p, r, s, false);
    } else {
      built = AhciTranslate(p, r, s, (flags & PORT_FLAG_NCQ) != 0);
    }
    AHCI_CHECK_TEXT(s->bActive == 0, "pCmdSlot->bActive == FALSE");
  }
  if (built) {
    AhciBeginCriticalSection(p);
    issue_slot(a, p, s);
    AhciEndCriticalSection(p);
    return 0;
  }
  if (r->driver_status || r->iop_error || r->iop_scsi_status) {
    QxDebugPrint(0, "%s:  Failing Ahci request. physical=%p. local drive=%d, Port %s. CDB=0x%x\n",
                 AHCI_MODULE_NAME, static_cast<void*>(r), static_cast<int>(port), p->name,
                 r->cdb[0]);
  }
  if (s) {
    s->pOriginalCmd = nullptr;
    s->pCommand = nullptr;
    s->queued = 0;
    s->port_flag_bits = 0;
    AhciReleaseSlot(p, s, 1);
  }
  AhciQueueCompletion(a, r);
  return 0;
}

// ---- devices
// --------------------------------------------------------------------------------------------

u32 GetPortIndexFromHandle(AhciPalInfo* a, u64 handle) {
  for (u32 i = 0; i < a->port_count && i < MAX_PORTS_PER_HBA_QX; ++i) {
    AhciPortInfo* p = &a->ports[i];
    AhciBeginCriticalSection(p);
    const bool match = (p->Flags & PORT_FLAG_IMPLEMENTED) && p->local_handle == handle;
    AhciEndCriticalSection(p);
    if (match) return i;
  }
  QxDebugPrint(0, "FAILED to find match for Handle 0x%llx!\n",
               static_cast<unsigned long long>(handle));
  AHCI_BREAK();
  return a->port_count;
}

u8 AhciGetLmLinkRate(u32 ssts) {
  switch ((ssts & SSTS_SPD_MASK) >> SSTS_SPD_SHIFT) {
    case 1:
      return 8;
    case 2:
      return 9;
    case 3:
      return 10;
    default:
      return 0;
  }
}

u32 PAL_AHCI_ScanDevice(pal_root* root) {
  AhciPalInfo* a = ahci_adapter(root);
  if (!a) {
    UART_Print(0, "Scan Device FAILED!\n");
    return 1;
  }
  UART_Print(0, "Enter %s: %d-port\n", "PAL_AHCI_ScanDevice", static_cast<int>(a->port_count));
  // The port records are shared with the interrupt side (hot add and removal): each port is
  // looked at under its lock, as the interrupt side does.
  for (u32 i = 0; i < MAX_PORTS_PER_HBA_QX; ++i) {
    AhciPortInfo* p = &a->ports[i];
    AhciBeginCriticalSection(p);
    AHCI_CHECK_TEXT(!(p->Flags & PORT_FLAG_DEVICE_PRESENT), "!pPortInfo->Flags.bDevicePresent");
    if ((p->Flags & PORT_FLAG_IMPLEMENTED) && !(p->Flags & PORT_FLAG_DEVICE_PRESENT)) {
      const u32 det = ahci_det(ahci_rd(p, REG_SSTS));
      if (det == SSTS_DET_ESTABLISHED) {
        PalAddDevice(p, 0);
      } else if (det & SSTS_DET_PRESENT) {
        UART_Print(0, "\nPort %s Unrecognized Device.  Is it SAS?\n", p->name);
      }
    }
    AhciEndCriticalSection(p);
  }
  UART_Print(0, "\n");
  AhciBeginAdapterSection(a);
  a->adapter_flags |= ADAPTER_FLAG_SCAN_DONE;
  AhciEndAdapterSection(a);
  return 0;
}

// Called with the port's lock held (scan and hot add); dropped around calls into the PAL.
void PalAddDevice(AhciPortInfo* p, u8 hot) {
  AhciPalInfo* a = p->adapter;
  pal_root* root = a->PalRootPtr;
  if (!(p->Flags & PORT_FLAG_IMPLEMENTED)) return;
  if (hot && !AhciScanDone(a)) {
    UART_Print(0, "Ignoring HotAdd for Port %s pre-ScanDevice call\n", p->name);
    return;
  }
  const u32 ssts = ahci_rd(p, REG_SSTS);
  if (ahci_det(ssts) != SSTS_DET_ESTABLISHED) {
    if (ssts & SSTS_DET_PRESENT)
      UART_Print(0, "\nPort %s Unrecognized Device.  Is it SAS?\n", p->name);
    return;
  }
  const u32 phy = p->port_number < a->port_to_drive_count ? a->port_to_drive[p->port_number] : 0;
  // The record is on the stack: the manager copies what it keeps during the call.
  pal_dev_base_info b{};
  b.DeviceType = PAL_DEV_SATA;
  b.NumHops = 1;
  b.NumPhys = 1;
  b.PALRootPtr = root;
  b.DevPhyMap[0] = 1;
  b.ParentPhyMap[0] = 1u << phy;
  // No command has been sent to the new device yet: the area still holds its signature.
  static_assert(sizeof b.SATA_Signature == sizeof p->signature_fis);
  std::memcpy(p->signature_fis, p->Memory.pReceiveFIS + hw::RFIS_RFIS, sizeof p->signature_fis);
  std::memcpy(&b.SATA_Signature, p->signature_fis, sizeof p->signature_fis);
  const char* prefix = "";
  if (!hot) {
    b.Handle = phy;
    p->Flags |= PORT_FLAG_DEVICE_PRESENT;
    p->local_handle = b.Handle;
    AhciEndCriticalSection(p);
    const pal_dev_index index =
        root->vcallout.add_device ? root->vcallout.add_device(&b) : PAL_INVALID_INDEX;
    AhciBeginCriticalSection(p);
    AHCI_CHECK_TEXT(index <= PAL_LAST_DEVICE_INDEX, "PalIndex < PAL_MAX_DEVICES");
    VPAL_AHCI_SaveRaidStackHandle(a, p, b.Handle);
  } else {
    prefix = "Hot-";
    b.Handle = (static_cast<u64>(OS_LP_Timer()) << 16) | phy;
    p->Flags |= PORT_FLAG_DEVICE_PRESENT;
    p->local_handle = b.Handle;
    pal_evt e{};
    e.Type = PAL_EVT_DEVICE_ADDED;
    e.RootIndex = root->RootIndex;
    e.Handle = b.Handle;
    e.DevBaseInfo = &b;
    AhciEndCriticalSection(p);
    if (root->vcallout.set_event) root->vcallout.set_event(&e);
    AhciBeginCriticalSection(p);
    // The event record holds a pointer into this frame: nothing may follow it once we return.
    e.DevBaseInfo = nullptr;
    VPAL_AHCI_SaveRaidStackHandle(a, p, b.Handle);
  }
  UART_Print(0, "%sAdded Port %s, LM PHY=%d. Local Hdl=%x, cpu=0x%x\n", prefix, p->name,
             static_cast<int>(phy), static_cast<u32>(p->local_handle), 0);
  if (root->vcallout.assign_cpu_for_device)
    (void)root->vcallout.assign_cpu_for_device(VPAL_AHCI_GetRaidStackHandle(a, p), 0);
  pal_phy_status ps{};
  ps.phy = static_cast<u8>(phy);
  ps.rate = AhciGetLmLinkRate(ssts);
  AhciEndCriticalSection(p);
  PAL_API_UpdateAdapterPhyStatus(root->RootIndex, &ps);
  AhciBeginCriticalSection(p);
}

void AhciHotAddDevice(AhciPortInfo* p, u32) {
  AhciPalInfo* a = p->adapter;
  const u32 cmd = ahci_rd(p, REG_CMD);
  if (cmd & AHCI_CMD_RUNNING_MASK) ahci_wr(p, REG_CMD, cmd & ~(PORT_CMD_ST | PORT_CMD_FRE));
  AhciResetPortData(p);
  StartCommandListProcessing(a, p);
  UART_Print(0, "Hot adding device in port %s\n", p->name);
  PalAddDevice(p, 1);
}

u32 PAL_AHCI_RemoveDevHandle(pal_root* root, u64 handle) {
  AhciPalInfo* a = ahci_adapter(root);
  if (!a) return 1;
  // The port's flags and handles change in interrupt context under its lock: the handle is
  // looked up again under it, since a hot add may have given the port a new one meanwhile.
  const u32 i = GetPortIndexFromHandle(a, handle);
  AhciPortInfo* p = i < a->port_count && i < MAX_PORTS_PER_HBA_QX ? &a->ports[i] : nullptr;
  bool removed = false;
  bool present = false;
  if (p) {
    AhciBeginCriticalSection(p);
    removed = p->local_handle == handle;
    present = (p->Flags & PORT_FLAG_DEVICE_PRESENT) != 0;
    if (removed) VPAL_AHCI_ClearAhciHandles(a, p);
    AhciEndCriticalSection(p);
  }
  if (!removed) {
    UART_Print(0, "Unable to remove Handle 0x%llx\n", static_cast<unsigned long long>(handle));
    return 1;
  }
  AHCI_CHECK_TEXT(!present, "pPortInfo->Flags.bDevicePresent == FALSE");
  UART_Print(0, "Succesfully removed Handle 0x%llx from Port %s\n",
             static_cast<unsigned long long>(handle), p->name);
  return 0;
}

void* PAL_AHCI_AllocRequest(pal_root*) {
  UART_Print(0, "PAL_AHCI_AllocRequest Function deprecated!\n");
  AHCI_BREAK();
  return nullptr;
}
