#include "firmware/runtime/console.h"

#include "firmware/runtime/malloc_log.h"

u8 malloc_log_enabled = 0;

// Every row is always filled by bring-up.
std::atomic<u32> cli_cache_watch_interval{0};
std::atomic<u8> cli_cache_watch_lockup_enabled{0};

ZORVA_OPS_TABLE cli_runtime_ops cli_runtime = {};
