// Entry points of the I/O engine that internal commands and discovery call: sense decoding and
// the bus-reset recovery request's completion (its record: drive/io_drive_ops.h).
#pragma once

#include "kernel/types.h"

struct physical_request;
struct logical_request;

// Decodes the stored sense of a request that failed with CHECK CONDITION and sense data
// (iop_error 4), fixed or descriptor format; otherwise key 0, ASC and ASCQ 0xFF, valid 0,
// information 0. The information is the descriptor's 64-bit field or the fixed format's 32 bits.
// Every output may be null.
void get_sense_info(const physical_request* r, u8* key, u8* asc, u8* ascq, u8* valid, u64* info);
// The sense says a sanitize is in progress (NOT READY, 04/1B).
bool erase_kcq_sanitize_in_progress(u8 key, u8 asc, u8 ascq);

void reset_recovery_request_complete(physical_request* r);
