// The collect buffer: a staging buffer in transfer-buffer RAM that a host fills in numbered
// chunks, read back whole by get_collect_buffer. No opcode of the command table selects its
// handlers: they are reached by callers that build the request themselves.
//
// Locking: the state is touched only by these functions, which run on PARSE (the handlers) or
// with PARSE idle (the reset).
#pragma once

#include "kernel/types.h"

struct logical_request;
struct mem_block_desc;

extern u8* CollBuf;                 // start of the buffer, null when none
extern mem_block_desc* CollBufDesc;  // its transfer-buffer RAM block
extern u8* CollBufCurrent;          // where the next chunk goes
extern u32 CollBufSize;             // bytes, 0 when none
extern u8 CollBufFlag;              // COLLBUF_FROM_*
extern u16 CollBufNumCurrent;       // the chunk number expected next
inline constexpr u8 COLLBUF_FROM_POOL = 1u << 0;
inline constexpr u8 COLLBUF_FROM_XRRAM = 1u << 1;

// CDB: chunk size = byte 1 x 65,536 + the transfer length (bytes 7-8); chunk count = byte 2 x
// 256 + byte 4; chunk number = byte 3 x 256 + byte 5. Status 16 for a chunk out of sequence or
// that does not fit, 4 when no buffer can be had.
u32 bmic_collect_buffer(logical_request* request);
u32 bmic_free_collected_buffer(logical_request* request);
// 0 with the buffer and its size when one exists; -1 with null and 0 otherwise.
int get_collect_buffer(u8** buffer, u32* size);
// 0 released (or nothing to release), 4 when the buffer's origin is unknown (state kept).
int free_collected_buffer();
// A fresh load's state (the transfer-buffer RAM the buffer lived in is gone by then).
void collect_buffer_reset();
