// Least behaviour of the write cache's memory-error records (weak: replaced by the write cache).
#include "firmware/hal/cache_errors.h"

__attribute__((weak)) u16 mem_ecc_test_status = 0;
__attribute__((weak)) u16 wcxc_cache_error_status = 0;
__attribute__((weak)) void log_parity_error(u32, u32, u32) {}
