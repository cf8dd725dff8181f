// The SAS layer's root: bring-up over the controller the driver found, the PAL call-ins, the
// sending of SCSI requests to end devices, and the broadcast poll.
#include <algorithm>
#include <cstring>
#include <new>

#include "firmware/pal/pal.h"
#include "firmware/runtime/physical_request.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtos.h"
#include "firmware/runtime/scsi_status.h"
#include "firmware/sas/sas_layer.h"
#include "hw/pci_ids.h"
#include "hw/sas_ctl.h"
#include "hw/smp.h"
#include "interface/glue_entry.h"
#include "interface/lock_ranks.h"

namespace {

constexpr u32 DMA_ALIGN = 128;
constexpr u32 MS_TO_US = 1000;

void complete(pal_root* root, pal_phy_request* pr) {
  if (root->vcallout.pal_hisr) (void)root->vcallout.pal_hisr(root, pr);
}

void fail(physical_request* r, u8 error) {
  r->driver_status = DRIVER_STATUS_FAILED;
  r->iop_error = error;
}

// The outcome of a frame as the PAL reads a request.
void close_request(physical_request* r, const sas_frame_result& f, u32 total) {
  if (f.result == hw::SASC_RESULT_NO_DEVICE) return fail(r, IOP_ERR_SELECTION_TIMEOUT);
  if (f.result != hw::SASC_RESULT_DONE) return fail(r, IOP_ERR_TRANSPORT);
  r->iop_scsi_status = f.scsi_status;
  if (f.scsi_status == SCSI_STATUS_CHECK_CONDITION) {
    fail(r, IOP_ERR_CHECK);
    std::memcpy(&r->iop_sense_byte_0, f.sense, sizeof f.sense);
    return;
  }
  if (f.scsi_status != SCSI_STATUS_GOOD) return fail(r, IOP_ERR_CHECK);
  r->iop_error = IOP_ERR_DONE;
  r->driver_status = DRIVER_STATUS_GOOD;
  if (f.transferred < total) {
    r->driver_status = DRIVER_STATUS_DATA;
    r->iop_error = IOP_ERR_DATA_SHORT;
    r->iop_residual = total - f.transferred;
  }
}

// An SMP request to an expander: the frame comes in the first element of a two-element list (the
// answer's room is the second) or in the CDB bytes after the opcode (the answer's room is the
// only element).
void send_smp(sas_layer* L, u64 handle, physical_request* r, const sas_sg* sg, u32 sg_count) {
  const physical_transfer& t = r->physical_transfer;
  u8 frame[hw::SASC_FRAME_MAX] = {};
  u32 length = std::min<u32>(r->cdb_length, hw::SASC_FRAME_MAX);
  const sas_sg* answer = sg;
  if (sg_count == 2 && !t.host_sg_flags) {
    length = std::min(length, t.sg_array[0].length);
    std::memcpy(frame, reinterpret_cast<const void*>(t.sg_array[0].address), length);
    answer = sg + 1;
  } else if (sg_count == 1) {
    length = std::min<u32>(length, sizeof r->cdb);
    std::memcpy(frame, r->cdb, length);
    frame[0] = hw::SMP_REQUEST_FRAME;
  } else {
    return fail(r, IOP_ERR_TRANSPORT);
  }
  sas_lock(L);
  const sas_device* d = sas_find_local(L, handle);
  if (!d || d->kind != PAL_DEV_EXPANDER) {
    sas_unlock(L);
    return fail(r, IOP_ERR_SELECTION_TIMEOUT);
  }
  const sas_frame_result f = sas_smp_to(L, d->address, frame, length, answer, 1);
  sas_unlock(L);
  close_request(r, f, f.transferred);
}

u32 sas_send_request(pal_root* root, pal_phy_request* pr) {
  auto* r = static_cast<physical_request*>(pr->UserCmdPtr);
  sas_layer* L = sas_layer_of(root);
  physical_transfer& t = r->physical_transfer;
  if (!L || t.sg_count > hw::SASC_MAX_SG || t.sg_count > PREQ_SG_INLINE) {
    fail(r, !L ? IOP_ERR_SELECTION_TIMEOUT : IOP_ERR_TRANSPORT);
    complete(root, pr);
    return 0;
  }
  bool mapped = false;
  if (r->sg_mapping_flag && t.sg_count) {
    if (glue_entry.zorva_map_sg_list(L->ctx, t.sg_array, t.sg_count, t.flags) != 0) {
      UART_Print(0, "SAS: failed to map a scatter/gather list\n");
      r->sg_mapping_flag = 0;
      fail(r, IOP_ERR_TRANSPORT);
      complete(root, pr);
      return 0;
    }
    mapped = true;
  }
  sas_sg sg[hw::SASC_MAX_SG];
  u32 total = 0;
  bool sg_ok = true;
  for (u32 i = 0; i < t.sg_count; ++i) {
    const sg_descriptor& e = t.sg_array[i];
    if (e.length == 0 || e.length > hw::SASC_MAX_TRANSFER - total) {
      sg_ok = false;
      break;
    }
    sg[i].bus = t.host_sg_flags ? e.address
                                : PAL_API_GetPhysicalAddress(0, reinterpret_cast<void*>(e.address), 0);
    sg[i].length = e.length;
    total += e.length;
  }
  const u8 direction = t.sg_count == 0 ? hw::SASC_DIR_NONE
                       : (t.flags & 1) ? hw::SASC_DIR_OUT
                                       : hw::SASC_DIR_IN;
  const u32 cdb_length = r->cdb_length && r->cdb_length <= sizeof r->cdb ? r->cdb_length : 16;
  if (!sg_ok) {
    fail(r, IOP_ERR_TRANSPORT);
  } else if (r->request_type == PREQ_TYPE_SMP) {
    send_smp(L, pr->Handle, r, sg, t.sg_count);
  } else {
    sas_lock(L);
    const sas_device* d = sas_find_local(L, pr->Handle);
    if (!d || d->kind == PAL_DEV_EXPANDER) {
      sas_unlock(L);
      fail(r, IOP_ERR_SELECTION_TIMEOUT);
    } else {
      const sas_frame_result f =
          sas_scsi(L, d->address, r->cdb, cdb_length, direction, sg, t.sg_count);
      sas_unlock(L);
      close_request(r, f, total);
    }
  }
  if (mapped) {
    (void)glue_entry.zorva_unmap_sg_list(L->ctx, t.sg_array, t.sg_count, t.flags);
    r->sg_mapping_flag = 0;
  }
  complete(root, pr);
  return 0;
}

u32 sas_scan_device(pal_root* root) {
  sas_layer* L = sas_layer_of(root);
  return L ? sas_scan(L) : 1;
}

// The layer dropped its record of a device when it reported the removal: the manager's release of
// the handle finds nothing left to free.
u32 sas_remove_dev_handle(pal_root*, u64) { return 0; }
// The controller keeps no state between frames: there is nothing to enable or disable.
u32 sas_no_op_root(pal_root*) { return 0; }
// The controller raises no interrupt: every frame is finished when its doorbell write returns.
u32 sas_no_interrupt(pal_root*, u32) { return 0; }
// For the same reason a reset of a device finds no command of it outstanding.
u32 sas_reset_target(pal_root*, u64) { return 0; }

void broadcast_timer(unsigned long arg) {
  auto* L = reinterpret_cast<sas_layer*>(arg);
  if (L->stopping.load()) return;
  sas_poll_broadcast(L);
  if (!L->stopping.load() && L->timer)
    (void)PAL_API_RequestTimerCall(L->timer, SAS_BROADCAST_POLL_MS * MS_TO_US);
}

u32 sas_shutdown(pal_root* root) {
  sas_layer* L = sas_layer_of(root);
  if (!L) return 0;
  L->stopping.store(true);
  if (L->timer) {
    // A call that was running re-armed nothing once it saw the stop; the second deactivation
    // catches one that was past its check.
    (void)OS_timer_deactivate(static_cast<os_timer*>(L->timer));
    (void)PAL_API_TimerDeactivate(L->timer);
    L->timer = nullptr;
  }
  root->ProtocolRootPtr = nullptr;
  root->CallOut.free_memory(1, L->area);
  L->~sas_layer();
  root->CallOut.free_memory(0, L);
  return 0;
}

}  // namespace

