// The time-out list `outstanding_physicals` (PreqTimeoutList in io_path.h): every drive command in
// flight, in ascending order of deadline, so that the heartbeat looks at the head alone when
// nothing is due. Requests with equal deadlines keep the order in which they were placed.
// Deadlines are values of one_sec_tick (pal/io_engine.h); comparisons are unsigned.
//
// cancel_timeout_callback (taking a request off at its completion) is declared in
// pal/io_engine.h, where the physical completion finds it.
//
// Locking: preq_timeout_Lock (runtime/core_locks.h) guards the list and the links and deadline of
// every listed request; it is taken with no other spinlock held (the global lock may be held).
#pragma once

#include "kernel/types.h"

struct physical_request;

using timeout_handler = void (*)(physical_request* request);

// Places the request with deadline one_sec_tick + seconds and the handler due at it. Returns 0.
u32 set_timeout_callback(physical_request* request, u32 seconds, timeout_handler handler);
// Takes the request off and places it again with a new deadline and handler.
void reschedule_timeout_callback(physical_request* request, u32 seconds, timeout_handler handler);

// The first rung of the heartbeat's time-out ladder, due at the command's own time-out.
void timeout_handler_stage1_abort(physical_request* request);
