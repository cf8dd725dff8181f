// PAL events: the immediate part of a topology change (admission, dropping a path, freezes) and
// the ring of 1,024 records that the PAL_EVENT task drains for the slow part (hot plug, hot
// removal, failing a drive whose reset failed, logging).
//
// Locking: PAL_MGR_SetEvent changes the table and the write index under mrv_lock; the event task
// is the only writer of the read index and runs its handlers and waits without the lock.
#include <cstring>

#include "firmware/pal/bkgnd_services.h"
#include "firmware/pal/drive_params.h"
#include "firmware/pal/drive_services.h"
#include "firmware/pal/encl_services.h"
#include "firmware/pal/host_services.h"
#include "firmware/pal/io_engine.h"
#include "firmware/pal/pal.h"
#include "firmware/pal/pal_io_state.h"
#include "firmware/pal/ris_services.h"
#include "firmware/runtime/lockup.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtos.h"
#include "firmware/runtime/run_flags.h"
#include "firmware/runtime/run_state.h"
#include "interface/byteorder.h"

pal_evt* PALEvtBuff = nullptr;
std::atomic<u32> PALEvtQWrPtr{0};
std::atomic<u32> PALEvtQRdPtr{0};
u32 PALMgr_Events = 0;
std::atomic<u32> PAL_Task_started{0};
u32 PALHotRemovedEventCount = 0;

