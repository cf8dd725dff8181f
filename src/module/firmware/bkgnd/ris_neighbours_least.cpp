// Least behaviour of the background entry points the configuration layer calls
// (ris/ris_bkgnd_neighbours.h; weak: background operations' definitions replace them): no
// rebuild, erase, expansion or scan runs yet, so there is nothing to pause, stop or wait for.
#include "firmware/ris/ris_bkgnd_neighbours.h"
#include "firmware/runtime/standin.h"

ZORVA_STANDIN void background_suspend() {}
ZORVA_STANDIN void background_resume() {}
ZORVA_STANDIN void erase_abort(u32, u32, u32) {}
ZORVA_STANDIN u8 erase_pending(u32) { return 0; }
ZORVA_STANDIN void expand_abort(u32, u32) {}
