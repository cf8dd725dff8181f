// The AHCI layer's two bindings to the PAL: the single-adapter root and the virtual-PAL child
// root, their common table part, the operations the layer does not carry out, and the SG mapping
// the virtual variant adds to sending.
#include "firmware/ahci/ahci.h"
#include "firmware/hal/hal_init.h"
#include "firmware/pal/pal.h"
#include "firmware/runtime/print.h"
#include "firmware/ahci/ahci_os.h"

namespace {

void not_implemented(const char* what, bool brk) {
  QxDebugPrint(0, "%s:  %s\n", AHCI_MODULE_NAME, what);
  if (brk) AHCI_BREAK();
}

u32 PAL_AHCI_AbortTask(u8, u64, u16, pal_phy_request*) {
  not_implemented("PAL_AHCI_AbortTask not implemented.", true);
  return 0;
}
u32 PAL_AHCI_AbortTaskSet(u8 root_index, u64 handle, u16 code) {
  not_implemented("PAL_AHCI_AbortTaskSet not applicable to SATA devices.", true);
  PAL_API_SetDeviceState(root_index, handle, code, TM_CODE_ABORT_TS_DONE);
  return 0;
}
u32 PAL_AHCI_ResetLU(u8, u64, u16) {
  not_implemented("PAL_AHCI_ResetLU not implemented.", true);
  return 1;
}
u32 PAL_AHCI_ResetAllPorts(u32) {
  pal_root* root = AhciGetPalRoot(0);
  if (AhciResetAllPorts(ahci_adapter(root)) != 0) return 1;
  AhciReportAdapterReady(root);
  return 0;
}
u32 PAL_AHCI_SoftResetChip(u8, u32) {
  not_implemented("PAL_AHCI_SoftResetChip not implemented.", true);
  return 1;
}
u32 PAL_AHCI_ScanPort(pal_root*) {
  not_implemented("PAL_AHCI_ScanPort not implemented.", true);
  return 1;
}
u32 PAL_AHCI_DumpAdapterInfo(u8) {
  not_implemented("PAL_AHCI_DumpAdapterInfo not implemented.", true);
  return 1;
}
u32 PAL_AHCI_OneSecTimer(u8, u32) {
  not_implemented("PAL_AHCI_OneSecTimer not implemented.", true);
  return 0;
}
u32 PAL_AHCI_CSMIGetPhyInfo(u8, void*) {
  not_implemented("PAL_AHCI_CSMIGetPhyInfo not implemented.", true);
  return 0;
}
u32 PAL_AHCI_CSMIGetLinkErrors(u8, u32, void*) { return 0; }
u32 PAL_AHCI_PLEventHandler(u8, u32) {
  not_implemented("PAL_AHCI_PLEventHandler not implemented.", false);
  return 0;
}
u32 PAL_AHCI_ScanUpdateSGPIO(pal_root*, u64) {
  not_implemented("PAL_AHCI_ScanUpdateSGPIO not implemented.", false);
  return 0;
}
u32 PAL_AHCI_PALSetAdapterPhy(u8, const pal_phy_setting*) {
  not_implemented("PAL_AHCI_PALSetAdapterPhy not implemented.", true);
  return 0;
}

u32 PAL_AssignCpuForDevice_Stub(u64, u32) { return 0; }

// Single-adapter operations: the root index is not looked at, there is one AHCI root.
u32 PAL_AHCI_ResetTarget(u8, u64 handle) {
  return AhciResetTarget(ahci_adapter(AhciGetPalRoot(0)), handle);
}
u32 PAL_AHCI_EnableAdapter(u8, u32) {
  AhciEnableAdapter(AhciGetPalRoot(0));
  return 0;
}
u32 PAL_AHCI_DisableAdapter(u8) {
  AhciDisableAdapter(AhciGetPalRoot(0));
  return 0;
}
u32 PAL_AHCI_ShutdownAdapter(u8) {
  AhciShutdownAdapter(AhciGetPalRoot(0));
  return 0;
}

u32 PAL_AHCI_ResetTarget_VPAL(pal_root* root, u64 handle) {
  return AhciResetTarget(ahci_adapter(root), handle);
}
u32 PAL_AHCI_EnableAdapter_VPAL(pal_root* root) {
  AhciEnableAdapter(root);
  return 0;
}
u32 PAL_AHCI_DisableAdapter_VPAL(pal_root* root) {
  AhciDisableAdapter(root);
  return 0;
}
u32 PAL_AHCI_ShutdownAdapter_VPAL(pal_root* root) {
  AhciShutdownAdapter(root);
  return 0;
}

void sanity_check_vcallouts(pal_root* root) {
  AHCI_CHECK_TEXT(root->vcallout.add_device, "pPalRoot->vcallout.add_device");
  AHCI_CHECK_TEXT(root->vcallout.pal_hisr, "pPalRoot->vcallout.pal_hisr");
  AHCI_CHECK_TEXT(root->vcallout.set_event, "pPalRoot->vcallout.set_event");
  if (!ahci_under_vpal()) return;
  const auto* slots = reinterpret_cast<void* const*>(&root->vcallout);
  static_assert(sizeof(pal_vcallout) == 26 * sizeof(void*));
  for (u32 i = 0; i < 26; ++i) AHCI_CHECK_TEXT(slots[i], "*ptr");
}

}  // namespace

