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

struct io_path_vars {
  std::atomic<u8> rebuild_running;
  std::atomic<u8> fixed_drive_timeout;  // configuration-table driver support bit 4
  std::atomic<u8> bus_reset_recovery_active;
  std::atomic<u8> preq_logging;
  std::atomic<u8> volume_io_seen;  // set by volume I/O; the deferred firmware update clears it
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
  std::atomic<u8> spare_service_state;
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
  logical_request* stripe_wait_head;  // ST_Lock
  logical_request* stripe_wait_tail;
};
extern logical_drive_data ldd[IO_MAX_UNITS];

// `pdd`: the per-drive queues, one entry per drive index. The in-flight counts and the recovery
// flags the drive-access layer shares live in pal_drive_io (pal/pal_io_state.h).
//
// Locking: mrv_lock guards every field of an entry (it stands for Elevator_Lock until the
// elevator lands); queue_elevator_request and elevator_submit take it.
struct physical_drive_data {
  u32 queued;  // requests waiting in this drive's queues ("!Outst")
  physical_request* int_q_head;
  physical_request* elev_q_head;
  physical_request* lowP_q_head;
  physical_request* re_q;
  u32 sweep_inserts;
  u32 next_sweep_inserts;
  physical_request* sweep_boundary;
  physical_request* int_q_tail;
  physical_request* elev_q_tail;
  physical_request* lowP_q_tail;
  physical_request* spill_q_head;
  physical_request* spill_q_tail;
  physical_request* in_flight_head;
  physical_request* in_flight_tail;
  physical_request* reset_recovery_request;
  physical_request* queue_head;  // the drive-access layer's queue until the elevator lands
  physical_request* queue_tail;
};
extern physical_drive_data pdd[IO_MAX_DRIVES];
static_assert(IO_MAX_DRIVES == PAL_MAX_DEVICES, "pdd and pal_drive_io share the drive index");

// The elevator settings, from the controller configuration and the controller-parameters
// command. Locking: none; read by every sweep with relaxed order.
struct elevator_vars {
  std::atomic<u32> elevator_trend_count;  // the sweep size; 50 after every update_elevator
  std::atomic<u8> disable_elevator;       // nonzero: every queue is first-in first-out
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
