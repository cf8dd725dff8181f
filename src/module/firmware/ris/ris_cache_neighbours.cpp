#include "firmware/ris/ris_cache_neighbours.h"

u8 cache_stale_configuration = 0;

namespace cache_ris_ops_default {
ZORVA_DEFAULT_ROW bool configuration_sig_match() { return false; }
ZORVA_DEFAULT_ROW bool fbwcflsh_brnout_restore() { return false; }
}  // namespace cache_ris_ops_default

ZORVA_OPS_TABLE cache_ris_ops cache_ris = {
    .cache_area_takes_save_counter = nullptr,
    .local_cache_move = nullptr,
    .configuration_sig_match = cache_ris_ops_default::configuration_sig_match,
    .fbwcflsh_brnout_restore = cache_ris_ops_default::fbwcflsh_brnout_restore,
    .write_cache_enabled = nullptr,
};