void AhciPalCommonInit(pal_root* root) {
  AHCI_CHECK_TEXT(root->RootIndex == 0, "pPalRoot->RootIndex == 0");
  AHCI_CHECK_TEXT(root->vBoardID, "pPalRoot->vBoardID");
  AHCI_CHECK_TEXT(root->CallOut.alloc_memory, "pPalRoot->CallOut.alloc_memory");
  AHCI_CHECK_TEXT(root->CallOut.free_memory, "pPalRoot->CallOut.free_memory");
  pal_callin& c = root->CallIn;
  c.scan_device = PAL_AHCI_ScanDevice;
  c.remove_dev_handle = PAL_AHCI_RemoveDevHandle;
  c.alloc_request = PAL_AHCI_AllocRequest;
  c.abort_task = PAL_AHCI_AbortTask;
  c.abort_task_set = PAL_AHCI_AbortTaskSet;
  c.reset_lu = PAL_AHCI_ResetLU;
  c.reset_all_ports = PAL_AHCI_ResetAllPorts;
  c.soft_reset_chip = PAL_AHCI_SoftResetChip;
  c.scan_port = PAL_AHCI_ScanPort;
  c.update_sgpio = PAL_AHCI_ScanUpdateSGPIO;
  c.dump_adapter_info = PAL_AHCI_DumpAdapterInfo;
  c.csmi_get_phy_info = PAL_AHCI_CSMIGetPhyInfo;
  c.csmi_get_link_errors = PAL_AHCI_CSMIGetLinkErrors;
  c.one_sec_timer = PAL_AHCI_OneSecTimer;
  c.pl_event_handler = PAL_AHCI_PLEventHandler;
  c.set_adapter_phy = PAL_AHCI_PALSetAdapterPhy;
  sanity_check_vcallouts(root);
}

namespace {

// The driver calls its interrupt routine with the argument it keeps (the PAL root it was given).
u32 ahci_driver_isr(void* root, u32 vector) {
  return PAL_AHCI_HwInterrupt(static_cast<pal_root*>(root), vector);
}

}  // namespace

