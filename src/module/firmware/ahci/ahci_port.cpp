// AHCI port start, COM reset and the two watchdog timers, port and target reset, and the
// reaction to link and presence changes (hot add, delayed hot add, hot removal, dead ports).
#include <cstring>

#include "firmware/ahci/ahci.h"
#include "firmware/pal/pal.h"
#include "firmware/runtime/print.h"

using namespace hw;

namespace {

void arm(void* timer) {
  if (timer) (void)PAL_API_RequestTimerCall(timer, AHCI_TIMER_US);
}

void clear_waits(PortInfoState& st) {
  st.read_log_deferred = 0;
  st.restart_wait = 0;
  st.comreset_wait = 0;
  st.forced_reset = 0;
}

}  // namespace

void AhciResetPortData(AhciPortInfo* p) {
  std::memset(&p->state, 0, sizeof p->state);
  for (u32 i = 0; i < AHCI_SLOTS; ++i) {
    AhciCmdSlot* s = &p->slots[i];
    AHCI_CHECK_TEXT(s->pOriginalCmd == nullptr, "pCmd->pOriginalCmd == NULL");
    AHCI_CHECK_TEXT(s->pCommand == nullptr, "pCmd->pCommand == NULL");
    s->bActive = 0;
    s->queued = 0;
    s->port_flag_bits = 0;
  }
  p->PendingCompletion = 0;
}

void StartCommandListProcessing(AhciPalInfo* a, AhciPortInfo* p) {
  PortInfoState& st = p->state;
  const u32 cmd = ahci_rd(p, REG_CMD);
  if (cmd & PORT_CMD_ST) {
    QxDebugPrint(0, "%s:  StartCommandListProcessing called for running command list.\n",
                 AHCI_MODULE_NAME);
    AHCI_BREAK();
    if (st.pending) SubmitPendingRequests(p);
    return;
  }
  if (st.restart_wait || st.comreset_wait) return;
  if (!(cmd & PORT_CMD_FRE)) ahci_wr(p, REG_CMD, cmd | PORT_CMD_FRE);
  ahci_wr(p, REG_SERR, 0xFFFFFFFF);
  ahci_wr(p, REG_IS, 0xFFFFFFFF);
  if (!ahci_link_ready(ahci_rd(p, REG_SSTS), ahci_rd(p, REG_TFD), cmd)) {
    st.restart_wait = 1;
    arm(a->CommandListTimer);
    return;
  }
  ahci_wr(p, REG_CMD, ahci_rd(p, REG_CMD) | PORT_CMD_ST);
  if (st.pending) SubmitPendingRequests(p);
}

void AhciComReset(AhciPalInfo*, AhciPortInfo* p) {
  ahci_wr(p, REG_SCTL, ahci_rd(p, REG_SCTL) | SCTL_DET_COMRESET);
  PAL_API_StallExecution(AHCI_COMRESET_HOLD_US);
  ahci_wr(p, REG_SCTL, ahci_rd(p, REG_SCTL) & ~SCTL_DET_COMRESET);
  for (u32 i = 0; i < 2 && !(ahci_rd(p, REG_SSTS) & SSTS_DET_PRESENT); ++i)
    PAL_API_StallExecution(AHCI_COMRESET_HOLD_US);
  ahci_wr(p, REG_SERR, 0xFFFFFFFF);
}

