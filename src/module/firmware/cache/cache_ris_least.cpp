// Least behaviour of the cache entry points the configuration saver calls
// (ris/ris_cache_neighbours.h; weak: the write cache's definitions replace them). There is no
// backed cache memory yet, so nothing takes the save-counter copy.
#include "firmware/ris/ris_cache_neighbours.h"
#include "firmware/runtime/standin.h"

ZORVA_STANDIN bool cache_area_takes_save_counter() { return false; }
ZORVA_STANDIN void local_cache_move(u32, void*, u32, u32) {}
ZORVA_STANDIN bool fbwcflsh_brnout_restore() { return false; }

// No write cache holds any unit's data yet.
ZORVA_STANDIN void invalidate_cache_for_volume(u32) {}
ZORVA_STANDIN void reset_flush_errors() {}
