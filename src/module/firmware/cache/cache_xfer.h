// The cache's data path: copies between a request's host list and its lines, the end of a fill
// of lines from the drives, and the lists with which the RAID mapper reads into or writes from
// the lines.
//
// Every size is bounded by the lines that are really there: a transfer or a list whose blocks
// do not fit the request's real lines, whose lines lie outside the cache memory, or whose host
// list is shorter than the data is refused before anything is counted or moved.
//
// The copies are done by the CPU engine inside the call; a transfer that does not wait completes
// its request through the DMA callback of its last move (or at once when nothing moved), which
// reaches the I/O engine's cache completion and from there cache_dma_complete.
//
// Locking: counts, usage bits and masks change under mrv_lock; the moves run with it released.
#pragma once

#include "firmware/cache/cache_state.h"
#include "kernel/types.h"

struct logical_request;

// Transfer-record flags (wcxc_transfer_status.flags) the cache sets; bits 0x2, 0x4 and 0x10 are
// the hand-over between the transfer and the I/O engine's completion.
inline constexpr u16 XFER_WAITS = 0x0001;
inline constexpr u16 XFER_SINGLE_MOVE = 0x0008;
inline constexpr u16 XFER_CACHE_MEMORY = 0x0020;

// Request-type bits of the data path.
inline constexpr u32 LREQ_TYPE_HOST = 0x01;
inline constexpr u32 LREQ_TYPE_HOST_ANSWER = 0x02;
inline constexpr u32 LREQ_TYPE_FLUSH = 0x04;
inline constexpr u32 LREQ_TYPE_FILL = 0x400;
inline constexpr u32 LREQ_TYPE_FILL_WRITE_LINES = 0x80000;

// The most elements a host list may have for a transfer through the cache.
inline constexpr u32 CACHE_XFER_HOST_SG_MAX = 512;
// The CPU engine's largest single move.
inline constexpr u32 CACHE_XFER_MOVE_MAX = 16776704;

// Moves the request's data between its host list and its lines: to_host 1 from the lines to the
// host (a read), 0 from the host into the lines. Without wait the lines are counted as in
// transfer (DMA_Rd or DMA_Wr) and the request completes through the cache completion; the answer
// is true once the transfer started. With wait nothing is counted and the answer is whether the
// data moved. False, with nothing counted or moved, when the transfer was refused.
bool xfer_cache_data(logical_request* request, u32 to_host, u32 wait);

// The end of a fill (request-type 0x400): answers the host from the lines when the drives' read
// succeeded, gives the host its list back, and marks the fill's blocks valid (or, when it failed,
// not valid and the lines' read-ahead level at 2).
void read_fill_complete(logical_request* request);

// Points the request's list at the lines `lines[0..n)`: the request's block count from the
// first line's offset (cache.block_offset), one element per run of lines whose data follows on.
// More than 64 elements take a list of their own from the byte pool. A fill (0x400) touching a
// write line gets request-type bit 0x80000. False, with the list untouched, when the count needs
// more lines than given, a line is not a real line, or no list memory is free.
bool fill_sg_structure(logical_request* request, const u32* lines, u32 n);

// A fill's keeping of its host request's list: takes a free slot (sleeping a tick at a time while
// all 32 are taken; never under mrv_lock) and saves the list in it; the slot's index is kept in
// the request.
u8 cache_save_host_list(logical_request* request);

// The cache-side elements of a transfer of the request's data, merged where the lines' data
// follows on; the count, or 0 when the lines cannot carry the data (see above).
u32 cache_xfer_cache_list(logical_request* request, u32 to_host, sg_descriptor* out, u32 room);

// After an access to cache memory: true when the platform reports a fatal cache memory error,
// after the cache has disabled itself for it (once per load).
bool cache_memory_error_check();
