// Least behaviour of the configuration's entry points the NVRAM layer calls
// (nvram/nvram_neighbours.h; weak: configuration's definitions replace them).
#include "firmware/nvram/nvram_neighbours.h"
#include "firmware/runtime/standin.h"

ZORVA_STANDIN void ris_set_cache_errors(u16, u16, const u8*) {}
