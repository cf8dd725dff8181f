// The host command set's entry points that the I/O engine calls: executing a SCSI or a BMIC
// request, a BMIC opcode's data direction, and the error information of a command the SG check
// of parsing refuses. The I/O engine owns this header so that it names no floor above; the host
// command set (host/scsi_targets.cpp, host/host_least.cpp, host/ciss_transport.cpp) defines them.
#pragma once

#include "kernel/types.h"

struct ciss_list_buffer;
struct logical_request;

// Handlers: 1 finished (the caller completes the request), other values: completes later.
u32 execute_scsi_request(logical_request* request);
u32 execute_bmic_request(logical_request* request);
// 1 when the opcode carries no data.
u8 bmic_get_data_direction(u8 opcode);

void BuildInvalidCISSCmdInfo(const char* text, ciss_list_buffer* buffer, u8 offense_offset,
                             u8 offense_size, u32 offense_value);
