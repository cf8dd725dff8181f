#include "firmware/hal/cache_errors.h"

u16 mem_ecc_test_status = 0;
u16 wcxc_cache_error_status = 0;
std::atomic<u8> ecc_error_needs_logging{0};

ZORVA_OPS_TABLE cache_error_ops cache_errors = {
    .log_parity_error = nullptr,  // the write cache's, installed by bring-up
};
