#include "firmware/io/cache_entry.h"

namespace cache_io_ops_default {
ZORVA_DEFAULT_ROW u8 check_inconsistency_expected_due_to_new_dirt(u32, u64, u32) { return 0; }
}  // namespace cache_io_ops_default

ZORVA_OPS_TABLE cache_io_ops cache_io = {
    .check_inconsistency_expected_due_to_new_dirt =
        cache_io_ops_default::check_inconsistency_expected_due_to_new_dirt,
};
