// What drive access asks of the performance monitor and the request log, through `diag_pal`.
//
// No default rows: bring-up always fills both (diagnostics measure and log nothing yet).
//
// Locking: see runtime/ops_table.h.
#pragma once

#include "firmware/runtime/ops_table.h"
#include "kernel/types.h"

struct physical_request;

struct diag_pal_ops {
  void (*pms_calculate_physical_latency)(physical_request* r);
  void (*log_preq)(physical_request* r, u32 time);
};
extern diag_pal_ops diag_pal;
