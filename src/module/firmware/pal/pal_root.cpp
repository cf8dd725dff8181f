// PAL roots: construction, forwarding to the physical layer's operations, adapter state, and the
// platform services a physical layer reaches through the PAL.
#include <cstdarg>
#include <cstddef>
#include <cstring>

#include "firmware/board/board.h"
#include "firmware/pal/drive_params.h"
#include "firmware/pal/io_engine.h"
#include "firmware/nvram/mfg_data.h"
#include "firmware/nvram/local_nvram_layout.h"
#include "firmware/nvram/nvram.h"
#include "firmware/pal/pal.h"
#include "firmware/pal/pal_callouts.h"
#include "firmware/pal/pal_io_state.h"
#include "firmware/pal/ris_services.h"
#include "firmware/runtime/lockup.h"
#include "firmware/runtime/mem_alloc.h"
#include "firmware/runtime/mem_manager.h"
#include "firmware/runtime/physical_request.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtos.h"
#include "firmware/runtime/run_flags.h"
#include "firmware/runtime/tasks.h"

pal_root PALRoot[PAL_MAX_ROOTS];

namespace {}  // namespace

pal_root* pal_root_at(u32 root_index) {
  if (root_index >= PAL_MAX_ROOTS) return nullptr;
  return PALMGR.PALRootPtr[root_index];
}

bool pal_ssp_initiator_hba() {
  return lnv_pl_ssp_initiator_config() && load_relaxed(CtrlrModeVars.all_connectors_hba) != 0;
}

// ---- construction ------------------------------------------------------------------------------

u32 PAL_API_Init(u8 index, void* register_base) {
  if (index >= PAL_MAX_ROOTS) return 0;
  pal_root* root = &PALRoot[index];
  root->MemBaseAddr = register_base;
  PALMGR.PALRootPtr[index] = root;
  root->RootIndex = index;
  root->PALMGR = &PALMGR;
  std::memcpy(root->WWN, get_board_wwid()->bytes, sizeof root->WWN);
  if (index > 0) root->WWN[7] = static_cast<u8>(root->WWN[7] + 24 * index);

  root->CallOut.log_event = PAL_CO_LogEvent;
  root->CallOut.alloc_memory = PAL_CO_AllocMemory;
  root->CallOut.free_memory = PAL_CO_FreeMemory;
  root->CallOut.mem_convert = PAL_CO_MemConvert;
  root->CallOut.empty5 = nullptr;
  root->CallOut.send_adapter_request = PAL_CO_SendAdapterRequest;
  root->CallOut.no_op = PAL_API_NoOp;
  root->CallOut.pre_lockup_save = HAL_CO_PreLockUp_SaveInfo;
  root->CallOut.lock_up = HAL_CO_LockUp;

  bringup_pal.PAL_CO_Init(root);
  root->CallOut.pl_init = bringup_pal.get_swr_pal_init(index);
  if (root->CallOut.pl_init) (void)root->CallOut.pl_init(root, 0);

  root->MinSupportedLinkRate = board_get_min_sas_link_rate();
  root->MaxSupportedLinkRate = board_get_max_sas_link_rate();
  return 0;
}

// ---- forwarding --------------------------------------------------------------------------------

u32 PAL_LISR(u32 index, u32 vector) {
  if (index >= PAL_MAX_ROOTS) return 0;
  pal_root* root = &PALRoot[index];
  if (!root->CallIn.hw_interrupt) return PAL_NOT_SUPPORTED;
  return root->CallIn.hw_interrupt(root, vector);
}

namespace {

template <typename Slot, typename... Args>
u32 forward(u8 index, Slot pal_callin::*slot, Args... args) {
  pal_root* root = pal_root_at(index);
  if (!root || !(root->CallIn.*slot)) return PAL_NOT_SUPPORTED;
  return (root->CallIn.*slot)(index, args...);
}

}  // namespace

