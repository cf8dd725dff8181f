// The I/O path's global state: `IoPathVars` (mode bytes, pools, the task event groups, the
// host-transport slots, the work lists and counters), `pdd` (one queue record per drive index)
// and `ldd` (one record per logical unit). All three are zero at load, filled during start-up and
// live until unload; each field names its writer where the field is used.
//
// Locking:
// - Lists and flags change under mrv_lock, except the inbound list and ciss_parse_posted
//   (ciss_lock), the pools (logical_lock, physical_lock) and outstanding_physicals
//   (preq_timeout_Lock).
// - Counters marked "atomic" change only through OS_AtomicDword* (or std::atomic) and are read
//   with io_path_load().
// - pdd lists are guarded by Elevator_Lock; the stripe-lock wait lists of ldd by ST_Lock.
#pragma once

#include <atomic>

#include "firmware/runtime/rtos.h"
#include "kernel/types.h"

struct physical_request;
struct logical_request;
struct lreq_host_command;
struct ciss_list_buffer;

inline constexpr u32 IO_MAX_UNITS = 64;
inline constexpr u32 IO_MAX_DRIVES = 32;

// Host-transport operation slots, filled from the active transport's row.
using transport_parse_fn = logical_request* (*)(ciss_list_buffer* buffer, u8* already_completed);
using transport_notify_fn = void (*)(lreq_host_command* header);
using transport_set_cmd_status_fn = void (*)(lreq_host_command* header, u16 status, u32 residual);
using transport_set_scsi_resp_fn = u8* (*)(lreq_host_command* header, u8 scsi_status,
                                           u8 sense_length);
using transport_void_fn = void (*)();
using transport_init_fn = int (*)();
using transport_rescan_fn = void (*)(u32 device_classes);

struct io_path_vars {
  std::atomic<u8> driver_disabled;  // device removals wait in the PAL event ring
  u8 rebuild_running;
  u8 fixed_drive_timeout;  // configuration-table driver support bit 4
  u8 pms_running;
  u8 bus_reset_recovery_active;
  u8 preq_logging;
  u8 abnormal_volume_state;
  u8 volume_io_seen;
  u8 expand_needed;
  u8 encryption_enabled;
  u8 all_connectors_hba;
  u8 all_connectors_raid;
  u8 ua_reporting;  // configuration-table driver support bit 0
  u32 pending_ua_units;  // atomic
  u32 fault_injection_mode;
  u32 more_cfg_flags;
  u32 free_logical_count;  // height of the logical request free stack
  u32 parse_event;         // PARSE waits on flag value 0 (and 1 inside the cache)
  u32 check_host_sg;       // non-zero: parsing validates each host SG list
  u32 cmds;                // host commands taken by PARSE, not yet completed (atomic)
  u32 host_transport;      // 0 none, 1 CISS
  transport_parse_fn transport_parse;
  transport_notify_fn transport_notify_completion;
  transport_set_cmd_status_fn transport_set_cmd_status;
  transport_set_scsi_resp_fn transport_set_scsi_resp_data;
  transport_init_fn transport_init;          // never filled
  transport_init_fn transport_shutdown;      // never filled
  transport_void_fn transport_heartbeat;
  transport_void_fn transport_lockup;
  transport_rescan_fn transport_host_rescan;
  u32 cmds_average;  // scaled by 1,024
  u32 logical_io_submitted;  // changed by PARSE (atomic: others read it)
  u32 logical_io_completed;  // atomic
  u32 active_host_read_count;  // atomic
  os_spinlock logical_lock;
  physical_request* free_physical_head;
  physical_request* outstanding_physicals_head;  // by deadline; preq_timeout_Lock
  physical_request* outstanding_physicals_tail;
  os_spinlock physical_lock;
  std::atomic<u32> physicals_outstanding;
  u32 cmplt_event;  // CMPLT waits on flag value 4
  u8 misc_cfg_flags;
  u8 artificial_failure_mode;
  u8 lreq_logging;
  u8 dma_logging;
  u8 parse_work_pending;
  u8 expand_running;
  u8 spare_service_state;
  u32 locked_io_unit;
  u32 parity_buffer_space;
  u32 unit_active_requests[IO_MAX_UNITS];  // atomic
  u32 ciss_parse_posted;  // ciss_lock
  ciss_list_buffer* cmd_request_q_head;  // ciss_lock
  ciss_list_buffer* cmd_request_q_tail;
  logical_request* Retry_QHead;
  logical_request* Retry_QTail;
  logical_request* queued_for_dispatch_head;
  logical_request* queued_for_dispatch_tail;
  os_spinlock ciss_lock;
  u32 diags_options;
  u32 last_read_idle_time;
  u32 first_write_seen;
  u32 active_write_thru_count;  // atomic
  u32 cmplt_posted;
  physical_request* Phys_CompleteQHead;
  physical_request* Phys_CompleteQTail;
  void* free_transfer_buffers;
  u32 elevator_trend_count;
  u8 disable_elevator;
  u8 sas_io_is_halted;
  // Read by the physical layer's completion and the XRRAM allocator.
  u8 adapter_reset_recovery;
  u8 rebuild_in_progress;
  u8 request_log_on;
  u8 fault_injection_armed;
  // LPRAM buffers released outside a firmware task, freed later by CMPLT (mrv_lock guards).
  void* deferred_free_lpram_head;
  u8 deferred_free_lpram_pending;
};
extern io_path_vars IoPathVars;

// diags_options bits.
inline constexpr u32 DIAGS_HOST_CMD_SHORT_CIRCUIT = 1u << 28;  // hand every command back at once
inline constexpr u32 DIAGS_READ10_SHORT_CIRCUIT = 1u << 31;    // READ(10) completes without data

struct physical_drive_data {
  u32 outstanding;  // atomic
  u32 queued;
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
  u32 long_cmds;  // atomic
  u8 recovery_pending;
  u8 settings_reapply;
};
extern physical_drive_data pdd[IO_MAX_DRIVES];

struct logical_drive_data {
  u32 pending_ua;
  u32 unused;
  u64 last_parity_stripe;
  u32 read_latency_overflow;
  u32 write_latency_overflow;
  u64 next_read_block;
  u64 next_write_block;
  logical_request* stripe_wait_head;
  logical_request* stripe_wait_tail;
};
extern logical_drive_data ldd[IO_MAX_UNITS];

// An atomic read of a counter that others change with OS_AtomicDword*.
inline u32 io_path_load(const u32& counter) { return __atomic_load_n(&counter, __ATOMIC_ACQUIRE); }

// Host requests handed to execution and not yet completed.
u32 logical_io_count();
