// Entry points of the I/O engine that the drive-access layer calls: per-drive data, the
// elevator, dispatch, restarts, reset recovery, freeze time-outs and completion hand-off.
//
// The elevator (io/elevator.h), dispatch (io/drive_dispatch.h) and the time-out list
// (io/timeout_list.h) are the I/O engine's own, and so is adapter reset recovery
// (io/reset_recovery.h). drive_request_retry (with mrv_lock held) and
// physical_request_complete (without it) are the I/O engine's real completion entries
// (io/completion.h says what follows).
//
// Drive access calls the I/O engine only through `io_pal` (the table below, which bring-up always
// fills); the plain declarations are the I/O engine's definitions, for its own floor and those
// above. The heartbeat's second counter and the reset delay counters live here, on the floor that
// reads them.
//
// Locking: queue_drive_request and check_device_iofreeze_timeout run under mrv_lock (taken when
// the caller does not hold it); queue_elevator_request, elevator_submit and clear_request_timer
// take Elevator_Lock themselves and are called without it; restart_device and restart_adapter
// are called without mrv_lock. The table: see runtime/ops_table.h.
#pragma once

#include <atomic>

#include "firmware/runtime/ops_table.h"
#include "kernel/types.h"

struct physical_request;

// physical_request::flags bit 1: the request is timed for latency statistics.
inline constexpr u8 PREQ_FLAG_TIMED = 0x02;
// physical_request::queue_flags bit 0: a long-running command.
inline constexpr u8 PREQ_QUEUE_LONG_CMD = 0x01;
inline constexpr u32 IO_MAX_ADAPTERS = 2;

extern u8 bus_reset_delay_counter[IO_MAX_ADAPTERS];
// Seconds counted by the heartbeat.
extern std::atomic<u32> one_sec_tick;

// Results of elevator_submit and queue_drive_request.
inline constexpr int QDR_SENT = 0;
inline constexpr int QDR_ADAPTER_RECOVERY = 2;
inline constexpr int QDR_DRIVE_RECOVERY = 3;
inline constexpr int QDR_HALTED = 4;
inline constexpr int QDR_QUEUE_FULL = 5;
inline constexpr int QDR_DEVICE_BUSY = 6;
inline constexpr int ELEVATOR_DEPTH_REACHED = 7;
inline constexpr int ELEVATOR_EMPTY = 8;

int queue_drive_request(physical_request* r);
// Sends the request at once when its drive is idle enough, else queues it (at the head of its
// class when at_head is set: a request the drive refused).
void queue_elevator_request(physical_request* r, u32 at_head);
// Sends the drive's next queued request: QDR_SENT, ELEVATOR_DEPTH_REACHED (held by the depth
// limit or the latency cutoff), ELEVATOR_EMPTY, or the refusal of queue_drive_request (the
// request then waits first in its class again).
int elevator_submit(u32 drive);
void restart_device(u32 drive);
void restart_adapter(u32 adapter);
void start_reset_recovery(u32 adapter);
void handle_adapter_reset(u32 adapter);
void check_device_iofreeze_timeout(u32 index);
// Every heartbeat while freezes are outstanding: check_device_iofreeze_timeout for 0..28.
void heartbeat_freeze_checks();
void clear_request_timer(physical_request* r);
void cancel_timeout_callback(physical_request* r);
u32 drive_request_retry(physical_request* r);
void physical_request_complete(physical_request* r);
// Post-processing of a finished physical request before its final accounting (also the DMA
// completion hook of several operations).
void to_completion_task(physical_request* r);
// The drive error history and monitor counters (io/drive_error_history.h): a request's error is
// logged (saved == null) and counted.
void log_drive_error(physical_request* r, void* saved);
void monitor_stats(physical_request* r);

// Drive requests that reached physical_request_complete, and reset recoveries started.
extern std::atomic<u32> io_requests_completed;
extern std::atomic<u32> io_reset_recoveries_started;

// What drive access asks of the I/O engine (the rows are the functions above, and the sense
// decoding of pal/io_sense.h).
struct io_pal_ops {
  int (*elevator_submit)(u32 drive);
  void (*restart_device)(u32 drive);
  void (*restart_adapter)(u32 adapter);
  void (*start_reset_recovery)(u32 adapter);
  void (*handle_adapter_reset)(u32 adapter);
  void (*check_device_iofreeze_timeout)(u32 index);
  void (*clear_request_timer)(physical_request* r);
  void (*cancel_timeout_callback)(physical_request* r);
  u32 (*drive_request_retry)(physical_request* r);
  void (*physical_request_complete)(physical_request* r);
  void (*log_drive_error)(physical_request* r, void* saved);
  void (*monitor_stats)(physical_request* r);
  void (*get_sense_info)(const physical_request* r, u8* key, u8* asc, u8* ascq, u8* valid,
                         u64* info);
  bool (*erase_kcq_sanitize_in_progress)(u8 key, u8 asc, u8 ascq);
};
extern io_pal_ops io_pal;
