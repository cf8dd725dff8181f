// Least behaviour of the configuration's entry points the NVRAM layer calls
// (nvram/nvram_neighbours.h; weak: configuration's definitions replace them).
#include "firmware/nvram/nvram_neighbours.h"

#define RIS_WEAK __attribute__((weak))

RIS_WEAK u32 ris_global_config_sig() { return 0; }
RIS_WEAK void ris_set_cache_errors(u16, u16, const u8*) {}
