// Least behaviour of the configuration's entry points the NVRAM layer calls
// (nvram/nvram_neighbours.h; weak: configuration's definitions replace them).
#include "firmware/nvram/nvram_neighbours.h"
#include "firmware/runtime/standin.h"

ZORVA_STANDIN u32 ris_global_config_sig() { return 0; }
ZORVA_STANDIN void ris_set_cache_errors(u16, u16, const u8*) {}
