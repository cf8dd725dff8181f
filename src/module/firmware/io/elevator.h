// The per-drive elevator: a request for a drive goes to the physical layer at once while the
// drive is idle enough, and otherwise waits in one of the drive's queues in `pdd` (io_path.h): the
// priority queue, the sorted one-way sweep, the low-priority queue for background work, the one
// re-queue slot of a request the drive refused, and the overflow of requests that found both
// sweeps full. Completions pump the queues (elevator_submit from the physical completion).
//
// The entry points the drive-access layer calls (queue_elevator_request, elevator_submit,
// clear_request_timer) are declared in pal/io_engine.h.
//
// Locking: Elevator_Lock guards every list of every pdd entry and the in-flight lists; it is taken
// after the global lock and ST_Lock, never before them, and no drive command is sent while it is
// held (queue_drive_request is always called without it). do_elevator runs with it held; the other
// entry points take it themselves. The outstanding counts (pal_drive_io) are atomics.
#pragma once

#include "firmware/runtime/rtos.h"
#include "kernel/types.h"

struct logical_request;
struct physical_request;

extern os_spinlock Elevator_Lock;

// Latency cutoffs in low-precision timer units (10 us).
inline constexpr u32 ELEVATOR_LATENCY_AT_LOAD = 25000;  // 250 ms
inline constexpr u32 ELEVATOR_SWEEP_SIZE = 50;
inline constexpr u32 ELEVATOR_SETTINGS = 6;
// elevator_queue_depth counts at most this many links (the size of the physical pool).
inline constexpr u32 ELEVATOR_QUEUE_DEPTH_MAX = 2150;

// logical_request::request_type bits the elevator classifies by.
inline constexpr u32 LREQ_TYPE_TIMED = 0x1;       // a host request: latency is watched
inline constexpr u32 LREQ_TYPE_BACKGROUND = 0x4;  // background or cache-internal work
inline constexpr u32 LREQ_TYPE_TIMED_READ = 0x80;
inline constexpr u32 LREQ_TYPE_REBUILD = 0x4000;
inline constexpr u32 LREQ_TYPE_LATENCY_TRACKED = 0x40000;
inline constexpr u32 LREQ_TYPE_URGENT = 0x10000000;  // priority queue, first-in first-out
// logical_request::command of a logical read, whose latency is watched with LREQ_TYPE_TIMED_READ.
inline constexpr u8 LREQ_COMMAND_READ = 0x20;
// The rebuild's requests go to the priority queue above this configured rebuild priority.
inline constexpr u8 ELEVATOR_REBUILD_PRIORITY_URGENT = 63;

// Sets the sweep size to 50 and prepares Elevator_Lock (start-up).
void elevator_init();
// Queues a request by class under Elevator_Lock; a priority request whose logical request has
// wake id 0 is sent straight to the drive and queued first in the priority queue only when the
// drive refuses it.
void elevator_queue(physical_request* preq, u8 at_head);
// Inserts a normal request into the sweep (Elevator_Lock held).
void do_elevator(physical_request* preq);
// The next request of the drive in service order, or null.
physical_request* elevator_dequeue(u32 drive);
// Selects a latency cutoff (0..5) and resets the sweep size; prints the setting chosen.
void update_elevator(u32 setting);
// Length of a queue from its head, counting at most ELEVATOR_QUEUE_DEPTH_MAX links.
u32 elevator_queue_depth(const physical_request* head);
// A drive's requests: those waiting in its queues plus those sent to it and not yet completed
// (0: the drive is idle). A drive index outside the table answers all ones.
u32 drive_requests_pending(u32 drive);
// In-flight bookkeeping at the send (dispatch) and at completion (clear_request_timer).
void set_request_timer(physical_request* preq);
// Moves the low-priority requests of a logical request, or of a unit's block range [first, end),
// into the sweep (a stripe lock or the cache waits for them).
void prioritize_logical_request(logical_request* lreq);
void prioritize_area(u32 unit, u64 first, u64 end);
