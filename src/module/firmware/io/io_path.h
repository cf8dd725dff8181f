// The I/O path's global state: the task event groups of PARSE and CMPLT, and the request pools'
// free lists with their locks (least behaviour until the I/O path state lands).
#pragma once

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
};
extern io_path_vars IoPathVars;
