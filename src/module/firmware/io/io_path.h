// The I/O path's global state: the task event groups of PARSE and CMPLT, the request pools' free
// lists with their locks, and the fields the drive-access layer reads and writes (least behaviour
// until the I/O path state lands).
#pragma once

#include <atomic>

#include "firmware/runtime/rtos.h"
#include "kernel/types.h"

struct physical_request;

struct io_path_vars {
  u32 parse_event;  // PARSE waits on flag value 0
  u32 cmplt_event;  // CMPLT waits on flag value 4
  // Request pools.
  u32 free_logical_count;  // height of the logical request free stack
  os_spinlock logical_lock;
  physical_request* free_physical_head;
  os_spinlock physical_lock;
  u8 rebuild_in_progress;  // 1 while a rebuild runs
  // LPRAM buffers released outside a firmware task, freed later by CMPLT (mrv_lock guards).
  void* deferred_free_lpram_head;
  u8 deferred_free_lpram_pending;
  // Read and written by the drive-access layer.
  std::atomic<u8> driver_disabled;  // single-path removals pending
  u8 pms_running;
  u8 all_connectors_hba;
  u8 all_connectors_raid;
  u8 abnormal_volume_state;
  std::atomic<u32> physicals_outstanding;
  u8 adapter_reset_recovery;
  u8 request_log_on;
  u8 fault_injection_armed;
  u32 diags_options;
};
extern io_path_vars IoPathVars;
