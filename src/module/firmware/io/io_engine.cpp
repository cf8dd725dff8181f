// Least behaviour of the I/O engine's entry points used by the drive-access layer.
#include "firmware/pal/io_engine.h"

#include "firmware/drive/core/internal_command.h"
#include "firmware/pal/drive_params.h"
#include "firmware/io/io_path.h"
#include "firmware/pal/pal.h"
#include "firmware/runtime/physical_request.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtos.h"

u8 bus_reset_delay_counter[IO_MAX_ADAPTERS];
std::atomic<u32> one_sec_tick{0};
std::atomic<u32> io_reset_recoveries_started{0};

namespace {

bool valid_drive(u32 d) { return d < IO_MAX_DRIVES; }

}  // namespace

int queue_drive_request(physical_request* r) {
  mrv_guard lock;
  const u32 d = r->actual_drive;
  pal_device_info* e = pal_entry(d);
  if (!valid_drive(d) || !pal_present(e)) return QDR_DEVICE_BUSY;
  if (e->DevState & DEVSTATE_FAILED) {
    r->driver_status = DRIVER_STATUS_FAILED;
    physical_request_complete(r);
    return QDR_SENT;
  }
  if (e->DevState != 0) return QDR_DEVICE_BUSY;
  if (PalIoVars.driver_disabled.load() && r->originator_code != ORIG_INTERNAL_COMMAND) {
    return QDR_HALTED;
  }
  const u8 p = e->ActivePath;
  pal_root* root = e->Path[p].PALRootPtr;
  if (!root) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"  // the message keeps its zero-padded pointer
    UART_Print(0, "FAILED: QDR PALRootPtr is NULL for PR=0x%08p D%03u p%u\n",
               static_cast<void*>(r), d, p);
#pragma GCC diagnostic pop
    return QDR_DEVICE_BUSY;
  }
  if (root->AdapterState == PAL_ADAPTER_IN_RESET) return QDR_ADAPTER_RECOVERY;
  r->path = p;
  r->PALPhyReq.PALRootPtr = root;
  r->PALPhyReq.UserCmdPtr = r;
  r->PALPhyReq.Handle = e->Path[p].Handle;
  pal_drive_io[d].outstanding.fetch_add(1);
  PalIoVars.physicals_outstanding.fetch_add(1);
  if (r->queue_flags & PREQ_QUEUE_LONG_CMD) pal_drive_io[d].long_cmds.fetch_add(1);
  auto send = root->CallIn.send_request;
  if (!send) {
    // Nothing can carry it: complete it as failed through the normal completion road.
    r->driver_status = DRIVER_STATUS_FAILED;
    mrv_drop_scope unlocked;
    PAL_HISR(root, &r->PALPhyReq);
    return QDR_SENT;
  }
  mrv_drop_scope unlocked;
  (void)send(root, &r->PALPhyReq);
  return QDR_SENT;
}

void queue_elevator_request(physical_request* r, u32 at_head) {
  const u32 d = r->actual_drive;
  {
    mrv_guard lock;
    if (!valid_drive(d)) {
      // Nothing can carry it: it ends as failed rather than waiting for ever.
      r->driver_status = DRIVER_STATUS_FAILED;
      r->iop_error = IOP_ERR_NO_PATH;
      physical_request_complete(r);
      return;
    }
    if (at_head) {
      r->elevator_down = pdd[d].queue_head;
      pdd[d].queue_head = r;
      if (!pdd[d].queue_tail) pdd[d].queue_tail = r;
    } else {
      r->elevator_down = nullptr;
      if (pdd[d].queue_tail) {
        pdd[d].queue_tail->elevator_down = r;
      } else {
        pdd[d].queue_head = r;
      }
      pdd[d].queue_tail = r;
    }
    // A drive with nothing in flight has no completion to start its queue: a retry put back
    // from a completion would wait for ever.
    if (!at_head || pal_drive_io[d].outstanding.load() != 0) return;
  }
  (void)elevator_submit(d);
}

int elevator_submit(u32 d) {
  if (!valid_drive(d)) return ELEVATOR_EMPTY;
  physical_request* r = nullptr;
  {
    mrv_guard lock;
    r = pdd[d].queue_head;
    if (!r) return ELEVATOR_EMPTY;
    pdd[d].queue_head = r->elevator_down;
    if (!pdd[d].queue_head) pdd[d].queue_tail = nullptr;
    r->elevator_down = nullptr;
  }
  const int rc = queue_drive_request(r);
  if (rc != QDR_SENT) {
    mrv_guard lock;
    r->elevator_down = pdd[d].queue_head;
    pdd[d].queue_head = r;
    if (!pdd[d].queue_tail) pdd[d].queue_tail = r;
  }
  return rc;
}

