// The host transport as the I/O path reaches it: one const table of operations per transport,
// written by the host command set (host/ciss_transport.cpp) and selected once by
// host_transport_initialize; the CISS list buffer record that PARSE's inbound list holds. PARSE
// calls transport_parse and transport_reads_state_only, the command handlers the two status
// operations, the heartbeat and the console transport_heartbeat, the event log
// transport_host_rescan; nothing calls transport_lockup. Code that needs the CISS layout checks
// that the active transport is HOST_TRANSPORT_CISS first.
//
// Locking: none. `transport` and `host_transport` are atomics written only by
// host_transport_initialize (after the table is complete: release) and host_transport_shutdown
// (only while no host command is outstanding); readers load `transport` once (acquire) and call
// through that pointer. A table is never changed after it is written.
#pragma once

#include <atomic>

#include "interface/ciss.h"
#include "kernel/types.h"

struct logical_request;
struct lreq_host_command;
struct ciss_list_buffer;

inline constexpr u32 HOST_TRANSPORT_NONE = 0;
inline constexpr u32 HOST_TRANSPORT_CISS = 1;

// Every slot of a transport's table is filled; callers need not check one.
struct host_transport_ops {
  u32 id;
  // Turns one host command block into a logical request; none: rejected, or already completed
  // when *already_completed says so. PARSE only.
  logical_request* (*transport_parse)(ciss_list_buffer* buffer, u8* already_completed);
  // Whether a host command block, not yet parsed, only reads what the controller holds in memory
  // (the management sense commands): PARSE may answer such a command while it waits for host
  // requests to drain. PARSE only.
  bool (*transport_reads_state_only)(const ciss_list_buffer* buffer);
  // Reports a finished host request to the host (the counters were kept by the caller).
  void (*transport_notify_completion)(lreq_host_command* header);
  // Sets the command status of a host request (host header, status, residual or detail).
  void (*transport_set_cmd_status)(lreq_host_command* header, u16 status, u32 residual);
  // Sets the SCSI status and response length of a host request; answers its sense area, or
  // none when the header carries no host command.
  u8* (*transport_set_scsi_resp_data)(lreq_host_command* header, u8 scsi_status, u8 sense_length);
  int (*transport_init)();        // at activation: 0 on success
  int (*transport_shutdown)();    // at shutdown, with no host command outstanding: 0 on success
  void (*transport_heartbeat)();  // once per heartbeat second
  void (*transport_lockup)();     // on a fatal stop
  void (*transport_host_rescan)(u32 device_classes);  // asks the host to rescan
};

struct host_transport_vars {
  std::atomic<u32> host_transport;                   // id of the active transport; 0 none
  std::atomic<const host_transport_ops*> transport;  // its table; none while no transport runs
};
extern host_transport_vars HostTransport;

// The active transport's table, or none.
inline const host_transport_ops* host_transport_ops_active() {
  return HostTransport.transport.load(std::memory_order_acquire);
}
inline u32 host_transport_id() {
  return HostTransport.host_transport.load(std::memory_order_acquire);
}

// The two status operations through the active table; without a transport they do nothing
// (and the sense area is none).
inline void host_transport_set_cmd_status(lreq_host_command* header, u16 status, u32 residual) {
  if (const host_transport_ops* t = host_transport_ops_active())
    t->transport_set_cmd_status(header, status, residual);
}
inline u8* host_transport_set_scsi_resp_data(lreq_host_command* header, u8 scsi_status,
                                             u8 sense_length) {
  const host_transport_ops* t = host_transport_ops_active();
  return t ? t->transport_set_scsi_resp_data(header, scsi_status, sense_length) : nullptr;
}

// ---- the CISS transport's list buffers, as PARSE queues them and completion marks them --------
// Internal error flags of a list buffer.
inline constexpr u8 CISS_ERR_MEDIUM = 0x04;
inline constexpr u8 CISS_ERR_INVALID_PRINT = 0x10;
inline constexpr u8 CISS_ERR_INVALID = 0x20;
inline constexpr u8 CISS_ERR_REJECTED = 0x21;

struct ciss_list_buffer {
  u8* host_command;  // the ciss_command_list in host DMA memory
  u8 error_info[CISS_ERR_INFO_SIZE];
  u32 host_addr_low;
  u32 host_addr_high;
  u8 internal_error_flags;
  ciss_list_buffer* next;
};

// The completion notices and the extended error report are the host command set's, reached
// through `host_io` (io/host_entry.h). Whether the host asked for the extended error report of a
// failed drive request (from the configuration table, host/ciss_cfgtable.cpp):
extern u8 LMEER_enabled;
