// What the I/O engine and the host command set ask of diagnostics, through `diag_io`: a drive's
// monitor-and-performance items, periodic sampling of the management processor and the
// performance statistics, the black box's records for a sample, whether a data-retention
// diagnostic runs, and the read of every drive's monitor data; and the sampling state and the
// statistics, which the I/O floor holds for them.
//
// Default rows: no sampling command exists (ovk_cmd_parent stays none), the sampling command's
// mask is only recorded, a flush pauses no fetching, no data-retention test runs. Bring-up always fills the monitor items and their read from the
// drives, the configuration table's control word, the latency and completion notices, the
// statistics and the black box.
//
// Locking: see runtime/ops_table.h.
#pragma once

#include <atomic>

#include "firmware/runtime/ops_table.h"
#include "kernel/types.h"

struct lreq_host_command;
struct ciss_list_buffer;
struct logical_request;

struct periodic_sampling_state {
  ciss_list_buffer* ovk_cmd_parent;  // the sampling command's own list buffer, or none
  u64 ovk_host_virt_addr;            // the management-processor window
  u32 cfgtable_control;
  u32 sampling_mask;  // as the last sampling command set it (bits 0-15 the period)
};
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

struct diag_io_ops {
  // Item `item` of the drive's monitor data (a 2- or 4-byte number; all ones when not kept), from
  // the working copy (`copy` not 0) or the saved copy (0).
  u32 (*mp_get)(u32 drive, u32 item, u32 copy);
  // Adds to a monitor counter of the drive (saturating).
  void (*mp_add)(u32 drive, u32 counter, u32 amount);
  // Adds to an 8-byte monitor counter in both copies (the heartbeat's sector totals).
  void (*mp_add64)(u32 drive, u32 item, u64 amount);

  void (*periodic_sampling_cfgtable_updated)(u32 control);
  void (*period_sampling_command_complete)(lreq_host_command* header);
  void (*pms_calculate_cmdlist_latency)(lreq_host_command* header);
  // The performance statistics' counting, called only while they are collected: a volume read
  // or write at its start and at its completion, a drive command as it is sent (with the
  // drive's commands outstanding, itself included), and the heartbeat's sample once a second.
  void (*pms_count_logicals)(const logical_request* request);
  void (*pms_calculate_logical_latency)(const logical_request* request);
  void (*pms_count_physical)(u32 drive, u8 opcode, u32 outstanding);
  void (*pms_timer_tick)();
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

  // The black box's records for a sample: bb_com_setup_buffer adopts a buffer, fill_bb_data
  // writes records into it and answers the bytes written (never more than the buffer's size), and
  // bb_com_clear_buffer forgets the buffer again.
  void (*bb_com_setup_buffer)(u8* buffer, u32 size);
  u32 (*fill_bb_data)();
  void (*bb_com_clear_buffer)();

  bool (*diag_data_retention_testing)();
  // Reads the monitor data of every present drive (the host's monitor snapshot).
  void (*read_monitor_data_for_all_drives)();
  // The console's logical-request log: records a completed request (its switch is on).
  void (*log_lreq)(logical_request* request);
};
extern diag_io_ops diag_io;
