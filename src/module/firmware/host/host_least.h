// Entry points of the host command interface that the transport and start-up use, beyond the
// transport itself.
//
// Least behaviour until the SCSI targets and the BMIC command set land:
// - every SCSI command of the controller LUN or a volume is refused as an invalid operation
//   code (CHECK CONDITION 05/20/00);
// - the BMIC dispatcher serves only the cache flush (0xC2), which carries out the host's system
//   power action; every other BMIC command completes with command status 4 (invalid);
// - units 0..63 are valid BMIC units; no BMIC opcode is a volume read or write; no unit
//   attention is ever pending; the event notifier and the SCSI table have nothing to set up.
#pragma once

#include "kernel/types.h"

struct logical_request;

inline constexpr u8 BMIC_FLUSH_CACHE = 0xC2;

// Handlers: 1 finished (the caller completes the request), other values: completes later.
u32 execute_scsi_request(logical_request* request);
u32 execute_bmic_request(logical_request* request);
u32 scsi_invalid_command(logical_request* request);
u32 bmic_flush_dirty_cache_buffers(logical_request* request);

u8 valid_bmic_unit(const logical_request* request);
u8 bmic_command_is_read_or_write(u8 opcode);
// 1 when the opcode carries no data.
u8 bmic_get_data_direction(u8 opcode);
// 2 when it set CHECK CONDITION (a unit attention); else 0.
u32 ProcessPendingUAcondition(logical_request* request);
// 18 bytes of fixed-format sense data.
void build_internal_scsi_response_data(u8* sense, u8 key, u8 asc, u8 ascq);

void scsi_init();
void init_event_notifier();
