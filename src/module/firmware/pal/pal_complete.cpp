// Closing finished physical requests and handing them to the I/O engine; task management
// (resets, aborts, queries), its completion reports, I/O freezes and path swaps.
//
// Locking: state bits change under mrv_lock (taken when the caller does not hold it); every
// physical-layer slot and every restart of a drive's queue runs after the lock is released.
#include <cstring>

#include "firmware/pal/bkgnd_services.h"
#include "firmware/pal/diag_services.h"
#include "firmware/pal/drive_params.h"
#include "firmware/pal/drive_services.h"
#include "firmware/pal/host_services.h"
#include "firmware/pal/io_engine.h"
#include "firmware/pal/pal.h"
#include "firmware/pal/pal_diag.h"
#include "firmware/pal/pal_io_state.h"
#include "firmware/pal/ris_services.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/lockup.h"
#include "firmware/runtime/physical_request.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtos.h"
#include "firmware/runtime/run_flags.h"

namespace {

// Request types whose commands carry a time-out timer.
constexpr u32 REQUEST_TYPE_TIMED_MASK = (1u << 0) | (1u << 7);
constexpr u32 ACCEL_PATH_CHANGED = 0x80000000;

// Finds the present entry 0..28 with a present path carrying `handle` on `root_index`.
pal_device_info* find_by_handle(u8 root_index, u64 handle, pal_dev_index* out_index, u8* out_path) {
  pal_dev_index index = PAL_INVALID_INDEX;
  const u8 p = PAL_API_DevHandleToPath(handle, root_index, &index);
  if (index == PAL_INVALID_INDEX) return nullptr;
  if (out_index) *out_index = index;
  if (out_path) *out_path = p;
  return pal_entry(index);
}

struct tm_target {
  pal_device_info* e = nullptr;
  u8 path = 0;
  u8 root_index = 0;
  u64 handle = PAL_HANDLE_NONE;
  pal_root* root = nullptr;
};

tm_target target_of(pal_dev_index index, u8 path) {
  tm_target t;
  t.e = pal_entry(index);
  if (!t.e) return t;
  t.path = pal_resolve_path(t.e, path);
  t.root_index = t.e->Path[t.path].RootIndex;
  t.handle = t.e->Path[t.path].Handle;
  t.root = t.e->Path[t.path].PALRootPtr;
  if (!t.root) t.root = pal_root_at(t.root_index);
  return t;
}

// Calls a CallIn slot without mrv_lock; an empty slot is "not supported".
template <typename Slot, typename... Args>
u32 call_slot(pal_root* root, Slot pal_callin::*slot, Args... args) {
  if (!root || !(root->CallIn.*slot)) return PAL_NOT_SUPPORTED;
  mrv_drop_scope unlocked;
  return (root->CallIn.*slot)(args...);
}

void mark_reset_started(pal_device_info* e, pal_dev_index index, u8 path) {
  e->DevState &= static_cast<u8>(~(DEVSTATE_TASK_SET_MGMT | DEVSTATE_ABORT_TS_OUTSTANDING));
  e->DevState |= DEVSTATE_RESET_IN_PROGRESS;
  e->path_under_reset = path;
  PALMGR.AddnlFlags |= MGRADDNL_RESET_STARTED;
  e->DevResetTime = one_sec_tick.load();
  if (index < DRIVE_PARAMS_COUNT && drive_params[index].drive_present && index < PAL_MAX_DEVICES) {
    pal_drive_io[index].settings_reapply.store(1, std::memory_order_relaxed);
  }
  std::memset(e->Path[path].LastErrorCheckTime, 0, sizeof e->Path[path].LastErrorCheckTime);
}

// The end of a refused reset: a failure event, and the refusal only matters while requests wait.
u32 reset_refused(pal_device_info* e, pal_dev_index index, u32 result) {
  if (!(e->DevState & DEVSTATE_FAILED)) (void)PAL_API_DeviceResetFailed(index);
  return pal_drive_outstanding(index) != 0 ? result : 0;
}

// Marks an operation as sent, in the device state or the extended state.
void mark_sent(pal_device_info* e, u8 state_bits, u32 ext_bits) {
  mrv_guard lock;
  e->DevState |= state_bits;
  e->ExtdDevState |= ext_bits;
}

void freeze_locked(pal_device_info* e) {
  if (e->DevState & DEVSTATE_IO_FROZEN) {
    e->ioFreezeCountdown = PAL_FREEZE_PERIODS;
  } else {
    e->DevState |= DEVSTATE_IO_FROZEN;
    if (e->ioFreezeCountdown == 0) e->ioFreezeCountdown = PAL_FREEZE_PERIODS;
    ++PALMGR.IoFreezeOutstanding;
  }
  if ((e->ExtdDevState & EXTSTATE_FREEZE_REASONS) == EXTSTATE_FREEZE_AFTER_RESET) {
    e->ioFreezeCountdown = PAL_FREEZE_PERIODS_AFTER_RESET;
  }
}

}  // namespace

