// The default rows of `cache_host`: the board has no cache memory, so there is no configuration
// area to sign and no module. The cache commands and the host flush are always filled by bring-up.
#include "firmware/host/host_neighbours.h"
#include "firmware/runtime/standin.h"

namespace cache_host_ops_default {
// Without cache memory there is no configuration area to sign.
ZORVA_DEFAULT_ROW void write_config_signature() {}
// No cache module, so no posted writes for the flag to hold off.
ZORVA_DEFAULT_ROW u8 cache_board_present() { return 0; }
ZORVA_DEFAULT_ROW void set_pic_update(bool) {}
}  // namespace cache_host_ops_default

ZORVA_OPS_TABLE cache_host_ops cache_host = {
    .flush_write_cache = nullptr,
    .cache_set_configuration = nullptr,
    .bmic_sense_cache_status_onboard = nullptr,
    .write_config_signature = cache_host_ops_default::write_config_signature,
    .cache_board_present = cache_host_ops_default::cache_board_present,
    .set_pic_update = cache_host_ops_default::set_pic_update,
};
