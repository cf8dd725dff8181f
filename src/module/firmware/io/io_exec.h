// Execution of logical requests as far as the host transport needs it: the SG sanity check of
// parsing, the release of a rejected request, and the hand-over of parsed requests.
//
// Least behaviour until command execution lands: no RAID mapping exists, so volume reads and
// writes are refused as with no configuration loaded (CHECK CONDITION 05/68/00), and the other
// requests go to the least-behaviour handlers of the SCSI targets and the BMIC dispatcher. A
// finished request is reported to the host transport and returned to its pool.
#pragma once

#include "kernel/types.h"

struct logical_request;

// 0: the host SG list is acceptable; 1: rejected (the command's error information is set).
[[nodiscard]] int sanity_check_sg(logical_request* request);
void parse_deallocate_bad_logical(logical_request* request);
void dispatch_ready_logicals();
void execute_logical_request(logical_request* request);
void logical_request_complete(logical_request* request);
// 1 finished (status and sense set), 0 in progress.
u32 logical_read_write(logical_request* request);

// request_type bits.
inline constexpr u32 LREQ_RT_HOST = 0x1;
inline constexpr u32 LREQ_RT_CONTROLLER = 0x1000000;
inline constexpr u32 LREQ_RT_VOLUME = 0x2000000;
