// Execution of logical requests as far as the host transport needs it: the SG sanity check of
// parsing, the release of a rejected request, and the hand-over of parsed requests.
//
// Volume reads and writes go to logical_read_write (lreq_exec.h), other SCSI requests to the
// SCSI targets, management requests to the BMIC dispatcher; a finished request completes through
// logical_request_complete.
#pragma once

#include "firmware/hal/io_complete.h"
#include "kernel/types.h"

struct logical_request;

// 0: the host SG list is acceptable; 1: rejected (the command's error information is set).
[[nodiscard]] int sanity_check_sg(logical_request* request);
void parse_deallocate_bad_logical(logical_request* request);
void dispatch_ready_logicals();
void execute_logical_request(logical_request* request);
// 1 finished (status and sense set), 0 in progress.
u32 logical_read_write(logical_request* request);

// request_type bits.
inline constexpr u32 LREQ_RT_HOST = 0x1;
inline constexpr u32 LREQ_RT_CONTROLLER = 0x1000000;
inline constexpr u32 LREQ_RT_VOLUME = 0x2000000;
