// AHCI adapter bring-up: register discovery, port limits by board, the carving of command lists,
// received-FIS areas and command tables, the two watchdog timers, port start, and enable, disable
// and shutdown of an adapter.
#include <cstdarg>
#include <cstring>

#include "firmware/ahci/ahci.h"
#include "firmware/board/board.h"
#include "firmware/board/sw_raid/board_sw_raid.h"
#include "firmware/pal/pal.h"
#include "firmware/runtime/print.h"
#include "firmware/ahci/ahci_os.h"
#include "interface/lock_ranks.h"
#include "kernel/log.h"

using namespace hw;

pal_root* g_PalAhciRootPtr = nullptr;
u32 g_AdapterCnt = 0;
u32 init_cnt = 0;
u8 g_DpcRunningTotal = 0;

const u16 lm_drive_to_ahci_phy_map_6_drive_legacy[6] = {0, 1, 2, 3, 4, 5};
const u16 lm_drive_to_ahci_phy_map_8_drive_vpal[8] = {0, 1, 2, 3, 4, 5, 6, 7};
const u16 lm_drive_to_ahci_phy_map_10_drive_vpal[10] = {0, 1, 2, 3, 0, 1, 2, 3, 4, 5};
const u16 ahci_phy_to_drive_map_6_port_legacy[6] = {0, 1, 2, 3, 4, 5};
const u16 ahci_phy_to_drive_map_8_port_vpal[8] = {0, 1, 2, 3, 4, 5, 6, 7};
const u16 ahci_phy_to_drive_map_6_port_vpal[6] = {0, 1, 2, 3, 8, 9};
const u16 ahci_phy_to_drive_map_4_port_vpal[4] = {4, 5, 6, 7};

// ---- output and small helpers -------------------------------------------------------------------

void ahci_debug_check(bool ok, const char* text, const char* file, const char* func, int line) {
  if (ok) return;
  printk("DEBUG ASSERT: %s file=%s function=%s line=%d\n", text, file, func, line);
}

void ahci_debug_break(const char* file, const char* func, int line) {
  printk("DBGBREAKPOINT at file %s, line %d, function %s\n", file, line, func);
}

u32 ahci_rd(const AhciPortInfo* p, ahci_reg r) {
  return PAL_API_ReadRegisterDword(p->Registers[r]);
}
void ahci_wr(const AhciPortInfo* p, ahci_reg r, u32 v) {
  PAL_API_WriteRegisterDword(p->Registers[r], v);
}

bool ahci_link_ready(u32 ssts, u32 tfd, u32 cmd) {
  return ahci_det(ssts) == SSTS_DET_ESTABLISHED && (tfd & AHCI_TFD_BUSY) == 0 &&
         (cmd & PORT_CMD_CR) == 0;
}

AhciPalInfo* ahci_adapter(const pal_root* root) {
  return root ? static_cast<AhciPalInfo*>(root->ProtocolRootPtr) : nullptr;
}

bool ahci_under_vpal() {
  const pal_root* r = PALMGR.PALRootPtr[0];
  return r && r->Protocol == 3;
}

u8* ahci_sense(physical_request* r) { return &r->iop_sense_byte_0; }

