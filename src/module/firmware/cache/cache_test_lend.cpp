// Lending the whole backed memory to a diagnostic memory test. The tests overwrite every byte of
// it, the configuration and line-status areas at its head included, so the cache lends it only
// while write caching is stopped and the memory holds nothing: no line of the backed range holds
// data, is locked or is in flight, nothing is dirty, and no line-status entry describes dirty
// data (of this or an earlier load); the lines that hold the metadata itself are the cache's
// own and stay locked. While lent, the cache treats the memory as away (as for an
// expansion's loan); when it comes back the configuration area is put back as it was and the
// line-status area is zeroed, since nothing in it describes data.
//
// Locking: both run in BKGND without mrv_lock and take it themselves.
#include <cstring>

#include "firmware/cache/cache_state.h"
#include "firmware/cache/cache_test_lend.h"
#include "firmware/cache/dirtyq.h"
#include "firmware/runtime/rtos.h"

namespace {

u8 saved_config_area[CACHE_CONFIG_AREA_BYTES];
bool lent_to_test = false;

bool backed_lines_idle() {
  if (!wcache.tables_allocated) return true;
  if (DirtyQLength() != 0 || wcache.read_ahead_reqs_pending || wcache.flush_write_reqs_pending ||
      wcache.dma_requests_pending || wcache.lines_perm_locked)
    return false;
  for (u32 i = 0; i < wcache.num_real_cache_lines; ++i) {
    if (!is_write_line(i) || reserved_region(i)) continue;
    const cache_line& l = wcache.table[i];
    if (wcache.usage[i] != 0 || l.valid_mask != 0 || l.dirty_mask != 0) return false;
  }
  return true;
}

}  // namespace

bool cache_lend_memory_for_test() {
  mrv_guard g;
  if (lent_to_test || wcache.bkgnd_using_cache_ram || wcache.mem_test_running) return false;
  if (wcache.enabled || !backed_lines_idle() || backed_status_describes_dirty_data()) return false;
  if (cache_mem.meta_start && cache_mem.meta_bytes >= CACHE_CONFIG_AREA_BYTES)
    std::memcpy(saved_config_area, cache_mem.meta_start, CACHE_CONFIG_AREA_BYTES);
  lent_to_test = true;
  wcache.bkgnd_using_cache_ram = 1;
  return true;
}

void cache_return_memory_from_test() {
  mrv_guard g;
  if (!lent_to_test) return;
  if (cache_mem.meta_start && cache_mem.meta_bytes >= CACHE_CONFIG_AREA_BYTES)
    std::memcpy(cache_mem.meta_start, saved_config_area, CACHE_CONFIG_AREA_BYTES);
  backed_status_zero_all();
  lent_to_test = false;
  wcache.bkgnd_using_cache_ram = 0;
}

void cache_test_lend_reset() { lent_to_test = false; }