// ---- completion ------------------------------------------------------------------------------

u32 PAL_HISR(pal_root*, pal_phy_request* r) {
  if (!r || !r->UserCmdPtr) return 0;
  auto* preq = static_cast<physical_request*>(r->UserCmdPtr);
  const u32 d = preq->actual_drive;
  if (d >= PAL_MAX_DEVICES) return 0;
  const u32 request_type = preq->logical ? preq->logical->request_type : 0;

  if (pal_drive_io[d].outstanding.fetch_sub(1) == 0) {
    pal_drive_io[d].outstanding.store(0);
    HAL_LockUp(LU_PAL_OUTSTANDING_UNDERFLOW, d, nullptr, __func__, __FILE__, __LINE__);
    return 0;
  }
  PalIoVars.physicals_outstanding.fetch_sub(1);
  if (preq->queue_flags & PREQ_QUEUE_LONG_CMD) pal_drive_io[d].long_cmds.fetch_sub(1);
  if (drive_params[d].rpm != 1 && (request_type & REQUEST_TYPE_TIMED_MASK)) {
    io_pal.clear_request_timer(preq);
  }
  if (load_relaxed(RunFlags.rebuild_in_progress))
    bkgnd_pal.update_rebuild_quiescing_end(d, request_type);
  if (preq->flags & PREQ_FLAG_TIMED) {
    if (load_relaxed(RunFlags.pms_running)) diag_pal.pms_calculate_physical_latency(preq);
    // Starting the console's log also starts the statistics: the log is fed either way, with the
    // time the request completed.
    if (load_relaxed(PalIoVars.request_log_on)) diag_pal.log_preq(preq, OS_LP_Timer());
  }

  if (preq->driver_status == DRIVER_STATUS_GOOD && load_relaxed(PalIoVars.fault_injection_armed))
    PAL_API_SetupInjectedError(preq);
  if (preq->driver_status != DRIVER_STATUS_GOOD) PAL_API_LogErrors(preq);

  {
    mrv_guard lock;
    io_pal.cancel_timeout_callback(preq);
    if (!driver_status_ok(preq->driver_status) && io_pal.drive_request_retry(preq) != 0) return 0;
    // A full task set means the drive takes nothing more now: keep the rest queued.
    if (preq->iop_scsi_status != SCSI_STATUS_TASK_SET_FULL) {
      int rc = QDR_SENT;
      while ((rc = io_pal.elevator_submit(d)) == QDR_SENT) {
      }
      while (rc == QDR_QUEUE_FULL && pal_drive_io[d].outstanding.load() == 0 &&
             !bkgnd_pal.is_disk_io_quiesced_for_rebuild(d)) {
        rc = io_pal.elevator_submit(d);
      }
    }
  }
  io_pal.physical_request_complete(preq);
  return 0;
}

// ---- task management -------------------------------------------------------------------------

u32 PAL_API_ResetDevice(pal_dev_index index, u8 path) {
  tm_target t = target_of(index, path);
  if (!t.e) return PAL_NOT_SUPPORTED;
  {
    mrv_guard lock;
    t.e->DevState &= static_cast<u8>(~DEVSTATE_RESET_REQUESTED);
    if (!(t.e->DevState & DEVSTATE_FAILED)) {
      if (t.e->DevState & DEVSTATE_RESET_IN_PROGRESS) {
        if (t.e->DevResetTime == 0) {
          t.e->DevResetTime = one_sec_tick.load();
          PALMGR.AddnlFlags |= MGRADDNL_RESET_STARTED;
        }
        return 0;
      }
      mark_reset_started(t.e, index, t.path);
    }
  }
  UART_Print(0, "PALResetDevice: D%03u, p%u -- handle=0x%08X\n", index, t.path,
             static_cast<u32>(t.handle));
  const u32 result = call_slot(t.root, &pal_callin::reset_target, t.root_index, t.handle);
  if (result == 0) return 0;
  return reset_refused(t.e, index, result);
}

