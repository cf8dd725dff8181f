// The I/O engine's mode bytes (`IoPathVars`), its per-unit records (`ldd`), the per-drive queues
// (`pdd`), the elevator settings and the time-out list. All are zero at load, filled during
// start-up and live until unload; each field names its writer where the field is used.
//
// The rest of the I/O path state lives with the code that guards it:
// - PARSE's inbound, retry and dispatch lists, its event and the host-command counters:
//   ParseVars (io/io_tasks.h); the completion task's lists, its event and the active-request
//   counters: CompletionVars (io/io_tasks.h);
// - the host transport's operations: HostTransport (io/host_transport.h);
// - the drive-access layer's dispatch switches and in-flight counts and the connector-mode flags:
//   PalIoVars, pal_drive_io and CtrlrModeVars (pal/pal_io_state.h);
// - the controller-wide switches (diagnostic options, performance monitoring, rebuild running,
//   abnormal configuration): RunFlags (runtime/run_flags.h);
// - the request pools: LogicalPoolVars, PhysicalPoolVars (runtime/logical_pool.h,
//   runtime/physical_pool.h); the deferred LPRAM frees: LpramDeferVars (runtime/mem_manager.h).
//
// Locking:
// - IoPathVars: no lock. Every field is a std::atomic written by its owner (configuration load,
//   the controller-parameters command, the console, the host's configuration table, background
//   operations) at any time and read without a lock with relaxed order: a reader acts on the value
//   it sees, and no field publishes other data. pending_ua_units changes with the ldd entry it
//   counts (see ldd).
// - ldd: pending_ua is a std::atomic changed by exchange and fetch_or, so a unit is counted in
//   pending_ua_units exactly while its bits are nonzero; the stripe-lock wait lists are guarded
//   by ST_Lock.
#pragma once

#include <atomic>

#include "firmware/pal/pal_io_state.h"
#include "firmware/runtime/rtos.h"
#include "firmware/runtime/run_flags.h"
#include "kernel/types.h"

struct logical_request;
struct physical_request;

inline constexpr u32 IO_MAX_UNITS = 64;
inline constexpr u32 IO_MAX_DRIVES = 32;
// spare_service_state: the spare hand-off (ris/ris_spares.h).
inline constexpr u8 SPARE_SERVICE_IDLE = 0;
inline constexpr u8 SPARE_SERVICE_SPIN_UP = 1;
inline constexpr u8 SPARE_SERVICE_ACTIVATE = 2;

struct io_path_vars {
  std::atomic<u8> rebuild_running;
  std::atomic<u8> fixed_drive_timeout;  // configuration-table driver support bit 4
  std::atomic<u8> bus_reset_recovery_active;
  std::atomic<u8> preq_logging;
  std::atomic<u8> volume_io_seen;  // set by volume I/O; the deferred firmware update clears it
  // The host reset a physical drive or sent it a pass-through command (the deferred firmware
  // update clears it before flashing and stops flashing when it is set).
  std::atomic<u8> host_reached_drive;
  // Set by host volume reads and writes and the host commands that count as activity; the
  // background task clears it when it measures the host's idle time.
  std::atomic<u8> host_activity_seen;
  std::atomic<u8> expand_needed;
  std::atomic<u8> encryption_enabled;
  std::atomic<u8> ua_reporting;       // configuration-table driver support bit 0
  std::atomic<u32> pending_ua_units;  // units whose ldd entry has pending unit-attention bits
  std::atomic<u32> fault_injection_mode;
  std::atomic<u32> more_cfg_flags;
  std::atomic<u32> check_host_sg;  // non-zero: parsing validates each host SG list
  std::atomic<u8> misc_cfg_flags;
  std::atomic<u8> lreq_logging;
  std::atomic<u8> dma_logging;
  std::atomic<u8> expand_running;
  std::atomic<u8> spare_service_state;  // SPARE_SERVICE_*
  std::atomic<u32> locked_io_unit;
  std::atomic<u32> parity_buffer_space;
  std::atomic<u32> first_write_seen;  // 0 until the first volume write after start
};
extern io_path_vars IoPathVars;

