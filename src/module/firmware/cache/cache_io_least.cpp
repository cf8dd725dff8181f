// Least behaviour of the write-cache entry points that the I/O engine calls
// (io/cache_entry.h; weak: the write cache's definitions replace them). Nothing is cached yet.
#include "firmware/io/cache_entry.h"
#include "firmware/runtime/standin.h"

ZORVA_STANDIN u8 check_inconsistency_expected_due_to_new_dirt(u32, u64, u32) { return 0; }