u32 PAL_API_ResetChip(u8 index, u32 arg) {
  return forward(index, &pal_callin::soft_reset_chip, arg);
}
u32 PAL_API_OneSecTimer(u8 index, u32 arg) {
  return forward(index, &pal_callin::one_sec_timer, arg);
}
u32 PAL_API_PLEventHandler(u8 index, u32 arg) {
  return forward(index, &pal_callin::pl_event_handler, arg);
}
u32 PAL_API_EnableAdapter(u8 index, u32 arg) {
  return forward(index, &pal_callin::enable_adapter, arg);
}
u32 PAL_API_ShutdownAdapter(u32 index) {
  if (index >= PAL_MAX_ROOTS) return PAL_NOT_SUPPORTED;
  return forward(static_cast<u8>(index), &pal_callin::shutdown_adapter);
}
u32 PAL_API_DisableAdapter(u8 index) { return forward(index, &pal_callin::disable_adapter); }

u32 PAL_API_DumpAdapterInfo(u8 index) {
  pal_root* root = pal_root_at(index);
  if (!root || !root->CallIn.dump_adapter_info) return 1;
  return root->CallIn.dump_adapter_info(index) != 0 ? 1 : 0;
}

u32 PAL_API_ResetPort() { return PAL_NOT_SUPPORTED; }

// ---- adapter state -----------------------------------------------------------------------------

void PAL_API_DisableDiscovery(u8 index) {
  if (index >= PALMGR.PALRootCount) return;
  if (pal_root* root = pal_root_at(index)) root->Flags |= ROOTFLAG_DISCOVERY_DISABLED;
}

void PAL_API_FailAdapter(u8 index) {
  pal_root* root = pal_root_at(index);
  if (!root) return;
  root->AdapterState = PAL_ADAPTER_FAILED;
  UART_Print(0, "Adapter %u Failed !!!\n", index);
  for (u32 i = 0; i < PAL_MAX_DEVICES; ++i) {
    const pal_device_info* e = pal_entry(i);
    if (!pal_present(e) || e->Path[e->ActivePath].RootIndex != index) continue;
    if (drive_params[i].drive_present || drive_params[i].non_disk_device_present) {
      ris_pal.fail_drive(i, nullptr, FAIL_REASON_ADAPTER_FAILED);
    }
  }
}

void PAL_API_RestartAdapter(u8 index) {
  pal_root* root = pal_root_at(index);
  if (!root) return;
  if (root->AdapterState != PAL_ADAPTER_FAILED) root->AdapterState = 0;
  root->Flags |= ROOTFLAG_RESTARTED;
  const u32 outstanding = PalIoVars.physicals_outstanding.load();
  if (outstanding != 0) {
    UART_Print(0, "Adapter %u Bus Reset completed, cmds=%u\n", index, outstanding);
    return;
  }
  if (index >= IO_MAX_ADAPTERS) return;
  u8& delay = bus_reset_delay_counter[index];
  if (delay >= 4 && delay <= 8) {
    delay = static_cast<u8>(delay - 3);
    return;
  }
  delay = 0;
  io_pal.start_reset_recovery(index);
}

// ---- services for physical layers --------------------------------------------------------------

void PAL_API_WriteRegisterDword(volatile u32* address, u32 value) {
  (void)OS_WriteRegisterUlong(0, address, value);
}
u32 PAL_API_ReadRegisterDword(volatile u32* address) { return OS_ReadRegisterUlong(0, address); }

void PAL_API_GetGlobalLock() { OS_int_global_disable(); }
void PAL_API_ReleaseGlobalLock() { OS_int_global_enable(); }
u32 PAL_API_IsGlobalLockHeld() { return OS_interrupt_status_get() == 0 ? 1 : 0; }

