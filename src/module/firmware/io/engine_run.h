// What the copy-or-compare engine and the parity engine share: the requests of one chain (reads
// that feed a final request, which writes or zero-checks the buffer they filled), running a
// chain to its end in the calling task with its retries, and the completion of a run started
// without waiting.
//
// A builder fills the logical request and the chain; the runner owns everything the build took
// until it returns (blocking) or until the completion frees it (non-blocking).
//
// Locking: the blocking runner sleeps in its calling task; the completion runs in the completion
// path and touches only its own requests and the unit's scan slot (relaxed atomics).
#pragma once

#include "firmware/io/copy_compare.h"

// One run: the unit, the drive written or checked (target), the drive read (source; the copy
// engine's), the range, the configuration and the caller's mode and flags.
struct engine_job {
  u8 unit;
  u8 target;
  u8 source;
  u8 second_half;  // the parity engine's: sources from the second half of the members
  u64 block;
  u32 count;
  const u8* cfg;
  u32 mode;   // 0 write (copy, generate); any other value a check
  u32 flags;  // the logical request's request_type
};

using engine_build = u32 (*)(const engine_job& job, logical_request* request, coc_chain* out);

// The fields every request of a chain shares (an internal command on `drive` over the range).
void engine_shape(physical_request* p, logical_request* request, physical_request* final_request,
                  u8 drive, u64 block, u32 count, u8 group, u64 stripe, u32 stripe_length);
// The logical request's own request as the chain's final request (on `drive`, fed by `reads`
// reads), with a buffer of count blocks (out->final_request, out->buffer); the buffer, or null
// when none can be had.
void* engine_final_request(logical_request* request, u8 drive, u64 block, u32 count, u8 group,
                           u64 stripe, u32 stripe_length, u32 reads, coc_chain* out);
// One scatter entry of count blocks at buffer.
void engine_point_at(physical_request* p, void* buffer, u32 count);
// Waits (a tick at a time) until the zero fill that the chain's head runs has ended.
void engine_wait_zero_fill(physical_request* head);
// A read that XORs what it read into `accumulation`, with a buffer of its own; false when no
// buffer can be had.
bool engine_xor_read(physical_request* read, void* accumulation, u32 count);
// The head zero-fills the accumulation buffer before anything is XORed into it; false when the
// fill cannot start.
bool engine_start_zero_fill(physical_request* head, void* accumulation, u32 count);

// Runs the job to its end (the engine status, bit 16 alone); repeats a run whose reads asked for
// a retry, up to three times.
u32 engine_run_blocking(const engine_job& job, engine_build build);
// Starts the job; 0 started (the completion reports), 16 refused (the completion has already
// run, with status 4).
u32 engine_run_non_blocking(const engine_job& job, engine_build build,
                            u32 (*callback)(logical_request*, void*, u32));
// The completion of a non-blocking run (answers 1: free the logical request).
u32 engine_complete(logical_request* request, void* context, u32 status);
