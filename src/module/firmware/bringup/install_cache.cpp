// What the floors below ask of the write cache: the layout that a host configuration change
// renews, the drop of a leaving unit's lines, the length of the dirty queue, the release of
// lines held after failed flushes once their unit may take writes again, and the end of a
// transfer between the host and the lines.
#include "firmware/bkgnd/bkgnd_peers.h"
#include "firmware/bringup/install_tables.h"
#include "firmware/cache/cache_state.h"
#include "firmware/cache/dirtyq.h"
#include "firmware/cache/pwrites.h"
#include "firmware/hal/cache_errors.h"
#include "firmware/host/host_neighbours.h"
#include "firmware/io/cache_entry.h"
#include "firmware/ris/ris_cache_neighbours.h"

namespace {

// The host's row has no answer: a layout that does not fit leaves the cache without lines.
void relay_initialize_cache(u16 read_MiB, u16 write_MiB, u32 off_low, u32 off_high) {
  (void)initialize_cache(read_MiB, write_MiB, off_low, off_high);
}

}  // namespace

void install_cache() {
  cache_host.initialize_cache = relay_initialize_cache;
  cache_ris.invalidate_cache_for_volume = invalidate_cache_for_volume;
  cache_ris.DirtyQLength = DirtyQLength;
  cache_ris.reset_flush_errors = reset_flush_errors;
  cache_io.cache_dma_complete = cache_dma_complete;
  // Posted-write control: backup power, signatures, the configuration area and ECC errors.
  cache_host.cache_board_present = cache_board_present;
  cache_host.write_config_signature = [] { (void)write_config_signature(); };
  cache_host.set_pic_update = set_pic_update;
  cache_ris.cache_area_takes_save_counter = cache_area_takes_save_counter;
  cache_ris.local_cache_move = config_area_move;
  cache_ris.configuration_sig_match = [] { return configuration_sig_match() != 0; };
  cache_ris.fbwcflsh_brnout_restore = [] { return check_fbwc_restore_brownout_state() != 0; };
  cache_ris.write_cache_enabled = [] { return wcache.enabled; };
  cache_errors.log_parity_error = log_parity_error;
  bkgnd_peers.check_batteries = [](u32 timer_due) {
    if (timer_due) check_batteries();
  };
}
