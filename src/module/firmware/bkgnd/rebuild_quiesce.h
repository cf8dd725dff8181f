// The rebuild's pacing against host I/O: short hold windows in which rotating members of the
// unit being rebuilt take no new host request (opened by the heartbeat by the rebuild priority,
// judged every 16 heartbeats by how much of the rebuild's work got done inside them), and per-drive
// queue-depth limits for the drives the rebuild reads and writes.
//
// Rebuild priority codes (the controller record's rebuild priority byte; anything at or below
// 0x40 paces nothing): 'D' window 100 ms on every second heartbeat, 'H' 150 ms and 'L' 200 ms on
// every second, 'v' 200 ms on every heartbeat; 'u' sets queue depths only.
//
// Locking: the window's words are read without a lock by the I/O and interrupt paths (a stale
// read holds or releases one host request a little early or late); they are written under
// mrv_lock or by the heartbeat, their single other writer. The counters change in BKGND and at the
// heartbeat's evaluation.
#pragma once

#include <atomic>

#include "kernel/types.h"

struct physical_request;

inline constexpr u8 REBUILD_PRIORITY_QUIESCE_MIN = 0x41;  // above 0x40: quiesce-based pacing
inline constexpr u32 REBUILD_NO_WINDOW = 0xFFFFFFFF;

struct rebuild_quiesce_state {
  std::atomic<u32> end{REBUILD_NO_WINDOW};  // low-precision timer; REBUILD_NO_WINDOW: none open
  std::atomic<u32> length{0};               // of the window the priority opens
  std::atomic<u8> cancel{0};  // set by a cancel, cleared by the next rebuild iteration
  u32 blocks_since_evaluation = 0;
  u32 blocks_in_window_since_evaluation = 0;
  u64 blocks_in_windows = 0;
  u64 blocks_total = 0;
  u32 calls = 0;
  u32 skipped = 0;
  u32 implemented = 0;
};
extern rebuild_quiesce_state rebuild_quiesce;
extern std::atomic<u32> rebuild_quiesce_cancel_count;

// The heartbeat's call, once a heartbeat.
void quiesce_for_rebuild();
// 1 while the drive must not take a new host request.
u32 is_disk_io_quiesced_for_rebuild(u32 drive);
// A request completed on the drive: a volume request that is not the rebuild's own (flags bit 25
// set, bit 14 clear) on a rotating drive with a rebuild queue depth extends an open window.
void update_rebuild_quiescing_end(u32 drive, u32 request_flags);
// Sets the rebuild queue depths of the unit's members from the priority (zero when no paced
// rebuild runs), closes the window and restarts drives that have requests waiting.
void check_rebuild_qdepth();
// Ends the window so that queued host I/O can finish (takes mrv_lock itself).
void rebuild_quiesce_cancel();
// The stripe-lock code's call when a host request must wait for a lock.
void rebuild_quiesce_cancel_on_blocking_io(physical_request* r);
// The pools' and XRRAM's check before they wait (bkgnd_runtime's row).
void mem_stall_rebuild_check(u32 task_id);
// Console lines of the pacing statistics.
void print_rebuild_quiesce_progress();

// The rebuild's side: an iteration starts (the cancel flag is cleared), blocks were rebuilt.
void rebuild_quiesce_iteration_started();
void rebuild_quiesce_count_blocks(u32 blocks);
bool rebuild_hold_window_open();
void rebuild_quiesce_reset();
