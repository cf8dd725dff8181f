// Least behaviour of the completion entry points (weak: replaced by the I/O engine).
#include "firmware/io/io_complete.h"

__attribute__((weak)) void logical_request_complete(logical_request* request) {
  if (request && request->callback)
    request->callback(request, request->private_data, request->status);
}

__attribute__((weak)) void cache_logical_complete_isr(logical_request* request, u32) {
  logical_request_complete(request);
}
