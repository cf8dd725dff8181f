#include "firmware/io/cache_entry.h"

// Bring-up fills the rows with the write cache's entry points.
ZORVA_OPS_TABLE cache_io_ops cache_io = {
    .check_inconsistency_expected_due_to_new_dirt = nullptr,
};
