// The I/O engine's completion entry points that the DMA callbacks reach: logical_request_complete
// and the write cache's interrupt-level completion.
//
// The HAL owns this header so that it names no floor above; the I/O engine (io/) defines what it
// declares.
#pragma once

#include "firmware/runtime/logical_request.h"
#include "kernel/types.h"

void cache_logical_complete_isr(logical_request* request, u32 error);

void logical_request_complete(logical_request* request);
