// Drive request scheduling: between a mapper and the per-drive elevator stand the stripe lock,
// the wait for a host-data copy into the request's buffer, and the choice, per request of a
// chain, of what the request is (a drive command, a copy between a controller buffer and the
// host, a zero check, a recovery step) and, for a drive command, which drive serves it (the
// member or the spare standing in for it) and whether that drive may serve it at all. The
// mappers call schedule_drive_request with the head of each chain they built.
//
// Locking: the wait list is changed under the global lock (taken when the caller does not hold
// it). Requests run in the mapper's context, or in the DMA completion or stripe-release context
// for parked and stripe-waiting requests.
#pragma once

#include "firmware/drive/hot_plug_neighbours.h"
#include "kernel/types.h"

struct physical_request;

// The lockup of an operation type the scheduler does not know.
inline constexpr u32 LU_UNKNOWN_OPERATION_TYPE = 199;

// logical_request::request_type: a cache flush that is not latency-tracked prioritises its chain.
inline constexpr u32 LREQ_TYPE_CACHE_FLUSH = 0x4;

// Starts a chain: takes the stripe lock first when take_lock is set (a request that must wait is
// started when the lock is released).
void schedule_drive_request(physical_request* preq, u8 take_lock);
// Starts a chain now, or parks it until its host-data copy completes.
void schedule_locked_drive_request(physical_request* preq);
// The DMA completion hook of a parked chain.
void process_ready_physical(void* preq);
// Dispatches the request and every request after it on its next_request chain.
void queue_all_requests(physical_request* preq);

// Requests parked for their host data, oldest first (global lock).
struct wait_physical_list {
  physical_request* wait_physical_head;
  physical_request* wait_physical_tail;
};
extern wait_physical_list WaitPhysicalList;
