// Adapter reset recovery: the reset's start, the heartbeat's bus-reset step, the TEST UNIT READY
// sent to the drives that need one, its completion, and the restarts of drive queues.
#include "firmware/io/reset_recovery.h"

#include "firmware/drive/core/internal_command.h"
#include "firmware/drive/io_drive_ops.h"
#include "firmware/io/elevator.h"
#include "firmware/io/io_path.h"
#include "firmware/pal/drive_params.h"
#include "firmware/pal/io_sense.h"
#include "firmware/pal/pal.h"
#include "firmware/pal/pal_io_state.h"
#include "firmware/pal/ris_services.h"
#include "firmware/runtime/core_locks.h"
#include "firmware/runtime/lockup.h"
#include "firmware/runtime/logical_pool.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/physical_pool.h"
#include "firmware/runtime/physical_request.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtos.h"
#include "hw/scsi.h"

// Carries an adapter from port reset back to running queues. handle_adapter_reset marks the state
// and starts a delay, bus_reset_step counts it down, and start_reset_recovery then flags drives
// and sends their commands. Each completion clears its drive's flag, lets
// check_reset_recovery_complete end the recovery if it was the last, and restarts or fails the
// drive. State changes under mrv_lock, which is dropped around sends from an elevator, so
// conditions tested before a send may have changed after it.
u8 bus_reset_retry_counter[IO_MAX_ADAPTERS];
u8 adapter_info_dumped = 0;

namespace {

// The one adapter whose recovery is kept (see the header).
constexpr u32 RECOVERY_ADAPTER = 0;
// A recovery command that failed with a COM reset is tried in this many recoveries in a row
// before the drive is failed; any other failure fails it at the third.
constexpr u8 RECOVERY_FAILURES_COMRESET_MAX = 5;
constexpr u8 RECOVERY_FAILURES_MAX = 2;

u32 adapters_walked() {
  return PALMGR.PALRootCount < RECOVERY_ADAPTER + 1 ? PALMGR.PALRootCount : RECOVERY_ADAPTER + 1;
}

// The adapter the drive's active path leads through, or none (IO_MAX_ADAPTERS).
u32 adapter_of(u32 d) {
  const pal_device_info* e = pal_entry(d);
  if (!pal_present(e)) return IO_MAX_ADAPTERS;
  const u32 a = e->Path[e->ActivePath & 3].RootIndex;
  // IO_MAX_ADAPTERS equals no valid adapter index, so an absent drive is passed over when the
  // walks compare it with a real adapter.
  return a < IO_MAX_ADAPTERS ? a : IO_MAX_ADAPTERS;
}

bool on_adapter(u32 d, u32 a) { return adapter_of(d) == a; }

bool in_delay(u32 a) { return a < IO_MAX_ADAPTERS && bus_reset_delay_counter[a] != 0; }

bool nothing_outstanding(u32 d) { return pal_drive_outstanding(d) == 0; }

u32 queued_on(u32 d) {
  os_spin_guard g(&Elevator_Lock);
  return pdd[d].queued;
}

void set_recovery_active(u8 on) {
  // Two copies of one state, one for the I/O path and one for the physical layer; changing them
  // only here keeps them in step.
  IoPathVars.bus_reset_recovery_active.store(on, std::memory_order_relaxed);
  PalIoVars.adapter_reset_recovery.store(on, std::memory_order_relaxed);
}

// Sends from the drive's elevator until it answers anything but "sent" (mrv_lock not held).
void send_until_stopped(u32 d) {
  while (elevator_submit(d) == QDR_SENT) {
  }
}

// Waiting 60 heartbeats; the adapter information is dumped the first time only.
void wait_and_report(u32 a) {
  bus_reset_delay_counter[a] = BUS_RESET_RETRY_DELAY_BEATS;
  if (adapter_info_dumped) return;
  adapter_info_dumped = 1;
  (void)PAL_API_DumpAdapterInfo(static_cast<u8>(a));
}

}  // namespace

void adapter_restart_init() {
  bus_reset_recovery_logical = alloc_logical_request();
  for (u32 d = 0; d < IO_MAX_DRIVES; ++d) {
    // Reserved up front, so a recovery does not have to allocate a request while I/O is stalled.
    // reset_count lives in it and carries the drive's run of failures from one recovery to the
    // next.
    physical_request* r = alloc_physical_startup();
    r->reset_count = 0;
    pdd[d].reset_recovery_request = r;
  }
}

