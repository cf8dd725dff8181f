// What drive management asks of the I/O engine, through `io_drive`: sending and queueing its
// internal commands, the completion of the bus-reset recovery's requests, the sense of a failed
// request, the requests of a drive that leaves service and the replay of the errors logged before
// the drives' monitor data was read. Bring-up fills every row with the I/O engine's function.
//
// The record of the bus-reset recovery's logical request lives here, where the internal commands
// that recognise it are: the I/O engine reserves it at start-up (io/reset_recovery.h), null
// before.
//
// Locking: see runtime/ops_table.h; each row's own in pal/io_engine.h, pal/io_sense.h,
// io/drive_dispatch.h and io/drive_error_history.h.
#pragma once

#include "firmware/runtime/ops_table.h"
#include "kernel/types.h"

struct logical_request;
struct physical_request;

struct io_drive_ops {
  // QDR_SENT or the refusal (pal/io_engine.h).
  int (*queue_drive_request)(physical_request* r);
  void (*queue_elevator_request)(physical_request* r, u32 at_head);
  void (*reset_recovery_request_complete)(physical_request* r);
  // Decodes a failed request's sense; every output may be null (pal/io_sense.h).
  void (*get_sense_info)(const physical_request* r, u8* key, u8* asc, u8* ascq, u8* valid,
                         u64* info);
  bool (*erase_kcq_sanitize_in_progress)(u8 key, u8 asc, u8 ascq);
  // Ends everything a drive that leaves service still holds.
  void (*fail_outstanding_drive_requests)(u32 drive);
  void (*retrieve_startup_errors)();
};
extern io_drive_ops io_drive;

// The logical request of bus-reset recovery (TEST UNIT READY after an adapter reset).
extern logical_request* bus_reset_recovery_logical;