struct logical_drive_data {
  std::atomic<u32> pending_ua;
  u32 unused;
  u64 last_parity_stripe;
  u32 read_latency_overflow;
  u32 write_latency_overflow;
  u64 next_read_block;
  u64 next_write_block;
  // Physical requests waiting for a stripe lock, linked through next_stripe (ST_Lock).
  physical_request* stripe_wait_head;
  physical_request* stripe_wait_tail;
};
extern logical_drive_data ldd[IO_MAX_UNITS];

// `pdd`: the per-drive queues, one entry per drive index (io/elevator.h acts on them). The
// in-flight counts ("Outst", "huge") and the recovery-pending and cache-setting marks the
// drive-access layer shares live in pal_drive_io (pal/pal_io_state.h).
//
// Locking: Elevator_Lock (io/elevator.h) guards every field of an entry and the in-flight list;
// `queued` changes by single atomic stores under it, so a look at whether anything waits may
// read it without the lock (queued_now, below).
struct physical_drive_data {
  u32 queued;                     // requests waiting in this drive's queues ("!Outst")
  physical_request* int_q_head;   // priority: error recovery, internal commands, bus-reset recovery
  physical_request* elev_q_head;  // the sorted sweep list
  physical_request* lowP_q_head;  // background work
  physical_request* re_q;         // one request the drive refused, sent before everything else
  u32 sweep_inserts;              // requests inserted into the current sweep since it began
  u32 next_sweep_inserts;         // requests placed into the next sweep
  physical_request* sweep_boundary;  // last request of the current sweep inside elev_q
  physical_request* int_q_tail;
  physical_request* elev_q_tail;
  physical_request* lowP_q_tail;
  physical_request* spill_q_head;  // requests that found both sweeps full
  physical_request* spill_q_tail;
  physical_request* in_flight_head;  // commands in flight whose latency is watched, oldest first
  physical_request* in_flight_tail;
  physical_request* reset_recovery_request;  // reserved at start-up for the TEST UNIT READY after
                                             // an adapter reset
};
extern physical_drive_data pdd[IO_MAX_DRIVES];

// The count of a drive's waiting requests read without Elevator_Lock: a caller that acts on it
// after the lock would have been released sees no more than it would have with it.
inline u32 queued_now(const physical_drive_data& q) {
  return __atomic_load_n(&q.queued, __ATOMIC_RELAXED);
}
static_assert(IO_MAX_DRIVES == PAL_MAX_DEVICES, "pdd and pal_drive_io share the drive index");

// The elevator settings, from the controller configuration and the controller-parameters
// command. Locking: none; read by every sweep with relaxed order.
struct elevator_vars {
  std::atomic<u32> elevator_trend_count{0};  // the sweep size; 50 after every update_elevator
  std::atomic<u8> disable_elevator{0};       // nonzero: every queue is first-in first-out
  // The latency cutoff in low-precision timer units (10 us): 250 ms at load.
  std::atomic<u32> latency_boundry{25000};
  // Low-priority requests moved into the sweep for a stripe-lock waiter and for the cache.
  std::atomic<u32> prioritized_lp_reqs_lock_wait{0};
  std::atomic<u32> prioritized_lp_reqs_cache_retry{0};
};
extern elevator_vars ElevatorVars;

// Drive commands in flight with a time-out, in ascending order of deadline.
// Locking: preq_timeout_Lock (io/core_locks.h) guards both ends and the links between them.
struct preq_timeout_list {
  physical_request* outstanding_physicals_head;
  physical_request* outstanding_physicals_tail;
};
extern preq_timeout_list PreqTimeoutList;

// Host requests handed to execution and not yet completed.
u32 logical_io_count();