void handle_adapter_reset(u32 a) {
  mrv_guard lock;
  if (pal_root* root = pal_root_at(a)) root->AdapterState = PAL_ADAPTER_IN_RESET;
  set_recovery_active(1);
  if (a < IO_MAX_ADAPTERS) bus_reset_delay_counter[a] = BUS_RESET_DELAY_BEATS;
  for (u32 d = 0; d < IO_MAX_DRIVES; ++d) {
    if (!on_adapter(d, a)) continue;
    pal_device_info* e = pal_entry(d);
    // A failed drive keeps its state through the reset; any other drive has all its state bits
    // cleared.
    if (!(e->DevState & DEVSTATE_FAILED)) e->DevState = 0;
    if (drive_params[d].drive_present)
      pal_drive_io[d].settings_reapply.store(1, std::memory_order_relaxed);
  }
  // Taken inside mrv_lock, so code holding preq_timeout_Lock must not go on to take mrv_lock.
  os_spin_guard g(&preq_timeout_Lock);
  for (physical_request* r = PreqTimeoutList.outstanding_physicals_head; r; r = r->next_outst) {
    if (r->bus_id == a) ++r->bus_resets_occurred;
  }
}

void bus_reset_step(u32 a) {
  if (a >= IO_MAX_ADAPTERS) return;
  u8& delay = bus_reset_delay_counter[a];
  if (delay == 0) return;
  // Work is done only on the beat that brings the delay to zero: from 8, seven calls just count
  // and the eighth goes on. A delay already at zero means nothing is pending.
  if (--delay != 0) return;
  pal_root* root = pal_root_at(a);
  // A missing root is treated as still in reset, so it is waited for and reported rather than
  // recovered.
  const u8 state = root ? root->AdapterState : PAL_ADAPTER_IN_RESET;
  const u32 outstanding = PalIoVars.physicals_outstanding.load();
  if (outstanding == 0 && state == 0) {
    // A finished reset gives the next one its full number of repeats.
    bus_reset_retry_counter[a] = 0;
    start_reset_recovery(a);
  } else if (state == PAL_ADAPTER_IN_RESET) {
    UART_Print(0, "WARNING: Adapter %u bus reset not completed yet, cmds=%u\n", a, outstanding);
    wait_and_report(a);
  } else if (bus_reset_retry_counter[a] < BUS_RESET_RETRIES_MAX) {
    ++bus_reset_retry_counter[a];
    if (state != PAL_ADAPTER_FAILED) {
      UART_Print(0, "WARNING: Adapter %u bus reset on retry threshold not exceeded\n", a);
      if (PAL_API_ResetAllPorts(static_cast<u8>(a)) != 0) {
        HAL_LockUp(LU_PORT_RESET_REFUSED, a, nullptr, __func__, __FILE__, __LINE__);
      }
    }
  } else {
    UART_Print(0, "WARNING: Adapter %u bus reset failed, cmds=%u\n", a, outstanding);
    wait_and_report(a);
  }
}

