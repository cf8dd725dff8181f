// Decoding of the sense data a drive returned with a failed physical request.
#pragma once

#include "kernel/types.h"

struct physical_request;

// Sense key (low four bits), ASC, ASCQ, the VALID bit and the information field of a request
// that ended with CHECK CONDITION (iop_error 4); key 0, ASC and ASCQ 0xFF, valid and information
// 0 otherwise. Every output is optional. Fixed (70h/71h) and descriptor (72h/73h) formats.
void get_sense_info(const physical_request* r, u8* key, u8* asc, u8* ascq, u8* valid, u32* info);
bool erase_kcq_sanitize_in_progress(u8 key, u8 asc, u8 ascq);