u32 PAL_API_DeviceITNexusReset(pal_dev_index index, u8 path) {
  tm_target t = target_of(index, path);
  if (!t.e) return PAL_NOT_SUPPORTED;
  {
    mrv_guard lock;
    t.e->DevState &= static_cast<u8>(~DEVSTATE_RESET_REQUESTED);
    t.e->ExtdDevState &= ~EXTSTATE_ITN_RESET_WANTED;
    if (t.e->DeviceType != PAL_DEV_SATA && !(t.e->DevState & DEVSTATE_FAILED)) {
      if (t.e->DevState & DEVSTATE_RESET_IN_PROGRESS) return 0;
      t.e->DevState &= static_cast<u8>(~(DEVSTATE_TASK_SET_MGMT | DEVSTATE_ABORT_TS_OUTSTANDING));
      t.e->ExtdDevState &= ~EXTSTATE_ITN_RESET_FAILED;
      t.e->DevState |= DEVSTATE_RESET_IN_PROGRESS;
    }
  }
  if (t.e->DeviceType == PAL_DEV_SATA) return PAL_API_ResetDevice(index, path);
  const u32 result = t.handle != PAL_HANDLE_NONE
                         ? call_slot(t.root, &pal_callin::it_nexus_reset, t.root_index, t.handle)
                         : 4;
  if (result == 0) return 0;
  return reset_refused(t.e, index, result);
}

u32 PAL_API_ResetLU(pal_dev_index index, u8 path, u16 lun) {
  tm_target t = target_of(index, path);
  if (!t.e) return PAL_NOT_SUPPORTED;
  if ((t.e->DevState & DEVSTATE_RESET_IN_PROGRESS) && t.e->DeviceType != PAL_DEV_TYPE7) return 0;
  return call_slot(t.root, &pal_callin::reset_lu, t.root_index, t.handle, lun);
}

u32 PAL_API_AbortTask(pal_dev_index index, u8 path, u16 tag, pal_phy_request* r) {
  tm_target t = target_of(index, path);
  if (!t.e) return PAL_NOT_SUPPORTED;
  return call_slot(t.root, &pal_callin::abort_task, t.root_index, t.handle, tag, r);
}

u32 PAL_API_AbortTaskSet(pal_dev_index index, u8 path, u16 lun) {
  tm_target t = target_of(index, path);
  if (!t.e) return PAL_NOT_SUPPORTED;
  {
    mrv_guard lock;
    t.e->ExtdDevState &= ~EXTSTATE_ABORT_TS_WANTED;
    if (t.e->DeviceType != PAL_DEV_SATA) t.e->DevState |= DEVSTATE_TASK_SET_MGMT;
  }
  if (t.e->DeviceType == PAL_DEV_SATA) return PAL_API_ResetDevice(index, path);
  return call_slot(t.root, &pal_callin::abort_task_set, t.root_index, t.handle, lun);
}

u32 PAL_API_ClearTaskSet(pal_dev_index index, u8 path, u16 lun) {
  tm_target t = target_of(index, path);
  if (!t.e) return PAL_NOT_SUPPORTED;
  mark_sent(t.e, DEVSTATE_TASK_SET_MGMT, 0);
  return call_slot(t.root, &pal_callin::clear_task_set, t.root_index, t.handle, lun);
}

u32 PAL_API_QueryTask(pal_dev_index index, u8 path, u16 tag, pal_phy_request* r, void* out) {
  tm_target t = target_of(index, path);
  if (!t.e) return PAL_NOT_SUPPORTED;
  mark_sent(t.e, 0, EXTSTATE_QUERY_TASK);
  return call_slot(t.root, &pal_callin::query_task, t.root_index, t.handle, tag, r, out);
}

