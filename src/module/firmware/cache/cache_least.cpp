#include "firmware/cache/cache_least.h"

u8 cache_startup_hold = 0;

void cmm_init() {}
u32 Cache_PreInit() { return 0; }
u8 cache_board_present() { return 0; }
u32 cease_cache_activity(u32) { return 1; }
u32 DirtyQLength() { return 0; }
u16 cache_flush_requests_pending() { return 0; }