void start_reset_recovery(u32 a) {
  mrv_guard lock;
  pal_root* root = pal_root_at(a);
  if (root && (root->Flags & ROOTFLAG_SKIP_RESET_RECOVERY)) {
    // The flag works once: this recovery sends no test commands and only restarts the queues, and
    // the next one runs in full.
    root->Flags &= ~ROOTFLAG_SKIP_RESET_RECOVERY;
    set_recovery_active(0);
    mrv_drop_scope unlocked;
    restart_adapter(a);
    return;
  }
  io_reset_recoveries_started.fetch_add(1);
  logical_request* L = bus_reset_recovery_logical;
  if (L) L->request_type = LREQ_TYPE_BUS_RESET_RECOVERY;
  bool any = false;
  for (u32 d = 0; d < IO_MAX_DRIVES; ++d) {
    if (!on_adapter(d, a) || !pdd[d].reset_recovery_request) continue;
    // An absent drive with requests still queued is kept, so that its queue is run as well.
    if (!drive_params[d].drive_present && queued_on(d) == 0) continue;
    if (pal_entry(d)->Flags & DEVFLAG_END_DEVICE_OR_SEP) {
      // Every flag is set before the second loop sends a command. Otherwise an early completion
      // could find no other drive pending and end the recovery too soon.
      pal_drive_io[d].reset_recovery.store(1);
      any = true;
    } else if (!in_delay(a) && nothing_outstanding(d)) {
      mrv_drop_scope unlocked;
      send_until_stopped(d);
    }
  }
  for (u32 d = 0; d < IO_MAX_DRIVES; ++d) {
    physical_request* r = pdd[d].reset_recovery_request;
    if (!pal_drive_io[d].reset_recovery.load()) {
      if (r) r->reset_count = 0;
      continue;
    }
    if (!L || !r) continue;
    // The drives' commands share one logical request, so its count is raised before each is sent.
    std::atomic_ref<u32>(L->physical_count).fetch_add(1);
    internal_command_block b{};
    b.opcode = hw::SCSI_TEST_UNIT_READY;
    b.device = static_cast<u16>(d);
    b.logical = L;
    b.physical = r;
    (void)internal_command(&b);
  }
  // With no drive flagged, no completion will come to end the recovery, so it is ended here.
  if (!any) check_reset_recovery_complete();
}

void reset_recovery_request_complete(physical_request* r) {
  const u32 d = r->actual_drive;
  if (d >= IO_MAX_DRIVES) return;
  bool restart = true;
  {
    mrv_guard lock;
    // Cleared before the check, which would otherwise count this drive as still waiting.
    pal_drive_io[d].reset_recovery.store(0);
    check_reset_recovery_complete();
    if (r->iop_error == IOP_ERR_DONE || r->iop_error == IOP_ERR_CHECK) {
      r->reset_count = 0;
    } else {
      ++r->reset_count;
      // All failures share one count. After four COM resets, a fifth failure of another kind gives
      // up at once (5 is over 2), while a fifth COM reset is still tolerated.
      const bool give_up =
          r->reset_count > RECOVERY_FAILURES_COMRESET_MAX ||
          (r->reset_count > RECOVERY_FAILURES_MAX && r->iop_error != IOP_ERR_COMRESET) ||
          !drive_params[d].drive_present;
      if (give_up) {
        ris_pal.fail_drive(d, nullptr, FAIL_REASON_RESET_RECOVERY);
        r->reset_count = 0;
        restart = false;
      }
    }
  }
  // A tolerated failure restarts the queue too; only a drive just given up is left stopped.
  if (restart) {
    mrv_drop_scope unlocked;
    restart_device(d);
  }
}

void check_reset_recovery_complete() {
  // Callers may already hold mrv_lock, so this relies on the guard nesting.
  mrv_guard lock;
  for (u32 a = 0; a < adapters_walked(); ++a) {
    if (in_delay(a)) return;
    if (reset_recovery_requests_pending(a)) return;
  }
  set_recovery_active(0);
}

u32 reset_recovery_requests_pending(u32 a) {
  mrv_guard lock;
  for (u32 d = 0; d < IO_MAX_DRIVES; ++d) {
    if (on_adapter(d, a) && pal_drive_io[d].reset_recovery.load()) return 1;
  }
  return 0;
}

void restart_device(u32 d) {
  if (d >= IO_MAX_DRIVES) return;
  u32 a = IO_MAX_ADAPTERS;
  {
    mrv_guard lock;
    a = adapter_of(d);
    if (a >= IO_MAX_ADAPTERS || in_delay(a)) return;
  }
  if (!nothing_outstanding(d)) return;
  mrv_drop_scope unlocked;
  send_until_stopped(d);
}

void restart_adapter(u32 a) {
  {
    mrv_guard lock;
    if (in_delay(a)) return;
  }
  mrv_drop_scope unlocked;
  for (u32 d = 0; d < IO_MAX_DRIVES; ++d) {
    bool go = false;
    {
      mrv_guard lock;
      // Tested again for each drive, because a new reset can start the delay while the previous
      // drive's sends run unlocked.
      go = on_adapter(d, a) && !in_delay(a);
    }
    if (go && nothing_outstanding(d)) send_until_stopped(d);
  }
}
