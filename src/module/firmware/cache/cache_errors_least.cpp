// Least behaviour of the write cache's memory-error records (weak: replaced by the write cache).
#include "firmware/hal/cache_errors.h"
#include "firmware/runtime/standin.h"

u16 mem_ecc_test_status = 0;
u16 wcxc_cache_error_status = 0;
ZORVA_STANDIN void log_parity_error(u32, u32, u32) {}
