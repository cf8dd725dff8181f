// What the I/O engine asks of the host command set, through `host_io`: executing a SCSI or a
// BMIC request, a BMIC opcode's data direction, the error information of a command the SG check of
// parsing refuses, the SCSI answers of the volume read/write checks, the fault injector's
// heartbeat tick, and the host transport's completion notices and extended error report; and
// whether the fault injector runs, which the I/O floor holds for it.
//
// No default rows: bring-up always fills every row (host/scsi_targets.cpp, host/bmic_table.cpp,
// host/direct_access.cpp, host/ciss_transport.cpp, host/fault_injection.cpp).
//
// Locking: see runtime/ops_table.h.
#pragma once

#include <atomic>

#include "firmware/runtime/ops_table.h"
#include "kernel/types.h"

struct ciss_list_buffer;
struct logical_request;
struct lreq_host_command;
struct physical_request;

// The fault injector (host/fault_injection.cpp): the heartbeat runs its tick once a second, with
// mrv_lock held, while it is enabled.
extern std::atomic<u8> fault_injection_enabled;

struct host_io_ops {
  // Handlers: 1 finished (the caller completes the request), other values: completes later.
  u32 (*execute_scsi_request)(logical_request* request);
  u32 (*execute_bmic_request)(logical_request* request);
  // 1 when the opcode carries no data.
  u8 (*bmic_get_data_direction)(u8 opcode);

  void (*BuildInvalidCISSCmdInfo)(const char* text, ciss_list_buffer* buffer, u8 offense_offset,
                                  u8 offense_size, u32 offense_value);

  // A BMIC read or write whose unit has bit 7 set: a block transfer to or from that drive
  // (unit & 0x7F) outside any volume. 0 queued, 1 finished.
  u32 (*direct_scsi_access)(logical_request* request);

  // Answers of the SCSI targets that the volume read/write checks give.
  u32 (*scsi_invalid_command)(logical_request* request);
  void (*build_volume_state_specific_sense_data)(logical_request* request, u8 volume_state);
  // Command status 1, CHECK CONDITION with 18 bytes of sense.
  void (*scsi_check_condition)(logical_request* request, u8 key, u8 asc, u8 ascq);

  void (*fault_injection_tick)();

  // The host transport (io/host_transport.h): reports a finished host request (after counting
  // it), and completes a command PARSE could not turn into a request.
  void (*host_transport_notify_completion)(lreq_host_command* header);
  void (*handle_invalid_ciss_request)(lreq_host_command* header);
  // The extended error report of a failed drive request of a host command, filled only while the
  // host asked for it (LMEER_enabled) and for SCSI statuses above 0x40.
  void (*Update_LMEER_ErrorInfo)(physical_request* p, logical_request* L);
  // The message text (from byte 74) and detail fields of a host event's 512-byte record, as the
  // event log builds it; the event's pointer arguments are not followed.
  void (*fill_event_record)(u8* record, u16 event_class, u16 subclass, u16 detail, u64 a1, u64 a2,
                            u32 a3, u32 a4, u32 a5);
};
extern host_io_ops host_io;
