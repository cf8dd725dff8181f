// Execution of volume reads and writes in PARSE and the completion of logical requests, beyond
// the intake entry points of io_exec.h.
//
// A volume read or write is checked against the configuration and the unit (range, state,
// surface protection) before it reaches the unit's RAID mapper (map_volume_request,
// io/raid/raid_api.h); a refused request gets its status and, for a host request, CHECK
// CONDITION with fixed-format sense. A level whose mapper slot is empty answers as a unit without
// a usable configuration (05/68/00) without calling anything.
//
// Locking: execution runs with the global lock released; completion may run in interrupt
// context (no waits) or in a task.
#pragma once

#include "kernel/types.h"

struct logical_request;

// Waits until no host request other than `request` is outstanding (any, without a request).
// With cease_cache the answer is the cache's quiet test, else 1.
u32 quiesce_other_host_requests(logical_request* request, u32 cease_cache);

// The completion callbacks of volume reads and writes: they undo the active-request counts.
u32 host_read_complete_cb(logical_request* request, void* private_data, u32 status);
u32 write_thru_complete_cb(logical_request* request, void* private_data, u32 status);

// The completion callback protocol, in one place: the callback's answer, with the request freed
// for CALLBACK_RESULT_FREE; an answer outside the protocol stops the controller (lockup 227).
enum callback_result : u32 {
  CALLBACK_RESULT_KEPT = 0,      // the callback keeps the request
  CALLBACK_RESULT_FREE = 1,      // freed now
  CALLBACK_RESULT_CONTINUE = 2,  // go on with the normal completion (also: no callback)
};
callback_result run_completion_callback(logical_request* request);

// Re-execution by PARSE: the retry list (wakes PARSE when it was empty) and the dispatch list
// (runs at PARSE's next pass).
void Retry_SubmitRequest(logical_request* request);
void dispatch_retries();
void queue_logical_for_dispatch(logical_request* request);  // null ignored
void dispatch_queued_logicals();
extern u32 total_logical_retries;
extern u32 total_flush_logical_retries;

// request_type bits of execution.
inline constexpr u32 LREQ_RT_ACTIVE_READ = 0x100;
inline constexpr u32 LREQ_RT_ACTIVE_WRITE = 0x200;
inline constexpr u32 LREQ_RT_INTERNAL = 0x2000;
inline constexpr u32 LREQ_RT_RETRIED = 0x8;
// Set by the write cache on a request it executes again after a wait on one of its lists.
inline constexpr u32 LREQ_RT_CACHE_RETRIED = 0x20;
inline constexpr u32 LREQ_RT_FLUSH_MASK = 0x84;
inline constexpr u32 LREQ_RT_FLUSH = 0x4;
inline constexpr u32 LREQ_RT_CACHE_FILL = 0x400;  // a fill of cache lines from the drives

inline constexpr u32 LU_INVALID_CALLBACK_RESULT = 227;
