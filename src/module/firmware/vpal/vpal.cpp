// The virtual PAL: one PAL root (the parent, root 0) over one child root per AHCI controller.
// Adapter-wide operations fan out to the children; device handles a child reports are wrapped in
// virtual handles so that everything above the PAL sees one handle space; requests, resets and
// handle releases are unwrapped and passed to the owning child.
//
// Locking: the child list changes only under the PAL global lock (append at start-up, unlink at
// shutdown); fan-outs read the head under it and walk without it. The interrupt fan-out takes no
// lock and relies on the list changing only at start-up and shutdown.
#include "firmware/vpal/vpal.h"

#include <atomic>
#include <cstring>

#include "firmware/ahci/ahci.h"
#include "firmware/board/sw_raid/board_sw_raid.h"
#include "firmware/pal/pal.h"
#include "firmware/pal/pal_callouts.h"
#include "firmware/runtime/mem_manager.h"
#include "firmware/runtime/print.h"
#include "firmware/sas/sas_layer.h"
#include "hw/pci_ids.h"
#include "interface/glue_entry.h"

// Joins several child roots under one parent by translating the handle and root pointer at each
// crossing. PALInit_VM fills the parent's call table, VmDriver_AddDevice links a child and
// VmDriver_InitDevice hands it to the SAS or AHCI layer by board id. A device report goes up
// through vpal_wrap, which puts a small record in place of the child's handle; a request going
// down is rewritten from that record and put back by vpal_restore_request on completion. This
// pointer gives the parent to entry points that receive only an index. Shutdown stops, unlinks and
// frees the children in list order, then frees the handle records still found in the manager's
// paths.
pal_root* gpVmPalRoot = nullptr;