namespace {

bool primary_board(u32 board) {
  return this_board_is_wexil_primary_ahci(board) || this_board_is_tolvan_ahci(board);
}

u64 phys_of(const void* v) { return PAL_API_GetPhysicalAddress(0, const_cast<void*>(v), 0); }

u8* round_up(u8* p, uintptr_t align) {
  const uintptr_t v = reinterpret_cast<uintptr_t>(p);
  return reinterpret_cast<u8*>((v + align - 1) & ~(align - 1));
}

bool create_timers(AhciPalInfo* a) {
  const auto arg = reinterpret_cast<unsigned long>(a);
  const u32 r1 =
      PAL_API_TimerCreate(&a->ComResetTimer, "ComReset", ComResetTimerRoutine, arg, 0, 0, 0);
  const u32 r2 = PAL_API_TimerCreate(&a->CommandListTimer, "CommandListTimer",
                                     CommandListTimerRoutine, arg, 0, 0, 0);
  return r1 == 0 && r2 == 0;
}

void deactivate_timers(AhciPalInfo* a) {
  if (a->CommandListTimer) (void)PAL_API_TimerDeactivate(a->CommandListTimer);
  a->CommandListTimer = nullptr;
  if (a->ComResetTimer) (void)PAL_API_TimerDeactivate(a->ComResetTimer);
  a->ComResetTimer = nullptr;
}

// Takes the adapter record off its root and gives back its memory (what a set-up that stopped
// half-way did not get is null). A timer still armed would fire on the freed record: both stop
// first. Interrupt handlers read ProtocolRootPtr first: it is cleared, then running ones finish
// before the record goes away.
void release_adapter(pal_root* root, AhciPalInfo* a) {
  deactivate_timers(a);
  root->ProtocolRootPtr = nullptr;
  if (!ahci_quiesce_interrupts()) UART_Print(0, "AhciShutdownAdapter: interrupt still running\n");
  root->CallOut.free_memory(1, a->Pool.pAhciCommandPoolOrigAlloc);
  root->CallOut.free_memory(1, a->dma_area);
  std::memset(static_cast<void*>(a), 0, sizeof *a);
  root->CallOut.free_memory(0, a);
}

}  // namespace

// ---- the virtual-PAL abstraction ---------------------------------------------------------------

void* VPAL_AHCI_GetVirtualAddress(AhciPalInfo* a, u32 bar) {
  pal_root* root = a->PalRootPtr;
  void* addr = nullptr;
  if (ahci_under_vpal()) {
    addr = glue_entry.VPAL_OS_GetMemBARVirtAddr(static_cast<zorva_ctlr_info*>(root->pPsaContext));
  } else {
    addr = PAL_API_GetMemBARVirtAddr(root->RootIndex, static_cast<u16>(bar));
  }
  AHCI_CHECK(addr);
  return addr;
}

void VPAL_AHCI_SaveRaidStackHandle(AhciPalInfo*, AhciPortInfo* p, u64 handle) {
  if (ahci_under_vpal()) p->raid_stack_handle = handle;
}

u64 VPAL_AHCI_GetRaidStackHandle(AhciPalInfo*, AhciPortInfo* p) {
  return ahci_under_vpal() ? p->raid_stack_handle : p->local_handle;
}

void VPAL_AHCI_ClearAhciHandles(AhciPalInfo*, AhciPortInfo* p) {
  p->raid_stack_handle = 0;
  p->local_handle = 0;
}

void VPAL_AHCI_SetupDriveAndPhyRelationship(AhciPalInfo* a) {
  const u32 board = a->PalRootPtr->vBoardID;
  const u32 protocol = a->PalRootPtr->Protocol;
  auto unknown = [&] {
    UART_Print(0, "Ahci Error! Unknown drive map! Protocol= %d. Board=0x08%x\n",
               static_cast<int>(protocol), board);
  };
  if (board_arch_is_wexil_6_4_split()) {
    a->drive_to_port = lm_drive_to_ahci_phy_map_10_drive_vpal;
    a->drive_to_port_count = 10;
  } else if (board_arch_is_wexil_8_0_split()) {
    a->drive_to_port = lm_drive_to_ahci_phy_map_8_drive_vpal;
    a->drive_to_port_count = 8;
  } else {
    a->drive_to_port = lm_drive_to_ahci_phy_map_6_drive_legacy;
    a->drive_to_port_count = 6;
    if (!this_board_is_6_port_ahci(board)) unknown();
  }
  if (board_arch_is_wexil_6_4_split() && this_board_is_wexil_6_port_ahci(board)) {
    a->port_to_drive = ahci_phy_to_drive_map_6_port_vpal;
    a->port_to_drive_count = 6;
  } else if (board_arch_is_wexil_6_4_split() && this_board_is_wexil_4_port_ahci(board)) {
    a->port_to_drive = ahci_phy_to_drive_map_4_port_vpal;
    a->port_to_drive_count = 4;
  } else if (board_arch_is_wexil_8_0_split()) {
    AHCI_CHECK(this_board_is_wexil_8_port_ahci(a->PalRootPtr->vBoardID));
    a->port_to_drive = ahci_phy_to_drive_map_8_port_vpal;
    a->port_to_drive_count = 8;
  } else {
    if (board_arch_is_wexil_6_4_split() || !this_board_is_6_port_ahci(board)) unknown();
    a->port_to_drive = ahci_phy_to_drive_map_6_port_legacy;
    a->port_to_drive_count = 6;
  }
}