u32 PAL_API_QueryTaskSet(pal_dev_index index, u8 path, u16 lun, void* out) {
  tm_target t = target_of(index, path);
  if (!t.e) return PAL_NOT_SUPPORTED;
  mark_sent(t.e, 0, EXTSTATE_QUERY_TASK_SET);
  return call_slot(t.root, &pal_callin::query_task_set, t.root_index, t.handle, lun, out);
}

u32 PAL_API_QueryAsyncEvent(pal_dev_index index, u8 path, u16 lun, pal_phy_request* r, void* out) {
  tm_target t = target_of(index, path);
  if (!t.e) return PAL_NOT_SUPPORTED;
  mark_sent(t.e, 0, EXTSTATE_QUERY_ASYNC_EVENT);
  return call_slot(t.root, &pal_callin::query_async_event, t.root_index, t.handle, lun, r, out);
}

u32 PAL_API_ResetAllPorts(u8 bus) {
  if (bus != 0) return PAL_NOT_SUPPORTED;
  io_pal.handle_adapter_reset(0);
  return call_slot(pal_root_at(0), &pal_callin::reset_all_ports, u32{0});
}

// ---- completion reports ----------------------------------------------------------------------

void PAL_API_CompleteDeviceTaskMgmt(u8 root_index, u64 handle, u32, u32 code) {
  bool restart = false;
  bool retry_reset = false;
  bool report_failed = false;
  pal_dev_index index = PAL_INVALID_INDEX;
  pal_device_info* e = nullptr;
  {
    mrv_guard lock;
    e = find_by_handle(root_index, handle, &index, nullptr);
    if (!e) return;
    const u32 n = pal_drive_outstanding(index);
    switch (code) {
      case TM_CODE_CLEAR:
        if (!(e->DevState & DEVSTATE_FAILED)) {
          e->DevState = 0;
          e->ResetRetryCnt = 0;
        }
        break;
      case TM_CODE_FREEZE:
        freeze_locked(e);
        break;
      case TM_CODE_RESET_FAILED:
        if (n) UART_Print(0, "WARNING: D%03u reset failed with cmds=%u\n", index, n);
        e->DevState &= static_cast<u8>(~DEVSTATE_RESET_IN_PROGRESS);
        if (e->ResetRetryCnt <= 1) {
          ++e->ResetRetryCnt;
          retry_reset = true;
        } else {
          report_failed = true;
        }
        restart = true;
        break;
      case TM_CODE_ABORT_TS_PENDING:
        e->DevState &= static_cast<u8>(~DEVSTATE_TASK_SET_MGMT);
        if (n == 0) {
          restart = true;
        } else if (!(e->DevState & DEVSTATE_RESET_IN_PROGRESS)) {
          e->DevState |= DEVSTATE_ABORT_TS_OUTSTANDING;
        }
        break;
      case TM_CODE_UNFREEZE:
        if ((e->DevState & DEVSTATE_IO_FROZEN) && !(e->ExtdDevState & EXTSTATE_FREEZE_REASONS)) {
          e->DevState &= static_cast<u8>(~DEVSTATE_IO_FROZEN);
          e->ioFreezeCountdown = 0;
          if (PALMGR.IoFreezeOutstanding) --PALMGR.IoFreezeOutstanding;
          restart = true;
        }
        break;
      case TM_CODE_ABORT_TS_DONE:
        if (n) UART_Print(0, "D%03u Abort Task Set completed with cmds=%u\n", index, n);
        e->DevState &= static_cast<u8>(~DEVSTATE_TASK_SET_MGMT);
        restart = true;
        break;
      case TM_CODE_RESET_DONE: {
        if (n) UART_Print(0, "D%03u reset completed with cmds=%u\n", index, n);
        e->DevState &= static_cast<u8>(~DEVSTATE_RESET_IN_PROGRESS);
        e->ResetRetryCnt = 0;
        const pal_dev_path_info& a = e->Path[e->ActivePath & 3];
        const pal_device_info* parent = pal_entry(a.ParentDevIndex);
        pal_exp_info* px = pal_exp(a.ParentDevIndex);
        if (a.NumHops > 1 && parent && parent->DeviceType == PAL_DEV_EXPANDER && px) {
          for (u32 w = 0; w < 4; ++w) px->phy_rebaseline_map[w] |= a.ParentPhyMap[w];
        }
        if (e->DeviceType != PAL_DEV_EXPANDER &&
            !(e->DevState & (DEVSTATE_REMOVAL_PENDING | DEVSTATE_IO_FROZEN | DEVSTATE_FAILED))) {
          // A device that just came out of a reset gets a short rest before its queue resumes.
          e->ExtdDevState |= EXTSTATE_FREEZE_AFTER_RESET;
          e->DevState |= DEVSTATE_IO_FROZEN;
          e->ioFreezeCountdown = PAL_FREEZE_PERIODS_AFTER_RESET;
          ++PALMGR.IoFreezeOutstanding;
        }
        break;
      }
      case 0x200:
      case 0xFFFFFEFF:
        e->ExtdDevState &= ~EXTSTATE_QUERY_TASK;
        break;
      case 0x800:
      case 0xFFFFFBFF:
        e->ExtdDevState &= ~EXTSTATE_QUERY_TASK_SET;
        break;
      case 0x2000:
      case 0xFFFFEFFF:
        e->ExtdDevState &= ~EXTSTATE_QUERY_ASYNC_EVENT;
        break;
      case TM_CODE_ITN_RESET_FAILED:
        UART_Print(0, "WARNING: D%03u I_T Nexus reset failed\n", index);
        e->DevState &= static_cast<u8>(~DEVSTATE_RESET_IN_PROGRESS);
        e->ExtdDevState |= EXTSTATE_ITN_RESET_FAILED;
        restart = true;
        break;
      default: {
        u32 c = code;
        if (e->PathsPresent >= 2) c &= ~u32{DEVSTATE_REMOVAL_PENDING};
        e->DevState |= static_cast<u8>(c & 0xFF);
        if ((c & DEVSTATE_RESET_IN_PROGRESS) && index < DRIVE_PARAMS_COUNT &&
            drive_params[index].drive_present && index < PAL_MAX_DEVICES) {
          pal_drive_io[index].settings_reapply.store(1, std::memory_order_relaxed);
        }
        break;
      }
    }
  }
  if (retry_reset && PAL_API_ResetDevice(index, PAL_ACTIVE_PATH) != 0) {
    UART_Print(0, "ERROR: PAL_API_CDTM D%03u reset-retry failed with cmds=%u, locking up\n", index,
               pal_drive_outstanding(index));
    HAL_LockUp(LU_PAL_RESET_FAILED, index, nullptr, __func__, __FILE__, __LINE__);
    return;
  }
  if (report_failed) (void)PAL_API_DeviceResetFailed(index);
  if (restart) io_pal.restart_device(index);
}

