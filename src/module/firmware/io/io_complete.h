// The I/O engine's completion entry points that the DMA callbacks reach.
//
// Least behaviour until the I/O engine lands: completing a logical request calls its completion
// callback with its status; a cache-served completion completes it the same way.
#pragma once

#include "firmware/runtime/logical_request.h"
#include "kernel/types.h"

void logical_request_complete(logical_request* request);
void cache_logical_complete_isr(logical_request* request, u32 error);
