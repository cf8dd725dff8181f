#include "firmware/cache/cache_least.h"

#include "firmware/cache/cache_memtest.h"
#include "firmware/cache/cache_retry.h"
#include "firmware/cache/cache_state.h"
#include "firmware/cache/cli_cache.h"
#include "firmware/cache/dirtyq.h"
#include "firmware/cache/reset_state.h"
#include "firmware/hal/hal_init.h"
#include "firmware/ris/ris_import.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtos.h"
#include "firmware/runtime/standin.h"

namespace {
constexpr u32 MIB_SHIFT = 20;
}  // namespace

ZORVA_PLACEHOLDER void cmm_init() {}

// Sizes the cache from the memory the HAL found: the backed region (write lines, configuration
// and line-status areas) and the read-cache region. The power-up data check is not run here.
ZORVA_PLACEHOLDER u32 Cache_PreInit() {
  UART_Print(0, "Pre-initializing Cache...\n");
  cache_mem = {};
  if (wcxc_ram_size != 0 || rc_ram_size != 0) {
    cache_mem.write_MiB = wcxc_ram_size >> MIB_SHIFT;
    cache_mem.cache_size_MiB = (wcxc_ram_size >> MIB_SHIFT) + (rc_ram_size >> MIB_SHIFT);
    if (wcxc_ram_size != 0) {
      // The backed region is reached through its mapped start (the metadata lies at its head).
      cache_mem.backed_start = reinterpret_cast<u8*>(cache_meta_start);
      cache_mem.backed_bytes = wcxc_ram_size;
    }
    if (rc_ram_size != 0) {
      cache_mem.read_start = reinterpret_cast<u8*>(rc_ram_start);
      cache_mem.read_bytes = rc_ram_size;
    }
    cache_mem.meta_start = reinterpret_cast<u8*>(cache_meta_start);
    cache_mem.meta_bytes = wcxc_ram_size != 0 ? wcxc_ram_size : 0;
    cache_size_from_memory();
  }
  UART_Print(0, "Cache configuration at Cache PreInit:\n");
  UART_Print(0, "wcxc_start = 0x%llx, wcxc_size = 0x%x\n",
             static_cast<unsigned long long>(wcxc_ram_start), wcxc_ram_size);
  UART_Print(0, "rc_start = 0x%p, rc_size = 0x%x\n", reinterpret_cast<void*>(rc_ram_start),
             rc_ram_size);
  UART_Print(0, "config_start = 0x%p, cache_size = 0x%x\n",
             reinterpret_cast<void*>(cache_meta_start), cache_mem.cache_size_MiB);
  cli_cache_init();
  return 0;
}

namespace {
// The FLUSH task reads the hold under the global lock.
void set_flush_hold(u8 on) {
  mrv_guard lock;
  wcache.flush_hold = on;
}

}  // namespace

// The restart at start: with backed memory that holds no dirty data, runs the memory test when
// asked to (mode 1, from discovery); lays the cache out over the memory there is (write lines on
// the backed region, read lines on the read-cache region); nothing is reloaded and nothing is
// enabled. It drops what it holds of units the load re-merged from another configuration.
ZORVA_PLACEHOLDER void cache_init(u32 run_memory_test) {
  set_flush_hold(1);
  if (run_memory_test && cache_mem.backed_bytes != 0 && !backed_status_describes_dirty_data())
    (void)initialize_cache_LFSR();
  if (cache_mem.cache_size_MiB != 0)
    (void)initialize_cache(static_cast<u16>(cache_mem.cache_size_MiB - cache_mem.write_MiB),
                           static_cast<u16>(cache_mem.write_MiB), 0, 0);
  (void)check_invalidate_cache_for_remerged_units();
  set_flush_hold(0);
}

ZORVA_PLACEHOLDER u8 cache_board_present() { return 0; }

void cache_reset_state() {
  cache_state_reset();
  cache_retry_reset();
}