namespace {

const char* const M = AHCI_MODULE_NAME;

void dbg(const char* fmt) { PAL_API_DebugPrint(0, fmt, M); }

// On the parent, ProtocolRootPtr is the head of the child list; on a SAS child the same field
// holds its sas_layer, so this must be called with the parent only.
pal_root* first_child(pal_root* parent) { return static_cast<pal_root*>(parent->ProtocolRootPtr); }

// The caller must not hold the global lock. Only the head is read under it; the pNext links are
// followed after the release, so the result stays usable only while no child is being removed.
pal_root* head_unlocked(pal_root* parent) {
  AHCI_CHECK_TEXT(!PAL_API_IsGlobalLockHeld(), "!dwGlobalLockHeld");
  PAL_API_GetGlobalLock();
  pal_root* head = first_child(parent);
  PAL_API_ReleaseGlobalLock();
  return head;
}

// A child may leave an operation unset, and the null test skips it. The child's result is dropped,
// so one that fails does not keep the fan-out from reaching the next.
template <typename Fn>
void call_function(pal_root* child, Fn fn) {
  AHCI_CHECK_TEXT(fn != nullptr, "func");
  if (fn) (void)fn(child);
}

void call_function_with_dword_context(pal_root* child, u32 (*fn)(pal_root*, u32), u32 arg) {
  AHCI_CHECK_TEXT(fn != nullptr, "func");
  if (fn) (void)fn(child, arg);
}

// A virtual handle is the address of its vpal_handle stored as an integer. It must come from
// vpal_wrap and not have been freed; 0 unwraps to null, so entry points that accept 0 test for it
// first.
vpal_handle* unwrap(u64 h) { return reinterpret_cast<vpal_handle*>(h); }

// ---- the parent's CallIn ---------------------------------------------------------------------

u32 PAL_VM_SendRequest(pal_root*, pal_phy_request* r) {
  vpal_handle* v = unwrap(r->Handle);
  r->Handle = v->inner;
  // The record's address is kept here because Handle now carries the child's own handle;
  // vpal_restore_request reads it back at completion.
  r->SavedHandle = reinterpret_cast<u64>(v);
  r->PALRootPtr = v->child;
  // All three fields are rewritten before this call because a child may complete the request
  // inside it, as the SAS layer does. The request may therefore already be finished on return and
  // is not touched again.
  if (v->child->CallIn.send_request) (void)v->child->CallIn.send_request(v->child, r);
  return 0;
}

// Fan-outs of the interrupt now walking the list: a child is freed only once none is.
std::atomic<u32> vm_interrupts_running{0};

u32 PAL_VM_HwInterrupt(pal_root* parent, u32 context) {
  // Counted before the head is read, so that a walk which may still reach a child being unlinked
  // shows up in wait_for_interrupt_walks.
  vm_interrupts_running.fetch_add(1);
  for (pal_root* c = first_child(parent); c; c = c->pNext)
    call_function_with_dword_context(c, c->vCallIn.hw_interrupt, context);
  vm_interrupts_running.fetch_sub(1);
  return 0;
}

// Returns at once when no walk is running. The number of polls is bounded, so a walk that does not
// end cannot hang the shutdown.
void wait_for_interrupt_walks() {
  for (u32 i = 0; i < AHCI_QUIESCE_POLLS_MAX && vm_interrupts_running.load() != 0; ++i)
    PAL_API_StallExecution(AHCI_QUIESCE_POLL_US);
}

// Virtual handles the manager still holds would point at freed children after shutdown: release
// them and leave the paths without a handle.
void release_virtual_handles(pal_root* parent) {
  if (!PALMGR.PALDeviceInfo) return;
  for (u32 i = 0; i < PAL_MAX_DEVICES; ++i) {
    pal_device_info& e = PALMGR.PALDeviceInfo[i];
    for (pal_dev_path_info& path : e.Path) {
      // Skips paths of other roots, paths that never had a handle and those already released.
      if (path.PALRootPtr != parent || path.Handle == 0 || path.Handle == PAL_HANDLE_NONE) continue;
      parent->CallOut.free_memory(0, unwrap(path.Handle));
      // Marking the path makes a later pass skip it instead of freeing the record twice.
      path.Handle = PAL_HANDLE_NONE;
    }
  }
}

// A handle the layer freed is no path's any more: the shutdown's release must not free it again
// (a drive pulled just before the stop leaves its path to the manager's removal, which has not run).
void forget_virtual_handle(pal_root* parent, u64 handle) {
  if (!PALMGR.PALDeviceInfo) return;
  // The scan does not stop at the first match, so every path that carries the handle is cleared.
  for (u32 i = 0; i < PAL_MAX_DEVICES; ++i)
    for (pal_dev_path_info& path : PALMGR.PALDeviceInfo[i].Path)
      // The interrupt side looks handles up meanwhile (PAL_API_DevHandleToPath): one store.
      if (path.PALRootPtr == parent && __atomic_load_n(&path.Handle, __ATOMIC_RELAXED) == handle)
        __atomic_store_n(&path.Handle, PAL_HANDLE_NONE, __ATOMIC_RELAXED);
}

// Children are scanned one after another in list order. The answer is 0 even when a child's scan
// fails, so it says nothing about the devices found.
u32 PAL_VM_ScanDevice(pal_root* parent) {
  for (pal_root* c = head_unlocked(parent); c; c = c->pNext)
    call_function(c, c->CallIn.scan_device);
  return 0;
}

u32 PAL_VM_AbortTask(u8, u64, u16, pal_phy_request*) {
  dbg("%s:  PAL_VM_AbortTask not implemented.\n");
  return 0;
}
u32 PAL_VM_AbortTaskSet(u8 root_index, u64 handle, u16 code) {
  dbg("%s:  PAL_VM_AbortTaskSet not implemented.\n");
  PAL_API_SetDeviceState(root_index, handle, code, TM_CODE_ABORT_TS_DONE);
  return 0;
}
u32 PAL_VM_ResetLU(u8, u64, u16) {
  dbg("%s:  PAL_VM_ResetLU not implemented.\n");
  return 1;
}
u32 PAL_VM_ResetTarget(u8, u64 handle) {
  dbg("%s:  PAL_VM_ResetTarget.\n");
  if (!handle) return 0;
  vpal_handle* v = unwrap(handle);
  // The parent's operations sit in CallIn, but a child's reset sits in vCallIn and takes the child
  // root instead of an index. The child gets its own handle, since it does not know the virtual
  // one.
  if (v->child && v->child->vCallIn.reset_target)
    (void)v->child->vCallIn.reset_target(v->child, v->inner);
  return 0;
}
// Every child resets its ports; the parent root is the adapter the manager knows.
u32 PAL_VM_ResetAllPorts(u32) {
  pal_root* parent = gpVmPalRoot;
  if (!parent) return 1;
  u32 result = 0;
  // Results are OR-ed, so one failure does not stop the remaining resets but still shows: 0, 1, 0
  // gives 1. SAS roots are left out because their ProtocolRootPtr holds a sas_layer, not an AHCI
  // adapter.
  for (pal_root* c = head_unlocked(parent); c; c = c->pNext)
    if (!sas_layer_root(c)) result |= AhciResetAllPorts(ahci_adapter(c));
  // Reported once for the parent, and only when no child returned an error; with no AHCI child the
  // result stays 0 and the report is still made.
  if (result == 0) AhciReportAdapterReady(parent);
  return result;
}
u32 PAL_VM_SoftResetChip(u8, u32) {
  dbg("%s:  PAL_VM_SoftResetChip not implemented.\n");
  return 1;
}
u32 PAL_VM_ScanPort(pal_root*) {
  dbg("%s:  PAL_VM_ScanPort not implemented.\n");
  return 1;
}
u32 PAL_VM_RemoveDevHandle(pal_root* parent, u64 handle) {
  if (!handle) {
    AHCI_CHECK_TEXT(false, "Handle");
    return 4;
  }
  vpal_handle* v = unwrap(handle);
  // The child lets go of its own handle first, while the record that names child and handle still
  // exists.
  if (v->child && v->child->CallIn.remove_dev_handle)
    (void)v->child->CallIn.remove_dev_handle(v->child, v->inner);
  // Paths are cleared before the record is freed, so a lookup in between does not match a handle
  // whose memory is gone.
  forget_virtual_handle(parent, handle);
  parent->CallOut.free_memory(0, v);
  return 0;
}
u32 PAL_VM_ScanUpdateSGPIO(pal_root*, u64) { return 0; }
void* PAL_VM_AllocRequest(pal_root*) {
  return reinterpret_cast<void*>(static_cast<uintptr_t>(0x12345678));
}
u32 PAL_VM_DumpAdapterInfo(u8) {
  dbg("%s:  PAL_VM_DumpAdapterInfo not implemented.\n");
  return 1;
}
u32 PAL_VM_OneSecTimer(u8, u32) {
  dbg("%s:  PAL_VM_OneSecTimer not implemented.\n");
  return 0;
}
u32 PAL_VM_PLEventHandler(u8, u32) {
  dbg("%s:  PAL_VM_PLEventHandler not implemented.\n");
  return 0;
}
u32 PAL_VM_ShutdownAdapter(u8) {
  dbg("%s:  PAL_VM_ShutdownAdapter\n");
  pal_root* parent = gpVmPalRoot;
  if (!parent) return 0;
  pal_root* c = head_unlocked(parent);
  // Each child is shut down while still linked, then unlinked and freed. RemoveVirtualPal hands
  // back the next child because c->pNext can no longer be read after it.
  while (c) {
    call_function(c, c->vCallIn.shutdown_adapter);
    c = RemoveVirtualPal(c);
  }
  release_virtual_handles(parent);
  return 0;
}
u32 PAL_VM_DisableAdapter(u8) {
  dbg("%s:  PAL_VM_DisableAdapter\n");
  if (!gpVmPalRoot) return 0;
  for (pal_root* c = head_unlocked(gpVmPalRoot); c; c = c->pNext)
    call_function(c, c->vCallIn.disable_adapter);
  return 0;
}
u32 PAL_VM_EnableAdapter(u8, u32) {
  dbg("%s:  PAL_VM_EnableAdapter implemented.\n");
  if (!gpVmPalRoot) return 0;
  for (pal_root* c = head_unlocked(gpVmPalRoot); c; c = c->pNext)
    call_function(c, c->vCallIn.enable_adapter);
  return 0;
}
u32 PAL_VM_CSMIGetPhyInfo(u8, void*) {
  dbg("%s:  PAL_VM_CSMIGetPhyInfo not implemented.\n");
  return 0;
}
u32 PAL_VM_CSMIGetLinkErrors(u8, u32, void* record) {
  // The caller's record must have room for VPAL_LINK_ERROR_RECORD_SIZE bytes; it comes back with
  // all counters zero, and a null record is accepted.
  if (record) std::memset(record, 0, VPAL_LINK_ERROR_RECORD_SIZE);
  return 0;
}
u32 PAL_VM_PALSetAdapterPhy(u8, const pal_phy_setting*) {
  dbg("%s:  PAL_VM_PALSetAdapterPhy not implemented.\n");
  return 0;
}

// ---- the children's vcallout
// ---------------------------------------------------------------------

pal_dev_index PAL_VMCI_AddDevice(pal_dev_base_info* b) {
  (void)vpal_wrap(b);
  return PAL_MGR_AddDevice(b);
}

// The request is restored first because PAL_HISR is given the parent root and must see the handle
// and root it was sent with. For a SAS child this runs before send_request has returned.
u32 PAL_VMCI_HISR(pal_root* child, pal_phy_request* r) {
  vpal_restore_request(child, r);
  return PAL_HISR(child->pParentRoot, r);
}

void PAL_VMCI_SetEvent(pal_evt* e) {
  if (e->Type == PAL_EVT_DEVICE_ADDED) {
    AHCI_CHECK_TEXT(e->DevBaseInfo, "pEvent->DevBaseInfo");
    if (e->DevBaseInfo)
      AHCI_CHECK_TEXT(e->DevBaseInfo->PALRootPtr, "pEvent->DevBaseInfo->PALRootPtr");
    // The event and its device info must name the device alike, so the new virtual handle is
    // copied into the event too.
    if (e->DevBaseInfo && e->DevBaseInfo->PALRootPtr && vpal_wrap(e->DevBaseInfo))
      e->Handle = e->DevBaseInfo->Handle;
  } else if (e->Type == PAL_EVT_DEVICE_REMOVED) {
    // Unlike an added device, a removed one is not translated here: the child must already give
    // the handle the manager knows, not its own.
    AHCI_CHECK_TEXT(e->Handle, "pEvent->Handle");
  }
  PAL_MGR_SetEvent(e);
}

u32 PAL_VMCI_AssignCpuForDevice(u64, u32) { return 0; }
// A child's own handle means nothing in the manager's table, and nothing here maps it back to its
// record, so the answer is PAL_INVALID_INDEX for any input.
pal_dev_index PAL_VMCI_DevHandleToIndex(u64, u8) {
  dbg("%s:  Unable to provide LM index from local Handle!\n");
  AHCI_BREAK();
  return PAL_INVALID_INDEX;
}
void PAL_VMCI_UpdateExpanderPhyStatus(u8, u64, const pal_exp_phy_status*) {
  dbg("%s:  PAL_VMCI_UpdateExpanderPhyStatus Not Implemented.\n");
}
void PAL_VMCI_CompleteDeviceTaskMgmt(u8, u64, u32, u32) {
  dbg("%s:  PAL_VMCI_CompleteDeviceTaskMgmt Not Implemented.\n");
}
void PAL_VMCI_SetMemBarVirtAddr(u8 chip, u16 bar, void* address) {
  PAL_API_SetMemBARVirtAddr(chip, bar, address);
}
// The handle is passed on untranslated. PAL_VM_AbortTaskSet gives the same function the manager's
// handle, so a child has to supply that one as well.
void PAL_VMCI_SetDeviceState(u8 root_index, u64 handle, u32 code, u8 state) {
  PAL_API_SetDeviceState(root_index, handle, code, state);
}

// Every child gets the same table. Device reports, completions and events pass through this layer
// because their handles or roots may need rewriting; the entries from print onward lead straight
// to the PAL and runtime functions.
void fill_vcallout(pal_vcallout& v) {
  v.add_device = PAL_VMCI_AddDevice;
  v.pal_hisr = PAL_VMCI_HISR;
  v.set_event = PAL_VMCI_SetEvent;
  v.assign_cpu_for_device = PAL_VMCI_AssignCpuForDevice;
  v.dev_handle_to_index = PAL_VMCI_DevHandleToIndex;
  v.update_expander_phy_status = PAL_VMCI_UpdateExpanderPhyStatus;
  v.complete_device_task_mgmt = PAL_VMCI_CompleteDeviceTaskMgmt;
  v.set_mem_bar_virt_addr = PAL_VMCI_SetMemBarVirtAddr;
  v.set_device_state = PAL_VMCI_SetDeviceState;
  v.print = UART_Print;
  v.get_global_lock = PAL_API_GetGlobalLock;
  v.release_global_lock = PAL_API_ReleaseGlobalLock;
  v.is_global_lock_held = PAL_API_IsGlobalLockHeld;
  v.debug_print = PAL_API_DebugPrint;
  v.stall_execution = PAL_API_StallExecution;
  v.update_adapter_phy_status = PAL_API_UpdateAdapterPhyStatus;
  v.timer_create = PAL_API_TimerCreate;
  v.request_timer_call = PAL_API_RequestTimerCall;
  v.get_virtual_request_buffer = PAL_API_GetVirtualRequestBuffer;
  v.free_virtual_request_buffer = PAL_API_FreeVirtualRequestBuffer;
  v.sys_time_get = PAL_API_SysTimeGet;
  v.get_current_task_id = PAL_CO_GetCurrentTaskId;
  v.resume_task = PAL_CO_ResumeTask;
  v.suspend_current_task = PAL_CO_SuspendCurrentTask;
  v.timer_deactivate = PAL_API_TimerDeactivate;
  v.get_vrkd_control_info = PAL_API_GetVRKDControlInfo;
}

}  // namespace

