// The FLUSH task (Flush_Task, cache_tasks.h): writes dirty lines to their volumes as internal volume requests.
//
// The task takes the next line from the dirty queue, grows a run of consecutive lines of the
// volume up to the end of the volume's flush stripe, decides whether the run is worth writing now
// or should wait for more data, and issues it through the I/O engine, which maps it like any
// volume write. A line whose dirty data lies in several pieces with holes of data the cache does
// not hold may first be completed by a flush read of the holes. The completion cleans the lines,
// requeues what stayed dirty, marks the lines of a failed write Stuck_, frees write space and
// wakes waiters.
//
// A flush request: command 0x30 (write) or 0x20 (read), request type 0x2000004 (0x2040004 with a
// priority line in it, bit 0x40 for parity flushes that keep new writes out), the first line in
// cache.first_line and the others along the lines' chain_next links, callback
// flush_request_complete.
//
// Locking: the run is built and every line changes under mrv_lock; the lock is released before
// the request is executed. The completion runs under it in the I/O engine's completion context.
#pragma once

#include "kernel/types.h"

struct logical_request;

// Request-type bits of a flush beside the volume and flush bits: a priority line is in it; new
// writes to its lines wait while it runs (parity flushes).
inline constexpr u32 FLUSH_RT_PRIORITY = 0x40000;
inline constexpr u32 FLUSH_RT_NO_NEW_WRITES = 0x40;

// The completion callback of every flush request; always 1 (the request is freed).
u32 flush_request_complete(logical_request* request, void* private_data, u32 status);

// Clears `mask` of the line's dirty blocks: true when the line is left without dirty data (it
// goes back to the free count of its kind); otherwise the line goes back into its volume's tree.
bool set_blocks_clean(u32 line, u32 mask);

// The first dirty block of the line and the length of its run: 1 when the dirt lies in several
// runs that a flush read of the holes between them should join first, else 0 (the first run is
// written alone, or the line is written whole). May widen the dirty mask over valid blocks.
u32 find_dirty_block(u32 line, u32* first, u32* length, bool extend);

// What the task does with the pending clean lines at the end of a run it built: with keep 0, or
// on a parity volume with count at least half a flush stripe, they join the run (dirty, on the
// FIFO, their status entries written) and the answer is count; otherwise they are cut off the
// run and the answer is count less them. `run_end` is one past the last line of the run.
u32 flush_mark_clean_lines_dirty(const u32* run_end, u32 count, logical_request* request,
                                 u32 pending, u32 volume, u32 keep);

// One choice of the task: takes the next line from the dirty queue, builds its run and issues
// it. `held` is the request the task holds (taken and kept across held-off runs); it is used
// for the run and cleared when the request was issued.
enum class flush_choice : u8 { nothing, passed_over, held_off, issued };
flush_choice flush_next_run(logical_request** held);

// The I/O engine's re-execution of a failed flush request: it goes to the tail of the flush
// retry list, and the flush task (which dispatches the list) is woken. True when the list was
// empty before.
bool cache_queue_flush_retry(logical_request* request);

// What the flush asks of the parts beside the cache: the surface scan is told when a range that
// held new dirt was flushed. The default tells nobody.
struct cache_bkgnd_ops {
  void (*notify_new_dirt_cleared)(u32 unit, u64 block, u32 count);
  // 1 when the backed memory holds a running expansion's progress record and the expansion
  // held cache memory for its window (the record is read back into the expansion's state).
  u32 (*expansion_holds_cache_ram)();
};
extern cache_bkgnd_ops cache_bkgnd;
