// One heartbeat: the second counter, the per-second work of the neighbours that exist, the
// bus-reset step, freeze time-outs, the time-out ladder's handlers and the aborts and resets they
// ask for, and the watchdog of device resets.
#include "firmware/io/heartbeat.h"

#include <cstdio>

#include "firmware/drive/diag_entry.h"
#include "firmware/drive/hot_plug_neighbours.h"
#include "firmware/io/host_entry.h"
#include "firmware/io/host_transport.h"
#include "firmware/io/io_path.h"
#include "firmware/io/io_tasks.h"
#include "firmware/io/periodic_sampling.h"
#include "firmware/io/reset_recovery.h"
#include "firmware/io/timeout_list.h"
#include "firmware/io/cache_entry.h"
#include "firmware/pal/bkgnd_services.h"
#include "firmware/pal/drive_params.h"
#include "firmware/pal/io_engine.h"
#include "firmware/pal/pal.h"
#include "firmware/pal/pal_io_state.h"
#include "firmware/runtime/console.h"
#include "firmware/runtime/core_locks.h"
#include "firmware/runtime/lockup.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/mem_block.h"
#include "firmware/runtime/physical_request.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtc.h"
#include "firmware/runtime/rtos.h"

heartbeat_vars HeartbeatVars;
std::atomic<u8> force_controller_lockup_in_ISR{0};

namespace {

// The fields of a timed-out command's alert line, taken while the request is still listed: an
// abort or reset may end it before the line is printed.
struct timeout_snapshot {
  const physical_request* request;
  u32 drive;
  u32 dev_type;
  u32 dev_state;
  u32 request_type;
  u32 parent_request_type;
  u32 opcode;
  unsigned long long lba;
  u32 cmds;
  u32 retry;
  u32 reset;
  u32 age;  // low-precision timer units
  u32 deadline;
};

timeout_snapshot snapshot_of(const physical_request* r) {
  timeout_snapshot s{};
  s.request = r;
  s.drive = r->actual_drive;
  if (const pal_device_info* e = pal_entry(r->actual_drive)) {
    s.dev_type = e->DeviceType;
    s.dev_state = e->DevState;
  }
  s.request_type = r->request_type;
  s.parent_request_type = r->logical ? r->logical->request_type : 0;
  s.opcode = r->cdb[0];
  if (r->cdb_length == 16) {
    for (u32 i = 2; i <= 9; ++i) s.lba = (s.lba << 8) | r->cdb[i];
  } else {
    for (u32 i = 2; i <= 5; ++i) s.lba = (s.lba << 8) | r->cdb[i];
  }
  s.cmds = pal_drive_outstanding(r->actual_drive);
  s.retry = r->retry_count;
  s.reset = r->reset_count;
  s.age = OS_LP_Timer() - r->start_time;
  s.deadline = r->timeout_value;
  return s;
}

void print_snapshot(const timeout_snapshot& s, const char* text) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"  // the message keeps its zero-padded pointer
  (void)sob_alert(
      "Timeout PR=0x%08p D%03u DevType=%u DevState=0x%X request_type=0x%X parent_request_type=0x%X "
      "Op=0x%02X LBA=0x%llX cmds=%u retry=%u reset=%u age=%u.%05u s,tttmo=%u s: %s\n",
      static_cast<const void*>(s.request), s.drive, s.dev_type, s.dev_state, s.request_type,
      s.parent_request_type, s.opcode, s.lba, s.cmds, s.retry, s.reset,
      s.age / LP_TIMER_UNITS_PER_SECOND, s.age % LP_TIMER_UNITS_PER_SECOND, s.deadline, text);
#pragma GCC diagnostic pop
}

bool adapter_in_delay(u32 a) { return a < IO_MAX_ADAPTERS && bus_reset_delay_counter[a] != 0; }

// The device of a listed command (null outside the table).
pal_device_info* device_of(const physical_request* r) {
  return r->actual_drive < PAL_MAX_DEVICES ? pal_entry(r->actual_drive) : nullptr;
}

bool is_disk_type(u8 type) { return type == PAL_DEV_SAS || type == PAL_DEV_TYPE7; }

// ---- step 7: due handlers --------------------------------------------------------------------