void CommandListTimerRoutine(unsigned long arg) {
  auto* a = reinterpret_cast<AhciPalInfo*>(arg);
  bool any_comreset = false;
  for (u32 i = 0; i < MAX_PORTS_PER_HBA_QX; ++i) {
    AhciPortInfo* p = &a->ports[i];
    AhciBeginCriticalSection(p);
    PortInfoState& st = p->state;
    if (!(p->Flags & PORT_FLAG_IMPLEMENTED) || !st.restart_wait) {
      AhciEndCriticalSection(p);
      continue;
    }
    u32 c = ahci_rd(p, REG_CMD);
    if (!(c & (PORT_CMD_ST | PORT_CMD_FRE))) {
      c |= PORT_CMD_FRE;
      ahci_wr(p, REG_CMD, c);
    }
    const u32 s = ahci_rd(p, REG_SSTS);
    u32 t = ahci_rd(p, REG_TFD);
    bool running = false;
    if (!(c & PORT_CMD_ST)) {
      if (ahci_link_ready(s, t, c) && !st.forced_reset) {
        ahci_wr(p, REG_CMD, c | PORT_CMD_ST);
        running = true;
      }
    } else if (ahci_det(s) == SSTS_DET_ESTABLISHED) {
      running = true;
    }
    if (running) {
      if (st.pending) SubmitPendingRequests(p);
    } else {
      if (c & PORT_CMD_FRE) ahci_wr(p, REG_CMD, c & ~(PORT_CMD_FRE | PORT_CMD_ST));
      AhciComReset(a, p);
      c = ahci_rd(p, REG_CMD);
      if (!(c & (PORT_CMD_ST | PORT_CMD_FRE))) {
        c |= PORT_CMD_FRE;
        ahci_wr(p, REG_CMD, c);
      }
      t = ahci_rd(p, REG_TFD);
      if (ahci_det(s) == SSTS_DET_ESTABLISHED && !(t & AHCI_TFD_BUSY) && !(c & PORT_CMD_CR)) {
        QxDebugPrint(0, "%s   COM Reset has immediately cleared the problem.\n", AHCI_MODULE_NAME);
        ahci_wr(p, REG_CMD, c | PORT_CMD_ST);
        AhciFailAllRequests(p, IOP_ERR_COMRESET);
      } else {
        st.comreset_wait = 1;
        QxDebugPrint(
            0, "%s   First COM Reset did not immediately clear problem.  Waiting 500msec...\n",
            AHCI_MODULE_NAME);
        any_comreset = true;
      }
    }
    if (!p->state.comreset_wait) {
      if (p->state.read_log_deferred && (ahci_rd(p, REG_CMD) & PORT_CMD_ST))
        NCQ_ErrSubmitReadLog(p);
      clear_waits(p->state);
    }
    AhciEndCriticalSection(p);
  }
  if (any_comreset) arm(a->ComResetTimer);
}

void ComResetTimerRoutine(unsigned long arg) {
  auto* a = reinterpret_cast<AhciPalInfo*>(arg);
  QxDebugPrint(4, "%s   Enter function: ComResetTimer()\n", AHCI_MODULE_NAME);
  for (u32 i = 0; i < MAX_PORTS_PER_HBA_QX; ++i) {
    AhciPortInfo* p = &a->ports[i];
    AhciBeginCriticalSection(p);
    if (!(p->Flags & PORT_FLAG_IMPLEMENTED) || !p->state.comreset_wait) {
      AhciEndCriticalSection(p);
      continue;
    }
    u32 c = ahci_rd(p, REG_CMD);
    if (!(c & (PORT_CMD_CR | PORT_CMD_FRE))) {
      c |= PORT_CMD_FRE;
      ahci_wr(p, REG_CMD, c);
    }
    const u32 s = ahci_rd(p, REG_SSTS);
    const u32 t = ahci_rd(p, REG_TFD);
    if (ahci_link_ready(s, t, c)) {
      ahci_wr(p, REG_CMD, c | PORT_CMD_ST);
      AhciFailAllRequests(p, IOP_ERR_COMRESET);
    } else {
      QxDebugPrint(0,
                   "%s   !! Port COM Reset did not clear problem.  Failing all requests with "
                   "selection timeout\n",
                   AHCI_MODULE_NAME);
      QxDebugPrint(0, "%s       TFD: %x,  SSTS: %x,  CMD: %x\n", AHCI_MODULE_NAME, t, s, c);
      AhciFailAllRequests(p, IOP_ERR_SELECTION_TIMEOUT);
    }
    AhciEndCriticalSection(p);
  }
}

