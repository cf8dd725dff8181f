// The physical half of request completion: what happens to a drive command once the physical
// layer has finished it (or decided not to perform it), up to the completion of its logical
// request.
//
// A finished physical request ends in exactly one of: re-queued at its drive (a drive-level
// retry, drive_request_retry), error recovery (queue_recovery), the completion list that the
// CMPLT task runs, or inline completion in the caller's context. Inline completion is kept for
// what cannot block: a successful host read or write whose host list and drive list fit inline.
// Everything else (errors, internal commands, long lists, cache flushes, read fills, expansion
// and suspended-task requests) goes to CMPLT.
//
// Locking: physical_request_complete and to_completion_task run in interrupt context or a DMA
// completion with mrv_lock not held; queue_completion takes mrv_lock for the completion list
// (it may be called with it held). process_completions runs in CMPLT and drops mrv_lock while it
// handles each request. drive_request_retry is called with mrv_lock held.
#pragma once

#include "firmware/pal/io_engine.h"
#include "kernel/types.h"

struct logical_request;
struct physical_request;

// to_completion_task (declared in pal/io_engine.h): post-processing of a finished request: the
// spare's copy sent on to its member, the transfer buffer returned, then queue_completion. Also
// the DMA completion hook of operations that move data after the drive command.
// Final accounting: the completion list or inline completion (Complete_Inline).
void queue_completion(physical_request* request);
void Complete_Inline(physical_request* request);
// One pass of CMPLT over the completion list.
void process_completions();
// Passes a failed physical request's result into its logical request and, for pass-through and
// physical-LUN requests, into the host command's status and sense. Always 0.
u32 complete_task_process_error(physical_request* request);

// Error recovery's intake (the ERROR task): a failed physical request that recovery owns now.
void queue_recovery(physical_request* request);

// The cache's completion of a request it served (the write cache lands later).
void cache_logical_complete(logical_request* request);

// The logical request's own DMA status flags (wcxc_transfer_status.flags) as the cache's
// completion reads them.
inline constexpr u16 LREQ_DMA_NO_WAIT_PENDING = 0x2;
inline constexpr u16 LREQ_DMA_REPORTED = 0x4;      // the host was told already
inline constexpr u16 LREQ_DMA_FREE_AT_END = 0x10;  // freed when the DMA ends

// SCSI-status codes of other physical layers (never produced by this controller's AHCI layer,
// which writes real SCSI status bytes): a command to be sent again without counting a retry, and
// the two that ask for the device's I/O to be frozen.
inline constexpr u8 PL_STATUS_REQUEUE = 20;
inline constexpr u8 PL_STATUS_FREEZE_A = 82;
inline constexpr u8 PL_STATUS_FREEZE_B = 83;

// Internal errors of completion (fatal stops).
inline constexpr u32 LU_PHYSICAL_COUNT_UNDERFLOW = 191;

// The sense bytes a failed pass-through passes to its host command at most.
inline constexpr u8 HOST_SENSE_MAX = 32;