void run_due_handlers() {
  for (;;) {
    physical_request* head = nullptr;
    timeout_handler handler = nullptr;
    {
      os_spin_guard g(&preq_timeout_Lock);
      head = PreqTimeoutList.outstanding_physicals_head;
      if (!head || head->timeout_value > one_sec_tick.load()) return;
      handler = head->timeout_callback;
    }
    const pal_device_info* e = device_of(head);
    if (!handler ||
        (e && e->DeviceType == PAL_DEV_TYPE7 && (e->DevState & DEVSTATE_RESET_IN_PROGRESS))) {
      // A reset of the device is still running (or nothing handles the command): it waits a
      // second with the handler it has, so that it never holds back the commands behind it.
      reschedule_timeout_callback(head, 1, handler ? handler : timeout_handler_stage1_abort);
    } else {
      handler(head);
      // Every handler places its command again first; one that left it due (a stopped firmware
      // that was let go again) must not hold the heartbeat in this loop.
      bool still_due = false;
      {
        os_spin_guard g(&preq_timeout_Lock);
        still_due = PreqTimeoutList.outstanding_physicals_head == head && head->timeout_listed &&
                    head->timeout_value <= one_sec_tick.load();
      }
      if (still_due) reschedule_timeout_callback(head, 1, handler);
    }
  }
}

// ---- step 8: single-command aborts -----------------------------------------------------------

// The first listed command whose abort is wanted, with its bit cleared; null when none.
physical_request* take_abort_wanted() {
  os_spin_guard g(&preq_timeout_Lock);
  for (physical_request* r = PreqTimeoutList.outstanding_physicals_head; r; r = r->next_outst) {
    if (r->abort_on_timeout & ABORT_ON_TIMEOUT_WANTED) {
      r->abort_on_timeout &= static_cast<u8>(~ABORT_ON_TIMEOUT_WANTED);
      return r;
    }
  }
  return nullptr;
}

void send_aborts() {
  if (!HeartbeatVars.abort_needed) return;
  HeartbeatVars.abort_needed = 0;
  while (physical_request* r = take_abort_wanted()) {
    const pal_device_info* e = device_of(r);
    if (!e || (e->DevState & DEVSTATE_RESET_REQUESTED)) continue;  // the device reset covers it
    const pal_root* root = r->PALPhyReq.PALRootPtr;
    const pal_dev_index index =
        root ? PAL_API_DevHandleToIndex(r->PALPhyReq.Handle, root->RootIndex) : PAL_INVALID_INDEX;
    const timeout_snapshot s = snapshot_of(r);
    const u32 result = index < PAL_MAX_DEVICES && index != PAL_INVALID_INDEX
                           ? PAL_API_AbortTask(index, PAL_ACTIVE_PATH, r->scsi_lun, &r->PALPhyReq)
                           : PAL_NOT_SUPPORTED;
    print_snapshot(s, result == 0 ? "ABORT SUCCEEDED" : "ABORT FAILED");
  }
}

// ---- steps 9 to 11: task-set aborts, I_T nexus resets, device resets -------------------------

struct reset_rung {
  const char* starting;  // alert: "D%03u p%u: ... on timeout or link fault...\n"
  const char* done;      // "D%03u p%u: ... succeeded\n"
  const char* failed;    // "D%03u p%u cmds=%u: ... failed, locking up\n"
  u32 lockup;
};

constexpr reset_rung ABORT_TASK_SET_RUNG = {
    "D%03u p%u: AbortTaskSet on timeout or link fault...\n", "D%03u p%u: AbortTaskSet succeeded\n",
    "D%03u p%u cmds=%u: AbortTaskSet failed, locking up\n", LU_TASK_SET_RESET_FAILED};
constexpr reset_rung IT_NEXUS_RUNG = {
    "D%03u p%u: ITNexusReset on timeout or link fault...\n", "D%03u p%u: ITNexusReset succeeded\n",
    "D%03u p%u cmds=%u: ITNexusReset failed, locking up\n", LU_TASK_SET_RESET_FAILED};
constexpr reset_rung DEVICE_RESET_RUNG = {
    "D%03u p%u: reset on timeout or link fault...\n", "D%03u p%u: reset succeeded\n",
    "D%03u p%u cmds=%u: reset failed, locking up\n", LU_TIMEOUT_RESET_FAILED};

enum class rung_kind { abort_task_set, it_nexus, device_reset };

bool wanted(const pal_device_info* e, rung_kind k) {
  switch (k) {
    case rung_kind::abort_task_set:
      return e->ExtdDevState & EXTSTATE_ABORT_TS_WANTED;
    case rung_kind::it_nexus:
      return e->ExtdDevState & EXTSTATE_ITN_RESET_WANTED;
    case rung_kind::device_reset:
      return e->DevState & DEVSTATE_RESET_REQUESTED;
  }
  return false;
}

u32 perform(rung_kind k, pal_dev_index d, u8 p) {
  switch (k) {
    case rung_kind::abort_task_set:
      return PAL_API_AbortTaskSet(d, p, 0);
    case rung_kind::it_nexus:
      return PAL_API_DeviceITNexusReset(d, p);
    case rung_kind::device_reset:
      return PAL_API_ResetDevice(d, p);
  }
  return PAL_NOT_SUPPORTED;
}

