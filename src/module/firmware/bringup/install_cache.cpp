// What the floors below ask of the write cache: the layout that a host configuration change
// renews, the drop of a leaving unit's lines, the length of the dirty queue, the release of
// lines held after failed flushes once their unit may take writes again, the end of a transfer
// between the host and the lines, and the views of its queues and levels.
#include "firmware/bkgnd/bkgnd_peers.h"
#include "firmware/bkgnd/expand.h"
#include "firmware/bringup/install_tables.h"
#include "firmware/cache/cache_host.h"
#include "firmware/cache/cache_retry.h"
#include "firmware/cache/cache_xfer.h"
#include "firmware/cache/cache_cmds.h"
#include "firmware/cache/cache_restart.h"
#include "firmware/cache/cache_state.h"
#include "firmware/cache/cache_stats.h"
#include "firmware/cache/cli_cache.h"
#include "firmware/cli/cli_groups.h"
#include "firmware/cache/cache_test_lend.h"
#include "firmware/cache/dirtyq.h"
#include "firmware/cache/flush.h"
#include "firmware/bkgnd/surface.h"
#include "firmware/cache/pwrites.h"
#include "firmware/hal/cache_errors.h"
#include "firmware/host/host_neighbours.h"
#include "firmware/io/cache_entry.h"
#include "firmware/io/periodic_sampling.h"
#include "firmware/ris/ris_cache_neighbours.h"

namespace {

// The host's row has no answer: a layout that does not fit leaves the cache without lines.
void relay_initialize_cache(u16 read_MiB, u16 write_MiB, u32 off_low, u32 off_high) {
  (void)initialize_cache(read_MiB, write_MiB, off_low, off_high);
}

// The configuration area of cache metadata is the configuration layer's base.
bool relay_local_cache_move(u32 offset, void* buffer, u32 words, u32 dir) {
  if (words > 0xFFFF) return false;
  return local_cache_move(cache_mem.meta_start, offset, buffer, static_cast<u16>(words), dir) != 0;
}

u8 write_cache_enabled() { return wcache.enabled; }

}  // namespace

void install_cache() {
  cli_peers.cli_cache_watch = cli_cache_watch;
  cache_host.flush_write_cache = flush_write_cache;
  cache_host.cache_set_configuration = cache_set_configuration;
  cache_host.bmic_sense_cache_status_onboard = bmic_sense_cache_status_onboard;
  cache_ris.local_cache_move = relay_local_cache_move;
  cache_ris.cache_area_takes_save_counter = cache_area_takes_save_counter;
  cache_ris.write_cache_enabled = write_cache_enabled;
  cache_host.initialize_cache = relay_initialize_cache;
  cache_ris.invalidate_cache_for_volume = invalidate_cache_for_volume;
  cache_ris.DirtyQLength = DirtyQLength;
  cache_ris.reset_flush_errors = reset_flush_errors;
  cache_io.cache_dma_complete = cache_dma_complete;
  cache_io.queue_flush_retry = cache_queue_flush_retry;
  cache_bkgnd.notify_new_dirt_cleared = notify_new_dirt_cleared;
  cache_bkgnd.expansion_holds_cache_ram = [] {
    return expand_read_progress_from_cache() != 0 && cache_ram_allocated_for_expand ? 1u : 0u;
  };
  cache_io.cache_process_host_request = cache_process_host_request;
  cache_io.read_fill_complete = read_fill_complete;
  cache_io.cache_write_through_complete = cache_write_through_complete;
  cache_io.adjust_vol_max_write_cache_lines = adjust_vol_max_write_cache_lines;
  cache_io.dispatch_flush_retries = dispatch_flush_retries;
  cache_io.dispatch_cache_retries = dispatch_cache_retries;
  cache_io.cache_retries_ready = cache_retries_ready;
  // Posted-write control: backup power, signatures, the configuration area and ECC errors.
  cache_host.cache_board_present = cache_board_present;
  cache_host.write_config_signature = [] { (void)write_config_signature(); };
  cache_host.set_pic_update = set_pic_update;
  bkgnd_peers.expansion_cache_blockers = [] {
    const cache_expansion_view v = cache_state_for_expansion();
    u8 code = 0;
    if (v.memory_error) code |= EXPAND_DISABLED_CACHE_ERROR;
    if (v.perm_disabled) code |= EXPAND_DISABLED_CACHE_PERM;
    if (v.backed_module) {
      if (!v.charged) code |= EXPAND_DISABLED_NOT_CHARGED;
    } else if (v.no_backup) {
      code |= EXPAND_DISABLED_NO_BACKUP;
    }
    return code;
  };
  cache_ris.configuration_sig_match = [] { return configuration_sig_match() != 0; };
  cache_ris.fbwcflsh_brnout_restore = [] { return check_fbwc_restore_brownout_state() != 0; };
  cache_errors.log_parity_error = log_parity_error;
  bkgnd_peers.check_batteries = [](u32 timer_due) {
    if (timer_due) check_batteries();
  };
  cache_io.queue_view = cache_read_queue_view;
  cache_io.pms_levels = cache_pms_levels;
  cache_io.cache_lend_memory_for_test = cache_lend_memory_for_test;
  cache_io.cache_return_memory_from_test = cache_return_memory_from_test;
  cache_io.backup_unit_count = backup_unit_count;
  cache_io.check_inconsistency_expected_due_to_new_dirt = check_inconsistency_expected_due_to_new_dirt;
  bkgnd_peers.cache_power_up_flush = cache_powerup_flush_needed;
  // The memory lent to an expansion's windows.
  bkgnd_peers.allocate_cache_ram = allocate_cache_ram;
  bkgnd_peers.free_cache_ram = free_cache_ram;
  bkgnd_peers.cache_ram_address = [](u64 offset, u64 bytes) -> u8* {
    if (!cache_mem.backed_start || offset > cache_mem.backed_bytes ||
        bytes > cache_mem.backed_bytes - offset)
      return nullptr;
    return cache_mem.backed_start + offset;
  };
  bkgnd_peers.cache_data_area_bytes = [] { return cache_mem.backed_bytes; };
}