u32 PALInit_AHCI_Single(pal_root* root, u32) {
  if (!root->vBoardID) root->vBoardID = GetPCISubsystemID();
  root->CallIn.send_request = PAL_AHCI_SendRequest;
  root->CallIn.hw_interrupt = PAL_AHCI_HwInterrupt;
  root->CallIn.shutdown_adapter = PAL_AHCI_ShutdownAdapter;
  root->CallIn.disable_adapter = PAL_AHCI_DisableAdapter;
  root->CallIn.enable_adapter = PAL_AHCI_EnableAdapter;
  root->CallIn.reset_target = PAL_AHCI_ResetTarget;
  root->vcallout.add_device = PAL_MGR_AddDevice;
  root->vcallout.pal_hisr = PAL_HISR;
  root->vcallout.set_event = PAL_MGR_SetEvent;
  root->vcallout.assign_cpu_for_device = PAL_AssignCpuForDevice_Stub;
  AhciPalCommonInit(root);
  const u32 status = AhciInitializePal(root);
  // A set-up that failed left no adapter: the single-adapter operations find no root either.
  if (status == 0) AhciSavePalRoot(root);
  // The driver's handler of a lone AHCI controller calls the routine its record holds; without
  // one every interrupt of the disk controller would be lost and no request would complete.
  if (zorva_ctlr_info* h = glue_entry.get_disk_h_ptr()) {
    glue_entry.set_virtual_pal_root(h, root);
    (void)glue_entry.pal_save_hw_interrupt(h, 0, ahci_driver_isr);
  }
  return status;
}

u32 PALInit_AHCI_VPAL(pal_root* child, void* adapter_context) {
  AHCI_CHECK_TEXT(child, "pPalRoot");
  if (!child) return 1;
  AHCI_CHECK_TEXT(!child->pPsaContext, "!pPalRoot->pPsaContext");
  child->pPsaContext = adapter_context;
  child->CallIn.send_request = PAL_AHCI_SendRequest_VPAL;
  child->vCallIn.shutdown_adapter = PAL_AHCI_ShutdownAdapter_VPAL;
  child->vCallIn.disable_adapter = PAL_AHCI_DisableAdapter_VPAL;
  child->vCallIn.enable_adapter = PAL_AHCI_EnableAdapter_VPAL;
  child->vCallIn.reset_target = PAL_AHCI_ResetTarget_VPAL;
  child->vCallIn.hw_interrupt = PAL_AHCI_HwInterrupt;
  (void)glue_entry.pal_save_hw_interrupt(static_cast<zorva_ctlr_info*>(adapter_context), 0,
                                         ahci_driver_isr);
  AhciPalCommonInit(child);
  return AhciInitializePal(child);
}

u32 PAL_AHCI_SendRequest_VPAL(pal_root* root, pal_phy_request* r) {
  auto* preq = static_cast<physical_request*>(r->UserCmdPtr);
  if (preq->sg_mapping_flag) {
    const u32 status = AHCI_OS_BuildScatterGatherList(root, r);
    if (status != 0) {
      UART_Print(0, "Failed to map scatter/gather list (error %d)\n", static_cast<int>(status));
      // Nothing was mapped: the request fails without reaching the device.
      preq->sg_mapping_flag = 0;
      preq->driver_status = DRIVER_STATUS_FAILED;
      AhciPalInfo* a = ahci_adapter(root);
      if (a) {
        a->outstanding.fetch_add(1);
        AhciQueueCompletion(a, preq);
      } else if (root->vcallout.pal_hisr) {
        (void)root->vcallout.pal_hisr(root, r);
      }
      return 0;
    }
  }
  return PAL_AHCI_SendRequest(root, r);
}

u32 AHCI_OS_BuildScatterGatherList(pal_root* root, pal_phy_request* r) {
  auto* preq = static_cast<physical_request*>(r->UserCmdPtr);
  physical_transfer& t = preq->physical_transfer;
  if (t.sg_count > PREQ_SG_INLINE) return 1;
  return glue_entry.zorva_map_sg_list(static_cast<zorva_ctlr_info*>(root->pPsaContext), t.sg_array,
                                      t.sg_count, t.flags);
}

void AHCI_OS_FreeScatterGatherList(pal_root* root, pal_phy_request* r) {
  auto* preq = static_cast<physical_request*>(r->UserCmdPtr);
  physical_transfer& t = preq->physical_transfer;
  if (t.sg_count > PREQ_SG_INLINE) return;
  (void)glue_entry.zorva_unmap_sg_list(static_cast<zorva_ctlr_info*>(root->pPsaContext), t.sg_array,
                                       t.sg_count, t.flags);
}

void ahci_cli_fake_hot_add(u32) {}
void ahci_cli_fake_hot_remove(u32) {}
void ahci_cli_reset_counts() {}
void ahci_cli_show_stats() {}