// Rewrites b in place, so it must run once per report and only while PALRootPtr is still a child.
// For example, a child reports handle 5 and the record lands at 0x1000: the record keeps the child
// and 5, and b goes up with handle 0x1000 and the parent root. A later request for 0x1000 reaches
// that child as 5. When memory runs out, b is left unchanged.
bool vpal_wrap(pal_dev_base_info* b) {
  pal_root* c = b->PALRootPtr;
  pal_root* p = c->pParentRoot;
  auto* v = static_cast<vpal_handle*>(p->CallOut.alloc_memory(0, sizeof(vpal_handle)));
  if (!v) {
    dbg("%s:  PAL_VM_AddDevice insufficient resource while attempting to add device.\n");
    return false;
  }
  v->child = c;
  // Must be saved before the next line overwrites b->Handle, the only place the child's handle is
  // read from.
  v->inner = b->Handle;
  b->Handle = reinterpret_cast<u64>(v);
  b->PALRootPtr = p;
  return true;
}

// The inverse of PAL_VM_SendRequest. It relies on SavedHandle being untouched while the child owns
// the request.
void vpal_restore_request(pal_root* child, pal_phy_request* r) {
  r->Handle = r->SavedHandle;
  AHCI_CHECK_TEXT(r->PALRootPtr == child, "pPalPhysRequest->PALRootPtr == pVirtualRoot");
  r->PALRootPtr = child->pParentRoot;
}