void PAL_API_SetDeviceState(u8 root_index, u64 handle, u32 ignored, u8 code) {
  PAL_API_CompleteDeviceTaskMgmt(root_index, handle, ignored, code);
}

// ---- freezes ---------------------------------------------------------------------------------

void PAL_API_DeviceForceIoFreeze(u8 root_index, u64 handle, u32 reasons) {
  if (handle == PAL_HANDLE_NONE) return;
  {
    mrv_guard lock;
    pal_device_info* e = find_by_handle(root_index, handle, nullptr, nullptr);
    if (!e) return;
    e->ExtdDevState |= reasons;
  }
  PAL_API_CompleteDeviceTaskMgmt(root_index, handle, 0, TM_CODE_FREEZE);
}

void PAL_API_DeviceForceIoUnfreeze(u8 root_index, u64 handle) {
  if (handle == PAL_HANDLE_NONE) return;
  {
    mrv_guard lock;
    pal_device_info* e = find_by_handle(root_index, handle, nullptr, nullptr);
    if (!e) return;
    e->ExtdDevState &= ~EXTSTATE_UNFREEZE_CLEARS;
  }
  PAL_API_CompleteDeviceTaskMgmt(root_index, handle, 0, TM_CODE_UNFREEZE);
}

void PAL_API_DeviceSwapActivePath(pal_dev_index index, u32 reasons) {
  pal_device_info* e = pal_entry(index);
  if (!pal_present(e)) return;
  const u8 current = e->ActivePath & 3;
  for (u8 p = 0; p < PAL_MAX_PATHS; ++p) {
    if (p == current || !pal_path_present(e, p)) continue;
    if (e->Path[p].Flags & PATHFLAG_PARENT_FROZEN) continue;
    {
      mrv_guard lock;
      e->ActivePath = p;
    }
    if (ris_pal.is_device_in_io_accel_enabled_unit(index))
      ris_pal.set_accel_host_event_notification(ACCEL_PATH_CHANGED);
    return;
  }
  PAL_API_DeviceForceIoFreeze(e->Path[current].RootIndex, e->Path[current].Handle, reasons);
}