u32 PAL_API_TimerCreate(void** out_timer, const char* name, void (*expiry)(unsigned long),
                        unsigned long arg, u32 first_us, u32 period_ms, u32 activate) {
  if (out_timer) *out_timer = nullptr;
  auto* t = static_cast<os_timer*>(__mem_alloc(MEM_POOL_LPRAM, 0, sizeof(os_timer)));
  if (!t) return 1;
  std::memset(static_cast<void*>(t), 0, sizeof *t);
  if (out_timer) *out_timer = t;
  // 32-bit arithmetic, truncating, as the physical layers expect.
  const u32 first_ticks = first_us * OS_TICKS_PER_SECOND / 1000000u;
  const u32 period_ticks = period_ms * OS_TICKS_PER_SECOND / 1000u;
  return OS_timer_create(t, name, expiry, arg, first_ticks, period_ticks, activate) == OS_SUCCESS
             ? 0
             : 1;
}

u32 PAL_API_RequestTimerCall(void* timer, u32 delay) {
  return OS_RequestTimerCall(static_cast<os_timer*>(timer), delay);
}

u32 PAL_API_TimerDeactivate(void* timer) {
  if (OS_timer_deactivate(static_cast<os_timer*>(timer)) != OS_SUCCESS) return 1;
  __mem_free(MEM_POOL_LPRAM, timer);
  return 0;
}

u64 PAL_API_SysTimeGet() { return OS_sys_time_get(); }
void PAL_API_StallExecution(u32 us) { (void)OS_StallExecution(us); }
void* PAL_API_GetMemBARVirtAddr(u8 chip, u16 bar) {
  return bringup_pal.PAL_CO_GetMemBARVirtAddr(chip, bar);
}
void PAL_API_SetMemBARVirtAddr(u8 chip, u16 bar, void* address) {
  bringup_pal.PAL_CO_SetMemBARVirtAddr(chip, bar, address);
}

void* PAL_API_GetVirtualRequestBuffer(pal_phy_request* r) {
  if (!r || !r->UserCmdPtr) return nullptr;
  auto* preq = static_cast<physical_request*>(r->UserCmdPtr);
  const u32 count = preq->physical_transfer.sg_count;
  if (count == 0 || count > PREQ_SG_INLINE) return nullptr;
  return OS_GetCissBufferVirtAddrBuffer(preq->physical_transfer.sg_array, count);
}

void PAL_API_FreeVirtualRequestBuffer(void* address, u32 count) {
  OS_FreeCissBufferVirtAddrBuffer(address, count);
}

u64 PAL_API_GetPhysicalAddress(u32, void* virt, u32) {
  return OS_GetPhysicalAddress(reinterpret_cast<u64>(virt));
}
u64 PAL_API_VirtToPhys(void* virt) { return OS_virt_to_phys(reinterpret_cast<u64>(virt)); }
u32 PAL_API_GetVRKDControlInfo(void* destination) {
  return bringup_pal.PAL_CO_GetVRKDControlInfo(destination);
}

void PAL_API_DebugPrint(u32 level, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  OS_DebugPrint(level, fmt, ap);
  va_end(ap);
}

void PAL_API_NoOp() {}
void PAL_CO_LogEvent() {}
u32 PAL_CO_GetCurrentTaskId() { return current_task_id(); }

u32 PAL_CO_SuspendCurrentTask(u32 task_id) {
  const u32 me = current_task_id();
  if (me == TASK_ID_NONE || me != task_id || task_id >= TASK_COUNT) return 8;
  return OS_queue_receive(mailbox[task_id], nullptr, OS_WAIT_FOREVER) == OS_SUCCESS ? 0 : 1;
}

u32 PAL_CO_ResumeTask(u32 task_id) {
  if (task_id >= TASK_COUNT) {
    UART_Print(0, "DEBUG ASSERT: %s file=%s function=%s line=%d\n", "TaskId < num_tasks", __FILE__,
               __func__, __LINE__);
    return 1;
  }
  mrv_drop_scope unlocked;
  return OS_queue_send(mailbox[task_id], nullptr, OS_NO_WAIT) == OS_SUCCESS ? 0 : 1;
}

u32 PAL_CO_SendAdapterRequest(pal_phy_request*) {
  // Adapter requests travel as internal commands, which no physical layer here sends: refuse.
  return 1;
}
