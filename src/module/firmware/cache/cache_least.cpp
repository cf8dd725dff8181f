#include "firmware/cache/cache_least.h"

#include "firmware/cache/cache_memtest.h"
#include "firmware/cache/cache_retry.h"
#include "firmware/cache/cache_state.h"
#include "firmware/cache/cli_cache.h"
#include "firmware/cache/dirtyq.h"
#include "firmware/cache/pwrites.h"
#include "firmware/cache/reset_state.h"
#include "firmware/hal/hal_init.h"
#include "firmware/ris/ris_import.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/standin.h"

ZORVA_PLACEHOLDER void cmm_init() {}

namespace {
// Whether the line-status area describes dirty data of a write line (which the memory test would
// destroy).
bool backed_memory_holds_dirty_data() {
  const u32 n = backed_status_entries();
  for (u32 i = 0; i < n; ++i) {
    u32 mask = 0;
    if (backed_status_read(i, nullptr, &mask) && mask != 0) return true;
  }
  return false;
}
}  // namespace

// The restart at start: with backed memory that holds no dirty data, runs the memory test when
// asked to (mode 1, from discovery); lays the cache out over the memory there is (write lines on
// the backed region, read lines on the read-cache region); nothing is reloaded and nothing is
// enabled. It drops what it holds of units the load re-merged from another configuration.
ZORVA_PLACEHOLDER void cache_init(u32 run_memory_test) {
  wcache.flush_hold = 1;
  if (run_memory_test && cache_mem.backed_bytes != 0 && !backed_memory_holds_dirty_data())
    (void)initialize_cache_LFSR();
  if (cache_mem.cache_size_MiB != 0)
    (void)initialize_cache(static_cast<u16>(cache_mem.cache_size_MiB - cache_mem.write_MiB),
                           static_cast<u16>(cache_mem.write_MiB), 0, 0);
  (void)check_invalidate_cache_for_remerged_units();
  wcache.flush_hold = 0;
}

ZORVA_PLACEHOLDER u16 cache_flush_requests_pending() { return 0; }

void cache_reset_state() {
  cache_state_reset();
  cache_retry_reset();
  pwrites_reset();
}
