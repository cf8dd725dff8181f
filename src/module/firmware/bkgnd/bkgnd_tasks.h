// The background task (BKGND) and its scheduler, the IDLE task, and the console's "bkgnd" "show".
//
// BKGND does all work that no host request stands behind: each pass serves the console, the
// diagnostic queue and the host's events, runs the periodic checks at their intervals, and, with a
// configuration loaded, one bounded step of one background operation chosen by a fixed priority
// order (check_task_by_priority_only). A pass that did work may start the next one at once; an
// idle pass sleeps 2 ticks first. The SERVICES thread's body is in bkgnd/services.h.
//
// Locking: the flags are single bytes written whole (atomic), set by other threads and read by
// BKGND; the rest of the scheduler's state is BKGND's alone.
#pragma once

#include <atomic>

#include "firmware/bkgnd/bkgnd_pause.h"
#include "firmware/hal/cache_errors.h"  // ecc_error_needs_logging
#include "kernel/types.h"

inline constexpr u32 EVENT_IDLE = 17;
inline constexpr u32 EVENT_SERVICES = 20;

extern u32 services_event;
extern u32 Bkgnd_Events;

// Background operations' requests the scheduler serves.
extern std::atomic<u8> host_waiting_on_expanding_stripe;  // a host request waits on the window
extern std::atomic<u8> drive_test_needed;                 // the drive exerciser runs

// The monitor-and-performance pass.
extern std::atomic<u8> mon_perf_needed;
extern std::atomic<u8> mon_perf_running;
extern std::atomic<u32> mon_perf_passes;  // passes ended (with their saves) since start-up
extern std::atomic<u8> mp_command_pending;  // a monitor-and-performance host command runs

// Saves one drive's monitor-and-performance block outside a pass: waits (one-tick sleeps) until
// neither a command nor a pass runs, holds both off while it writes. Any task but BKGND, without
// mrv_lock.
void save_performance_data_locked(u32 drive);

// The scheduler's counters, for the console and tests.
extern u32 consecutive_iterations_without_relinquish;
extern u32 last_host_activity_time;
extern u32 last_mp_time;

void Bkgnd_Disk_Task();
void Idle_Task();

// One scheduling decision: whether the pass did work.
u8 check_task_by_priority_only(u32 now, u8 overdue, u32 idle_ticks);

// The SSD usage check's interval in minutes (the console's).
void set_gas_gauge_timer(u32 minutes);

// Pseudo-random numbers: the library generator's draws mixed with the low-precision timer.
u32 rand32();
u64 rand64();

int cli_show_bkgnd(int argc, char** argv);

// Start of a run: the scheduler's state and every flag as a load has them.
void bkgnd_tasks_reset();