sas_layer* sas_layer_of(const pal_root* root) {
  return sas_layer_root(root) ? static_cast<sas_layer*>(root->ProtocolRootPtr) : nullptr;
}

bool sas_layer_root(const pal_root* root) {
  return root && root->vBoardID == hw::BOARD_ID_SAS_CONTROLLER && root->ProtocolRootPtr;
}

u32 PALInit_SAS_VPAL(pal_root* child, void* adapter_context) {
  if (!child || !adapter_context) return 1;
  child->vBoardID = hw::BOARD_ID_SAS_CONTROLLER;
  auto* regs = static_cast<volatile u32*>(
      glue_entry.VPAL_OS_GetMemBARVirtAddr(static_cast<zorva_ctlr_info*>(adapter_context)));
  if (!regs || PAL_API_ReadRegisterDword(regs + hw::SASC_REG_ID / 4) != hw::SASC_ID_VALUE) {
    UART_Print(0, "SAS: the controller does not answer\n");
    return 1;
  }
  void* mem = child->CallOut.alloc_memory(0, sizeof(sas_layer));
  if (!mem) return 1;
  auto* L = new (mem) sas_layer;
  const u32 area_bytes = hw::SASC_CB_SIZE + SAS_BUFFER_BYTES + 2 * DMA_ALIGN;
  L->area = child->CallOut.alloc_memory(1, area_bytes);
  if (!L->area) {
    L->~sas_layer();
    child->CallOut.free_memory(0, L);
    return 1;
  }
  std::memset(L->area, 0, area_bytes);
  const auto base = reinterpret_cast<uintptr_t>(L->area);
  L->block = reinterpret_cast<u8*>((base + DMA_ALIGN - 1) & ~static_cast<uintptr_t>(DMA_ALIGN - 1));
  L->buffer = L->block + ((hw::SASC_CB_SIZE + DMA_ALIGN - 1) & ~(DMA_ALIGN - 1));
  L->block_bus = PAL_API_GetPhysicalAddress(0, L->block, 0);
  L->buffer_bus = PAL_API_GetPhysicalAddress(0, L->buffer, 0);
  L->root = child;
  L->ctx = static_cast<zorva_ctlr_info*>(adapter_context);
  L->regs = regs;
  os_spinlock_set_rank(&L->lock, &ZORVA_LOCK_SAS_LAYER);
  OS_InitializeSpinLock(&L->lock);
  child->pPsaContext = adapter_context;
  child->ProtocolRootPtr = L;
  pal_callin& c = child->CallIn;
  c.send_request = sas_send_request;
  c.scan_device = sas_scan_device;
  c.remove_dev_handle = sas_remove_dev_handle;
  child->vCallIn.shutdown_adapter = sas_shutdown;
  child->vCallIn.disable_adapter = sas_no_op_root;
  child->vCallIn.enable_adapter = sas_no_op_root;
  child->vCallIn.reset_target = sas_reset_target;
  child->vCallIn.hw_interrupt = sas_no_interrupt;
  if (PAL_API_TimerCreate(&L->timer, "SASBroadcast", broadcast_timer,
                          reinterpret_cast<unsigned long>(L), 0, 0, 0) == 0)
    (void)PAL_API_RequestTimerCall(L->timer, SAS_BROADCAST_POLL_MS * MS_TO_US);
  UART_Print(0, "SAS: layer up, root %p\n", static_cast<void*>(child));
  return 0;
}