void restart_device(u32 d) {
  pal_device_info* e = pal_entry(d);
  if (!valid_drive(d) || !pal_present(e)) return;
  pal_root* root = e->Path[e->ActivePath].PALRootPtr;
  if (root && root->AdapterState == PAL_ADAPTER_IN_RESET) return;
  if (pal_drive_io[d].outstanding.load() != 0) return;
  while (elevator_submit(d) == QDR_SENT) {
  }
}

void restart_adapter(u32 a) {
  for (u32 d = 0; d < IO_MAX_DRIVES; ++d) {
    pal_device_info* e = pal_entry(d);
    if (!pal_present(e) || e->Path[e->ActivePath].RootIndex != a) continue;
    if (pal_drive_io[d].outstanding.load() == 0) restart_device(d);
  }
}

void start_reset_recovery(u32 a) {
  pal_root* root = pal_root_at(a);
  if (root && (root->Flags & ROOTFLAG_SKIP_RESET_RECOVERY)) {
    root->Flags &= ~ROOTFLAG_SKIP_RESET_RECOVERY;
  } else {
    io_reset_recoveries_started.fetch_add(1);
  }
  PalIoVars.adapter_reset_recovery.store(0, std::memory_order_relaxed);
  if (root && root->AdapterState == PAL_ADAPTER_IN_RESET) root->AdapterState = 0;
  restart_adapter(a);
}

void handle_adapter_reset(u32 a) {
  mrv_guard lock;
  pal_root* root = pal_root_at(a);
  if (root) root->AdapterState = PAL_ADAPTER_IN_RESET;
  PalIoVars.adapter_reset_recovery.store(1, std::memory_order_relaxed);
  if (a < IO_MAX_ADAPTERS) bus_reset_delay_counter[a] = 8;
  for (u32 d = 0; d < IO_MAX_DRIVES; ++d) {
    pal_device_info* e = pal_entry(d);
    if (!pal_present(e) || e->Path[e->ActivePath].RootIndex != a) continue;
    if (!(e->DevState & DEVSTATE_FAILED)) e->DevState = 0;
    if (drive_params[d].drive_present)
      pal_drive_io[d].settings_reapply.store(1, std::memory_order_relaxed);
  }
}

void check_device_iofreeze_timeout(u32 index) {
  pal_device_info* e = pal_entry(index);
  if (!pal_present(e)) return;
  u8 root_index = 0;
  u64 handle = PAL_HANDLE_NONE;
  {
    mrv_guard lock;
    if (!(e->DevState & DEVSTATE_IO_FROZEN) || (e->DevState & DEVSTATE_REMOVAL_PENDING)) return;
    if (e->ioFreezeCountdown != 0) {
      --e->ioFreezeCountdown;
      if (e->ioFreezeCountdown != 0) return;
    }
    if (e->ExtdDevState & EXTSTATE_FREEZE_NO_PATH) return;
    const u32 reasons = e->ExtdDevState & EXTSTATE_FREEZE_REASONS;
    if (reasons != EXTSTATE_FREEZE_AFTER_RESET &&
        (reasons & (EXTSTATE_FREEZE_PARENT_PATH | EXTSTATE_FREEZE_PL_EVENT))) {
      UART_Print(0,
                 "IO_FREEZE timeout on D%03u DevType=%u DevState=0x%X extDevState=0x%08X "
                 "flags=0x%02X addFlags=0x%08X\n",
                 index, e->DeviceType, e->DevState, e->ExtdDevState, e->Flags & 0xFF,
                 PALMGR.AddnlFlags);
    }
    e->ExtdDevState &= ~EXTSTATE_FREEZE_AFTER_RESET;
    root_index = e->Path[e->ActivePath].RootIndex;
    handle = e->Path[e->ActivePath].Handle;
  }
  PAL_API_DeviceForceIoUnfreeze(root_index, handle);
}

void heartbeat_freeze_checks() {
  if (PALMGR.IoFreezeOutstanding == 0) return;
  for (u32 i = 0; i <= PAL_SGPIO_INDEX; ++i) check_device_iofreeze_timeout(i);
}

void clear_request_timer(physical_request*) {}
void cancel_timeout_callback(physical_request*) {}
void log_drive_error(physical_request*, void*) {}
void monitor_stats(physical_request*) {}
