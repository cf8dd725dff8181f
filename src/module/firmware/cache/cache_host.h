// Host reads and writes through the cache: the volume path hands every host read and write to
// cache_process_host_request, which posts writes into backed lines, makes them wait for space or
// sends them on to the drives, serves reads from the lines, keeps the access pattern of the read
// stream in virtual lines, turns sequential reads into fills of whole lines and issues read-ahead.
//
// Result byte of cache_process_host_request, as the volume path reads it:
//   0     not handled: the request (perhaps turned into a fill of whole lines) goes on to the
//         RAID mapper; an uncached write goes as write-through;
//   2     done: the host request is completed now;
//   4     held on a cache retry list; the caller does nothing more;
//   10    done, and cache.child is a read-ahead request to hand to the mapper;
//   3     failed: a request too large for the cache could not clear its range;
//   s<<4|3 failed at step s (0x13 .. 0xF3, see cache_host.cpp).
// Bit 1 means complete now, bit 0 failed, bit 3 issue the child.
//
// Runs in PARSE (also for requests re-executed from a retry list). Line state changes under
// mrv_lock; wait_for_read_data may return with it held so that the caller queues the retry
// under the same hold as the test (see there).
#pragma once

#include "kernel/types.h"

struct logical_request;

inline constexpr u8 CACHE_HOST_NOT_CACHED = 0;
inline constexpr u8 CACHE_HOST_BIG_FAILED = 3;
inline constexpr u8 CACHE_HOST_DONE = 2;
inline constexpr u8 CACHE_HOST_HELD = 4;
inline constexpr u8 CACHE_HOST_DONE_CHILD = 10;

// Request-type bit of an internal request the cache builds (a read-ahead).
inline constexpr u32 LREQ_TYPE_CACHE_INTERNAL = 0x2000000;

u8 cache_process_host_request(logical_request* request, u32 unit);

// 1 clear; 2 a line is read-locked by a fill (cache.wait_line set); 3 a write-through over
// read-locked lines (their blocks marked as new dirt); 4 a host-to-cache transfer is in flight on
// a line (cache.wait_line set). With keep_lock 0, mrv_lock is left held when 2 or 4 is returned
// and the caller did not hold it.
u32 wait_for_read_data(logical_request* request, u32 command, u32 keep_lock);
// 1 the range holds no dirty data (and is dropped from the lines when drop); 2 the caller must
// wait (a line is dirty or being flushed, cache.wait_line set); 4 a host-to-cache transfer is in
// flight; 0 a line whose flush failed stays.
u32 flush_dirty_blocks(logical_request* request, u32 drop, u32 wait, u32 keep_lock);
bool check_all_blocks_valid(logical_request* request, u32 read_locked_ok);
bool check_any_blocks_valid(logical_request* request, u32* full_lines, u32* re_read, u32* dirty);
// 10 a read-ahead was built in cache.child; 2 none; 0x53 failure.
u32 cache_generate_read_ahead(logical_request* request, u32 n, u32* looked_up);

// Read-ahead bookkeeping on the first n lines of a request.
void bump_limit_counts(logical_request* request, u32 n);
bool ra_limit_reached(logical_request* request, u32 n);
bool ra_threshold_reached(logical_request* request, u32 n);

// The end of a write that went to the drives: what the lines of its range still hold as valid
// is only their dirty data; a line a fill read-locks will not take the fill's data there.
void cache_write_through_complete(logical_request* request);
// 1 when a line of the unit's range [block, block + count) is being flushed, dirty or holds new
// dirt, so that the drives may differ there until the flush.
u8 check_inconsistency_expected_due_to_new_dirt(u32 unit, u64 block, u32 count);
// Once a second from the heartbeat: each active volume's share of the write lines.
void adjust_vol_max_write_cache_lines();