u32 PALInit_VM(pal_root* root, u32) {
  PAL_API_DebugPrint(0, "%s:  PALInit_VM for LM PALRootPtr=%p\n", M, static_cast<void*>(root));
  pal_callin& c = root->CallIn;
  c.send_request = PAL_VM_SendRequest;
  c.hw_interrupt = PAL_VM_HwInterrupt;
  c.scan_device = PAL_VM_ScanDevice;
  c.abort_task = PAL_VM_AbortTask;
  c.abort_task_set = PAL_VM_AbortTaskSet;
  c.reset_lu = PAL_VM_ResetLU;
  c.reset_target = PAL_VM_ResetTarget;
  c.reset_all_ports = PAL_VM_ResetAllPorts;
  c.soft_reset_chip = PAL_VM_SoftResetChip;
  c.scan_port = PAL_VM_ScanPort;
  c.remove_dev_handle = PAL_VM_RemoveDevHandle;
  c.update_sgpio = PAL_VM_ScanUpdateSGPIO;
  c.alloc_request = PAL_VM_AllocRequest;
  c.dump_adapter_info = PAL_VM_DumpAdapterInfo;
  c.one_sec_timer = PAL_VM_OneSecTimer;
  c.pl_event_handler = PAL_VM_PLEventHandler;
  c.shutdown_adapter = PAL_VM_ShutdownAdapter;
  c.disable_adapter = PAL_VM_DisableAdapter;
  c.enable_adapter = PAL_VM_EnableAdapter;
  c.csmi_get_phy_info = PAL_VM_CSMIGetPhyInfo;
  c.csmi_get_link_errors = PAL_VM_CSMIGetLinkErrors;
  c.set_adapter_phy = PAL_VM_PALSetAdapterPhy;
  root->Protocol = 3;
  // Set, with the call table already filled, before pal_init runs, so that the callback finds a
  // working parent.
  gpVmPalRoot = root;
  // With this host type the parent is ready but pal_init is not called, and the result is still
  // success.
  if (PALMGR.HostSWType == 4) return 0;
  if (g_DrvrCallbackInterface.pal_init) g_DrvrCallbackInterface.pal_init(root, 0);
  return 0;
}