void AhciResetPort(AhciPalInfo* a, AhciPortInfo* p) {
  AhciBeginCriticalSection(p);
  const u32 c = ahci_rd(p, REG_CMD);
  const u32 s = ahci_rd(p, REG_SSTS);
  ahci_wr(p, REG_CMD, c & ~PORT_CMD_ST);
  const u32 f = p->state.ulAhciPortFlags;
  AhciFailAllRequests(
      p, ahci_det(s) == SSTS_DET_ESTABLISHED ? IOP_ERR_TARGET_RESET : IOP_ERR_SELECTION_TIMEOUT);
  StartCommandListProcessing(a, p);
  // An NCQ error whose log was never read leaves the drive refusing queued commands until it is:
  // read it now, or once the timer has the port running.
  if ((f & AHCI_PORT_FLAG_NCQ_ERR_RECOVERY) && !(f & AHCI_PORT_FLAG_READ_LOG)) {
    p->state.ulAhciPortFlags |= AHCI_PORT_FLAG_NCQ_ERR_RECOVERY;
    if (ahci_rd(p, REG_CMD) & PORT_CMD_ST) {
      NCQ_ErrSubmitReadLog(p);
    } else {
      p->state.read_log_deferred = 1;
    }
  }
  AhciEndCriticalSection(p);
}

u32 AhciResetTarget(AhciPalInfo* a, u64 handle) {
  if (!a) return 1;
  const u32 i = GetPortIndexFromHandle(a, handle);
  if (i >= a->port_count || i >= MAX_PORTS_PER_HBA_QX) {
    UART_Print(0, "AhciResetTarget FAILED to find Handle 0x%llx\n",
               static_cast<unsigned long long>(handle));
    return 1;
  }
  AhciPortInfo* p = &a->ports[i];
  AhciResetPort(a, p);
  PAL_API_SetDeviceState(0, VPAL_AHCI_GetRaidStackHandle(a, p), 0x201, TM_CODE_RESET_DONE);
  return 0;
}

u32 AhciResetAllPorts(AhciPalInfo* a) {
  if (!a) return 1;
  for (u32 i = 0; i < MAX_PORTS_PER_HBA_QX; ++i) {
    AhciPortInfo* p = &a->ports[i];
    AhciBeginCriticalSection(p);
    const bool device = (p->Flags & PORT_FLAG_IMPLEMENTED) && (p->Flags & PORT_FLAG_DEVICE_PRESENT);
    AhciEndCriticalSection(p);
    if (device) AhciResetPort(a, p);
  }
  return 0;
}

void AhciReportAdapterReady(pal_root* root) {
  if (!root) return;
  mrv_guard lock;
  if (root->AdapterState != PAL_ADAPTER_FAILED) root->AdapterState = 0;
}

void AhciHotRemoveDevice(AhciPortInfo* p, u32) {
  AhciPalInfo* a = p->adapter;
  pal_root* root = a->PalRootPtr;
  UART_Print(0, "Device hot removed in port %s\n", p->name);
  if (p->Flags & PORT_FLAG_DEAD) {
    UART_Print(0, "Drive was dead\n");
    AHCI_BREAK();
    p->Flags &= ~PORT_FLAG_DEAD;
  }
  pal_evt e{};
  e.Type = PAL_EVT_DEVICE_REMOVED;
  e.RootIndex = root->RootIndex;
  e.Handle = VPAL_AHCI_GetRaidStackHandle(a, p);
  // The device is gone before the event leaves: the PAL event task may remove the handle while
  // this side still fails the port's requests.
  p->Flags &= ~PORT_FLAG_DEVICE_PRESENT;
  AhciEndCriticalSection(p);
  PAL_API_SetDeviceState(root->RootIndex, e.Handle, 0xFFFF, 8);
  if (root->vcallout.set_event) root->vcallout.set_event(&e);
  AhciBeginCriticalSection(p);
  AhciFailAllRequests(p, IOP_ERR_HOT_REMOVED);
  ahci_wr(p, REG_CMD, ahci_rd(p, REG_CMD) & ~PORT_CMD_ST);
}