void serve_rung(u8& flag, rung_kind k, const reset_rung& text) {
  if (!flag) return;
  flag = 0;
  for (u32 d = 0; d < PAL_MAX_DEVICES; ++d) {
    pal_device_info* e = pal_entry(d);
    if (!e || !wanted(e, k)) continue;
    const u8 p = static_cast<u8>(e->path_under_reset & 3);
    if (adapter_in_delay(e->Path[p].RootIndex)) {
      // The bus-reset recovery covers the device; a wanted ABORT TASK SET or I_T nexus reset
      // stays marked for the next time its flag is raised.
      e->DevState = 0;
      continue;
    }
    (void)sob_alert(text.starting, d, p);
    if (perform(k, static_cast<pal_dev_index>(d), p) == 0) {
      UART_Print(0, text.done, d, p);
    } else {
      UART_Print(0, text.failed, d, p, pal_drive_outstanding(d));
      HAL_LockUp(text.lockup, d, nullptr, __func__, __FILE__, __LINE__);
    }
  }
}

// ---- step 12: device reset watchdog ----------------------------------------------------------

void watch_device_resets() {
  if (!(PALMGR.AddnlFlags & MGRADDNL_RESET_STARTED)) return;
  bool running = false;
  const u32 now = one_sec_tick.load();
  for (u32 d = 0; d < PAL_MAX_DEVICES; ++d) {
    pal_device_info* e = pal_entry(d);
    if (!e || !(e->DevState & DEVSTATE_RESET_IN_PROGRESS)) continue;
    if (e->DevResetTime == 0 || now - e->DevResetTime <= DEVICE_RESET_HANG_S) {
      running = true;
      continue;
    }
    e->DevState &= static_cast<u8>(~DEVSTATE_RESET_IN_PROGRESS);
    e->DevResetTime = 0;
    if (e->ResetRetryCnt >= DEVICE_RESET_RETRIES_MAX) {
      (void)PAL_API_DeviceResetFailed(static_cast<pal_dev_index>(d));
      continue;
    }
    ++e->ResetRetryCnt;
    u8 p = static_cast<u8>(e->path_under_reset & 3);
    if (!(e->PathPresentMap & (1u << p))) p = PAL_API_GetDevicePath(static_cast<pal_dev_index>(d));
    if (PAL_API_ResetDevice(static_cast<pal_dev_index>(d), p) == 0) {
      running = true;
    } else {
      UART_Print(0, "D%03u p%u reset-retry failed, cmds=%u\n", d, p, pal_drive_outstanding(d));
      HAL_LockUp(LU_TIMEOUT_RESET_FAILED, d, nullptr, __func__, __FILE__, __LINE__);
    }
  }
  if (!running) PALMGR.AddnlFlags &= ~MGRADDNL_RESET_STARTED;
}

// ---- steps 1 to 6 ----------------------------------------------------------------------------

void per_second_work() {
  rtc_tick();
  one_sec_tick.fetch_add(1);
  if (const host_transport_ops* t = host_transport_ops_active(); t && t->transport_heartbeat)
    t->transport_heartbeat();
  if (load_relaxed(fault_injection_enabled)) host_io.fault_injection_tick();
  heartbeat_vars& h = HeartbeatVars;
  if (const u8 left = mon_perf_refresh_countdown(); left != 0) {
    set_mon_perf_refresh_countdown(static_cast<u8>(left - 1));
    if (left == 1) set_mon_perf_refresh_due(1);
  }
  if (++h.service_time_count >= SERVICE_TIME_BEATS) {
    for (u32 d = 0; d < DRIVE_PARAMS_COUNT; ++d) {
      drive_parms& dp = drive_params[d];
      if (!dp.drive_present) continue;
      diag_io.mp_add(d, MP_ITEM_SERVICE_MINUTES, 1);
      diag_io.mp_add64(d, MP_ITEM_SECTORS_READ, dp.cached_sectors_read);
      diag_io.mp_add64(d, MP_ITEM_SECTORS_WRITTEN, dp.cached_sectors_written);
      dp.cached_sectors_read = dp.cached_sectors_written = 0;
    }
    h.service_time_count = 0;
  }
  if (load_relaxed(RunFlags.pms_running)) diag_io.pms_timer_tick();
  if (load_relaxed(IoPathVars.bus_reset_recovery_active) && PALMGR.PALRootCount != 0)
    bus_reset_step(0);
  heartbeat_freeze_checks();
}

}  // namespace

void print_timeout(const physical_request* r, const char* text) {
  print_snapshot(snapshot_of(r), text);
}

