// What the I/O engine and the host command set ask of diagnostics, through `diag_io`: a drive's
// monitor-and-performance items, periodic sampling of the management processor and the
// performance statistics, the black box's records for a sample, the diagnostic pass-through and
// whether a data-retention diagnostic runs, and the read of every drive's monitor data; and the
// sampling state and the statistics, which the I/O floor holds for them.
//
// Bring-up always fills every row: the monitor items and their read from the drives, the
// management processor's channel, the latency and completion notices, the statistics, the black
// box, the diagnostic pass-through and the data-retention test's mark.
//
// Locking: see runtime/ops_table.h.
#pragma once

#include <atomic>

#include "firmware/runtime/ops_table.h"
#include "kernel/types.h"

struct lreq_host_command;
struct ciss_list_buffer;
struct logical_request;

// The management processor's command channel: a window of host memory that holds one CISS
// command (bytes 0-67 at `host_address`) and, 76 bytes on, an ownership word whose low 16 bits
// name the party whose turn it is. Changed under mrv_lock; the host command set reads
// ovk_cmd_parent to tell the channel's command from the driver's.
struct periodic_sampling_state {
  ciss_list_buffer* ovk_cmd_parent;  // the channel's own list buffer, or none before the first set-up
  u64 ovk_host_virt_addr;            // the window the option ROM handed over, as mapped
  u8* ovk_cmd;                       // the command-list buffer the fetches fill
  u64 host_address;                  // the command in the window (bus address); 0 none
  u64 ownership_address;             // host_address + 76
  u32 ownership_buffer;              // the fetched ownership word
  u32 ownership;                     // the last ownership word read
  u32 periodic_sampling_control;     // the host's control value: bits 0-15 the period, 1/256 s
  u32 bkgnd_sampling_control;        // every control value received, ORed
  u32 ovk_command_fetch_stage;       // OVK_STAGE_*
  u32 ovk_command_fetch_interval;    // polling interval in ticks; 0 off
  u32 ownership_start;               // tick at which the controller last took the window
  u32 last_ovk_command_fetch_time;
  u32 last_flush_command_time;
  u32 last_completion_time;
  u32 debug_prev_owner_change_time;
  u32 debug_prev_owner;
  u32 debug_prev_sample_interval;
  u8 is_owner;
  u8 debug_is_owner_timeout;
  u8 ovk_command_outstanding;
  u8 flush_command_outstanding;
  u8 polling;  // a polling step runs (the heartbeat and BKGND both poll)
};
inline constexpr u32 OVK_STAGE_IDLE = 0;
inline constexpr u32 OVK_STAGE_READING_OWNERSHIP = 1;
inline constexpr u32 OVK_STAGE_OWNER = 2;
inline constexpr u32 OVK_STAGE_READING_COMMAND = 3;
extern periodic_sampling_state ps;

// The figures of the performance statistics that the host command path keeps itself: the time
// with at least one host command outstanding, when the present busy period began, and the most
// host commands outstanding at once.
// Diagnostics keep the rest of the record (diag/perf_stats.h) and clear these with it.
struct pms_statistics {
  std::atomic<u32> percent_active;
  std::atomic<u32> logical_io_start_time;
  std::atomic<u32> max_outstanding_comm_lists;
};
extern pms_statistics pms_record;

// Lays out the monitor and performance data; called in start-up stage two.
void mon_perf_init();

// The largest form of the performance statistics record (format 110), in bytes.
inline constexpr u32 PMS_RECORD_MAX_BYTES = 22248;

// What the write cache counts in the statistics: per volume its hits, misses, blocks read ahead
// (fills and read-ahead requests), posted writes, flush writes with their blocks and flush reads;
// and, for the whole controller, the time its callers waited for a transfer between host and
// lines (timer units; the unit is not used).
enum pms_cache_item : u32 {
  PMS_CACHE_HIT,
  PMS_CACHE_MISS,
  PMS_CACHE_READ_AHEAD_SECTORS,
  PMS_CACHE_POSTED_WRITE,
  PMS_CACHE_FLUSH_REQUEST,
  PMS_CACHE_SECTORS_FLUSHED,
  PMS_CACHE_FLUSH_READ_FILL,
  PMS_CACHE_TRANSFER_WAIT,
};

struct diag_io_ops {
  // Item `item` of the drive's monitor data (a 2- or 4-byte number; all ones when not kept), from
  // the working copy (`copy` not 0) or the saved copy (0).
  u32 (*mp_get)(u32 drive, u32 item, u32 copy);
  // Adds to a monitor counter of the drive (saturating).
  void (*mp_add)(u32 drive, u32 counter, u32 amount);
  // Adds to an 8-byte monitor counter in both copies (the heartbeat's sector totals).
  void (*mp_add64)(u32 drive, u32 item, u64 amount);

  void (*periodic_sampling_cfgtable_updated)(u32 control);
  // The management processor's command finished (none: refused before it was parsed, its list
  // buffer's error information holding the status): the reply goes back into the window.
  void (*period_sampling_command_complete)(lreq_host_command* header);
  void (*pms_calculate_cmdlist_latency)(lreq_host_command* header);
  // The performance statistics' counting, called only while they are collected: a volume read
  // or write at its start and at its completion, a drive command as it is sent (with the
  // drive's commands outstanding, itself included), and the heartbeat's sample once a second.
  void (*pms_count_logicals)(const logical_request* request);
  void (*pms_calculate_logical_latency)(const logical_request* request);
  void (*pms_count_physical)(u32 drive, u8 opcode, u32 outstanding);
  void (*pms_timer_tick)();
  // The write cache's counts (`item` a pms_cache_item), called only while they are collected.
  void (*pms_count_cache)(u32 unit, u32 item, u32 amount);
  // The host's statistics commands: start (0, or 16 without a configuration or while running),
  // stop and clear, and the record in the format the option bits choose into `out` (room for
  // the largest format): its length, or 0 while nothing is collected.
  u32 (*pms_start)();
  void (*pms_stop)();
  u32 (*pms_read_record)(u8* out, u32 options);
  // Sampling as the management processor's command asks for it: the mask of sections and the
  // period (bits 0-15; 0 stops periodic sampling). The request is the command that asked.
  void (*periodic_sampling_configure)(u32 mask, logical_request* request);
  // Restarts the fetch timer of the periodic samples (after a snapshot was sent).
  void (*periodic_sampling_reset_timer)();
  // Bracket a host flush: the management processor's command fetching pauses in between.
  void (*periodic_sampling_flush_received)(u32 power_action);
  void (*periodic_sampling_flush_completed)(u32 power_action);
  // One polling step of the management processor's window (the heartbeat's; BKGND polls too).
  void (*check_for_ovk_command)();

  // The black box's records for a sample: bb_com_setup_buffer adopts a buffer, fill_bb_data
  // writes records into it and answers the bytes written (never more than the buffer's size), and
  // bb_com_clear_buffer forgets the buffer again.
  void (*bb_com_setup_buffer)(u8* buffer, u32 size);
  u32 (*fill_bb_data)();
  void (*bb_com_clear_buffer)();

  bool (*diag_data_retention_testing)();
  // BMIC DIAGS_PASS_THRU: 1 when the request completes now, 0 when it stays open until its
  // queued tests have run (the background task completes it). PARSE, without mrv_lock.
  u32 (*diag_main)(logical_request* request);
  // Reads the monitor data of every present drive (the host's monitor snapshot).
  void (*read_monitor_data_for_all_drives)();
  // The console's logical-request log: records a completed request (its switch is on).
  void (*log_lreq)(logical_request* request);
};
extern diag_io_ops diag_io;