namespace {

// A removal that raised PALHotRemovedEventCount (so its handling, or its drop, lowers it).
constexpr u8 PAL_EVTFLAG_COUNTED_REMOVAL = 1u << 1;

struct pal_event_row {
  u8 type;
  u8 needs_path;
  s16 log_class;  // -1: not logged
  u16 log_code;
  u16 log_detail;
};

constexpr pal_event_row PAL_Event_list[] = {
    {1, 1, -1, 0xFFFF, 0xFFFF}, {2, 1, -1, 0xFFFF, 0xFFFF},
    {3, 1, -1, 0xFFFF, 0xFFFF}, {4, 0, -1, 0xFFFF, 0xFFFF},
    {5, 1, -1, 0xFFFF, 0xFFFF}, {6, 1, -1, 0xFFFF, 0xFFFF},
    {7, 0, 15, 0, 5},           {8, 1, -1, 0xFFFF, 0xFFFF},
    {9, 1, -1, 0xFFFF, 0xFFFF}, {10, 1, -1, 0xFFFF, 0xFFFF},
    {11, 0, 15, 0, 4},          {12, 1, -1, 0xFFFF, 0xFFFF},
    {13, 0, 15, 0, 0},          {14, 0, 15, 0, 3},
    {15, 0, 15, 0, 1},          {16, 0, 15, 0, 2},
    {17, 0, 15, 0, 6},          {18, 0, 15, 0, 7},
    {19, 0, 15, 0, 8},          {20, 0, 15, 1, 0},
    {21, 0, 15, 1, 1},
};
static_assert(std::size(PAL_Event_list) == 21);

const pal_event_row* event_row(u8 type) {
  for (const auto& r : PAL_Event_list) {
    if (r.type == type) return &r;
  }
  return nullptr;
}

constexpr u32 next_slot(u32 i) { return (i + 1) % PAL_EVT_RING_SIZE; }

bool ring_empty() { return PALEvtQWrPtr.load() == PALEvtQRdPtr.load(); }

bool hot_plug_suppressed() { return disable_hot_plug_events.load() != 0; }

bool is_mgmt(const pal_device_info* e) {
  return e && (e->DeviceType == PAL_DEV_EXPANDER || e->DeviceType == PAL_DEV_SEP);
}

void signal_event_task() {
  mrv_drop_scope unlocked;
  (void)OS_event_flags_set(PALMgr_Events, EVENT_PAL, 0);
}

// Appends a record; the caller holds mrv_lock.
void queue_record(const pal_evt* e, u8 type, u8 flags) {
  const u32 wr = PALEvtQWrPtr.load();
  if (next_slot(wr) == PALEvtQRdPtr.load()) {
    HAL_LockUp(LU_PAL_EVENT_RING_FULL, 0, nullptr, __func__, __FILE__, __LINE__);
    return;
  }
  const bool was_empty = ring_empty();
  pal_evt& slot = PALEvtBuff[wr];
  slot = *e;
  slot.Flags = flags;
  slot.Type = type;
  // The base info belongs to the reporting layer and lives only through its call (the device
  // was admitted from it already): the ring keeps no pointer to it.
  slot.DevBaseInfo = nullptr;
  PALEvtQWrPtr.store(next_slot(wr));
  if (was_empty) signal_event_task();
}

u32 es_word(const pal_evt& e, u32 offset) {
  u32 v = 0;
  std::memcpy(&v, e.EventSpecific + offset, sizeof v);
  return v;
}

u16 es_half(const pal_evt& e, u32 offset) { return zbytes::le16(e.EventSpecific + offset); }

bool hba_event_logging() { return pal_ssp_initiator_hba(); }

// Lowers the count of queued single-path removals; the last one lets the adapter's queues run.
void removal_done(u8 root_index) {
  bool restart = false;
  {
    mrv_guard lock;
    if (PALHotRemovedEventCount) --PALHotRemovedEventCount;
    if (PALHotRemovedEventCount == 0 && PalIoVars.driver_disabled.load() == 1) {
      PalIoVars.driver_disabled.store(0);
      restart = true;
    }
  }
  if (restart) io_pal.restart_adapter(root_index);
}

void set_event_added(pal_evt* e) {
  mrv_guard lock;
  const pal_dev_index index = PAL_MGR_AddDevice(e->DevBaseInfo);
  const bool sgpio = e->DevBaseInfo && e->DevBaseInfo->DeviceType == PAL_DEV_SGPIO;
  if (!(pal_mgr_flags() & MGRFLAG_DISCOVERY_COMPLETE) || sgpio || index > PAL_LAST_DEVICE_INDEX) {
    return;
  }
  pal_device_info* d = pal_entry(index);
  u8 type = PAL_EVT_DEVICE_ADDED;
  if (d->PathsPresent < 2) {
    for (u8 p = 0; p < PAL_MAX_PATHS; ++p) {
      if (pal_path_present(d, p) && d->Path[p].Handle == e->Handle) {
        d->Path[p].EvtPtr = &PALEvtBuff[PALEvtQWrPtr.load()];
        break;
      }
    }
  } else {
    pal_mgr_flags_set(MGRFLAG_PATH_REMOVED);
    type = PAL_EVT_PATH_ADDED;
  }
  queue_record(e, type, 0);
}

void set_event_removed(pal_evt* e, pal_dev_index index, u8 path) {
  if (index > PAL_LAST_DEVICE_INDEX || path >= PAL_MAX_PATHS) return;
  pal_device_info* d = pal_entry(index);
  pal_dev_path_info& p = d->Path[path];
  if (p.EvtPtr) {
    // Its add is still queued: undo the admission and let the event task skip the add.
    auto* pending = static_cast<pal_evt*>(p.EvtPtr);
    p.EvtPtr = nullptr;
    const pal_dev_index added = PAL_API_DevHandleToIndex(pending->Handle, pending->RootIndex);
    pal_root* root = p.PALRootPtr;
    if (root && root->CallIn.remove_dev_handle)
      (void)root->CallIn.remove_dev_handle(root, p.Handle);
    PAL_MGR_RemoveDevice(added, path, 0);
    mrv_guard lock;
    pending->Flags |= PAL_EVTFLAG_SKIP;
    return;
  }
  if (d->PathsPresent >= 2) {
    if (d->DeviceType == PAL_DEV_EXPANDER) {
      const u32 phys = d->NumPhys < PAL_MAX_EXP_PHYS ? d->NumPhys : PAL_MAX_EXP_PHYS;
      for (u32 i = 0; i < phys; ++i) {
        const u16 child = d->PhytoIndex[i];
        if (child >= PAL_MGMT_TOP_INDEX) continue;
        pal_device_info* c = pal_entry(child);
        if (!pal_present(c) || !(c->Flags & DEVFLAG_END_DEVICE_OR_SEP) || is_mgmt(c)) continue;
        const pal_dev_path_info& a = c->Path[c->ActivePath & 3];
        if (a.ParentHandle != e->Handle) continue;
        {
          mrv_guard lock;
          c->ExtdDevState |= EXTSTATE_FREEZE_PARENT_PATH;
        }
        PAL_API_SetDeviceState(a.RootIndex, a.Handle, 0x201, TM_CODE_FREEZE);
      }
    }
    drive_pal.handle_device_path_hot_removal(e);
    PAL_MGR_RemoveDevice(index, path, 0);
    mrv_guard lock;
    queue_record(e, PAL_EVT_PATH_REMOVED_LOG, 0);
    return;
  }
  u8 flags = 0;
  if (!hot_plug_suppressed()) {
    mrv_guard lock;
    ++PALHotRemovedEventCount;
    flags = PAL_EVTFLAG_COUNTED_REMOVAL;
    if (PAL_Task_started.load()) PalIoVars.driver_disabled.store(1);
  }
  PAL_API_DeviceForceIoUnfreeze(e->RootIndex, e->Handle);
  mrv_guard lock;
  queue_record(e, PAL_EVT_DEVICE_REMOVED, flags);
}

// ---- handling in the event task ---------------------------------------------------------------

// Waits, one tick at a time and at most `ticks_max`, until `done` holds; false when it expired.
template <typename Pred>
bool wait_ticks(u32 ticks_max, Pred done) {
  for (u32 t = 0; t < ticks_max; ++t) {
    if (done()) return true;
    OS_sleep(1);
  }
  return done();
}

pal_dev_index move_to_persistent_position(pal_dev_index index, u8 path) {
  pal_device_info* d = pal_entry(index);
  const pal_dev_index target = d->PersistentIndex;
  pal_device_info* t = pal_entry(target);
  if (!t || target > PAL_LAST_DEVICE_INDEX) return index;
  const u32 n = pal_drive_outstanding(target);
  if (n != 0) {
    UART_Print(0, "Waiting for %u outstanding req on D%03u to be aborted\n", n, target);
    const bool drained =
        wait_ticks(PAL_MOVE_WAIT_TICKS_MAX, [&] { return pal_drive_outstanding(target) == 0; });
    if (!drained) {
      UART_Print(0, "D%03u still has %u outstanding req after %u ticks, moving anyway\n", target,
                 pal_drive_outstanding(target), PAL_MOVE_WAIT_TICKS_MAX);
    }
  }
  UART_Print(0, "Hot-added device moved from pos D%03u to persistent pos D%03u\n", index, target);
  mrv_guard lock;
  *t = *d;
  t->PersistPosBusy = 0;
  ++PALMGR.DevCount;
  PAL_API_UpdateParentPhyToIndex(target, PAL_ACTIVE_PATH);
  if (d->DeviceType == PAL_DEV_EXPANDER) {
    pal_exp_info* from = pal_exp(index);
    pal_exp_info* to = pal_exp(target);
    if (from && to && from != to) *to = *from;
    PAL_API_UpdateChildPhyToIndex(index, target, path);
  }
  PAL_MGR_RemoveDevice(index, PAL_ACTIVE_PATH, 1);
  t->Flags |= DEVFLAG_AT_PERSISTENT_POS;
  return target;
}

void handle_added(pal_dev_index index, u8 path) {
  pal_device_info* d = pal_entry(index);
  const bool present_drive =
      index < DRIVE_PARAMS_COUNT &&
      (drive_params[index].drive_present || drive_params[index].non_disk_device_present);
  if (d->PathsPresent < 2 || !present_drive) {
    if (d->PersistPosBusy) {
      index = move_to_persistent_position(index, path);
      d = pal_entry(index);
    } else if (d->PathsPresent == 0) {
      return;
    }
    drive_pal.handle_device_hot_plug(index);
  }
  if (is_mgmt(d)) pal_mgr_flags_set(MGRFLAG_MGMT_CHANGED);
  if (ris_pal.is_device_in_io_accel_enabled_unit(index) || !drive_pal.is_device_raid_mode(index)) {
    ris_pal.set_accel_host_event_notification(0x80000000);
  }
}

void handle_removed(const pal_evt& rec, pal_dev_index index, u8 path) {
  pal_device_info* d = pal_entry(index);
  drive_pal.handle_device_hot_removal(index, path);
  const bool drained = wait_ticks(PAL_REMOVE_WAIT_TICKS_MAX, [&] {
    return !(d->DevState & (DEVSTATE_RESET_IN_PROGRESS | DEVSTATE_TASK_SET_MGMT)) &&
           pal_drive_outstanding(index) == 0;
  });
  (void)drained;  // the removal goes on after the bound, as the requests end with the device
  pal_root* root = d->Path[path].PALRootPtr;
  if (root && root->CallIn.remove_dev_handle)
    (void)root->CallIn.remove_dev_handle(root, rec.Handle);
  {
    // Interrupt-level event producers look devices up in the table.
    mrv_guard lock;
    PAL_MGR_RemoveDevice(index, PAL_ACTIVE_PATH, 0);
  }
  if (is_mgmt(d)) pal_mgr_flags_set(MGRFLAG_MGMT_CHANGED);
  if (rec.Flags & PAL_EVTFLAG_COUNTED_REMOVAL) removal_done(rec.RootIndex);
  if (!load_relaxed(CtrlrModeVars.all_connectors_raid))
    ris_pal.set_accel_host_event_notification(0x80000000);
}

void log_notification(u8 type) {
  const pal_event_row* row = event_row(type);
  if (row && row->log_class != -1 && hba_event_logging()) {
    host_pal.log_event(static_cast<u16>(row->log_class), row->log_code, row->log_detail, 0, 0, 0, 0,
                       0);
  }
}

void handle_record(pal_evt& rec) {
  pal_dev_index index = PAL_INVALID_INDEX;
  const u8 path = PAL_API_DevHandleToPath(rec.Handle, rec.RootIndex, &index);
  if (path == PAL_ACTIVE_PATH) {
    const pal_event_row* row = event_row(rec.Type);
    if (!row || row->needs_path) rec.Flags |= PAL_EVTFLAG_SKIP;
  }
  pal_device_info* d = pal_entry(index);
  if (rec.Type == PAL_EVT_DEVICE_ADDED && d && path < PAL_MAX_PATHS) {
    // Handled or dropped, the add is no longer pending.
    mrv_guard lock;
    d->Path[path].EvtPtr = nullptr;
  }
  if (hot_plug_suppressed()) {
    if (disable_hot_plug_events.load() & HOTPLUG_SUSPENDED) {
      disable_hot_plug_events.fetch_or(HOTPLUG_EVENTS_DROPPED);
    }
    if (rec.Flags & PAL_EVTFLAG_COUNTED_REMOVAL) removal_done(rec.RootIndex);
    return;
  }
  if (rec.Flags & PAL_EVTFLAG_SKIP) {
    if (rec.Flags & PAL_EVTFLAG_COUNTED_REMOVAL) removal_done(rec.RootIndex);
    return;
  }
  switch (rec.Type) {
    case PAL_EVT_DEVICE_ADDED:
      handle_added(index, path);
      break;
    case PAL_EVT_DEVICE_REMOVED:
      handle_removed(rec, index, path);
      break;
    case PAL_EVT_PORT_SCAN:
      if (pal_root* root = pal_root_at(rec.RootIndex); root && root->CallIn.scan_port) {
        (void)root->CallIn.scan_port(root);
      }
      break;
    case PAL_EVT_PATH_REMOVED_LOG:
      host_pal.log_event(1, 7, 0, es_word(rec, 4), 1, 1, es_word(rec, 0), es_word(rec, 8));
      break;
    case PAL_EVT_PATH_HOT_REMOVAL:
      drive_pal.handle_device_path_hot_removal(&rec);
      break;
    case PAL_EVT_RESET_FAILED:
      ris_pal.fail_drive(index, nullptr, FAIL_REASON_RESET_FAILED);
      break;
    case PAL_EVT_BAE:
      drive_pal.handle_device_bae(&rec);
      log_notification(rec.Type);
      break;
    case PAL_EVT_END_FREEZE:
      break;
    case PAL_EVT_EXP_PHY: {
      const u8 phy = rec.EventSpecific[0];
      const u16 code = es_half(rec, 2);
      if (code == 10 && d && !(d->DevState & DEVSTATE_REMOVAL_PENDING)) {
        drive_pal.check_expander_phy_status(index, phy);
      }
      const u32 box = index < DRIVE_PARAMS_COUNT ? drive_params[index].box_index : DRIVE_BOX_NONE;
      host_pal.log_event(2, 6, code, box, index, phy, 0, 0);
      break;
    }
    case PAL_EVT_PATH_ADDED:
      encl_pal.ses_update_enclosure_drive_presentmap(index, ENCL_DRIVE_INSERTED);
      break;
    default:
      if (rec.Type == PAL_EVT_BROADCAST_EXP ||
          (rec.Type >= PAL_EVT_NOTIFY_FIRST && rec.Type <= PAL_EVT_NOTIFY_LAST)) {
        log_notification(rec.Type);
      } else {
        UART_Print(0, "Unhandled PAL Event 0x%X\n", rec.Type);
      }
      break;
  }
}

}  // namespace

