#include "firmware/io/cache_entry.h"

namespace cache_io_ops_default {
ZORVA_DEFAULT_ROW u8 check_inconsistency_expected_due_to_new_dirt(u32, u64, u32) { return 0; }
ZORVA_DEFAULT_ROW u8 cache_process_host_request(logical_request*, u32) { return 0; }
ZORVA_DEFAULT_ROW void read_fill_complete(logical_request*) {}
ZORVA_DEFAULT_ROW void cache_write_through_complete(logical_request*) {}
ZORVA_DEFAULT_ROW void adjust_vol_max_write_cache_lines() {}
ZORVA_DEFAULT_ROW void dispatch_flush_retries() {}
ZORVA_DEFAULT_ROW void dispatch_cache_retries() {}
ZORVA_DEFAULT_ROW u8 cache_retries_ready() { return 0; }
}  // namespace cache_io_ops_default

ZORVA_OPS_TABLE cache_io_ops cache_io = {
    .check_inconsistency_expected_due_to_new_dirt =
        cache_io_ops_default::check_inconsistency_expected_due_to_new_dirt,
    .cache_dma_complete = nullptr,
    .cache_process_host_request = cache_io_ops_default::cache_process_host_request,
    .read_fill_complete = cache_io_ops_default::read_fill_complete,
    .cache_write_through_complete = cache_io_ops_default::cache_write_through_complete,
    .adjust_vol_max_write_cache_lines = cache_io_ops_default::adjust_vol_max_write_cache_lines,
    .dispatch_flush_retries = cache_io_ops_default::dispatch_flush_retries,
    .dispatch_cache_retries = cache_io_ops_default::dispatch_cache_retries,
    .cache_retries_ready = cache_io_ops_default::cache_retries_ready,
};
