// The I/O engine's completion entry points that the DMA callbacks reach: logical_request_complete
// and the write cache's interrupt-level completion.
//
// The HAL calls them through `io_hal`, which bring-up always fills; the plain declarations are the
// I/O engine's definitions (io/).
//
// Locking of the table: see runtime/ops_table.h.
#pragma once

#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/ops_table.h"
#include "kernel/types.h"

void cache_logical_complete_isr(logical_request* request, u32 error);

void logical_request_complete(logical_request* request);

struct io_hal_ops {
  void (*cache_logical_complete_isr)(logical_request* request, u32 error);
  void (*logical_request_complete)(logical_request* request);
};
extern io_hal_ops io_hal;
