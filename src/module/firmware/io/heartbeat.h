// The heartbeat: once a second, under the global firmware lock, the I/O engine's periodic work
// and the time-out ladder of drive commands in flight.
//
// A command that passes its deadline (its own time-out T, placed by queue_drive_request) climbs
// the ladder, each rung given a few more seconds to work:
//   stage 1 at T       marks the time-out; for a lone SAS or SEP command, an abort of it alone
//   stage 2 at T + 3   a device reset (ABORT TASK SET for a drive exposed to the host)
//   stage 3 at T + 10  a second device reset (an I_T nexus reset when exposed)
//   stage 5 at T + 28  the controller locks up (code 171)
// The handlers only ask; the heartbeat sends the aborts and resets after the time-outs of its
// second are handled. The ladder never completes a request: the physical layer ends the commands
// it aborts or resets, and their completions take them off the list.
//
// Locking: heartbeat_process runs with mrv_lock held throughout (it takes it when the caller
// does not hold it); the stage handlers run inside it. The time-out list is read and changed
// under preq_timeout_Lock, released before a handler or the physical layer is called.
#pragma once

#include <atomic>

#include "kernel/types.h"

struct physical_request;

// Seconds from one rung to the next.
inline constexpr u32 LADDER_STAGE2_DELAY_S = 3;
inline constexpr u32 LADDER_STAGE3_DELAY_S = 7;
inline constexpr u32 LADDER_STAGE5_DELAY_S = 18;
// A device reset still in progress after this many seconds is tried again, at most twice.
inline constexpr u32 DEVICE_RESET_HANG_S = 8;
inline constexpr u8 DEVICE_RESET_RETRIES_MAX = 2;
// Heartbeats between the per-minute drive statistics.
inline constexpr u8 SERVICE_TIME_BEATS = 60;
// physical_request::abort_on_timeout bits.
inline constexpr u8 ABORT_ON_TIMEOUT_REACHED = 0x01;
inline constexpr u8 ABORT_ON_TIMEOUT_WANTED = 0x02;
// Lockup codes of the ladder.
inline constexpr u32 LU_TASK_SET_RESET_FAILED = 168;  // ABORT TASK SET or I_T nexus reset failed
inline constexpr u32 LU_TIMEOUT_RESET_FAILED = 171;   // device reset failed, or the ladder ran out

// What the ladder's handlers ask of the heartbeat, and the heartbeat's own counters (mrv_lock).
struct heartbeat_vars {
  u8 abort_needed;                    // a command has ABORT_ON_TIMEOUT_WANTED
  u8 abort_task_set_needed;           // a device has ExtdDevState ABORT TASK SET wanted
  u8 it_nexus_reset_needed;           // a device has ExtdDevState I_T nexus reset wanted
  u8 reset_drive;                     // a device has DevState reset wanted
  u8 service_time_count;              // heartbeats up to SERVICE_TIME_BEATS
  u8 mon_perf_after_hotplug_delayed;  // countdown to a monitor refresh after a hot plug
  u8 mon_perf_after_hotplug;          // the refresh is due
};
extern heartbeat_vars HeartbeatVars;
// The monitor refresh after a hot plug: the countdown is set by the hot-plug monitor and counted
// down by the heartbeat, which then marks the refresh due for the background task; the three
// tasks look without mrv_lock, so each look is one single access.
inline u8 mon_perf_refresh_countdown() {
  return __atomic_load_n(&HeartbeatVars.mon_perf_after_hotplug_delayed, __ATOMIC_RELAXED);
}
inline void set_mon_perf_refresh_countdown(u8 v) {
  __atomic_store_n(&HeartbeatVars.mon_perf_after_hotplug_delayed, v, __ATOMIC_RELAXED);
}
inline u8 mon_perf_refresh_due() {
  return __atomic_load_n(&HeartbeatVars.mon_perf_after_hotplug, __ATOMIC_RELAXED);
}
inline void set_mon_perf_refresh_due(u8 v) {
  __atomic_store_n(&HeartbeatVars.mon_perf_after_hotplug, v, __ATOMIC_RELAXED);
}

// Set by the console's test command: the next timer expiry locks the controller up (code 239).
extern std::atomic<u8> force_controller_lockup_in_ISR;

// One heartbeat.
void heartbeat_process();

// The rungs after the first (timeout_handler_stage1_abort: io/timeout_list.h).
void timeout_handler_stage2_reset(physical_request* request);
void timeout_handler_stage3_reset(physical_request* request);
void timeout_handler_stage5_lockup(physical_request* request);

// One alert line about a timed-out command, ending with `text`.
void print_timeout(const physical_request* request, const char* text);