void* VmDriver_AddDevice(void* parent_root) {
  auto* parent = static_cast<pal_root*>(parent_root);
  if (!parent) return nullptr;
  auto* child = static_cast<pal_root*>(parent->CallOut.alloc_memory(0, sizeof(pal_root)));
  if (!child) {
    UART_Print(
        0, "VmDriver_AddDevice: Insufficient resources while attempting to init virtual root.\n");
    return nullptr;
  }
  // Zeroing gives the child a null pNext, which ends the list walks, and empty call tables, whose
  // null entries the fan-outs skip until the child's layer fills them.
  std::memset(static_cast<void*>(child), 0, sizeof *child);
  child->bVirtualRootFlag = 1;
  child->pParentRoot = parent;
  // The child shares the parent's index 0, as the manager knows only the parent root.
  child->RootIndex = 0;
  child->PALMGR = parent->PALMGR;
  child->CallOut.alloc_memory = PAL_CO_AllocMemory;
  child->CallOut.free_memory = PAL_CO_FreeMemory;
  fill_vcallout(child->vcallout);
  // Callers may come with or without the global lock, so it is taken only when not yet held and
  // released only if taken here.
  const bool held = PAL_API_IsGlobalLockHeld() != 0;
  if (!held) PAL_API_GetGlobalLock();
  // link points at the pointer to change, not at a child, so an empty list needs no special case:
  // with no children it is the parent's head, with A and B it ends at B's pNext. Appending keeps
  // the children in the order they were added.
  pal_root** link = reinterpret_cast<pal_root**>(&parent->ProtocolRootPtr);
  while (*link) link = &(*link)->pNext;
  *link = child;
  if (!held) PAL_API_ReleaseGlobalLock();
  return child;
}