void PAL_MGR_SetEvent(pal_evt* e) {
  if (!e || !PALEvtBuff) return;
  pal_dev_index index = PAL_INVALID_INDEX;
  u8 path;
  {
    // The event task changes the table under the lock (a removal may be running right now).
    mrv_guard lock;
    path = PAL_API_DevHandleToPath(e->Handle, e->RootIndex, &index);
  }
  if (index != PAL_INVALID_INDEX) io_pal.check_device_iofreeze_timeout(index);
  const pal_device_info* d = pal_entry(index);

  switch (e->Type) {
    case PAL_EVT_DEVICE_ADDED:
      set_event_added(e);
      return;
    case PAL_EVT_DEVICE_REMOVED:
      set_event_removed(e, index, path);
      return;
    case PAL_EVT_BAE:
      if (!(PALMGR.SplEventFilter & 1u)) return;
      break;
    case PAL_EVT_FREEZE_IO:
      if (!is_mgmt(d))
        PAL_API_DeviceForceIoFreeze(e->RootIndex, e->Handle, EXTSTATE_FREEZE_PL_EVENT);
      return;
    case PAL_EVT_END_FREEZE:
      if (!is_mgmt(d)) {
        if (pal_device_info* w = pal_entry(index)) {
          mrv_guard lock;
          w->ExtdDevState &= ~EXTSTATE_FREEZE_PL_EVENT;
        }
        PAL_API_DeviceForceIoUnfreeze(e->RootIndex, e->Handle);
      }
      return;
    case PAL_EVT_BROADCAST_EXP:
      PAL_API_BroadcastExpander(e, index);
      if (!hba_event_logging()) return;
      break;
    default:
      break;
  }
  mrv_guard lock;
  queue_record(e, e->Type, 0);
}