// ---- register discovery ------------------------------------------------------------------------

u32 AhciInitHbaRegisters(AhciPalInfo* a) {
  const u32 board = a->PalRootPtr->vBoardID;
  const u32 bar = this_board_is_wexil_8_port_ahci(board) ? 2 : 0;
  a->pAHCIBar = static_cast<u8*>(VPAL_AHCI_GetVirtualAddress(a, bar));
  AHCI_CHECK_TEXT(a->pAHCIBar, "pPalInfo->pAHCIBar");
  if (!a->pAHCIBar) {
    UART_Print(0, "\nAHCI Memory BAR is NULL!\n\n");
    return 1;
  }
  auto reg = [&](u32 off) { return reinterpret_cast<volatile u32*>(a->pAHCIBar + off); };
  a->CAP = reg(HBA_CAP);
  a->GHC = reg(HBA_GHC);
  a->IS = reg(HBA_IS);
  a->PI = reg(HBA_PI);
  a->VS = reg(HBA_VS);
  a->CCC_CTL = reg(HBA_CCC_CTL);
  a->CCC_PORTS = reg(HBA_CCC_PORTS);
  a->EM_LOC = reg(HBA_EM_LOC);
  a->EM_CTL = reg(HBA_EM_CTL);

  u32 max_ports = (PAL_API_ReadRegisterDword(a->CAP) & CAP_NP_MASK) + 1;
  if (max_ports > MAX_PORTS_PER_HBA_QX) {
    AHCI_CHECK_TEXT(false, "ulMaxPorts <= MAX_PORTS_PER_HBA_QX");
    UART_Print(0, "Limiting Ahci HBA to %d ports from %d ports\n",
               static_cast<int>(MAX_PORTS_PER_HBA_QX), static_cast<int>(max_ports));
    max_ports = MAX_PORTS_PER_HBA_QX;
  }
  if (PAL_API_ReadRegisterDword(a->PI) == 0) {
    const u32 cap_ports = max_ports;
    u32 pi = 0x3F;
    if (this_board_is_wexil_6_port_ahci(board) && max_ports > 6) {
      max_ports = 6;
    } else if (this_board_is_wexil_4_port_ahci(board) && max_ports > 4) {
      max_ports = 4;
      pi = 0x0F;
    } else {
      max_ports = 6;
    }
    // Never claim ports the controller does not have: a 4-port controller told 0x3F would have
    // the registers of two absent ports programmed.
    if (max_ports > cap_ports) {
      max_ports = cap_ports;
      pi = (1u << cap_ports) - 1;
    }
    UART_Print(
        0, "PI register is not set. Overriding based on board ID. Board=0x%x. PI=0x%x. Max=%d\n",
        board, pi, static_cast<int>(max_ports));
    PAL_API_WriteRegisterDword(a->PI, pi);
  }
  a->ulPortsImplemented = PAL_API_ReadRegisterDword(a->PI);
  AHCI_CHECK_TEXT(max_ports && a->ulPortsImplemented, "ulMaxPorts && ulPortsImplemented");
  UART_Print(0, "Ahci Init %c: Board=0x%x Ports= %d(%x)\n", primary_board(board) ? 'A' : 'B', board,
             static_cast<int>(max_ports), a->ulPortsImplemented);
  const u32 is = PAL_API_ReadRegisterDword(a->IS);
  if (is) UART_Print(0, "Non-zero interrupt status at init! IS=%x\n", is);

  a->port_count = 0;
  u32 remaining = a->ulPortsImplemented;
  static constexpr u32 offsets[REG_COUNT] = {PORT_CLB,  PORT_CLBU, PORT_FB,   PORT_FBU, PORT_IS,
                                             PORT_IE,   PORT_CMD,  PORT_TFD,  PORT_SIG, PORT_SSTS,
                                             PORT_SCTL, PORT_SERR, PORT_SACT, PORT_CI,  PORT_SNTF};
  for (u32 i = 0; i < MAX_PORTS_PER_HBA_QX && remaining; ++i) {
    AhciPortInfo* p = &a->ports[i];
    p->port_number = static_cast<u8>(i);
    if (!(remaining & (1u << i))) continue;
    p->Flags |= PORT_FLAG_IMPLEMENTED;
    for (u32 r = 0; r < REG_COUNT; ++r) p->Registers[r] = reg(ahci_port_base(i) + offsets[r]);
    p->adapter = a;
    p->name[0] = primary_board(board) ? 'A' : 'B';
    p->name[1] = static_cast<char>('0' + i);
    p->name[2] = 0;
    ++a->port_count;
    remaining &= ~(1u << i);
  }
  VPAL_AHCI_SetupDriveAndPhyRelationship(a);
  return 0;
}