void timeout_handler_stage1_abort(physical_request* r) {
  reschedule_timeout_callback(r, LADDER_STAGE2_DELAY_S, timeout_handler_stage2_reset);
  r->abort_on_timeout = ABORT_ON_TIMEOUT_REACHED;
  const pal_device_info* e = device_of(r);
  if (!e || e->DevState != 0) return;
  const u8 type = e->DeviceType;
  if (!is_disk_type(type) && type != PAL_DEV_SEP) return;
  const u32 d = r->actual_drive;
  const bool non_disk =
      is_disk_type(type) && d < DRIVE_PARAMS_COUNT && drive_params[d].non_disk_device_present;
  if (!non_disk && pal_drive_outstanding(d) > 1) return;
  const bool first_try = r->originator_code == ORIG_PASS_THROUGH || r->retry_count == 2;
  if (!((is_disk_type(type) && first_try) || (type == PAL_DEV_SEP && r->retry_count != 0))) return;
  if (r->reset_count != 0) return;
  // The link-fault check of error recovery answers 0 (no action) here: nothing to ask it.
  if (adapter_in_delay(r->bus_id)) return;
  print_timeout(r, "ABORT COMMAND");
  r->abort_on_timeout |= ABORT_ON_TIMEOUT_WANTED;
  HeartbeatVars.abort_needed = 1;
}

namespace {

// Stages 2 and 3: the same filter, then a reset (or the exposed drive's task-management rung).
void ask_for_reset(physical_request* r, const char* exposed_text, const char* raid_text,
                   u32 exposed_bit, u8& exposed_flag) {
  pal_device_info* e = device_of(r);
  if (!e || e->DeviceType == PAL_DEV_SEP || e->DeviceType == PAL_DEV_TYPE7) return;
  if (!(e->Flags & DEVFLAG_END_DEVICE_OR_SEP) || e->DevState != 0) return;
  const bool exposed = drive_is_exposed_to_host(r->actual_drive) != 0;
  print_timeout(r, exposed ? exposed_text : raid_text);
  mrv_guard lock;
  e->path_under_reset = r->path;
  if (exposed) {
    e->ExtdDevState |= exposed_bit;
    exposed_flag = 1;
  } else {
    e->DevState |= DEVSTATE_RESET_REQUESTED;
    HeartbeatVars.reset_drive = 1;
  }
}

}  // namespace

void timeout_handler_stage2_reset(physical_request* r) {
  reschedule_timeout_callback(r, LADDER_STAGE3_DELAY_S, timeout_handler_stage3_reset);
  ask_for_reset(r, "ABORT TASK SET", "RESET DEVICE", EXTSTATE_ABORT_TS_WANTED,
                HeartbeatVars.abort_task_set_needed);
}

void timeout_handler_stage3_reset(physical_request* r) {
  reschedule_timeout_callback(r, LADDER_STAGE5_DELAY_S, timeout_handler_stage5_lockup);
  ask_for_reset(r, "IT NEXUS RESET DEVICE", "RE-RESET DEVICE", EXTSTATE_ITN_RESET_WANTED,
                HeartbeatVars.it_nexus_reset_needed);
}

void timeout_handler_stage5_lockup(physical_request* r) {
  print_timeout(r, "LOCKUP");
  reschedule_timeout_callback(r, LADDER_STAGE5_DELAY_S, timeout_handler_stage5_lockup);
  HAL_LockUp(LU_TIMEOUT_RESET_FAILED, r->actual_drive, nullptr, __func__, __FILE__, __LINE__);
}

void heartbeat_process() {
  mrv_guard lock;
  per_second_work();
  run_due_handlers();
  send_aborts();
  serve_rung(HeartbeatVars.abort_task_set_needed, rung_kind::abort_task_set, ABORT_TASK_SET_RUNG);
  serve_rung(HeartbeatVars.it_nexus_reset_needed, rung_kind::it_nexus, IT_NEXUS_RUNG);
  serve_rung(HeartbeatVars.reset_drive, rung_kind::device_reset, DEVICE_RESET_RUNG);
  watch_device_resets();
  // The rebuild's host hold windows.
  bkgnd_pal.quiesce_for_rebuild();
  // Each active volume's share of the write cache.
  cache_io.adjust_vol_max_write_cache_lines();
  // The management processor's window.
  diag_io.check_for_ovk_command();
  // Console lines marked '!', and the prompt for a line that BKGND has not started.
  cli_runtime.check_for_cli_input();
}

void heartbeat_timer_timeout(unsigned long) {
  if (force_controller_lockup_in_ISR.load()) {
    UART_Print(0, "Controller lockup requested via CLI command\n");
    HAL_LockUp(LU_CLI_FORCED_LOCKUP, 0, nullptr, __func__, __FILE__, __LINE__);
    return;
  }
  (void)OS_event_flags_set(Heartbeat_Events, EVENT_HEARTBEAT, 0);
}
