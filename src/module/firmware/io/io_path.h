// The I/O path's global state: the task event groups of PARSE and CMPLT (least behaviour until
// the I/O path state lands).
#pragma once

#include "kernel/types.h"

#include <atomic>

struct io_path_vars {
  u32 parse_event;  // PARSE waits on flag value 0
  u32 cmplt_event;  // CMPLT waits on flag value 4
  // Read and written by the drive-access layer.
  std::atomic<u8> driver_disabled;  // single-path removals pending
  u8 pms_running;
  u8 all_connectors_hba;
  u8 all_connectors_raid;
  u8 abnormal_volume_state;
  std::atomic<u32> physicals_outstanding;
  u8 adapter_reset_recovery;
  u8 rebuild_in_progress;
  u8 request_log_on;
  u8 fault_injection_armed;
  u32 diags_options;
};
extern io_path_vars IoPathVars;
