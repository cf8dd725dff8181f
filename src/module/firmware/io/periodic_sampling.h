// Periodic sampling of the management processor and the performance statistics, as the host
// transport uses them.
//
// Least behaviour until the telemetry layer lands: no sampling command exists (ovk_cmd_parent
// stays none), statistics are not collected, and the table's control word is only recorded.
//
// The I/O floor owns this header so that it names no floor above; diagnostics (diag/) defines
// what it declares.
#pragma once

#include "kernel/types.h"

struct lreq_host_command;
struct ciss_list_buffer;
struct logical_request;

struct periodic_sampling_state {
  ciss_list_buffer* ovk_cmd_parent;  // the sampling command's own list buffer, or none
  u64 ovk_host_virt_addr;            // the management-processor window
  u32 cfgtable_control;
  u32 sampling_mask;                 // as the last sampling command set it (bits 0-15 the period)
};
extern periodic_sampling_state ps;

struct pms_statistics {
  u32 percent_active;
  u32 logical_io_start_time;
};
extern pms_statistics pms_record;

void periodic_sampling_cfgtable_updated(u32 control);
void period_sampling_command_complete(lreq_host_command* header);
void pms_calculate_cmdlist_latency(lreq_host_command* header);
// Lays out the monitor and performance data; called in start-up stage two.
void mon_perf_init();

// Sampling as the management processor's command asks for it: the mask of sections and the
// period (bits 0-15; 0 stops periodic sampling). The request is the command that asked.
void periodic_sampling_configure(u32 mask, logical_request* request);
// Restarts the fetch timer of the periodic samples (after a snapshot was sent).
void periodic_sampling_reset_timer();

// The black box's records for a sample: bb_com_setup_buffer adopts a buffer, fill_bb_data writes
// records into it and answers the bytes written (never more than the buffer's size), and
// bb_com_clear_buffer forgets the buffer again.
void bb_com_setup_buffer(u8* buffer, u32 size);
u32 fill_bb_data();
void bb_com_clear_buffer();
