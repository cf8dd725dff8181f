// The I/O engine's mode bytes (`IoPathVars`) and its per-unit records (`ldd`). Both are zero at
// load, filled during start-up and live until unload; each field names its writer where the
// field is used.
//
// The rest of the I/O path state lives with the code that guards it:
// - PARSE's inbound, retry and dispatch lists, its event and the host-command counters:
//   ParseVars (io/io_tasks.h); the completion task's lists, its event and the active-request
//   counters: CompletionVars (io/io_tasks.h);
// - the per-drive queues (`pdd`), the elevator settings and the time-out list: io/io_engine.h;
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

#include "firmware/runtime/rtos.h"
#include "firmware/runtime/run_flags.h"
#include "kernel/types.h"

struct logical_request;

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

// Host requests handed to execution and not yet completed.
u32 logical_io_count();
