#include "firmware/io/io_path.h"
#include "firmware/io/reset_state.h"
#include "firmware/runtime/fresh_value.h"

#include "firmware/drive/neighbour_flags.h"
#include "firmware/io/heartbeat.h"
#include "firmware/io/host_transport.h"
#include "firmware/io/io_tasks.h"
#include "firmware/io/reset_recovery.h"
#include "firmware/pal/io_engine.h"

io_path_vars IoPathVars = {};
logical_drive_data ldd[IO_MAX_UNITS] = {};
parse_vars ParseVars = {};
completion_vars CompletionVars = {};
host_transport_vars HostTransport = {};
physical_drive_data pdd[IO_MAX_DRIVES] = {};
elevator_vars ElevatorVars;
preq_timeout_list PreqTimeoutList = {};

u32 logical_io_count() {
  // Completed first: a request completed after the read cannot make the difference negative.
  const u32 completed = ParseVars.logical_io_completed.load();
  return ParseVars.logical_io_submitted.load() - completed;
}

void io_reset_state() {
  reset_to_initial(IoPathVars, ldd, ParseVars, CompletionVars, HostTransport, pdd, ElevatorVars,
                   PreqTimeoutList);
  // The tasks' readiness, the heartbeat's second counter and counts (a minute of service is
  // counted in beats) and the reset recovery's counters start again with the next start.
  reset_to_initial(parse_ready_to_accept_cmd, Recover_Events, Heartbeat_Events,
                   alloc_logical_stall_count_2, HeartbeatVars, force_controller_lockup_in_ISR,
                   bus_reset_delay_counter, one_sec_tick, io_reset_recoveries_started,
                   bus_reset_retry_counter, adapter_info_dumped);
  FirstCmdFlag = 1;
}
