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

struct periodic_sampling_state {
  ciss_list_buffer* ovk_cmd_parent;  // the sampling command's own list buffer, or none
  u64 ovk_host_virt_addr;            // the management-processor window
  u32 cfgtable_control;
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