// ---- port start and interrupt enables
// ------------------------------------------------------------

void AhciEnableInterrupts(AhciPalInfo* a) { PAL_API_WriteRegisterDword(a->GHC, AHCI_GHC_ON); }
void AhciDisableInterrupts(AhciPalInfo* a) { PAL_API_WriteRegisterDword(a->GHC, GHC_AE); }

void AhciStartHba(AhciPalInfo* a) {
  if (!(PAL_API_ReadRegisterDword(a->GHC) & GHC_AE))
    PAL_API_WriteRegisterDword(a->GHC, PAL_API_ReadRegisterDword(a->GHC) | GHC_AE);
  for (u32 i = 0; i < MAX_PORTS_PER_HBA_QX; ++i) {
    AhciPortInfo* p = &a->ports[i];
    if (!(p->Flags & PORT_FLAG_IMPLEMENTED)) continue;
    const u32 cmd = ahci_rd(p, REG_CMD);
    if (cmd & AHCI_CMD_RUNNING_MASK) ahci_wr(p, REG_CMD, cmd & ~(PORT_CMD_ST | PORT_CMD_FRE));
    const u64 clb = phys_of(p->Memory.pAhciHeaderStart);
    const u64 fb = phys_of(p->Memory.pReceiveFIS);
    AHCI_CHECK(clb);
    AHCI_CHECK(fb);
    ahci_wr(p, REG_CLB, static_cast<u32>(clb));
    ahci_wr(p, REG_CLBU, static_cast<u32>(clb >> 32));
    ahci_wr(p, REG_FB, static_cast<u32>(fb));
    ahci_wr(p, REG_FBU, static_cast<u32>(fb >> 32));
    AhciResetPortData(p);
    ahci_wr(p, REG_SERR, 0xFFFFFFFF);
    ahci_wr(p, REG_IS, 0xFFFFFFFF);
    PAL_API_WriteRegisterDword(a->IS, 1u << i);
    ahci_wr(p, REG_CMD, ahci_rd(p, REG_CMD) | PORT_CMD_FRE);
    ahci_wr(p, REG_IE, AHCI_IE_ALL);
    if (ahci_rd(p, REG_SSTS) & SSTS_DET_PRESENT) {
      const u32 tfd = ahci_rd(p, REG_TFD);
      if (tfd & AHCI_TFD_BAD) {
        UART_Print(0, "Resetting port %s, TFD=0x%04x\n", p->name, tfd);
        AhciComReset(a, p);
      }
      StartCommandListProcessing(a, p);
    }
  }
  PAL_API_WriteRegisterDword(a->GHC, AHCI_GHC_ON);
}

// ---- bring-up
// ---------------------------------------------------------------------------------------

