#include "firmware/cache/cache_least.h"

#include "firmware/cache/cache_retry.h"
#include "firmware/cache/cache_state.h"
#include "firmware/cache/cli_cache.h"
#include "firmware/cache/dirtyq.h"
#include "firmware/cache/pwrites.h"
#include "firmware/cache/reset_state.h"
#include "firmware/hal/hal_init.h"
#include "firmware/ris/ris_import.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtos.h"

// The cache-memory manager keeps no state of its own (its sizes are the cache record's), so its
// start has nothing to set up.
void cmm_init() {}

void cache_reset_state() {
  cache_state_reset();
  cli_cache_watch_reset();
  cache_retry_reset();
  pwrites_reset();
}
