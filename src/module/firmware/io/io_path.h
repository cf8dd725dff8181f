// The I/O path's global state: the task event groups of PARSE and CMPLT (least behaviour until
// the I/O path state lands).
#pragma once

#include "kernel/types.h"

struct io_path_vars {
  u32 parse_event;  // PARSE waits on flag value 0
  u32 cmplt_event;  // CMPLT waits on flag value 4
};
extern io_path_vars IoPathVars;