void AhciLinkChange(AhciPortInfo* p, u32 is) {
  AhciPalInfo* a = p->adapter;
  ahci_wr(p, REG_IS, AHCI_IS_LINK);
  u32 s = ahci_rd(p, REG_SSTS);
  if (s != 0 && ahci_det(s) == SSTS_DET_ESTABLISHED) {
    if (p->Flags & PORT_FLAG_DEAD) {
      QxDebugPrint(0, "%s:  Port %s is no longer dead.\n", AHCI_MODULE_NAME, p->name);
      p->Flags &= ~PORT_FLAG_DEAD;
    }
  } else if (s != 0 && !(p->Flags & PORT_FLAG_DEAD)) {
    const u32 old = s;
    u32 n = 0;
    for (; n < AHCI_LINK_POLLS_MAX; ++n) {
      PAL_API_StallExecution(1);
      s = ahci_rd(p, REG_SSTS);
      if (ahci_det(s) == SSTS_DET_ESTABLISHED) {
        UART_Print(0, "Port %s Device is good\n", p->name);
        p->Flags &= ~PORT_FLAG_DEAD;
        break;
      }
      if (s == 0) {
        if (!(p->Flags & (PORT_FLAG_DEVICE_PRESENT | PORT_FLAG_DEAD))) {
          UART_Print(0, "\nPort %s Unrecognized Device or temporary glitch.  Is it SAS?\n",
                     p->name);
          p->Flags |= PORT_FLAG_DEAD;
        }
        break;
      }
    }
    QxDebugPrint(0, "%s:  Port %s SSTS went from 0x%x to 0x%x after %d 1us cycles.\n",
                 AHCI_MODULE_NAME, p->name, old, s, static_cast<int>(n));
  }
  const bool present = ahci_det(s) == SSTS_DET_ESTABLISHED;
  if (is & PORT_IS_PCS) {
    if (!(p->Flags & PORT_FLAG_DEVICE_PRESENT) && present) AhciHotAddDevice(p, p->port_number);
    ahci_wr(p, REG_SERR, SERR_DIAG_X);
  }
  if (is & PORT_IS_PRCS) {
    const u32 phy = p->port_number < a->port_to_drive_count ? a->port_to_drive[p->port_number] : 0;
    if (p->Flags & PORT_FLAG_DEVICE_PRESENT) {
      QxDebugPrint(0, "%s:  Link change for port %s, LM PHY=%d. SSTS=0x%x\n", AHCI_MODULE_NAME,
                   p->name, static_cast<int>(phy), s);
      pal_phy_status ps{};
      ps.phy = static_cast<u8>(phy);
      ps.rate = AhciGetLmLinkRate(s);
      AhciEndCriticalSection(p);
      PAL_API_UpdateAdapterPhyStatus(a->PalRootPtr->RootIndex, &ps);
      AhciBeginCriticalSection(p);
      if (!(s & SSTS_DET_PRESENT)) AhciHotRemoveDevice(p, p->port_number);
    } else if (present) {
      UART_Print(0, "Delayed hot add for %s\n", p->name);
      AhciHotAddDevice(p, p->port_number);
    }
    ahci_wr(p, REG_SERR, SERR_DIAG_N);
  }
}

void AhciChangePortFlags(AhciPortInfo* p, u16 set, u16 clear) {
  AhciBeginCriticalSection(p);
  p->Flags = static_cast<u16>((p->Flags & ~clear) | set);
  AhciEndCriticalSection(p);
}
