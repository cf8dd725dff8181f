// Least behaviour of the cache-served completion (weak: replaced by the I/O engine).
#include "firmware/hal/io_complete.h"

__attribute__((weak)) void cache_logical_complete_isr(logical_request* request, u32) {
  logical_request_complete(request);
}
