// Least behaviour of the cache-served completion (weak: replaced by the I/O engine).
#include "firmware/hal/io_complete.h"
#include "firmware/runtime/standin.h"

ZORVA_STANDIN void cache_logical_complete_isr(logical_request* request, u32) {
  logical_request_complete(request);
}