namespace {

// The present non-expander device a phy of expander `x` names, or null.
pal_device_info* child_on_phy(const pal_exp_info* xb, u32 j, pal_dev_index* out_index) {
  const u16 child = xb->phy_to_index[j];
  if (child > PAL_LAST_DEVICE_INDEX) return nullptr;
  pal_device_info* c = pal_entry(child);
  if (!pal_present(c) || c->DeviceType == PAL_DEV_EXPANDER) return nullptr;
  *out_index = child;
  return c;
}

}  // namespace

void PAL_API_ExpanderForceIoFreeze(u8 root_index, u64 handle, u32 reasons) {
  pal_dev_index x = PAL_INVALID_INDEX;
  pal_device_info* xe = find_by_handle(root_index, handle, &x, nullptr);
  const pal_exp_info* xb = pal_exp(x);
  if (!xe || xe->DeviceType != PAL_DEV_EXPANDER || !xb) return;
  PAL_API_DeviceForceIoFreeze(root_index, handle, reasons);
  const u32 phys = xe->NumPhys < PAL_MAX_EXP_PHYS ? xe->NumPhys : PAL_MAX_EXP_PHYS;
  for (u32 j = 0; j < phys; ++j) {
    pal_dev_index ci = PAL_INVALID_INDEX;
    pal_device_info* c = child_on_phy(xb, j, &ci);
    if (!c) continue;
    pal_dev_path_info& a = c->Path[c->ActivePath & 3];
    {
      mrv_guard lock;
      a.Flags |= PATHFLAG_PARENT_FROZEN;
    }
    if (a.ParentDevIndex != x) continue;
    if (c->PathsPresent < 2) {
      PAL_API_DeviceForceIoFreeze(a.RootIndex, a.Handle, reasons);
      UART_Print(0, "D%03u parent entering freeze - halting IO\n", ci);
    } else {
      PAL_API_DeviceSwapActivePath(ci, reasons);
    }
  }
}

void PAL_API_ExpanderForceIoUnFreeze(u8 root_index, u64 handle) {
  pal_dev_index x = PAL_INVALID_INDEX;
  pal_device_info* xe = find_by_handle(root_index, handle, &x, nullptr);
  const pal_exp_info* xb = pal_exp(x);
  if (!xe || xe->DeviceType != PAL_DEV_EXPANDER || !xb) return;
  PAL_API_DeviceForceIoUnfreeze(root_index, handle);
  const u32 phys = xe->NumPhys < PAL_MAX_EXP_PHYS ? xe->NumPhys : PAL_MAX_EXP_PHYS;
  for (u32 j = 0; j < phys; ++j) {
    pal_dev_index ci = PAL_INVALID_INDEX;
    pal_device_info* c = child_on_phy(xb, j, &ci);
    if (!c) continue;
    u8 p = 0;
    while (p < PAL_MAX_PATHS && c->Path[p].ParentDevIndex != x) ++p;
    if (p == PAL_MAX_PATHS) continue;
    pal_dev_path_info& path = c->Path[p];
    {
      mrv_guard lock;
      path.Flags &= static_cast<u8>(~PATHFLAG_PARENT_FROZEN);
    }
    if (c->PathsPresent < 2) {
      PAL_API_DeviceForceIoUnfreeze(path.RootIndex, path.Handle);
      UART_Print(0, "D%03u parent exiting freeze - resuming IO\n", ci);
    } else {
      PAL_API_DeviceSwapActivePath(ci, EXTSTATE_FREEZE_NO_PATH);
    }
  }
}