u32 AhciInitializePal(pal_root* root) {
  ++init_cnt;
  ++g_AdapterCnt;
  if (g_AdapterCnt == 1) {
    UART_Print(0, "Ahci Compile: ");
    UART_Print(0, "Col Comp ");
    UART_Print(0, "\n");
  }
  u32 status = 1;
  AhciPalInfo* a = nullptr;
  // A set-up that stops half-way is taken back whole: the ports it had found have no command
  // lists or received-FIS areas yet, and nothing (the scan, a command, the stop) may find them.
  auto fail = [&] {
    UART_Print(0, "AhciInitPal FAILED! Status = 0x%x.\n\n", status);
    UART_Print(0, "AhciInitPal FAILED!!\n");
    AHCI_BREAK();
    if (a) release_adapter(root, a);
    if (g_AdapterCnt) --g_AdapterCnt;
    return status;
  };
  a = static_cast<AhciPalInfo*>(root->CallOut.alloc_memory(0, sizeof(AhciPalInfo)));
  if (!a) return fail();
  std::memset(static_cast<void*>(a), 0, sizeof *a);
  // The locks are made free before anything can reach the record: a zeroed lock word reads as
  // held. Every port record has one, implemented or not (the scan walks all eight).
  os_spinlock_set_rank(&a->lock, &ZORVA_LOCK_AHCI_ADAPTER);
  OS_InitializeSpinLock(&a->lock);
  for (AhciPortInfo& p : a->ports) {
    os_spinlock_set_rank(&p.lock, &ZORVA_LOCK_AHCI_PORT);
    OS_InitializeSpinLock(&p.lock);
  }
  root->ProtocolRootPtr = a;
  a->PalRootPtr = root;
  if (AhciInitHbaRegisters(a) != 0) return fail();
  root->MemBaseAddr = a->pAHCIBar;

  const u32 n = a->port_count;
  a->dma_size = n * AHCI_PORT_DMA_SIZE;
  a->dma_area =
      a->dma_size ? static_cast<u8*>(root->CallOut.alloc_memory(1, a->dma_size)) : nullptr;
  if (!a->dma_area) {
    UART_Print(0, "Pal Init: Unable to allocate AHCI dma mem.\n");
    AHCI_BREAK();
    return fail();
  }
  std::memset(a->dma_area, 0, a->dma_size);
  // n x 2,304 bytes leave room for n lists and FIS areas behind a base rounded up to 1 KiB.
  u8* base = round_up(a->dma_area, AHCI_DMA_ALIGN);

  a->command_pool_size = n * AHCI_PORT_TABLES_SIZE + AHCI_TABLE_ALIGN;
  a->Pool.pAhciCommandPoolOrigAlloc =
      static_cast<u8*>(root->CallOut.alloc_memory(1, a->command_pool_size));
  if (!a->Pool.pAhciCommandPoolOrigAlloc) {
    UART_Print(0, "Pal Init: Unable to allocate AHCI command list.\n");
    return fail();
  }
  std::memset(a->Pool.pAhciCommandPoolOrigAlloc, 0, a->command_pool_size);
  u8* tables = round_up(a->Pool.pAhciCommandPoolOrigAlloc, AHCI_TABLE_ALIGN);

  u32 l = 0;
  for (u32 i = 0; i < MAX_PORTS_PER_HBA_QX; ++i) {
    AhciPortInfo* p = &a->ports[i];
    if (!(p->Flags & PORT_FLAG_IMPLEMENTED)) continue;
    p->Memory.pAhciHeaderStart = base + l * CMD_LIST_SIZE;
    p->Memory.pReceiveFIS = base + n * CMD_LIST_SIZE + l * RFIS_SIZE;
    p->Memory.pAhciCommandStart = tables + l * AHCI_PORT_TABLES_SIZE;
    p->recovery_table = p->Memory.pAhciCommandStart + AHCI_RECOVERY_TABLE_OFFSET;
    AHCI_CHECK_TEXT((phys_of(p->Memory.pAhciHeaderStart) & (AHCI_DMA_ALIGN - 1)) == 0,
                    "command list 1 KiB aligned");
    AHCI_CHECK_TEXT((phys_of(p->Memory.pReceiveFIS) & (RFIS_SIZE - 1)) == 0,
                    "received FIS 256-byte aligned");
    for (u32 s = 0; s < AHCI_SLOTS; ++s) {
      AhciCmdSlot* slot = &p->slots[s];
      slot->slot_number = static_cast<u8>(s);
      slot->pAhciCmd = p->Memory.pAhciCommandStart + s * AHCI_CMD_TABLE_SIZE;
      slot->AhciCmdPhysicalAddress = phys_of(slot->pAhciCmd);
      slot->header = p->Memory.pAhciHeaderStart + s * CMD_HEADER_SIZE;
      AHCI_CHECK_TEXT((reinterpret_cast<uintptr_t>(slot->pAhciCmd) & (AHCI_TABLE_ALIGN - 1)) == 0,
                      "command table 128-byte aligned");
      AHCI_CHECK_TEXT((slot->AhciCmdPhysicalAddress & (AHCI_TABLE_ALIGN - 1)) == 0,
                      "command table physical address 128-byte aligned");
    }
    ++l;
  }

  if (!create_timers(a)) UART_Print(0, "AhciInitPal: timer creation failed\n");
  AhciStartHba(a);
  const u32 cap = PAL_API_ReadRegisterDword(a->CAP);
  if (cap & CAP_EMS) {
    QxDebugPrint(0, "%s:  System supports Enclosure Management\n", AHCI_MODULE_NAME);
    a->adapter_flags |= ADAPTER_FLAG_EMS;
  }
  for (u32 i = 0; i < MAX_PORTS_PER_HBA_QX; ++i) {
    AhciPortInfo* p = &a->ports[i];
    if (!(p->Flags & PORT_FLAG_IMPLEMENTED)) continue;
    u32 cmd = ahci_rd(p, REG_CMD);
    if (!(cmd & (PORT_CMD_HPCP | PORT_CMD_ESP))) continue;
    if ((cap & CAP_SALP) && (cmd & PORT_CMD_ALPE)) ahci_wr(p, REG_CMD, cmd & ~PORT_CMD_ALPE);
    ahci_wr(p, REG_SCTL, ahci_rd(p, REG_SCTL) | 0x300);
  }
  UART_Print(0, "Pool sizes: Command=%d, Dma=%d, Dpc=%d\n", static_cast<int>(a->command_pool_size),
             static_cast<int>(a->dma_size), 0);
  UART_Print(0, "AhciInitPal PASSED\n\n");
  return 0;
}

