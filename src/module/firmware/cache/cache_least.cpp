#include "firmware/cache/cache_least.h"

#include "firmware/ris/ris_import.h"
#include "firmware/runtime/standin.h"

ZORVA_PLACEHOLDER void cmm_init() {}
ZORVA_PLACEHOLDER u32 Cache_PreInit() { return 0; }
ZORVA_PLACEHOLDER void cache_init(u32) { (void)check_invalidate_cache_for_remerged_units(); }
ZORVA_PLACEHOLDER u8 cache_board_present() { return 0; }
ZORVA_PLACEHOLDER u32 cease_cache_activity(u32) { return 1; }
ZORVA_PLACEHOLDER u16 cache_flush_requests_pending() { return 0; }
