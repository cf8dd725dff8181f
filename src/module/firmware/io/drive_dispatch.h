// Drive dispatch: queue_drive_request (declared in pal/io_engine.h) is the one place where a
// physical request leaves the firmware for a drive. It applies the gates that refuse or
// short-circuit a command, fills the request's physical-layer header from the drive's active
// path, chooses the command's time-out, places it on the time-out list, counts it and hands it to
// the physical layer. fail_outstanding_drive_requests ends everything a drive that leaves
// service still holds.
//
// Locking: queue_drive_request takes the global lock when the caller does not hold it and
// releases it around the physical layer's send; it is never called with Elevator_Lock held.
#pragma once

#include "kernel/types.h"

struct physical_request;

// Time-outs in seconds.
inline constexpr u32 DRIVE_TIMEOUT_SHORT = 5;  // a probe to an idle drive
inline constexpr u32 DRIVE_TIMEOUT_NORMAL = 20;
inline constexpr u32 DRIVE_TIMEOUT_LONG = 60;       // long transfers, cache flushes, reassigns
inline constexpr u32 DRIVE_TIMEOUT_FIRMWARE = 600;  // WRITE BUFFER (microcode download)
// READ and WRITE commands up to this many blocks get the normal time-out.
inline constexpr u32 DRIVE_TIMEOUT_NORMAL_BLOCKS_MAX = 1024;
// The marker dispatch leaves in physical_request::iop.
inline constexpr u32 PREQ_IOP_MARKER = 0x12345678;

// logical_request::request_type bits whose requests carry their own time-out (timeout_value).
inline constexpr u32 LREQ_TYPE_OWN_TIMEOUT = 0x1C000000;
// Host volume I/O that a running rebuild throttles (and not the rebuild's own requests).
inline constexpr u32 LREQ_TYPE_HOST_VOLUME_IO = 0x2000000;
inline constexpr u32 LREQ_TYPE_SUSPENDED_TASK = 0x10000;

// The time-out of a command by its opcode and length, before the dispatch rules (fixed time-out,
// long commands outstanding) apply. `outstanding` is the drive's count of commands in flight.
u32 drive_command_timeout(const physical_request* r, u32 outstanding);

// Ends everything a drive that leaves service still holds.
void fail_outstanding_drive_requests(u32 drive);
// Ends, as failed without being sent, the requests waiting in the drive's queue (the first step
// of fail_outstanding_drive_requests).
void end_queued_drive_requests(u32 drive);