// ---- enable, disable, shutdown ---------------------------------------------------------------

void AhciEnableAdapter(pal_root* root) {
  AhciPalInfo* a = ahci_adapter(root);
  if (!a) return;
  AHCI_CHECK_TEXT(!a->CommandListTimer, "!pPalInfo->CommandListTimer");
  AHCI_CHECK_TEXT(!a->ComResetTimer, "!pPalInfo->ComResetTimer");
  if (!a->CommandListTimer && !a->ComResetTimer) (void)create_timers(a);
  if (AhciInitHbaRegisters(a) != 0) return;
  AhciStartHba(a);
}

void AhciDisableAdapter(pal_root* root) {
  AhciPalInfo* a = ahci_adapter(root);
  if (!a) return;
  deactivate_timers(a);
  AhciDisableInterrupts(a);
}

void AhciShutdownAdapter(pal_root* root) {
  AhciPalInfo* a = ahci_adapter(root);
  QxDebugPrint(0, "%s:  AhciShutdownAdapter PalRoot=%llx\n", AHCI_MODULE_NAME,
               static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(root)));
  if (!a) return;
  AhciDisableInterrupts(a);
  if (g_AdapterCnt) --g_AdapterCnt;
  UART_Print(0, "AhciRemoveAdapter, cnt=%d\n", static_cast<int>(g_AdapterCnt));
  release_adapter(root, a);
  if (g_AdapterCnt == 0) {
    UART_Print(0, "AhciCleanupGlobals\n");
    g_PalAhciRootPtr = nullptr;
    g_DpcRunningTotal = 0;
  }
}

void AhciSavePalRoot(pal_root* root) {
  AHCI_CHECK_TEXT(g_PalAhciRootPtr == nullptr, "g_PalAhciRootPtr == NULL");
  g_PalAhciRootPtr = root;
}

pal_root* AhciGetPalRoot(u32) { return g_PalAhciRootPtr; }