u32 VmDriver_InitDevice(void* child_root, void* adapter, u32 board_id) {
  auto* child = static_cast<pal_root*>(child_root);
  AHCI_CHECK_TEXT(board_id, "BoardId");
  PAL_API_DebugPrint(4, "%s:  Enter VM_CallInitRoutine: Board=0x%x\n", M, board_id);
  // The SAS bring-up records the board id in the child itself; for AHCI it is set below, before
  // that layer's bring-up runs.
  if (board_id == hw::BOARD_ID_SAS_CONTROLLER && child) return PALInit_SAS_VPAL(child, adapter);
  if (this_board_is_any_ahci(board_id) && child) {
    AHCI_CHECK_TEXT(child->bVirtualRootFlag, "pPalRoot->bVirtualRootFlag");
    child->vBoardID = board_id;
    return PALInit_AHCI_VPAL(child, adapter);
  }
  // Also reached for a known board when the child is null.
  UART_Print(0, "VM_CallInitRoutine failed! BoardId=0x%x\n", board_id);
  AHCI_BREAK();
  return 1;
}

pal_root* RemoveVirtualPal(pal_root* c) {
  PAL_API_DebugPrint(0, "%s:  RemoveVirtualPal: virtual root %p\n", M, static_cast<void*>(c));
  pal_root* p = c->pParentRoot;
  // Read now, because c is freed before the function returns.
  pal_root* next = c->pNext;
  PAL_API_GetGlobalLock();
  pal_root** link = reinterpret_cast<pal_root**>(&p->ProtocolRootPtr);
  while (*link && *link != c) link = &(*link)->pNext;
  const bool found = *link == c;
  if (found) *link = next;
  PAL_API_ReleaseGlobalLock();
  AHCI_CHECK_TEXT(found, "pListPtr");
  // Waits after the unlink: walks that start from here on cannot find the child, so only those
  // already under way matter.
  wait_for_interrupt_walks();
  p->CallOut.free_memory(0, c);
  return found ? next : nullptr;
}
