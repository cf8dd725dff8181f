#include "firmware/hal/cache_errors.h"

u16 mem_ecc_test_status = 0;
u16 wcxc_cache_error_status = 0;
std::atomic<u8> ecc_error_needs_logging{0};

namespace cache_error_ops_default {
ZORVA_DEFAULT_ROW void log_parity_error(u32, u32, u32) {}
}  // namespace cache_error_ops_default

ZORVA_OPS_TABLE cache_error_ops cache_errors = {
    .log_parity_error = cache_error_ops_default::log_parity_error,
};