void PAL_Event_Task() {
  if (!ring_empty()) (void)OS_event_flags_set(PALMgr_Events, EVENT_PAL, 0);
  PAL_Task_started.store(1);
  for (;;) {
    u32 actual = 0;
    (void)OS_event_flags_get(PALMgr_Events, EVENT_PAL, 1, &actual, OS_WAIT_FOREVER);
    if (thread_exit()) return;
    if ((actual & 0xC) == 0) continue;
    int handled = 0;
    while (!ring_empty()) {
      const u32 rd = PALEvtQRdPtr.load();
      pal_evt rec;
      {
        mrv_guard lock;  // the skip bit may be set by a producer
        rec = PALEvtBuff[rd];
      }
      handle_record(rec);
      PALEvtQRdPtr.store(next_slot(rd));
      ++handled;
    }
    if (handled > 4) {
      QxDebugPrint(0, "[%10u] Finished processing %i PAL events\n", OS_LP_Timer(), handled);
    }
  }
}

namespace {

// A record of `type` for a device's active path; false when the index names no entry.
bool active_path_record(pal_dev_index index, u8 type, pal_evt* e) {
  mrv_guard lock;
  const pal_device_info* d = pal_entry(index);
  if (!d) return false;
  e->Type = type;
  e->RootIndex = d->Path[d->ActivePath & 3].RootIndex;
  e->Handle = d->Path[d->ActivePath & 3].Handle;
  return true;
}

}  // namespace

u32 PAL_API_DeviceResetFailed(pal_dev_index index) {
  pal_evt e = {};
  if (active_path_record(index, PAL_EVT_RESET_FAILED, &e)) PAL_MGR_SetEvent(&e);
  return 0;
}

u32 PAL_API_ForwardPhyEvent(pal_dev_index index, u8 phy, u16 code) {
  pal_evt e = {};
  e.EventSpecific[0] = phy;
  e.EventSpecific[2] = static_cast<u8>(code);
  e.EventSpecific[3] = static_cast<u8>(code >> 8);
  if (active_path_record(index, PAL_EVT_EXP_PHY, &e)) PAL_MGR_SetEvent(&e);
  return 0;
}

void BH_ISR_Task() {}
