// The cache's retry lists: requests that found their lines busy or no write space wait on a list
// by reason and are re-executed when a completion releases the lines; tasks that must wait for a
// line block on PARSE's line-released event.
//
// Reasons: 0 a line being flushed, 1 a line a fill read-locks, 2 a host-to-cache transfer on a
// line, 3 write space of the volume.
//
// Locking: lists and counts under mrv_lock.
#pragma once

#include "kernel/types.h"

struct logical_request;

// PARSE event values the cache sets: work to dispatch, flush progress, a line waited on inline
// was released.
inline constexpr u32 CACHE_EVENT_DISPATCH = 0;
inline constexpr u32 CACHE_EVENT_FLUSH_PROGRESS = 1;
inline constexpr u32 CACHE_EVENT_LINE_RELEASED = 2;
inline constexpr u32 CACHE_EVENT_FLUSH_WAKE = 8;

void queue_cache_retry(logical_request* request, u32 reason);
// Bits 0x1, 0x2, 0x4: the lines of the signal list were released for reason 0, 1, 2; 0x8:
// write space was freed.
void signal_waiting_requests(u32 bits);
void dispatch_cache_retries();
void dispatch_flush_retries();
// Whether readied host requests or failed flush requests wait for PARSE's dispatch.
u8 cache_retries_ready();
void cache_inline_wait(u32 reason, u32 line);
// Adds a line to the signal list (dropped when the list is full); the list ends with all ones.
void cache_signal_list_add(u32 line);
void cache_signal_list_clear();

// How the lists reach the rest of the firmware: the re-execution of a request, the raise of a
// request's drive requests and the events of PARSE and FLUSH. Tests replace them.
struct cache_retry_hooks {
  void (*execute)(logical_request* request);
  void (*prioritize_physicals)(logical_request* request);
  void (*set_event)(u32 value);
  void (*wait_event)(u32 value);
};
extern cache_retry_hooks cache_retry_io;
void cache_retry_reset();
